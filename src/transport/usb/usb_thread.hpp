// One reader thread per USB CDC card, serving up to four users of the card. The thread owns
// the port: it reads everything the card sends, hands each report or block to the device of
// the user it belongs to, and writes the commands of all users, switching the card to the
// right user first. Users find the thread of their card through the process-wide list.
//
// Threads: the reader thread runs Execute; the callers' threads join, leave, queue commands
// and look at the thread's state. FLockObj guards the device tables and the command queue;
// it is never held across a port read, a sleep or a port write, so commands and close never
// wait for a read. The port object synchronises its own handle. A device is only touched
// under FLockObj while it is attached: a device leaves (RemoveDevice) before it is
// destroyed, and whatever the thread learned about it during a write is applied only if it
// is still attached afterwards.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_device.hpp"
#include "platform/event.hpp"
#include "platform/serial_port.hpp"

namespace vq {

struct TCDCHeader;

class TVQ_UsbThread {
 public:
  static constexpr std::size_t kReadChunk = 8192;
  static constexpr std::uint32_t kLoginTimeoutMs = 5000;
  // FLastError of a stream whose bytes made no sense: the next good block reports the loss.
  static constexpr std::uint32_t kBadData = 11;
  static constexpr std::uint32_t kMaxCDCDataSize = 64 * 1024;
  static constexpr const char* kLoginExpiredText = "UsbDevice: Login to V+Q device expired";

  TVQ_UsbThread(TVQ_UsbDevice* owner, bool isReconnected, bool toolMode);
  ~TVQ_UsbThread();
  TVQ_UsbThread(const TVQ_UsbThread&) = delete;
  TVQ_UsbThread& operator=(const TVQ_UsbThread&) = delete;

  // Opens the port and, outside tool mode, starts reading. False: the thread is terminated.
  bool Start();

  // ---- users ----
  bool HasDevice(TVQ_UsbDevice* device);
  int AddDevice(TVQ_UsbDevice* device);
  // The remaining count; the thread closes when no user is left.
  int RemoveDevice(TVQ_UsbDevice* device);
  bool IsOwner(const TVQ_UsbDevice* device) const;
  bool IsAttached(const TVQ_UsbDevice* device) const;
  // Card users 1..4 that have a bound device (for tests and logs).
  int BoundUserCount() const;

  // ---- commands ----
  void AddCommand(const std::string& entry, TVQ_UsbDevice* device);
  void DeleteCommands(TVQ_UsbDevice* device);
  int GetPendingCmdsCount() const;
  void RequestHardFeature();
  void SetDeviceResetted();
  std::uint32_t GetDelayNextCmdMs();
  void SetDelayNextCmdMs(std::uint32_t ms);

  // ---- port and life ----
  bool GetUSBOpened() const;
  void CloseUSB();
  // The thread ends at the next empty read.
  void Close();
  // Ends the thread now and waits for it (never from the thread itself).
  void TerminateAndJoin();
  bool Terminated() const { return FTerminated; }
  std::uint32_t LastError() const { return FLastError; }
  std::string ErrorMessage() const;
  bool ToolMode() const { return FToolMode; }
  // Tool mode: one read or write step in the caller's thread.
  bool Read();
  bool Write();
  void SetReadTimeoutMs(std::uint32_t ms);

 private:
  struct TCommand {
    std::string Entry;            // length byte + command bytes
    TVQ_UsbDevice* Device = nullptr;
    std::uint8_t DisconnectUser = 0;  // no device: a stop for this orphaned card user
  };

  void Execute();
  bool OpenUSB();
  void Terminate(std::uint32_t error, const std::string& message);
  void SetThreadError(std::uint32_t error, const std::string& message);
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  TVQ_UsbDevice* OwnerLocked() const { return FOwner; }
  void PassOwnershipLocked(TVQ_UsbDevice* leaver);
  bool AttachedLocked(const TVQ_UsbDevice* device) const;
  int ApplyTimeouts(platform::SerialSettingsStep& step);

  // Commands (usb_thread_commands.cpp).
  void SendNextCommand();
  bool WriteBytes(const std::string& bytes, TVQ_UsbDevice* reportTo);
  void SendCommandDisconnect(std::uint8_t user);
  bool SwitchUser(std::uint8_t user);
  void AfterCommandLocked(TVQ_UsbDevice* user, const std::string& command);

  // ESP reading (usb_thread_esp.cpp).
  bool ReadESP();
  void ReadESPNoReceive();
  bool TakeESPReports();
  void AcceptESPReportLocked(const std::string& report, const TTransmitReportHeader& h);
  TVQ_UsbDevice* ESPTargetLocked(std::uint8_t user, const TTransmitReportHeader& h, bool& drop);
  void QueueOrphanDisconnectsLocked();
  void CheckLoginDeadlinesLocked();
  void ESPDataError(const std::string& message);

  // ColdFire reading (usb_thread_cdc.cpp).
  void ReadCDCBlock();
  bool ReadCDCHeaderBytes();
  bool TakeCDCHeader(TCDCHeader& header);
  bool ReadCDCArea(std::string& area, std::size_t& got);
  void RouteCDCBlockLocked(const TCDCHeader& header, const std::string& area);
  TVQ_UsbDevice* CDCTargetLocked(const TCDCHeader& header, bool tools, std::uint8_t& user);
  TVQ_UsbDevice* NewDeviceForUserLocked(std::uint8_t user) const;
  void ApplyCDCFlagsLocked(TVQ_UsbDevice& target, const TCDCHeader& header, std::uint8_t user);
  void DeliverCDCToolsLocked(TVQ_UsbDevice& target, std::span<const std::uint8_t> valid);
  void DeliverCDCDataLocked(TVQ_UsbDevice& target, std::uint8_t user, std::string data);
  bool EmptyRead(const char* what);
  void EndOnReadErrorLocked(int error, const char* reader);
  void WriteTarget(TVQ_UsbDevice* target, std::string_view bytes, bool insertFront = false);

  const bool FToolMode;
  const bool FESP;
  std::atomic<int> FLogId;
  std::atomic<std::uint32_t> FReadTimeoutMs;

  // Guards the device tables, the command queue, the ignore flags, the orphan lists and the
  // error text.
  mutable std::mutex FLockObj;
  TVQ_UsbDevice* FOwner = nullptr;
  std::vector<TVQ_UsbDevice*> FNewDevices;
  std::array<TVQ_UsbDevice*, 5> FDevices{};  // [1..4]
  int FDeviceCount = 0;
  TVQ_UsbDevice* FLastCmdDevice = nullptr;
  std::uint8_t FDisconnectedUserId = 0;
  TVQ_UsbDevice* FToolsDataDevice = nullptr;
  std::vector<std::uint8_t> FMissingDisconnects;
  std::uint8_t FClosedDevices = 0;
  std::array<bool, 5> FIgnoreDataUntilStreamInterrupted{};
  std::deque<TCommand> FCmdList;
  std::string FErrorMessage;
  std::uint32_t FLoginTicks = 0;
  std::uint32_t FRepeatAddrTicks = 0;
  std::uint32_t FDelayNextCmdMs = 0;
  std::uint32_t FDelayStart = 0;
  bool FReadHardFeatureRequested = false;
  bool FReadConnectedUsers = false;
  bool FisReconnected = false;
  std::vector<std::pair<TVQ_UsbDevice*, std::uint32_t>> FLoginStarted;  // when each open command went out

  platform::SerialPort FPort;
  std::atomic<bool> FPortOpen{false};
  std::atomic<std::uint32_t> FLastError{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FTerminateOnTimeout{false};
  std::atomic<bool> FTimeoutExpected{false};

  // Reader thread only.
  std::vector<std::uint8_t> FinBuffer;
  std::string FremainingData;
  bool FfirstReceive = true;
  int FTimeoutCount = 0;
  int FTimeoutCountLimit = 5;
  std::uint64_t FTotalReports = 0;
  std::uint64_t FTotalBytesRead = 0;
  std::uint32_t FRepeatsSkipped = 0;

  platform::Event FFinished;
  std::thread FThread;
};

// The threads of all cards. Threads are shared-owned: the list and every user hold them, so a
// thread is never freed while someone can still reach it, and it is joined when the last
// holder lets it go.
class TVQ_UsbThreadList {
 public:
  // The card's running thread with the device joined, a new thread (started), or null when
  // the card is in use and not shared (or the new thread could not open the port: the
  // device's error says why, and `failed` holds the terminated thread for its texts).
  std::shared_ptr<TVQ_UsbThread> GetThread(TVQ_UsbDevice* device, bool isReconnected, bool toolMode,
                                           std::shared_ptr<TVQ_UsbThread>& failed);
  bool CheckThread(TVQ_UsbDevice* device);
  void RemoveThread(const std::shared_ptr<TVQ_UsbThread>& thread);
  bool Empty() const;
  std::size_t Count() const;

 private:
  // Guards FThreads; held while a new thread opens its port, never while one is joined.
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TVQ_UsbThread>> FThreads;
};

TVQ_UsbThreadList& UsbThreads();

}  // namespace vq

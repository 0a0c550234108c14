// A measuring card on a serial port (COM port, USB-to-serial bridge, tty). The device tells
// the two firmware kinds apart from the first bytes it receives:
// - a ptColdfire card sends escaped report frames and waits for one answer byte per frame;
//   the caller's thread reads the port directly (the report device does the framing and the
//   answers through DeviceRead and DeviceWrite);
// - a ptESP card sends transmit reports; TVQ_SerialThread reads them, checks them, asks the
//   card to repeat from the resumption address after a loss, fills the receive and tools
//   buffers and sends the queued commands between reads.
//
// Threads: the caller's thread (under the export lock) opens, closes, reads ptColdfire data
// and the receive buffer, queues commands and runs CheckDeviceClosed; the reader thread owns
// the port reads, the queued writes, FremainingData and the receive state of a ptESP card.
// Flags both threads touch are atomics; the queue has its own lock; the port object
// synchronises its handle. The reader thread never takes the export lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/base_device.hpp"
#include "protocol/esp_transmit.hpp"
#include "platform/event.hpp"
#include "platform/serial_port.hpp"

namespace vq {

class TVQ_SerialDevice;

// Reader thread of a ptESP card with its command queue. Each queue entry is the command's
// length as one character followed by the command bytes.
class TVQ_SerialThread {
 public:
  explicit TVQ_SerialThread(TVQ_SerialDevice& aOwner);
  ~TVQ_SerialThread();
  TVQ_SerialThread(const TVQ_SerialThread&) = delete;
  TVQ_SerialThread& operator=(const TVQ_SerialThread&) = delete;

  void Start();
  void AddCommand(const std::string& entry);
  // Sent before anything else that waits: the card must repeat lost data first.
  void AddCommandFirst(const std::string& entry);
  void DeleteCommands();
  int CommandCount() const;
  // Waits until the queue is empty or the thread ended; false when the time ran out.
  bool WaitQueueEmpty(std::uint32_t timeoutMs);
  // Ends the loop after its current step; the owner joins the thread.
  void Terminate(const std::string& reason);
  bool Terminated() const { return FTerminated; }
  // False when the thread did not confirm its end in time (library unload).
  bool Join();

 private:
  void Execute();
  void SendNextCommand();

  const int FLogId;
  TVQ_SerialDevice& FOwner;
  // Guards FCmdList: the caller's thread adds, counts and clears, the reader thread takes.
  mutable std::mutex FCmdLock;
  std::condition_variable FCmdTaken;
  std::deque<std::string> FCmdList;
  std::atomic<bool> FTerminated{false};
  platform::Event FFinished;
  std::thread FThread;
};

class TVQ_SerialDevice : public TVQ_BaseDevice {
 public:
  static constexpr std::uint32_t kDefaultBaud = 115200;
  static constexpr std::uint32_t kBlockingReadTimeoutMs = 600;
  static constexpr std::uint32_t kWriteMsPerByte = 20;
  static constexpr std::uint32_t kReOpenWaitMs = 500;
  static constexpr std::uint32_t kResetWaitMs = 1500;
  static constexpr std::uint32_t kNoDataWindowMs = 1000;
  static constexpr std::size_t kPeerHeaderSize = kTransmitHeaderSize;
  static constexpr std::uint32_t kSerialAddressMask = kTransmitPtrMaskSerial;
  static constexpr const char* kDevicePrefix = "\\\\.\\";
  static constexpr const char* kInterruptedText = "Data transfer interrupted. Please check connection cable";
  static constexpr const char* kRecoveredText = "Data transmission recovered";

  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const TVQ_Clock* clock = nullptr);
  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const std::string& aDevicePath, std::uint32_t aBaudRate, const TVQ_Clock* clock = nullptr);
  // Takes the path of an enumeration entry.
  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const TVQ_SerialDevice& aClone, std::uint32_t aBaudRate, const TVQ_Clock* clock = nullptr);
  ~TVQ_SerialDevice() override;

  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override { Close(); }
  // The close with its result: false when lowering RTS or closing the handle failed.
  bool Close();
  std::string DeviceRead(int len) override;
  // A ptColdfire card's bytes are pulled from the port into the receive buffer by these
  // reads and peeks on the caller's thread; a ptESP card's come from the reader thread.
  std::string PeekAnsi(int len) override;
  bool PeekChar(std::uint8_t& Zeichen) override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override { CheckNoData(); }
  // Re-open, reset recovery and the no-data watchdog; true when the card sends no data.
  bool CheckNoData();
  void DeleteCommands() override;
  int GetPendingCmdsCount() override;
  void SetBlockingIO(bool Value) override;
  void SetReceivedSec(std::int64_t Value) override;
  void QuitError() override;
  bool IsEqual(const TVQ_BaseDevice* item) const override;

  std::string ToString() const;
  std::string GetPortDisplayName() const;
  std::uint32_t Baud() const { return FBaud; }
  bool SerialSetRTS();
  bool SerialClearRTS();
  bool GetHandleClosed() const { return !FPort->IsOpen(); }
  bool ReaderThreadRunning() const;
  bool RecoverNeeded() const { return FRecoverNeeded; }
  void SetOpt7019(bool Value) { FOpt7019 = Value; }

 private:
  friend class TVQ_SerialThread;

  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  void LogStream(const std::string& text) const;

  // ---- port (serial_device_port.cpp) ----
  bool SerialOpen();
  bool ApplyTimeouts();
  std::string SerialReadAnsi(std::size_t count);
  // What the driver already holds, up to 255 bytes; never waits.
  std::string ReadAhead();
  void EmptyESPRead();
  bool SerialWrite(const std::string& bytes);
  bool CloseSerialPort();
  // Data lost or port lost: the interruption error, and the resumption command is due again.
  void StartRecovery();
  // A read or write found the port gone: recovery, thread end and handle close.
  void PortLost();

  // ---- peer detection and the caller's side (serial_device.cpp) ----
  void CheckPeer();
  // ptColdfire: tops the receive buffer up to `want` bytes from the port. False while the
  // peer is still unknown (detection ran instead).
  bool FillFromPort(std::size_t want);
  void WriteRaw(const std::string& bytes);
  void SetColdfirePeer();
  void SetESPPeer(std::size_t magicAt);
  void ResetConnectionState();

  // ---- reader thread (serial_device_esp.cpp) ----
  void StartReaderThread();
  // Tells the reader thread to end and joins it; only on the caller's thread.
  void ReapReaderThread();
  void TerminateReaderThread(const std::string& reason);
  bool QueueCommand(const std::string& cmd);
  void QueueResumption();
  bool SendStopCmd();
  void ESPRead();
  // True when the report is the card's repeat of one already delivered.
  bool IsRepeat(std::uint32_t address);
  void CountDelivered(const TTransmitReportHeader& h);
  void ProcessReport(const std::string& report, const TTransmitReportHeader& h);
  void WriteReceive(const std::string& report);
  void WriteTools(const std::string& data);
  void ReadUserField(const TTransmitReportHeader& h);
  void MatchAcknowledgement(std::uint16_t oldHeader, std::uint16_t newHeader);
  void CommandWritten(const std::string& cmd);

  std::unique_ptr<platform::SerialPort> FPort;
  std::atomic<bool> FCloseRequested{false};
  std::atomic<std::uint32_t> FPortOpenedTime{0};
  std::uint32_t FBaud = kDefaultBaud;
  std::atomic<bool> FSuppressErrorOpen{false};
  bool FSuppressErrorReOpen = false;
  std::string FDbgTag = "TVQ_SerialDevice";
  // Written only on the caller's thread while no reader thread runs; see ReapReaderThread.
  std::unique_ptr<TVQ_SerialThread> FESPThread;
  std::atomic<bool> FignoreNextEmptyReport{false};
  std::atomic<bool> FRecoverAfterReset{false};
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FRecoverSend{false};
  // Caller's thread until a ptESP card is detected, the reader thread after that.
  std::string FremainingData;
  std::atomic<std::uint32_t> FSleepStart{0};
  std::atomic<std::uint32_t> FSleepMs{kReOpenWaitMs};
  std::atomic<bool> FReadHardFeatureRequested{false};
  std::atomic<bool> FReadConnectedUsers{false};
  std::atomic<bool> FFirstCommand{false};
  std::atomic<bool> FfirstReceive{true};
  // Reader thread only. After a resumption request the card may repeat reports that were
  // delivered already: the report at the requested address can still arrive intact, or the
  // card can be repeating for an earlier request. While this many words of new reports have
  // not yet passed since the last request, a report that lies behind the expected address is
  // such a repeat and is not delivered a second time.
  std::int64_t FRepeatGuardWords = 0;
  std::uint32_t FRepeatsSkipped = 0;
};

}  // namespace vq

// Measuring cards behind Dizid nodes on a CAN bus, reached through a PEAK PCAN-USB adapter.
//
// One process-wide channel object (TDizidItem) owns the adapter channel, its reader thread
// and the list of connected nodes; each node (TDizidInfo) binds one node address to one
// device (TVQ_CANDeviceItem). The reader thread drains the adapter, matches every frame to
// its node and fills the node's receive buffer: a ptColdfire card's escaped frames as they
// come, a ptESP card's transmit reports reassembled from the frames. Commands go out as a
// length byte and the command cut into frames of eight bytes.
//
// Threads and lifetimes:
//  - The callers' threads create, open, close and write; the reader thread reads, routes,
//    and writes only the hard-feature request after a peer detection.
//  - The channel object is held by the process-wide reference and by the callers' threads
//    for the length of one operation (shared_ptr); devices keep only a weak reference, so a
//    device whose channel was released meanwhile finds it gone instead of using it. The
//    channel is shut down only on a caller's thread, never on its own reader thread.
//  - A node entry is shared too: the reader works on an entry it looked up while a caller
//    removes it; removing it waits until the reader is done with its device (UseLock).
//  - The reader never opens a port: a node whose frames come back after "check PCAN-USB
//    device" is marked, and the next poll on the caller's thread sends the open command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/base_device.hpp"
#include "device/esp_router.hpp"
#include "platform/event.hpp"
#include "platform/thread_join.hpp"
#include "protocol/dizid_can.hpp"
#include "transport/can/can_adapter.hpp"

namespace vq {

class TVQ_CANDeviceItem;

// One connected node.
struct TDizidInfo {
  int Handle = -1;
  int LogId = 0;
  TDizidIdentifiers Ids;
  std::uint8_t Node = 0;
  std::uint8_t Channel = 0;
  // Held by the reader thread while it works on Device, and by DisConnect to detach it.
  std::mutex UseLock;
  TVQ_CANDeviceItem* Device = nullptr;  // guarded by UseLock; null once disconnected
  // Command frames to this node go out whole under it, whoever writes them.
  std::mutex WriteLock;
  std::atomic<bool> DataReceived{false};
  std::atomic<std::uint32_t> ReceivedTick{0};  // 0: the watchdog is not running
  std::atomic<bool> NoData{false};
  bool ReferenceClockError = false;  // the caller's thread only (CheckDeviceClosed)
};

class TDizidItem {
 public:
  static constexpr TPCANHandle kChannel = pcan::kUsbChannel1;
  static constexpr std::uint16_t kBaudrate = pcan::kBaud125k;
  static constexpr std::uint32_t kNoDataMs = 1000;
  static constexpr std::uint32_t kPassPauseMs = 100;

  // Starts the channel: initialise (unless another user did), bus-off auto reset, empty
  // queues, receive event, reader thread. Raises EVQ_Exception with the reason.
  TDizidItem(TCanAdapter& adapter, int aLogId, int aMultiId);
  ~TDizidItem();
  TDizidItem(const TDizidItem&) = delete;
  TDizidItem& operator=(const TDizidItem&) = delete;

  // The handle (never reused within this channel), or -1.
  int Connect(TVQ_CANDeviceItem& device);
  void DisConnect(int aIndex);
  bool IsAlreadyConnected(std::uint8_t node, std::uint8_t channel) const;
  void SetPortOpened(int aIndex);
  bool WriteCANFrames(const std::string& data, int aIndex, TVQ_CANDeviceItem& device);
  std::shared_ptr<TDizidInfo> Find(int aIndex) const;
  std::size_t NodeCount() const;

  // Stops the reader thread, forgets the nodes and releases the adapter channel. False when
  // the thread did not confirm its end (a Windows unload): the object must then be kept.
  bool Shutdown();
  bool ThreadEnded() const { return FThreadEnded.load(); }
  bool OnReaderThread() const { return std::this_thread::get_id() == FReaderId.load(); }

  std::string ErrorMessage() const;
  void SetErrorMessage(const std::string& text);
  // Waits until the reader has drained the adapter once more after now, at most timeoutMs:
  // an answer that reached the adapter before this call has then been handed on.
  void WaitForPass(std::uint32_t timeoutMs);
  TVQ_PeerType PeerType() const { return FPeerType.load(); }
  void SetPeerType(TVQ_PeerType Value) { FPeerType = Value; }
  void SetTimeout(std::uint32_t ms) { FTimeout = ms; }
  TCanAdapter& Adapter() const { return FAdapter; }
  int LogId() const { return FLogId; }

 private:
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  std::string StatusText(TPCANStatus status) const;  // "(" status ")=" text
  void StartThread();
  bool StopThread();  // false: the thread did not confirm its end
  void Execute();
  // One pass over the adapter's receive queue: the payload bytes delivered, or -1 when the
  // thread must end.
  int ReadCANFrames();
  void Dispatch(const TPCANMsg& message, int& delivered);
  void CheckSilence();
  bool WaitReceiveEvent();

  TCanAdapter& FAdapter;
  const int FLogId;
  const int FMultiId;
  bool FCANinitialized = false;  // the creating and shutting-down caller's thread
  bool FShutDown = false;        // likewise
  std::atomic<bool> FEventRegistered{false};
  std::atomic<std::uint32_t> FTimeout{TVQ_BaseDevice::kDefaultReadTimeoutMs};
  std::atomic<TVQ_PeerType> FPeerType{ptUnknown};
  std::atomic<TPCANStatus> FPCANStatus{0};  // written by the reader thread, read in logs

  std::mutex FPassLock;  // guards FPasses
  std::condition_variable FPassDone;
  std::uint64_t FPasses = 0;  // passes that ended with the adapter's queue empty

  mutable std::mutex FErrorLock;  // guards FErrorMessage
  std::string FErrorMessage;

  mutable std::mutex FListLock;  // guards FList and FNextHandle
  std::vector<std::shared_ptr<TDizidInfo>> FList;
  int FNextHandle = 1;

  platform::Event FCANEvent{"CANReceiveEvent"};  // set by the adapter's library (Windows)
  platform::Event FStopEvent;                     // ends the reader's pauses at once
  std::atomic<bool> FStop{false};
  std::atomic<bool> FThreadEnded{true};
  std::atomic<std::thread::id> FReaderId{};
  // Started and ended on the callers' threads only (creation, Connect, Shutdown); sources
  // of different callers' threads connect at the same time, so FThreadLock orders them.
  std::mutex FThreadLock;  // guards FThread
  platform::LibraryThread FThread;
};

class TVQ_CANDeviceItem : public TVQ_BaseDevice {
 public:
  static constexpr const char* kDbgTag = "TVQ_CANDeviceItem";
  static constexpr std::uint32_t kOpenWaitMs = 100;
  static constexpr std::uint32_t kOpenAnswerPassMs = 500;

  // Creates the device and connects its node; raises EVQ_Exception with the reason (the
  // source turns it into VQ_CAN_Err).
  static std::unique_ptr<TVQ_CANDeviceItem> Create(int aLogId, int aMultiId, platform::Event* aReceiveEvent,
                                                   bool aDoResetEvent, const std::string& CANname, int aNode,
                                                   int aChannel, int aType);
  ~TVQ_CANDeviceItem() override;

  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override;
  // The open command after a recovery the reader marked.
  void RunCallerWork() override;
  void SetReadTimeoutMs(std::uint32_t Value) override;
  void NoteReceiveOverflow() override {
    SetError(VQ_Err_ReceiveBufferOverflow, "TDizidItem.DoESPFrame: Receive buffer overflow, buffer cleared");
  }
  std::string ToString() const { return "VQ_CAN: " + FCANName; }
  const std::string& CANName() const { return FCANName; }
  const TDizidIdentifiers& Identifiers() const { return FIds; }
  std::uint8_t Node() const { return FNode; }
  std::uint8_t Channel() const { return FChannel; }
  int Index() const { return FIndex; }

  // "" when a PCAN-USB adapter can be used, else the reason.
  static std::string CheckCAN(int logId = 0);

 private:
  friend class TDizidItem;

  TVQ_CANDeviceItem(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent, int aNode,
                    int aChannel, int aType);
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  std::string OpenCommand() const;
  // The write on a channel the caller already holds; the reader thread passes its own.
  bool WriteOn(TDizidItem& channel, const std::string& Data);
  void Disconnect(TDizidItem& channel);
  // The caller's side of a recovery the reader marked: the open command again.
  void RecoverIfMarked(TDizidItem& channel);

  // ---- the reader thread's side ----
  void CheckPeer(TDizidItem& channel, const std::string& payload);
  // A frame came after "check PCAN-USB device": the duplicate check is armed and the next
  // poll sends the open command again.
  void RecoverFromPCANError();
  // The frame's payload once matched, checked and not dropped; the bytes delivered.
  void TakePayload(const std::string& payload);
  void DoESPFrame(const std::string& payload);

  const std::uint8_t FNode;
  const std::uint8_t FChannel;
  const std::uint8_t FType;
  const TDizidIdentifiers FIds;
  const std::string FCANName;
  std::weak_ptr<TDizidItem> FDizid;  // the caller's thread; see the file comment
  // Set by the caller's thread, read by the reader when it writes to the node (after a peer
  // detection), which can be before creation has stored it.
  std::atomic<int> FIndex{-1};

  TVQ_ESPRouter FRouter;
  // The reader thread only:
  TDizidReassembly FReassembly;
  bool FIgnoreFirstFrame = false;
  std::string FLastFrame;

  std::atomic<int> FReadCANError{0};
  std::atomic<bool> FPCANmissing{false};
  std::atomic<bool> FRecoverPending{false};
  std::atomic<bool> FFirstCommand{false};
};

// The process-wide channel object: the current one, created when there is none.
std::shared_ptr<TDizidItem> AcquireDizid(int logId, int multiId, bool& created);
std::shared_ptr<TDizidItem> CurrentDizid();
// Ends the channel when its last node left; `why` completes the log line.
void FreeDizidIfEmpty(std::shared_ptr<TDizidItem>& channel, int logId, const std::string& why);
// Releases the channel object and the adapter's library at the library's end.
void FreeCanGlobals();

}  // namespace vq

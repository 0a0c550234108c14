// The process-wide CAN channel: start and end of the adapter channel, the node list and the
// reader thread that drains the adapter.
#include <chrono>
#include <cstring>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"
#include "transport/can/can_device.hpp"

namespace vq {

namespace {

// Prefixed to every line LogInfo and LogError write, ahead of the text's own leading dot.
constexpr const char* kTag = "TDizidItem";

std::string PayloadOf(const TPCANMsg& message) {
  // The length is capped at 8, the size of a classic CAN data field, so a LEN of 12 yields 8 bytes
  // rather than a read past DATA; the string may hold zero bytes.
  const std::size_t length = message.LEN > 8 ? 8 : message.LEN;
  return std::string(reinterpret_cast<const char*>(message.DATA), length);
}

// Now as a watchdog start: 0 means "not running", so the one tick that reads 0 counts as 1.
std::uint32_t WatchdogTick() {
  const std::uint32_t now = platform::TickCount();
  return now == 0 ? 1 : now;
}

bool AllZero(const std::string& payload) {
  for (const char c : payload)
    if (c != 0) return false;
  // Only a payload of exactly kCanFrameBytes zero bytes counts, so a shorter all-zero payload, the
  // empty one included, returns false.
  return payload.size() == kCanFrameBytes;
}

}  // namespace

void TDizidItem::LogInfo(const std::string& text) const { log::Info(FLogId, kTag + text); }
void TDizidItem::LogError(const std::string& text) const { log::Error(FLogId, kTag + text); }

// Gives "(code)=text" with the code in decimal, unlike the hex codes in the other messages.
std::string TDizidItem::StatusText(TPCANStatus status) const {
  return "(" + std::to_string(status) + ")=" + FAdapter.GetErrorText(status);
}

std::string TDizidItem::ErrorMessage() const {
  // The reader thread sets the message (Execute, ReadCANFrames) while callers read it, so both
  // sides take FErrorLock.
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FErrorMessage;
}

void TDizidItem::SetErrorMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FErrorMessage = text;
}

// Lets a caller wait until the reader has drained the queue after the caller's action. FPasses is
// raised by ReadCANFrames each time a read finds the queue empty. The wait ends when FPasses has
// grown by two, when the reader has ended, or after timeoutMs, and nothing tells the caller which;
// for example, FPasses 10 at entry ends the wait at 12.
void TDizidItem::WaitForPass(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FPassLock);
  const std::uint64_t start = FPasses;
  // Two ends of a pass: the one running now may have read the queue before the answer came.
  FPassDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return FPasses >= start + 2 || ThreadEnded(); });
}

// Brings the channel up in a fixed order: status, initialization if needed, bus-off auto reset,
// queue reset, receive event, and the reader last, so the reader never runs on a half-configured
// channel. Any exception after the library check runs Shutdown before it leaves.
TDizidItem::TDizidItem(TCanAdapter& adapter, int aLogId, int aMultiId)
    : FAdapter(adapter), FLogId(aLogId), FMultiId(aMultiId) {
  // Thrown before the try, since nothing has been set up that would need undoing.
  if (!FAdapter.IsLoaded()) throw EVQ_Exception("Library " + FAdapter.LibraryName() + " missing");
  try {
    const TPCANStatus status = FAdapter.GetStatus(kChannel);
    LogInfo(".Create PCANStatus=" + IntToHex(status, 8) + ": " + FAdapter.GetErrorText(status));
    // Initialize runs only on a channel not yet initialized; a channel found initialized is used
    // at whatever rate it already has.
    if (status == pcan::kNotInitialized) {
      const TPCANStatus r = FAdapter.Initialize(kChannel, kBaudrate);
      // These four codes all mean that no usable adapter is present; any other failure reports its
      // hex code and text.
      if (r == pcan::kIllegalHardware || r == pcan::kNetInUse || r == pcan::kHardwareInUse || r == pcan::kNoDriver) {
        SetErrorMessage("No PCAN-USB device connected");
        throw EVQ_Exception(ErrorMessage());
      }
      if (r != pcan::kOk) {
        SetErrorMessage("Initializing CAN device failed(" + IntToHex(r, 8) + "): " + FAdapter.GetErrorText(r));
        throw EVQ_Exception(ErrorMessage());
      }
    } else {
      LogInfo(".Create CANDevice already initialized");
    }
    // Set in both branches, so Shutdown also uninitializes a channel that was already initialized
    // when it was found.
    FCANinitialized = true;

    std::uint32_t autoReset = 0;
    TPCANStatus r = FAdapter.GetValue(kChannel, pcan::kBusOffAutoReset, &autoReset, sizeof autoReset);
    // If reading the value fails, r keeps that failure, no write is tried, and the throw below
    // reports the read's status.
    if (r == pcan::kOk && autoReset == 1) {
      LogInfo(" PCAN_BUSOFF_AUTORESET already set");
    } else {
      if (r == pcan::kOk) {
        autoReset = 1;
        r = FAdapter.SetValue(kChannel, pcan::kBusOffAutoReset, &autoReset, sizeof autoReset);
      }
      if (r != pcan::kOk) {
        SetErrorMessage("SetAutoBusOff failed: " + StatusText(r));
        throw EVQ_Exception("Configuring CAN device failed: " + ErrorMessage());
      }
    }

    // Drops whatever the adapter queued before this channel's reader starts.
    r = FAdapter.Reset(kChannel);
    if (r != pcan::kOk) {
      SetErrorMessage("Clearing PCAN buffer failed: " + StatusText(r));
      throw EVQ_Exception(ErrorMessage());
    }

    // Only a system with event handles lets the adapter's library signal arrivals; elsewhere
    // the reader's pause between passes paces it alone.
    std::uint64_t handle = FCANEvent.NativeHandle();
    // A zero handle leaves FEventRegistered false, so WaitReceiveEvent returns at once and only
    // the pass pause spaces the reads.
    if (handle != 0) {
      r = FAdapter.SetValue(kChannel, pcan::kReceiveEvent, &handle, sizeof handle);
      if (r != pcan::kOk) {
        SetErrorMessage("Set PCAN_RECEIVE_EVENT failed: " + StatusText(r));
        throw EVQ_Exception(ErrorMessage());
      }
      FEventRegistered = true;
    } else {
      LogInfo(".Create receive event: polled every " + std::to_string(kPassPauseMs) + " ms");
    }
    StartThread();
  } catch (const EPCANException& e) {
    Shutdown();
    throw EVQ_Exception(e.what());
  } catch (...) {
    Shutdown();
    throw;
  }
}

TDizidItem::~TDizidItem() { Shutdown(); }

// Stops the reader, then drops every node and uninitializes the channel. If the reader does not
// end, it returns false with the list and the channel untouched and FShutDown still false, so a
// later call can try again. Once that step has passed, it returns true even when Uninitialize
// fails, which is only logged.
bool TDizidItem::Shutdown() {
  if (FShutDown) return true;
  // FThreadLock keeps Connect from restarting the reader while it is being stopped.
  std::unique_lock<std::mutex> thread(FThreadLock);
  if (FThread.Joinable() && !StopThread()) {
    LogError(".Destroy: reader thread did not end; the channel stays initialised");
    return false;
  }
  thread.unlock();
  FShutDown = true;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    FList.clear();
  }
  if (FCANinitialized) {
    try {
      const TPCANStatus r = FAdapter.Uninitialize(kChannel);
      if (r == pcan::kOk)
        FCANinitialized = false;
      else
        LogError(".Destroy: Uninitializing CAN device failed: " + FAdapter.GetErrorText(r));
    } catch (const EPCANException& e) {
      LogError(std::string(".Destroy: Uninitializing CAN device failed: ") + e.what());
    }
  }
  return true;
}

// ---- the reader thread ----

void TDizidItem::StartThread() {
  // The flags and the stop event are cleared before the start, so a reader restarted by Connect
  // does not see the previous stop at once.
  FStop = false;
  FStopEvent.Reset();
  FThreadEnded = false;
  FThread.Start([this] { Execute(); });
}

// Both events are set so the reader wakes from either of its waits: the pass pause on FStopEvent
// and WaitReceiveEvent on FCANEvent. The result is FThread.End's.
bool TDizidItem::StopThread() {
  FStop = true;
  FStopEvent.Set();
  // The adapter's event is never reset by the library; setting it here only ends a wait.
  FCANEvent.Set();
  return FThread.End();
}

// Alternates a drain of the adapter's queue with a wait for the receive event, until a stop, a
// read error (-1) or an exception. FReaderId lets OnReaderThread recognise this thread.
// FThreadEnded is set last and is what Connect, WriteCANFrames and WaitForPass check.
void TDizidItem::Execute() {
  FReaderId = std::this_thread::get_id();
  try {
    while (!FStop) {
      if (ReadCANFrames() == -1) {
        LogInfo("TCanThread.Execute read failed -> Terminate");
        break;
      }
      if (!FStop) WaitReceiveEvent();
    }
  } catch (const std::exception& e) {
    SetErrorMessage(e.what());
    log::Exception(FLogId, "TCanThread.Execute failed", e);
  }
  FReaderId = std::thread::id{};
  FThreadEnded = true;
}

bool TDizidItem::WaitReceiveEvent() {
  if (!FEventRegistered) return false;
  // Execute ignores the result: whether the event fired or the wait timed out, the next drain
  // follows.
  return FCANEvent.Wait(FTimeout);
}

// Reads one frame after another until a read finds the queue empty or a stop is asked. It returns
// the payload bytes handed to devices, or -1 when a read gives any other status, which makes
// Execute end the reader. An exception is only logged and returns the count so far, so the reader
// goes on.
int TDizidItem::ReadCANFrames() {
  int delivered = 0;
  try {
    do {
      TPCANMsg message;
      const TPCANStatus r = FAdapter.Read(kChannel, message);
      FPCANStatus = r;
      if (r == pcan::kOk) {
        Dispatch(message, delivered);
      } else if (r == pcan::kReceiveQueueEmpty) {
        CheckSilence();
        {
          std::lock_guard<std::mutex> lock(FPassLock);
          ++FPasses;
        }
        FPassDone.notify_all();
        // Pauses between passes; StopThread's FStopEvent.Set cuts the pause short.
        FStopEvent.Wait(kPassPauseMs);
      } else {
        const std::string text = FAdapter.GetErrorText(r);
        // A read error is charged to the first node in the list. UseLock keeps DisConnect from
        // clearing its Device while that is done.
        std::shared_ptr<TDizidInfo> first;
        {
          std::lock_guard<std::mutex> lock(FListLock);
          if (!FList.empty()) first = FList.front();
        }
        std::unique_lock<std::mutex> use;
        if (first) use = std::unique_lock<std::mutex>(first->UseLock);
        if (first && first->Device != nullptr) {
          TVQ_CANDeviceItem& device = *first->Device;
          const int count = ++device.FReadCANError;
          // Only the first error in a row sets the device's and the channel's error. Later ones
          // are logged with their count until a delivered frame resets FReadCANError.
          if (count == 1) {
            device.SetSystemError(static_cast<int>(r), "ReadCANFrame", text);
            SetErrorMessage(device.ErrorMessage());
          } else {
            LogError("ReadCANFrame(" + IntToHex(r, 8) + "): " + text + ", ErrorCount=" + std::to_string(count));
          }
        } else {
          SetErrorMessage("ReadCANFrame failed: (" + std::to_string(r) + ")=" + text);
          LogError("." + ErrorMessage());
        }
        return -1;
      }
    } while ((FPCANStatus.load() & pcan::kReceiveQueueEmpty) == 0 && !FStop);
  } catch (const std::exception& e) {
    log::Exception(FLogId, "TDizidItem.ReadCANFrames failed", e);
  }
  return delivered;
}

// Marks each node whose last frame is more than kNoDataMs old and logs it once, since NoData stays
// set until Dispatch or SetPortOpened clears it.
void TDizidItem::CheckSilence() {
  const std::uint32_t now = platform::TickCount();
  std::lock_guard<std::mutex> lock(FListLock);
  for (std::size_t i = 0; i < FList.size(); ++i) {
    TDizidInfo& info = *FList[i];
    const std::uint32_t tick = info.ReceivedTick;
    // A tick of 0 means the watchdog is not running. The unsigned difference survives wrap-around:
    // a tick of 0xFFFFFF00 and now of 0x100 give 0x200.
    if (tick == 0 || info.NoData || now - tick <= kNoDataMs) continue;
    info.NoData = true;
    LogInfo(".ReadCANFrames: no data received in last second, Index=" + std::to_string(i));
  }
}

// Routes one frame to its node and device. Heartbeat IDs are matched across all nodes before any
// data range, so a heartbeat ID wins over an overlapping receive range.
void TDizidItem::Dispatch(const TPCANMsg& message, int& delivered) {
  std::shared_ptr<TDizidInfo> info;
  bool heartbeat = false;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    for (const auto& i : FList) {
      if (i->Ids.Heart == message.ID) {
        info = i;
        heartbeat = true;
        break;
      }
    }
    if (!info) {
      for (const auto& i : FList) {
        if (IsDizidDataFrame(message.ID, i->Ids.Receive)) {
          info = i;
          break;
        }
      }
    }
  }
  const std::string payload = PayloadOf(message);
  if (!info) {
    LogInfo(".ReadCANFrames: ReceiveID " + IntToHex(message.ID, 8) + " not found, payload=" + BytesToHex(payload) +
            ", MSGTYPE=" + IntToHex(message.MSGTYPE, 2));
    return;
  }
  // The watchdog is refreshed even for a node whose device has already been disconnected.
  info->ReceivedTick = WatchdogTick();
  info->DataReceived = true;
  std::lock_guard<std::mutex> use(info->UseLock);
  TVQ_CANDeviceItem* device = info->Device;
  if (device == nullptr) return;
  // A node that fell silent while its device had flagged the adapter missing counts as
  // reconnected: the error is cleared and the device recovers.
  if (info->NoData && device->FPCANmissing) {
    LogInfo(".ReadCANFrames: PCAN reconnected, Index=" + std::to_string(info->Handle));
    device->SetError(VQ_No_Err, "");
    device->FPCANmissing = false;
    device->RecoverFromPCANError();
  }
  info->NoData = false;

  if ((message.MSGTYPE & pcan::kMessageStatus) != 0) {
    // The first four data bytes form a big-endian status, so 01 02 03 04 gives 0x01020304.
    const TPCANStatus status = static_cast<TPCANStatus>(message.DATA[0]) << 24 |
                               static_cast<TPCANStatus>(message.DATA[1]) << 16 |
                               static_cast<TPCANStatus>(message.DATA[2]) << 8 | message.DATA[3];
    LogInfo(".ReadCANFrames: status message " + IntToHex(status, 8) + ": " + FAdapter.GetErrorText(status));
    FPCANStatus = status;
    return;
  }
  // A non-heartbeat frame is used only when its type is exactly extended; a type with any further
  // flag is ignored.
  if (!heartbeat && message.MSGTYPE != pcan::kMessageExtended) {
    LogInfo(".ReadCANFrames: ignore MsgType=" + std::to_string(message.MSGTYPE) + " ID=" + IntToHex(message.ID, 8));
    return;
  }
  if (heartbeat) {
    if (device->PortIsOpened() && device->LowLevelLog())
      log::Info(info->LogId, std::string(kTag) + ".ReadCANFrames heartbeat " + BytesToHex(payload));
    return;
  }
  if (device->LowLevelLog())
    log::Info(info->LogId, "### ReadCANFrame(" + IntToHex(message.ID, 8) + ") LEN=" + std::to_string(payload.size()) +
                               ": " + BytesToHex(payload));
  // The peer type is worked out from the first data payload that arrives while it is still
  // unknown.
  if (device->PeerType() == ptUnknown) device->CheckPeer(*this, payload);

  // The frame is not delivered, the receive buffer is emptied, and FReadCANError keeps its count
  // because this return comes before the reset.
  if (device->PeerType() == ptColdfire && AllZero(payload)) {
    LogInfo(".ReadCANFrames(" + IntToHex(message.ID, 8) + "): Stream interrupted");
    device->ReceiveBuffer().Clear();
    return;
  }
  // A payload of exactly these eight characters is the peer's refusal: the device gets
  // VQ_TooManyUser with the requested user in the text, if one was set.
  if (payload == "AllInUse") {
    const std::uint8_t user = device->RequestedUserID();
    const std::string text =
        user == TVQ_BaseDevice::kNoUser ? std::string("Too many users") : "UserID " + std::to_string(user) + " already in use";
    device->SetError(VQ_TooManyUser, text);
    LogError(".ReadCANFrames: " + device->CANName() + ": " + text);
    return;
  }
  bool drop = false;
  // The first frame after the flag is set is dropped only if it equals the last delivered frame;
  // for example, last "ABC" and next "ABC" is dropped. While FLastFrame is empty, the flag stays
  // set.
  if (device->FIgnoreFirstFrame) {
    if (device->FLastFrame.empty()) {
      LogInfo(".ReadCANFrames no ignore, lastFrame=");
    } else {
      drop = device->FLastFrame == payload;
      if (drop) LogInfo(".ReadCANFrames ignore CAN frame: " + BytesToHex(payload));
      device->FIgnoreFirstFrame = false;
    }
  }
  if (!drop) {
    device->TakePayload(payload);
    delivered += static_cast<int>(payload.size());
    device->FLastFrame = payload;
  }
  // Reached for every data frame that gets past the checks above, whether it was dropped or taken.
  device->FReadCANError = 0;
}

// ---- nodes ----

int TDizidItem::Connect(TVQ_CANDeviceItem& device) {
  {
    // An ended reader, after a read error or a failed Connect, is joined and restarted here under
    // FThreadLock, so Shutdown cannot interleave with it.
    std::lock_guard<std::mutex> thread(FThreadLock);
    if (FThread.Joinable() && ThreadEnded()) {
      FThread.End();
      StartThread();
      LogInfo(".Connect FThread neu gestarted: " + device.CANName());
    }
  }
  // The node and channel pair identifies a device; a second connect for the same pair is refused.
  if (IsAlreadyConnected(device.Node(), device.Channel())) {
    LogInfo(".Connect failed: already connected");
    return -1;
  }
  auto info = std::make_shared<TDizidInfo>();
  info->LogId = device.FLogId;
  info->Ids = device.Identifiers();
  info->Node = device.Node();
  info->Channel = device.Channel();
  info->Device = &device;

  const std::uint32_t from = info->Ids.Receive, to = DizidReceiveFilterEnd(info->Ids.Receive);
  TPCANStatus r = FAdapter.FilterMessages(kChannel, from, to, pcan::kModeExtended);
  if (r != pcan::kOk) {
    device.SetSystemError(static_cast<int>(r), "ConfigureFilter", FAdapter.GetErrorText(r));
    LogError(".ConfigureFilter failed: " + device.ErrorMessage());
    // The node has not been added yet, so there is nothing to undo.
    return -1;
  }
  LogInfo(".Filter configured: Receive-ID=" + IntToHex(from, 8) + ".." + IntToHex(to, 8) + ", " +
          FilterModeToText(pcan::kModeExtended));
  r = FAdapter.FilterMessages(kChannel, info->Ids.Heart, info->Ids.Heart, pcan::kModeExtended);
  if (r != pcan::kOk) {
    device.SetSystemError(static_cast<int>(r), "ConfigureFilter", FAdapter.GetErrorText(r));
    // A failed heartbeat filter is only recorded on the device; the connection goes on without it.
    LogError(".ConfigureFilter heartbeat failed: " + device.ErrorMessage());
  }
  r = FAdapter.GetStatus(kChannel);
  if (r != pcan::kOk) {
    device.SetSystemError(static_cast<int>(r), "Connect CAN device failed", FAdapter.GetErrorText(r));
    SetErrorMessage(device.ErrorMessage());
    // The reader ends on its own; a caller's thread reaps it at the next Connect.
    FStop = true;
    FStopEvent.Set();
    FCANEvent.Set();
    LogInfo(".Connect: Thread terminated");
    return -1;
  }
  std::lock_guard<std::mutex> lock(FListLock);
  // Handles are taken in rising order from FNextHandle and never reused while the channel lives.
  info->Handle = FNextHandle++;
  FList.push_back(info);
  LogInfo(".Connect " + device.CANName() + ": Index=" + std::to_string(info->Handle));
  return info->Handle;
}

// Removes the node by its handle, so Dispatch no longer finds it. An unknown handle is only
// logged.
void TDizidItem::DisConnect(int aIndex) {
  std::shared_ptr<TDizidInfo> info;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    for (auto it = FList.begin(); it != FList.end(); ++it) {
      if ((*it)->Handle != aIndex) continue;
      info = *it;
      FList.erase(it);
      break;
    }
  }
  if (!info) {
    LogInfo(".DisConnect: info(" + std::to_string(aIndex) + ") not found");
    return;
  }
  // The reader may be handing this node a frame right now: its device stays until it is done.
  std::lock_guard<std::mutex> use(info->UseLock);
  // A reader that copied the node's pointer before the erase then finds no device and stops there.
  info->Device = nullptr;
}

bool TDizidItem::IsAlreadyConnected(std::uint8_t node, std::uint8_t channel) const {
  std::lock_guard<std::mutex> lock(FListLock);
  for (const auto& i : FList)
    if (i->Node == node && i->Channel == channel) return true;
  return false;
}

// Returns a shared copy, so the node outlives a DisConnect that runs meanwhile.
std::shared_ptr<TDizidInfo> TDizidItem::Find(int aIndex) const {
  std::lock_guard<std::mutex> lock(FListLock);
  for (const auto& i : FList)
    if (i->Handle == aIndex) return i;
  return nullptr;
}

std::size_t TDizidItem::NodeCount() const {
  std::lock_guard<std::mutex> lock(FListLock);
  return FList.size();
}

void TDizidItem::SetPortOpened(int aIndex) {
  const auto info = Find(aIndex);
  if (!info) {
    LogInfo(".SetPortOpened: info(" + std::to_string(aIndex) + ") not found");
    return;
  }
  // The watchdog starts over from the open, so CheckSilence does not count the time before it.
  info->NoData = false;
  info->ReceivedTick = WatchdogTick();
}

// Splits the command into CAN frames and writes them to the node's command ID in order. WriteLock
// keeps two commands to one node from interleaving. A failed frame does not stop the rest; the
// result is false if any write failed, and the device holds the last failure.
bool TDizidItem::WriteCANFrames(const std::string& data, int aIndex, TVQ_CANDeviceItem& device) {
  const auto info = Find(aIndex);
  if (!info) {
    SetErrorMessage("Internal error: info(" + std::to_string(aIndex) + ") not found");
    return false;
  }
  if (ThreadEnded()) {
    SetErrorMessage("Thread terminated -> no connection");
    return false;
  }
  const std::vector<std::string> frames = DizidCommandFrames(data);
  // An empty split is reported as a command that is too long.
  if (frames.empty()) {
    device.SetError(VQ_WriteError, "WriteCANFrames: command of " + std::to_string(data.size()) +
                                       " bytes is longer than a CAN command can be");
    return false;
  }
  // Joined only for the log line.
  std::string stream;
  for (const std::string& piece : frames) stream += piece;
  LogInfo(".WriteCANFrames(ID=0x" + IntToHex(info->Ids.Command, 8) + "): " + BytesToHex(stream));
  bool ok = true;
  std::lock_guard<std::mutex> write(info->WriteLock);
  for (const std::string& piece : frames) {
    TPCANMsg message;
    message.ID = info->Ids.Command;
    message.MSGTYPE = pcan::kMessageExtended;
    message.LEN = static_cast<std::uint8_t>(piece.size());
    std::memcpy(message.DATA, piece.data(), piece.size());
    const TPCANStatus r = FAdapter.Write(kChannel, message);
    if (r != pcan::kOk) {
      device.SetSystemError(static_cast<int>(r), "WriteCANFrames", FAdapter.GetErrorText(r));
      ok = false;
    }
  }
  return ok;
}

// ---- the process-wide channel ----

namespace {

std::mutex gDizidLock;  // guards gDizid
// Created by the first AcquireDizid and deleted only by FreeCanGlobals; in between, an empty
// pointer inside it means there is no channel.
std::shared_ptr<TDizidItem>* gDizid = nullptr;  // on the heap: see FreeCanGlobals

// False when the channel had to be kept for a reader thread that may still use it.
bool Release(std::shared_ptr<TDizidItem> channel) {
  if (!channel) return true;
  // Shutdown is not tried on the reader's own thread, since it would wait for that same thread to
  // end.
  if (channel->OnReaderThread() || !channel->Shutdown()) {
    // Never ended on its own thread, and never freed under a thread that did not confirm
    // its end (a Windows unload): the object stays, deliberately.
    (void)new std::shared_ptr<TDizidItem>(std::move(channel));
    return false;
  }
  return true;
}

}  // namespace

// Under gDizidLock, every caller gets the one existing channel, or the first creates it; logId and
// multiId matter only then. If the constructor throws, gDizid is left as it was.
std::shared_ptr<TDizidItem> AcquireDizid(int logId, int multiId, bool& created) {
  std::lock_guard<std::mutex> lock(gDizidLock);
  created = false;
  if (gDizid != nullptr && *gDizid) return *gDizid;
  auto channel = std::make_shared<TDizidItem>(PCANBasic(), logId, multiId);
  if (gDizid == nullptr) gDizid = new std::shared_ptr<TDizidItem>();
  *gDizid = channel;
  created = true;
  return channel;
}

std::shared_ptr<TDizidItem> CurrentDizid() {
  std::lock_guard<std::mutex> lock(gDizidLock);
  return gDizid != nullptr ? *gDizid : nullptr;
}

void FreeDizidIfEmpty(std::shared_ptr<TDizidItem>& channel, int logId, const std::string& why) {
  // A channel is freed only when it has no nodes and is still the current global; a channel
  // already replaced or freed is left alone.
  if (!channel || channel->NodeCount() != 0) return;
  {
    std::lock_guard<std::mutex> lock(gDizidLock);
    if (gDizid == nullptr || *gDizid != channel) return;
    gDizid->reset();
  }
  log::Info(logId, std::string(TVQ_CANDeviceItem::kDbgTag) + why);
  Release(std::move(channel));
}

// Takes the channel out and deletes its holder, so CurrentDizid returns null from then on. The
// adapter's library is released only if no channel existed or the existing one was shut down.
void FreeCanGlobals() {
  std::shared_ptr<TDizidItem> channel;
  {
    std::lock_guard<std::mutex> lock(gDizidLock);
    if (gDizid != nullptr) {
      channel = std::move(*gDizid);
      delete gDizid;
      gDizid = nullptr;
    }
  }
  // The adapter's library stays loaded for a reader thread that could not be ended.
  if (Release(std::move(channel))) ReleasePCANBasic();
}

}  // namespace vq

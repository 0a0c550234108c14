/*
 * Connects a CDC USB card through a TVQ_UsbThread that one owner device shares with other devices
 * of the same card, all taken from the UsbThreads() registry. Commands are queued on that thread
 * with a length byte in front. In tool mode the caller's own thread writes and reads as it goes.
 * Closing optionally sends a stop and waits for it, then leaves the thread; the last device to
 * leave ends the thread and removes it from the registry. CheckDeviceClosed notices a thread that
 * has ended, detaches from it and decides between a hardware fault, an interruption with recovery,
 * or nothing.
 */
#include "transport/usb/cdc_device.hpp"

#include <functional>

#include "foundation/logger.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "transport/usb/usb_thread.hpp"

namespace vq {

namespace {
// WaitFor checks its condition every kPollMs and counts its wait in steps of kStepMs.
constexpr std::uint32_t kPollMs = 5;
constexpr std::uint32_t kStepMs = 100;
}  // namespace

TVQ_CdcDevice::TVQ_CdcDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const TUsbIdentity& identity, const TVQ_Clock* clock)
    : TVQ_UsbDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, identity, clock) {}

// A device must have left its thread before it goes: the thread reaches it through its tables.
TVQ_CdcDevice::~TVQ_CdcDevice() {
  if (!FUsbThread) return;
  try {
    // When no device is left on the thread, it is ended and removed from the registry here.
    if (FUsbThread->RemoveDevice(this) <= 0) {
      FUsbThread->TerminateAndJoin();
      UsbThreads().RemoveThread(FUsbThread);
    }
  } catch (...) {
  }
  // The device lets go of the thread even when leaving it threw, since exceptions are swallowed
  // above.
  FUsbThread.reset();
}

std::uint32_t TVQ_CdcDevice::CloseSteps() const {
  // With a read timeout of 1000 ms this is 10 steps, times 10 for an ESP card (10 s) or times 2
  // otherwise (2 s). Any timeout under 200 ms counts as 1 step.
  return std::max<std::uint32_t>(1, ReadTimeoutMs() / 100) * (PeerType() == ptESP ? 10 : 2);
}

bool TVQ_CdcDevice::WaitFor(std::uint32_t steps, const std::function<bool()>& done) {
  // The condition is tried every 5 ms up to steps * 100 ms and once more at the end, so 0 steps
  // means a single check.
  for (std::uint32_t waited = 0; waited < steps * kStepMs; waited += kPollMs) {
    if (done()) return true;
    platform::SleepMs(kPollMs);
  }
  return done();
}

bool TVQ_CdcDevice::OwnsThread() const { return FUsbThread && FUsbThread->IsOwner(this); }

bool TVQ_CdcDevice::TransportOpen(bool clearBuffer) {
  if (clearBuffer) ReceiveBuffer().Clear();
  // In tool context the open is refused while any USB thread exists.
  if (ContextTool() && !UsbThreads().Empty()) {
    SetError(VQ_DLL_internalError, "No other USB connection allowed");
    return false;
  }
  // A device recovering as a non-owner does not count as reconnected, even when it has a repeat
  // address.
  const bool isReconnected = PeerRepeatAddr() != 0 && !FRecoverSlave;
  std::shared_ptr<TVQ_UsbThread> failed;
  FUsbThread = UsbThreads().GetThread(this, isReconnected, ContextTool(), failed);
  if (FUsbThread) {
    FRecoverSlave = false;
    FHasCommandList = true;
    return ErrorCode() == VQ_No_Err || ErrorCode() == VQ_Err_DataTransferInterrupted || IsSuccess(ErrorCode()) ||
           ErrorCode() == VQ_Err_Reconnected;
  }
  // When the registry reports a failed thread, the open failed and the error is already set; no
  // thread and no failure means the card is in use.
  if (failed) return false;  // the open failed: the device's error says why
  SetError(VQ_TooManyUser, "Error open V+Q device \"" + GetPortDisplayName() + "\": " + kInUseText);
  return false;
}

bool TVQ_CdcDevice::TransportRejoin() {
  if (!UsbThreads().CheckThread(this)) return false;
  return TransportOpen(false);
}

void TVQ_CdcDevice::AfterOpenCommand() {
  // Only the owner, outside tool context, asks for the hardware features, and only while they are
  // still 0.
  if (ContextTool() || !FUsbThread || !OwnsThread() || Card().HardFeature32() != 0) return;
  WaitSleep(100);
  FUsbThread->RequestHardFeature();
}

bool TVQ_CdcDevice::DeviceWrite(const std::string& Data) {
  if (!FUsbThread || Data.empty()) return false;
  const std::uint8_t first = static_cast<std::uint8_t>(Data[0]);
  // The login already brings the card's version: the caller's first version command is answered.
  if (PeerType() == ptESP && FFirstCommand && (first == 0x01 || first == 0x80 || first == 0x81)) {
    FFirstCommand = false;
    LogInfo(".CDCWrite first version command answered by the login");
    return true;
  }
  // The queue entry is one length byte followed by the command bytes.
  std::string entry(1, static_cast<char>(Data.size()));
  entry += Data;
  FUsbThread->AddCommand(entry, this);
  if (FUsbThread->Terminated()) return false;
  // In tool mode no thread loop writes, so the caller's thread sends the queue itself.
  if (FUsbThread->ToolMode() && !FUsbThread->Write()) {
    SetThreadError(VQ_System_Err, FUsbThread->ErrorMessage());
    CheckDeviceClosed();
    return false;
  }
  return true;
}

void TVQ_CdcDevice::ToolStep(bool toolsBuffer) {
  if (!ContextTool() || !FUsbThread || !FUsbThread->ToolMode()) return;
  TCircularBuffer& buffer = toolsBuffer ? ToolsBuffer() : ReceiveBuffer();
  // The thread is read only when the buffer is empty, so data already buffered is served first.
  if (buffer.Amount() == 0) FUsbThread->Read();
}

std::string TVQ_CdcDevice::DeviceRead(int len) {
  ToolStep(false);
  return TVQ_UsbDevice::DeviceRead(len);
}

std::string TVQ_CdcDevice::PeekAnsi(int len) {
  ToolStep(false);
  return TVQ_UsbDevice::PeekAnsi(len);
}

bool TVQ_CdcDevice::PeekChar(std::uint8_t& character) {
  ToolStep(false);
  return TVQ_UsbDevice::PeekChar(character);
}

std::vector<std::uint8_t> TVQ_CdcDevice::ToolsRead(int len) {
  ToolStep(true);
  return TVQ_UsbDevice::ToolsRead(len);
}

int TVQ_CdcDevice::GetPendingCmdsCount() { return FUsbThread ? FUsbThread->GetPendingCmdsCount() : 0; }

void TVQ_CdcDevice::DeleteCommands() {
  if (FUsbThread) FUsbThread->DeleteCommands(this);
}

std::uint32_t TVQ_CdcDevice::GetDelayNextCmdMs() { return FUsbThread ? FUsbThread->GetDelayNextCmdMs() : 0; }

void TVQ_CdcDevice::SetDelayNextCmdMs(std::uint32_t ms) {
  if (FUsbThread) FUsbThread->SetDelayNextCmdMs(ms);
}

void TVQ_CdcDevice::SetReadTimeoutMs(std::uint32_t Value) {
  TVQ_BaseDevice::SetReadTimeoutMs(Value);
  // The thread's read timeout is the owner's; other devices only change their own setting.
  if (FUsbThread && OwnsThread()) FUsbThread->SetReadTimeoutMs(Value);
}

bool TVQ_CdcDevice::ReadFHRData(TVQ_CommandSender* Sender) {
  // A device that shares another's thread reports success without reading, because the FHR data
  // comes through the owner.
  if (FUsbThread && !OwnsThread()) return true;
  return TVQ_UsbDevice::ReadFHRData(Sender);
}

bool TVQ_CdcDevice::TransportClose(bool sendStop) {
  if (!FUsbThread) return true;
  bool stopped = true;
  if (sendStop && !FUsbThread->Terminated()) {
    // A stop goes only under the user the card confirmed: a login still on its way is waited
    // for, or the card would keep that user logged in with nobody to stop it.
    if (PeerType() == ptESP && !FTooManyUsers && UserID() == kNoUser) {
      // The local copy keeps the thread alive while the lambda waits, even if another path resets
      // FUsbThread.
      const std::shared_ptr<TVQ_UsbThread> joining = FUsbThread;
      WaitFor(CloseSteps(), [this, &joining] {
        return UserID() != kNoUser || FTooManyUsers.load() || CmdResponse() != crt_login || joining->Terminated();
      });
    }
    // Cleared before the stop so that the wait below ends on this stop's confirmation or on the
    // thread's end.
    FStopSent = false;
    WaitSleep(10);
    stopped = SendStopCmd();
    const std::shared_ptr<TVQ_UsbThread> thread = FUsbThread;
    WaitFor(CloseSteps(), [this, &thread] { return FStopSent.load() || thread->Terminated(); });
  }
  FStopSent = false;
  const std::shared_ptr<TVQ_UsbThread> thread = FUsbThread;
  FUsbThread.reset();
  // FUsbThread is already empty here, so nothing on this device reaches the thread while it is
  // left and perhaps ended.
  if (thread->RemoveDevice(this) <= 0) {
    // The last user: the thread ends at its next empty read, or is ended.
    WaitFor(CloseSteps(), [&thread] { return thread->Terminated(); });
    thread->TerminateAndJoin();
    UsbThreads().RemoveThread(thread);
  }
  FRecoverNeeded = false;
  return stopped;
}

void TVQ_CdcDevice::CheckDeviceClosed() {
  if (!FUsbThread) {
    if (FRecoverNeeded) RecoverFromUSBError();
    return;
  }
  if (FUsbThread->Terminated()) {
    const std::uint32_t lastError = FUsbThread->LastError();
    // A semaphore timeout on the thread means a write failed, and this error keeps recovery from
    // starting below.
    if (lastError == platform::syserr::kSemTimeout) {
      SetError(VQ_WriteError, "Writing to USB device failed: timeout");
    } else if (lastError == platform::syserr::kTimeout && !FCloseRequested) {
      // A quiet card is neither stopped nor reset here: a stop would drop what it still holds
      // for this user, a reset every user's data. The re-open asks it to resume instead.
      FUsbThread->DeleteCommands(this);
    }
    // Only the owner ends the thread. A non-owner marks FRecoverSlave, so its next TransportOpen
    // is not treated as a reconnect.
    const bool owner = OwnsThread();
    const std::shared_ptr<TVQ_UsbThread> thread = FUsbThread;
    FUsbThread.reset();
    if (owner) {
      thread->RemoveDevice(this);
      thread->TerminateAndJoin();
      UsbThreads().RemoveThread(thread);
      FRecoverSlave = false;
    } else {
      thread->RemoveDevice(this);
      FRecoverSlave = true;
    }
    LogInfo(".CDCCheckThreadEnd thread ended (" + std::to_string(lastError) + ") " + thread->ErrorMessage());
    if (FTooManyUsers) return;
    // No data ever came, no reset was sent and this is not a tool session: this is reported as a
    // hardware fault with no recovery.
    if (!FDataArrived && ReceivedSec() == 0 && !ContextTool() && !FResetCmdSent) {
      SetError(VQ_HardwareFault, kNoDataText);
      FPortIsOpened = false;
      return;
    }
    if (ErrorCode() != VQ_WriteError && !FCloseRequested) {
      // The no-answer count starts again only when data arrived since the last interruption.
      if (FDataSinceInterruption.exchange(false)) FNoAnswerCounter = 0;
      ReportInterruption();
      FPortIsOpened = false;
      RecoverFromUSBError();
    }
    return;
  }
  // A reconnection that has gone on longer than kReconnectTimeoutMs is recovered again.
  if ((IsReconnected()) && NowMs() - FReconnectedTick > kReconnectTimeoutMs) {
    RecoverFromUSBError();
    return;
  }
  // The exchange reports each overflow once.
  if (FBufferOverflow.exchange(false)) SetError(VQ_Err_ReceiveBufferOverflow, kOverflowText);
}

}  // namespace vq

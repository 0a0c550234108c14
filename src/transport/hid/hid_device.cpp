/*
 * Runs one HID port for a device in two ways, chosen by ContextTool. Outside tool mode,
 * TransportOpen starts a THIDThread that sends the queued commands and reads the reports, and
 * DeviceWrite only queues a command and wakes the port. In tool mode, the caller's thread writes
 * chunked output reports through HIDWrite and reads through ToolModeRead. HIDReadReport joins
 * input reports into logical reports with FAssembler and checks the card's read counter. Opening,
 * closing and destruction all end the thread before the port is closed.
 */
#include "transport/hid/hid_device.hpp"

#include <algorithm>

#include "foundation/text_format.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "transport/hid/hid_thread.hpp"

namespace vq {

// With no factory given, ports come from platform::OpenHidPort; a test can supply its own.
TVQ_HidDevice::TVQ_HidDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const TUsbIdentity& identity, TPortFactory factory, const TVQ_Clock* clock)
    : TVQ_UsbDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, identity, clock),
      FPortFactory(factory ? std::move(factory) : TPortFactory(platform::OpenHidPort)) {}

// Exceptions are swallowed so that destruction always completes; the thread is ended before its
// port goes away.
TVQ_HidDevice::~TVQ_HidDevice() {
  try {
    EndThread();
    HIDClose();
  } catch (...) {
  }
}

// ---- open and close ----

std::string TVQ_HidDevice::OpenCommand() const {
  // Tool mode sends two bytes, a bootloader sends nothing, and every other mode sends one byte.
  if (ContextTool()) return std::string{'\x85', '\x10'};
  if (IsBootloader()) return {};
  return std::string(1, '\x01');
}

bool TVQ_HidDevice::TransportOpen(bool clearBuffer) {
  if (clearBuffer) ReceiveBuffer().Clear();
  // A recovery after a failed reconnect re-opens without closing first.
  EndThread();
  HIDClose();
  FDataArrived = false;
  if (!HIDOpen()) return false;
  // Tool mode has no command list; its writes go straight out.
  FHasCommandList = !ContextTool();
  if (!ContextTool()) {
    // The thread gets the output report length minus one, the chunk size HIDWrite also uses.
    FHIDThread = std::make_unique<THIDThread>(*this, FOutputReportByteLength - 1);
    FHIDThread->Start();
  }
  return true;
}

bool TVQ_HidDevice::HIDOpen() {
  const std::string name = "Error open V+Q device \"" + GetPortDisplayName() + "\"";
  std::unique_ptr<platform::HidPort> port;
  int error = FPortFactory(FDevicePath, port);
  // A factory that reports success but gives no port is treated as an invalid handle.
  if (error == platform::syserr::kSuccess && !port) error = platform::syserr::kInvalidHandle;
  // A card whose reports cannot hold the length byte, data and counters is no card of ours.
  if (error == platform::syserr::kSuccess &&
      (port->InputReportLength() < kHidMinInputReportLength || port->OutputReportLength() < 2)) {
    port->Close();
    port.reset();
    error = platform::syserr::kInvalidParameter;
  }
  if (error != platform::syserr::kSuccess) {
    // On any failure no port is kept and the device's error is set.
    SetSystemError(error, name);
    // Another program or source holds the card (the node is opened exclusively).
    if (error == platform::syserr::kSharingViolation)
      SetError(ErrorCode(), name + ": " + kInUseText);
    return false;
  }
  FPort = std::move(port);
  // The reader state is sized to this port's reports and started afresh, so nothing from an
  // earlier port carries over.
  FInputReportByteLength = FPort->InputReportLength();
  FOutputReportByteLength = FPort->OutputReportLength();
  Fibuf.assign(FInputReportByteLength, 0);
  FAssembler.Reset();
  FSaveColdfireVariable2 = kHidNoCounter;
  FletzterDebugStr.clear();
  FReadBufferHID.clear();
  FHIDColdfireCleared = false;
  QuitError();
  return true;
}

bool TVQ_HidDevice::TransportClose(bool sendStop) {
  bool stopped = true;
  // In normal mode the stop is queued and goes out as the thread's last chunk.
  if (sendStop && FPort && !IsBootloader()) stopped = SendStopCmd();
  EndThread();
  HIDClose();
  // Cleared so that CheckDeviceClosed does not recover a port that was closed on purpose.
  FRecoverNeeded = false;
  return stopped;
}

void TVQ_HidDevice::EndThread() {
  if (!FHIDThread) return;
  // Moved out first, so FHIDThread is already null for DeviceWrite and the others while the wait
  // runs.
  const std::unique_ptr<THIDThread> thread = std::move(FHIDThread);
  thread->Terminate();
  // Wake ends the read the thread may be blocked in.
  if (FPort) FPort->Wake();
  if (!thread->WaitFinished(kThreadEndWaitMs)) {
    LogError(".ClosePort HID thread did not end within " + std::to_string(kThreadEndWaitMs) +
             " ms: its port is closed under it");
    if (FPort) FPort->Close();
  }
  thread->Join();
}

bool TVQ_HidDevice::HIDClose() {
  if (!FPort) return true;
  // Moved out first, so the port is gone even when Close fails.
  const std::unique_ptr<platform::HidPort> port = std::move(FPort);
  const int error = port->Close();
  if (error == platform::syserr::kSuccess) return true;
  SetSystemError(error, "Error close V+Q device \"" + GetPortDisplayName() + "\"");
  return false;
}

// ---- writing ----

bool TVQ_HidDevice::DeviceWrite(const std::string& Data) {
  // Empty data or no port gives false with no error set.
  if (Data.empty() || !FPort) return false;
  if (ContextTool()) return HIDWrite(Data);
  if (!FHIDThread || !FHIDThread->WriteCommand(Data)) return false;
  // The thread writes between reads: end the read it waits in.
  FPort->Wake();
  return true;
}

bool TVQ_HidDevice::HIDWrite(const std::string& command) {
  const std::vector<std::string> chunks = HidCommandChunks(command, FOutputReportByteLength - 1);
  // An empty chunk list gives false with no error set.
  if (chunks.empty()) return false;
  for (const std::string& chunk : chunks) {
    if (!HIDWriteReport(chunk)) {
      // The rest is dropped: the caller learns of the failure now and may send the command
      // again, so it must not follow later on its own.
      LogError(".HIDWrite failed");
      return false;
    }
  }
  return true;
}

bool TVQ_HidDevice::HIDWriteReport(const std::string& chunk, bool reportError) {
  if (!FPort) return false;
  const std::string report = HidOutputReport(chunk);
  std::size_t written = 0;
  const auto bytes = wire_bytes::AsBytes(report);
  const int error = FPort->WriteReport(bytes.data(), bytes.size(), written);
  // Success needs every byte written; a short write that reports success is set as kWriteFault.
  if (error == platform::syserr::kSuccess && written == bytes.size()) return true;
  if (!reportError) return false;
  if (error == platform::syserr::kSemTimeout)
    SetSystemError(error, "HIDWriteReport: GetOverlappedResult failed");
  else if (error != platform::syserr::kSuccess)
    SetSystemError(error, "HIDWriteReport: WriteFile  failed");
  else
    SetSystemError(platform::syserr::kWriteFault, "HIDWriteReport failed");
  return false;
}

int TVQ_HidDevice::GetPendingCmdsCount() {
  return !ContextTool() && FHIDThread ? FHIDThread->GetPendingCmdsCount() : 0;
}

void TVQ_HidDevice::DeleteCommands() {
  if (!ContextTool() && FHIDThread) FHIDThread->DeleteCommands();
}

// ---- reading ----

TVQ_HidDevice::TRead TVQ_HidDevice::HIDReadReport(THidLogicalReport& report, int timeoutMs) {
  if (!FPort) return TRead::Failed;
  while (true) {
    std::size_t n = 0;
    const int error = FPort->ReadReport(Fibuf.data(), Fibuf.size(), n, timeoutMs);
    if (error != platform::syserr::kSuccess) {
      // A read error discards any partly collected logical report.
      FAssembler.Reset();
      ReadFailed(error);
      return TRead::Failed;
    }
    if (n == 0) return TRead::Nothing;
    // The count is capped at the buffer's size.
    const std::span<const std::uint8_t> input(Fibuf.data(), std::min(n, Fibuf.size()));
    if (LowLevelLog()) {
      std::string text = HidReportText(input);
      FHIDDoppelterString = text == FletzterDebugStr;
      if (FHIDDoppelterString && !ContextTool()) LogInfo(".HIDReadOneReport duplicated string " + text);
      FletzterDebugStr = std::move(text);
    }
    switch (FAssembler.Feed(input, report)) {
      case THidFeed::NeedMore:
        continue;
      case THidFeed::BadSize:
        LogError(".HIDReadReport unexpected byte count " + std::to_string(input.size()) + ": report dropped");
        Counters().AddReSync();
        return TRead::Nothing;
      case THidFeed::BadLength:
        LogError(".HIDReadReport length byte " + std::to_string(input[1]) +
                 " below the counters' 8 bytes: report dropped, the next one starts afresh");
        Counters().AddReSync();
        return TRead::Nothing;
      case THidFeed::Report:
        break;
    }
    FHIDFullReport = report.Full;
    // A cleared report returns before the counter check, the recording and the byte count.
    if (report.Cleared) {
      // The card starts counting afresh after clearing its buffer.
      FSaveColdfireVariable2 = kHidNoCounter;
      return TRead::Report;
    }
    if (HidCounterUnexpected(FSaveColdfireVariable2, report) && LowLevelLog())
      LogInfo(".HIDReadReport unexpected counter: W=" + IntToHex(report.WriteCounter, 8) +
              " R=" + IntToHex(report.ReadCounter, 8) + " L=" + std::to_string(report.Length) +
              " saved=" + IntToHex(FSaveColdfireVariable2, 4));
    // Only the low 16 bits of the read counter are kept.
    FSaveColdfireVariable2 = static_cast<std::uint16_t>(report.ReadCounter);
    Recording().Save(report.Data.data(), report.Data.size());
    Counters().AddReceivedBytes(static_cast<std::int64_t>(report.Data.size()));
    return TRead::Report;
  }
}

void TVQ_HidDevice::ReadFailed(int error) {
  SetSystemError(error, "HIDReadOneReport: GetOverlappedResult failed");
  // A device that is gone gets VQ_DeviceNotConnected while its message stays the same.
  if (error == platform::syserr::kDeviceNotConnected) SetError(VQ_DeviceNotConnected, ErrorMessage());
}

// Takes leftover bytes first, then reads reports until len bytes are gathered or a read gives no
// report. For example, with len 5 and a report of 8 bytes, 5 are returned and 3 are kept for the
// next call.
std::string TVQ_HidDevice::ToolModeRead(std::uint32_t len) {
  std::string out = FReadBufferHID.substr(0, len);
  FReadBufferHID.erase(0, out.size());
  while (out.size() < len && FPort) {
    THidLogicalReport report;
    // Tool mode reads what is there; a blocking caller waits for the first bytes only.
    const int waitMs = out.empty() && BlockingIO() ? static_cast<int>(ReadTimeoutMs()) : 0;
    if (HIDReadReport(report, waitMs) != TRead::Report) break;
    FHIDColdfireCleared = report.Cleared && report.Full;
    if (report.Cleared) continue;
    const std::size_t take = std::min<std::size_t>(len - out.size(), report.Data.size());
    out.append(report.Data, 0, take);
    // Kept for the next read rather than lost.
    FReadBufferHID.assign(report.Data, take);
  }
  return out;
}

std::string TVQ_HidDevice::DeviceRead(int len) {
  if (!ContextTool()) return TVQ_UsbDevice::DeviceRead(len);
  // The length wraps at 256, so 300 reads 44 bytes.
  return ToolModeRead(static_cast<std::uint32_t>(len) % 256);
}

std::vector<std::uint8_t> TVQ_HidDevice::ToolsRead(int len) {
  if (!ContextTool()) return TVQ_UsbDevice::ToolsRead(len);
  // Unlike DeviceRead, this rejects an out-of-range length rather than wrapping it.
  if (len <= 0 || len > 255) return {};
  const std::string data = ToolModeRead(static_cast<std::uint32_t>(len));
  return {data.begin(), data.end()};
}

// ---- the end of the connection ----

void TVQ_HidDevice::CheckDeviceClosed() {
  if (!FHIDThread) {
    if (FRecoverNeeded) RecoverFromUSBError();
    return;
  }
  // A suspended thread means the connection has ended. If data had come, the gap is reported and
  // recovery starts; otherwise an open port gets a hardware fault and is marked closed without
  // recovery.
  if (FHIDThread->Suspended()) {
    if (FDataArrived || ReceivedSec() != 0) {
      // Tell the caller of the gap; the recovery keeps that error once the card is back.
      if (FDataArrived) FNoAnswerCounter = 0;
      FDataArrived = false;
      ReportInterruption();
      FPortIsOpened = false;
      RecoverFromUSBError();
    } else if (PortIsOpened()) {
      SetError(VQ_HardwareFault, kNoDataText);
      FPortIsOpened = false;
    }
    return;
  }
  // exchange reports each overflow once and clears the flag in the same step.
  if (FBufferOverflow.exchange(false)) SetError(VQ_Err_ReceiveBufferOverflow, kOverflowText);
}

}  // namespace vq

// The serial device's reads and writes over its line, and what a lost line or a read
// time-out starts.
#include <algorithm>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "transport/serial/serial_device.hpp"

namespace vq {

namespace {
// Pause that EmptyESPRead takes on each empty read while recovery is already needed, so the reader
// thread does not spin on a silent line.
constexpr std::uint32_t kRecoverReadPauseMs = 100;

// Only these two codes count as a vanished port and lead to LineLost; any other read error only
// sets the system error.
bool LineGone(int error) {
  return error == platform::syserr::kOperationAborted || error == platform::syserr::kAccessDenied;
}
}  // namespace

// Recovery starts first; a ptESP reader thread is told to end before the handle closes, so that it
// does not take the closed handle for a close request.
void TVQ_SerialDevice::LineLost() {
  FRecovery.Start();
  const bool esp = FPeerType == ptESP;
  if (esp) TerminateReaderThread("port lost");
  FLine.Close(FDevicePath);
  if (esp) platform::SleepMs(kReOpenWaitMs);
}

bool TVQ_SerialDevice::InvalidHandleError() const {
  return ErrorCode() == VQ_System_Err && SystemLastError() == platform::syserr::kInvalidHandle;
}

void TVQ_SerialDevice::CountRead(const std::string& data) {
  if (data.empty()) return;
  Counters().AddReceivedBytes(static_cast<std::int64_t>(data.size()));
  if (FPeerType == ptColdfire) Recording().Save(data.data(), data.size());
  if (FLowLevelLog) LogStream(BytesToHex(data));
}

// Checked in order: a running re-open wait, then a closed handle during a close (ends the reader
// thread) or during recovery (starts the kReOpenWaitMs wait that CheckNoData's re-open waits out).
std::string TVQ_SerialDevice::SerialReadAnsi(std::size_t count) {
  count = std::min(count, TVQ_SerialLine::kMaxRead);
  if (count == 0) return {};
  if (FLine.ReopenWaitRunning()) {
    FRecovery.ReportInterrupted();
    return {};
  }
  if (GetHandleClosed()) {
    if (FCloseRequested && ReaderThreadRunning()) {
      TerminateReaderThread("port closed");
      return {};
    }
    if (FRecovery.Needed()) {
      FRecovery.ReportInterrupted();
      FLine.StartReopenWait(NowMs(), kReOpenWaitMs);
      return {};
    }
  }
  std::string data(count, '\0');
  std::size_t got = 0;
  const int error = FLine.Read(reinterpret_cast<std::uint8_t*>(data.data()), count, got);
  const TVQ_PeerType peer = FPeerType;
  if (error != 0) {
    SetSystemError(error, "Serial read failed");
    if (LineGone(error)) {
      LineLost();
    } else if (error == platform::syserr::kInvalidHandle && ReaderThreadRunning()) {
      TerminateReaderThread("connection closed");
    }
    return {};
  }
  data.resize(got);
  // An empty ptColdfire read is normal polling and is not logged; an empty ptESP read is a
  // time-out, because the card sends at least a heartbeat. A full ptColdfire read during recovery
  // ends the recovery.
  if (got < count) {
    if (got > 0 || peer != ptColdfire)
      LogInfo(".SerialReadAnsi: " + std::to_string(got) + " of " + std::to_string(count) + " bytes");
    if (got == 0 && peer == ptESP) EmptyESPRead();
  } else if (FRecovery.Needed() && peer == ptColdfire) {
    FRecovery.Finish();
  }
  CountRead(data);
  return data;
}

std::string TVQ_SerialDevice::ReadAhead() {
  std::string data = FLine.ReadWaiting();
  CountRead(data);
  return data;
}

// A reset command as the last command ends the thread, so CheckNoData can report the reset and
// restart; any other silence marks recovery as needed.
void TVQ_SerialDevice::EmptyESPRead() {
  if (FCloseRequested) {
    TerminateReaderThread("nothing received after stop cmd");
    return;
  }
  if (FStream.TakeTimeoutGrace()) return;
  if (FContextTool && GetPendingCmdsCount() > 0) return;
  if (FRecovery.Needed()) {
    platform::SleepMs(kRecoverReadPauseMs);
    return;
  }
  if (IsResetCmd(wire_bytes::AsBytes(LastCommand())))
    TerminateReaderThread("reset command sent");
  else
    FRecovery.MarkNeeded();
  FRecovery.SetRequestQueued(false);
  // Outside the tool context, a pending reset or a restart after one is reported as a device reset
  // and not as an interrupted report.
  if ((!FResetCmdSent && !FRecoverAfterReset) || FContextTool)
    FRecovery.ReportInterrupted();
  else
    SetError(VQ_Err_DeviceResetted, "Device resetted!");
}

// A short write counts as a failure; only a general failure or denied access is treated as a lost
// line.
bool TVQ_SerialDevice::SerialWrite(const std::string& bytes) {
  if (FRecovery.Needed() && GetHandleClosed()) {
    LogInfo(".SerialWrite invalid handle");
    return false;
  }
  std::size_t written = 0;
  const int error = FLine.Write(bytes, written);
  if (error != 0 || written != bytes.size()) {
    SetSystemError(error, "SerialWrite: WriteFile failed");
    if (error == platform::syserr::kGenFailure || error == platform::syserr::kAccessDenied) LineLost();
    return false;
  }
  if (FPeerType != ptColdfire) LogStream("{" + BytesToHex(bytes) + "}");
  return true;
}

}  // namespace vq

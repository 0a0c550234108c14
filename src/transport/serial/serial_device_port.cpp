// The serial device's port operations: open with line settings and time-outs, the one read,
// the one write, the close, and what a lost port or a read time-out starts.
#include <algorithm>

#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "transport/serial/serial_device.hpp"

namespace vq {

namespace {
// Caps every read at 255 bytes: SerialReadAnsi and ReadAhead both clamp to it, so asking for 1000
// bytes yields at most 255.
constexpr std::size_t kMaxRead = 255;
// EmptyESPRead sleeps this long when recovery is already pending, so repeated empty reads during
// recovery are spaced out.
constexpr std::uint32_t kRecoverReadPauseMs = 100;

// These two errors mean the port itself vanished. SerialReadAnsi hands them to PortLost; any other
// read error only sets the error state.
bool PortGone(int error) {
  return error == platform::syserr::kOperationAborted || error == platform::syserr::kAccessDenied;
}
}  // namespace

// The steps run in order: open, line settings, then time-outs. Any failure after the open closes
// the port again. Every failed open sets FSuppressErrorOpen, so the second failure and later ones
// are reported through SetError instead of SetSystemError.
bool TVQ_SerialDevice::SerialOpen() {
  const std::string name = GetPortDisplayName();
  const int openError = FPort->Open(FDevicePath);
  if (openError != 0) {
    const std::string text = "Error open Serial Device " + name;
    if (FSuppressErrorOpen) {
      // Already logged once in this outage; the caller still gets the message.
      SetError(VQ_System_Err, text + ": (" + std::to_string(openError) + ")=" + platform::SystemErrorText(openError));
    } else {
      SetSystemError(openError, text);
    }
    FSuppressErrorOpen = true;
    return false;
  }
  // The step starts at Get and is handed to ApplyLineSettings, so the message can name the stage
  // that failed.
  platform::SerialSettingsStep step = platform::SerialSettingsStep::Get;
  const int lineError = FPort->ApplyLineSettings(FBaud, step);
  if (lineError != 0) {
    const char* what = step == platform::SerialSettingsStep::Get ? "Error GetCommState " : "Error SetCommState ";
    SetSystemError(lineError, what + name);
  }
  // Time-outs are tried only after the line settings succeeded. QuitError runs only when both
  // passed.
  const bool timeoutsOk = lineError == 0 && ApplyTimeouts();
  if (lineError == 0 && timeoutsOk) {
    QuitError();
    return true;
  }
  FPort->Close();
  return false;
}

// FBlockingIO chooses between two settings. One is a read that gives up after
// kBlockingReadTimeoutMs, with a per-byte write limit. The other is a read that returns at once.
bool TVQ_SerialDevice::ApplyTimeouts() {
  platform::SerialTimeouts t;
  if (FBlockingIO) {
    t.ReadTotalConstantMs = kBlockingReadTimeoutMs;
    t.WriteTotalMultiplierMs = kWriteMsPerByte;
  } else {
    t.ReadIntervalMs = platform::kSerialMaxDword;  // return at once with what is buffered
  }
  platform::SerialSettingsStep step = platform::SerialSettingsStep::Get;
  const int error = FPort->ApplyTimeouts(t, step);
  if (error == 0) return true;
  const char* what = step == platform::SerialSettingsStep::Get ? "Error GetCommTimeouts " : "Error SetCommTimeouts ";
  SetSystemError(error, what + GetPortDisplayName());
  return false;
}

void TVQ_SerialDevice::StartRecovery() {
  // Later reads and writes check this flag. SerialReadAnsi then starts the reopen wait on a closed
  // handle, and SerialWrite refuses to write.
  FRecoverNeeded = true;
  FRecoverSend = false;
  SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
}

void TVQ_SerialDevice::PortLost() {
  StartRecovery();
  // Only a ptESP peer has its reader thread stopped before the close and a kReOpenWaitMs pause
  // after it; other peers close at once.
  const bool esp = FPeerType == ptESP;
  if (esp) TerminateReaderThread("port lost");
  CloseSerialPort();
  if (esp) platform::SleepMs(kReOpenWaitMs);
}

// Makes one read of at most kMaxRead bytes. It returns empty without touching the port in three
// cases: a reopen wait runs (FSleepStart nonzero), a closed handle has a close requested while the
// thread runs, or a closed handle has recovery pending. The last case also starts that wait.
std::string TVQ_SerialDevice::SerialReadAnsi(std::size_t count) {
  count = std::min(count, kMaxRead);
  if (count == 0) return {};
  if (FSleepStart != 0) {
    SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
    return {};
  }
  if (GetHandleClosed()) {
    if (FCloseRequested && ReaderThreadRunning()) {
      TerminateReaderThread("port closed");
      return {};
    }
    if (FRecoverNeeded) {
      SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
      FSleepMs = kReOpenWaitMs;
      // The OR with 1 keeps the start nonzero even when NowMs() returns 0, because 0 means no wait
      // runs.
      FSleepStart = NowMs() | 1;
      return {};
    }
  }
  std::string data(count, '\0');
  std::size_t got = 0;
  const int error = FPort->Read(reinterpret_cast<std::uint8_t*>(data.data()), count, got);
  // FPeerType is copied once, so every check below sees one value.
  const TVQ_PeerType peer = FPeerType;
  if (error != 0) {
    SetSystemError(error, "Serial read failed");
    if (PortGone(error)) {
      PortLost();
    } else if (error == platform::syserr::kInvalidHandle && ReaderThreadRunning()) {
      TerminateReaderThread("connection closed");
    }
    return {};
  }
  data.resize(got);
  // A short read from ptColdfire that got nothing is not logged. An empty ptESP read counts as a
  // time-out through EmptyESPRead. Example: count 10 and got 4 logs "4 of 10 bytes".
  if (got < count) {
    if (got > 0 || peer != ptColdfire)
      LogInfo(".SerialReadAnsi: " + std::to_string(got) + " of " + std::to_string(count) + " bytes");
    if (got == 0 && peer == ptESP) EmptyESPRead();
  } else if (FRecoverNeeded && peer == ptColdfire) {
    FRecoverNeeded = false;
    SetError(VQ_No_Err_Recovered, kRecoveredText);
  }
  if (got > 0) {
    AddReceivedBytes(static_cast<std::int64_t>(got));
    if (peer == ptColdfire) SaveBinaryData(data.data(), got);
    if (FLowLevelLog) LogStream(BytesToHex(data));
  }
  return data;
}

// Takes only what the driver already holds, so it never waits. A failed query, nothing waiting, or
// a failed read each give an empty string, and none of them is reported.
std::string TVQ_SerialDevice::ReadAhead() {
  std::size_t waiting = 0;
  if (FPort->BytesWaiting(waiting) != 0 || waiting == 0) return {};
  std::string data(std::min(waiting, kMaxRead), '\0');
  std::size_t got = 0;
  if (FPort->Read(reinterpret_cast<std::uint8_t*>(data.data()), data.size(), got) != 0) return {};
  data.resize(got);
  if (got > 0) {
    AddReceivedBytes(static_cast<std::int64_t>(got));
    if (FPeerType == ptColdfire) SaveBinaryData(data.data(), got);
    if (FLowLevelLog) LogStream(BytesToHex(data));
  }
  return data;
}

// A ptESP card sends at least a heartbeat: an empty blocking read is a time-out.
void TVQ_SerialDevice::EmptyESPRead() {
  // The checks run in a fixed order: a stop request ends the thread first, then a one-time ignore
  // flag applies, then a tool context with pending commands. Only after these does an empty read
  // start recovery.
  if (FCloseRequested) {
    TerminateReaderThread("nothing received after stop cmd");
    return;
  }
  // exchange reads and clears the flag in one step, so one set flag excuses exactly one empty
  // read.
  if (FignoreNextEmptyReport.exchange(false)) return;
  if (FContextTool && GetPendingCmdsCount() > 0) return;
  if (FRecoverNeeded) {
    platform::SleepMs(kRecoverReadPauseMs);
    return;
  }
  // After a reset command the thread is ended instead of flagging recovery.
  if (IsResetCmd(wire_bytes::AsBytes(LastCommand()))) {
    TerminateReaderThread("reset command sent");
  } else {
    FRecoverNeeded = true;
  }
  FRecoverSend = false;
  // The reported error depends on whether a reset was sent or recovery follows a reset. A tool
  // context always gets the interrupted message.
  if ((!FResetCmdSent && !FRecoverAfterReset) || FContextTool)
    SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
  else
    SetError(VQ_Err_DeviceResetted, "Device resetted!");
}

bool TVQ_SerialDevice::SerialWrite(const std::string& bytes) {
  // Writing is refused while recovery is pending on a closed handle. Below, a short write counts
  // as a failure just like an error code.
  if (FRecoverNeeded && GetHandleClosed()) {
    LogInfo(".SerialWrite invalid handle");
    return false;
  }
  std::size_t written = 0;
  const int error = FPort->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), written);
  if (error != 0 || written != bytes.size()) {
    SetSystemError(error, "SerialWrite: WriteFile failed");
    // Only kGenFailure and kAccessDenied treat the port as lost; other write errors just return
    // false.
    if (error == platform::syserr::kGenFailure || error == platform::syserr::kAccessDenied) PortLost();
    return false;
  }
  // Output to ptColdfire peers is not logged here.
  if (FPeerType != ptColdfire) LogStream("{" + BytesToHex(bytes) + "}");
  return true;
}

// RTS is left alone when the last system error says the port is already gone. The handle is closed
// either way, and the result is false if either step failed.
bool TVQ_SerialDevice::CloseSerialPort() {
  if (GetHandleClosed()) return true;
  bool result = true;
  const int last = SystemLastError();
  if (last != platform::syserr::kOperationAborted && last != platform::syserr::kAccessDenied &&
      last != platform::syserr::kGenFailure) {
    const int error = FPort->SetRTS(false);
    if (error != 0) {
      SetSystemError(error, "Error EscapeCommFunction " + GetPortDisplayName());
      result = false;
    }
  }
  const int error = FPort->Close();
  if (error != 0) {
    SetSystemError(error, "Error close Serial Device " + GetPortDisplayName());
    result = false;
  }
  return result;
}

}  // namespace vq

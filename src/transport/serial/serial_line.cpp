/*
 * Wraps one platform serial port for a device: opening with line settings and time-outs, raw reads
 * and writes, RTS, closing, and a timed wait before reopening. Every failure goes to the owning
 * device's error state with a message naming the stage and the port's display name. The path is
 * passed to each call only to build those messages. The reopen wait lives in two atomics that are
 * read and written without a lock.
 */
#include "transport/serial/serial_line.hpp"

#include <algorithm>

#include "platform/system_error.hpp"

namespace vq {

TVQ_SerialLine::TVQ_SerialLine(TVQ_BaseDevice& device)
    : FDevice(device), FPort(std::make_unique<platform::SerialPort>()) {}

std::string TVQ_SerialLine::DevicePathOf(const std::string& path) {
  // A path that contains kDevicePrefix anywhere, or starts with '/', is kept as it is; anything
  // else gets the prefix. Example: "/dev/ttyS0" stays unchanged.
  if (path.find(kDevicePrefix) != std::string::npos || path.rfind('/', 0) == 0) return path;
  return kDevicePrefix + path;
}

std::string TVQ_SerialLine::DisplayNameOf(const std::string& path) {
  const std::string prefix = kDevicePrefix;
  // The prefix is stripped only at the start; a path holding it elsewhere comes back whole.
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// Follows the same order as the device's own open: open, line settings, time-outs, and a close on
// any later failure. The platform's OpenErrorText supplies the reason on both logging paths.
// FOpenErrorLogged is cleared only by AllowOpenErrorLog.
bool TVQ_SerialLine::Open(const std::string& path, bool blocking) {
  const std::string name = DisplayNameOf(path);
  const int openError = FPort->Open(path);
  if (openError != 0) {
    const std::string text = "Error open Serial Device " + name;
    const std::string reason = FPort->OpenErrorText();
    if (FOpenErrorLogged) {
      // Already logged once in this outage; the caller still gets the message.
      FDevice.SetError(VQ_System_Err, text + ": (" + std::to_string(openError) + ")=" + reason);
    } else {
      FDevice.SetSystemError(openError, text, reason);
    }
    FOpenErrorLogged = true;
    return false;
  }
  platform::SerialSettingsStep step = platform::SerialSettingsStep::Get;
  const int lineError = FPort->ApplyLineSettings(FBaud, step);
  if (lineError != 0) {
    const char* what = step == platform::SerialSettingsStep::Get ? "Error GetCommState " : "Error SetCommState ";
    FDevice.SetSystemError(lineError, what + name);
  }
  // Time-outs are tried only after the line settings succeeded; QuitError runs only when both
  // passed.
  const bool timeoutsOk = lineError == 0 && ApplyTimeouts(path, blocking);
  if (lineError == 0 && timeoutsOk) {
    FDevice.QuitError();
    return true;
  }
  FPort->Close();
  return false;
}

bool TVQ_SerialLine::ApplyTimeouts(const std::string& path, bool blocking) {
  platform::SerialTimeouts t;
  // A blocking read gives up after kBlockingReadTimeoutMs and writes get kWriteMsPerByte per byte.
  // Otherwise a read returns at once.
  if (blocking) {
    t.ReadTotalConstantMs = kBlockingReadTimeoutMs;
    t.WriteTotalMultiplierMs = kWriteMsPerByte;
  } else {
    t.ReadIntervalMs = platform::kSerialMaxDword;  // return at once with what is buffered
  }
  platform::SerialSettingsStep step = platform::SerialSettingsStep::Get;
  const int error = FPort->ApplyTimeouts(t, step);
  if (error == 0) return true;
  const char* what = step == platform::SerialSettingsStep::Get ? "Error GetCommTimeouts " : "Error SetCommTimeouts ";
  FDevice.SetSystemError(error, what + DisplayNameOf(path));
  return false;
}

int TVQ_SerialLine::Purge() { return FPort->Purge(); }

bool TVQ_SerialLine::SetRTS(const std::string& path, bool on) {
  // The message says SetRTS or ClearRTS after the direction asked for.
  const int error = FPort->SetRTS(on);
  if (error != 0) {
    FDevice.SetSystemError(error, (on ? "Error SetRTS " : "Error ClearRTS ") + DisplayNameOf(path));
    return false;
  }
  return true;
}

bool TVQ_SerialLine::Close(const std::string& path) {
  // Closing a port that is not open succeeds without touching it.
  if (!IsOpen()) return true;
  bool result = true;
  const int last = FDevice.SystemLastError();
  // RTS is left alone when the device's last system error says the line is gone; the handle is
  // closed regardless.
  if (last != platform::syserr::kOperationAborted && last != platform::syserr::kAccessDenied &&
      last != platform::syserr::kGenFailure) {
    const int error = FPort->SetRTS(false);
    if (error != 0) {
      FDevice.SetSystemError(error, "Error EscapeCommFunction " + DisplayNameOf(path));
      result = false;
    }
  }
  const int error = FPort->Close();
  if (error != 0) {
    FDevice.SetSystemError(error, "Error close Serial Device " + DisplayNameOf(path));
    result = false;
  }
  return result;
}

std::string TVQ_SerialLine::ReadWaiting() {
  std::size_t waiting = 0;
  // Returns empty when the query fails or nothing waits. It reads at most kMaxRead bytes and trims
  // the string to what Read delivered.
  if (FPort->BytesWaiting(waiting) != 0 || waiting == 0) return {};
  std::string data(std::min(waiting, kMaxRead), '\0');
  std::size_t got = 0;
  if (FPort->Read(reinterpret_cast<std::uint8_t*>(data.data()), data.size(), got) != 0) return {};
  data.resize(got);
  return data;
}

int TVQ_SerialLine::Write(const std::string& bytes, std::size_t& written) {
  return FPort->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), written);
}

void TVQ_SerialLine::StartReopenWait(std::uint32_t now, std::uint32_t ms) {
  FReopenWaitMs = ms;
  // The OR with 1 keeps the start nonzero, since 0 means no wait. Example: now 0 stores 1.
  FReopenWaitStart = now | 1;
}

bool TVQ_SerialLine::EndReopenWait(std::uint32_t now) {
  const std::uint32_t start = FReopenWaitStart;
  // Unsigned subtraction keeps the elapsed time right across a wrap of the millisecond counter.
  // Example: start 0xFFFFFFF0 and now 0x10 give 0x20, which is 32 ms.
  if (start != 0 && now - start < FReopenWaitMs) return false;
  FReopenWaitStart = 0;
  return true;
}

}  // namespace vq

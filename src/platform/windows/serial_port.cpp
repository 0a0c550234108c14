#include "platform/serial_port.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {

using win::LastError;

std::string WithoutDevicePrefix(const std::string& name) {
  constexpr std::string_view kPrefix = "\\\\.\\";
  return name.rfind(kPrefix, 0) == 0 ? name.substr(kPrefix.size()) : name;
}

}  // namespace

struct SerialPort::Impl {
  // Guards handle: shared by reads, writes and RTS changes, exclusive for open and close.
  // Synchronous reads end by their own time-out (600 ms at most in blocking mode), so a
  // close waits at most that long for a reader thread.
  std::shared_mutex lock;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::atomic<bool> closing{false};
  int openError = 0;  // the last failed open, for its text; the opening thread's own
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() { Close(); }

int SerialPort::Open(const std::string& path) {
  Close();
  std::unique_lock<std::shared_mutex> guard(impl_->lock);
  // No sharing, existing device only, no overlapped IO.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    impl_->openError = LastError();
    return impl_->openError;
  }
  impl_->openError = syserr::kSuccess;
  impl_->handle = h;
  impl_->closing = false;
  return syserr::kSuccess;
}

std::string SerialPort::OpenErrorText() const {
  // A COM port that another program holds is refused as access denied.
  if (impl_->openError == syserr::kAccessDenied)
    return SystemErrorText(impl_->openError) + " (the port is in use by another program or source)";
  return SystemErrorText(impl_->openError);
}

bool SerialPort::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->handle != INVALID_HANDLE_VALUE;
}

int SerialPort::ApplyLineSettings(std::uint32_t baud, SerialSettingsStep& failedStep) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  failedStep = SerialSettingsStep::Get;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(impl_->handle, &dcb)) return LastError();
  failedStep = SerialSettingsStep::Set;
  dcb.BaudRate = baud;
  // The flag word holds binary mode only.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(impl_->handle, &dcb)) return LastError();
  return syserr::kSuccess;
}

int SerialPort::ApplyTimeouts(const SerialTimeouts& timeouts, SerialSettingsStep& failedStep) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  failedStep = SerialSettingsStep::Get;
  COMMTIMEOUTS ct{};
  if (!GetCommTimeouts(impl_->handle, &ct)) return LastError();
  failedStep = SerialSettingsStep::Set;
  ct.ReadIntervalTimeout = timeouts.ReadIntervalMs;
  ct.ReadTotalTimeoutMultiplier = timeouts.ReadTotalMultiplierMs;
  ct.ReadTotalTimeoutConstant = timeouts.ReadTotalConstantMs;
  ct.WriteTotalTimeoutMultiplier = timeouts.WriteTotalMultiplierMs;
  ct.WriteTotalTimeoutConstant = timeouts.WriteTotalConstantMs;
  if (!SetCommTimeouts(impl_->handle, &ct)) return LastError();
  return syserr::kSuccess;
}

int SerialPort::Read(std::uint8_t* buffer, std::size_t count, std::size_t& read) {
  read = 0;
  if (count == 0) return syserr::kSuccess;
  if (impl_->closing) return syserr::kSuccess;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  DWORD n = 0;
  if (!ReadFile(impl_->handle, buffer, static_cast<DWORD>(count), &n, nullptr)) return LastError();
  read = n;
  return syserr::kSuccess;
}

int SerialPort::BytesWaiting(std::size_t& count) {
  count = 0;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(impl_->handle, &errors, &stat)) return LastError();
  count = stat.cbInQue;
  return syserr::kSuccess;
}

int SerialPort::Write(const std::uint8_t* data, std::size_t count, std::size_t& written) {
  written = 0;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  DWORD n = 0;
  if (!WriteFile(impl_->handle, data, static_cast<DWORD>(count), &n, nullptr)) return LastError();
  written = n;
  return n == count ? syserr::kSuccess : syserr::kSemTimeout;
}

int SerialPort::SetRTS(bool high) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (EscapeCommFunction(impl_->handle, high ? SETRTS : CLRRTS)) return syserr::kSuccess;
  // A port without modem lines (a virtual one; under Wine, a pseudo-terminal) refuses as
  // not supported: there is no RTS to drive, which is no failure, as on other systems.
  const int error = LastError();
  return error == ERROR_NOT_SUPPORTED ? syserr::kSuccess : error;
}

int SerialPort::Purge() {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  const DWORD flags = PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR;
  return PurgeComm(impl_->handle, flags) ? syserr::kSuccess : LastError();
}

int SerialPort::Close() {
  impl_->closing = true;
  std::unique_lock<std::shared_mutex> guard(impl_->lock);
  impl_->closing = false;
  if (impl_->handle == INVALID_HANDLE_VALUE) return syserr::kSuccess;
  HANDLE h = impl_->handle;
  impl_->handle = INVALID_HANDLE_VALUE;
  return CloseHandle(h) ? syserr::kSuccess : LastError();
}

bool IsCharacterDevice(const std::string& name) {
  // A DOS device name (COM3, also written \\.\COM3) that the system knows; the port is
  // not opened, so a port another program holds still counts.
  const std::wstring device = win::Widen(WithoutDevicePrefix(name));
  if (device.empty() || device.find(L'\\') != std::wstring::npos) return false;
  wchar_t target[512];
  if (QueryDosDeviceW(device.c_str(), target, static_cast<DWORD>(sizeof target / sizeof target[0])) != 0) return true;
  // A port that Wine maps to a Unix device through its prefix has no DOS device entry, yet it
  // opens. Opened for no access, the device is only looked at; a port another program holds
  // still opens so.
  HANDLE h = CreateFileW((L"\\\\.\\" + device).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  }
  CloseHandle(h);
  return true;
}

}  // namespace vq::platform

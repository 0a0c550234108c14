#include "platform/hid_port.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {

// How long a report may wait for the device to take it before the write is cancelled.
constexpr DWORD kWriteTimeoutMs = 1000;

using win::LastError;

class WinHidPort final : public HidPort {
 public:
  WinHidPort(HANDLE handle, HANDLE readEvent, HANDLE writeEvent, HANDLE wakeEvent, std::size_t input, std::size_t output)
      : handle_(handle), readEvent_(readEvent), writeEvent_(writeEvent), wakeEvent_(wakeEvent),
        input_(input), output_(output), readBuffer_(input), writeBuffer_(output) {}
  ~WinHidPort() override {
    Close();
    CloseHandle(readEvent_);
    CloseHandle(writeEvent_);
    CloseHandle(wakeEvent_);
  }

  std::size_t InputReportLength() const override { return input_; }
  std::size_t OutputReportLength() const override { return output_; }

  int ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t& read, int timeoutMs) override {
    read = 0;
    if (size == 0) return syserr::kInvalidParameter;
    if (closing_) return syserr::kSuccess;
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (handle_ == INVALID_HANDLE_VALUE) return syserr::kInvalidHandle;
    std::lock_guard<std::mutex> readGuard(readLock_);
    if (!readPending_) {
      ResetEvent(readEvent_);
      readOvl_ = OVERLAPPED{};
      readOvl_.hEvent = readEvent_;
      if (!ReadFile(handle_, readBuffer_.data(), static_cast<DWORD>(input_), nullptr, &readOvl_) &&
          GetLastError() != ERROR_IO_PENDING)
        return LastError();
      readPending_ = true;
    }
    HANDLE waits[2] = {readEvent_, wakeEvent_};
    const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    // On a time-out or wake the read stays in flight in readBuffer_: the next call collects
    // its report, so none is lost to a cancel that came too late.
    if (wait == WAIT_OBJECT_0 + 1 || wait == WAIT_TIMEOUT) return syserr::kSuccess;
    if (wait != WAIT_OBJECT_0) return LastError();
    readPending_ = false;
    DWORD n = 0;
    if (!GetOverlappedResult(handle_, &readOvl_, &n, FALSE)) return LastError();
    read = std::min<std::size_t>(n, size);
    std::memcpy(buffer, readBuffer_.data(), read);
    return syserr::kSuccess;
  }

  int WriteReport(const std::uint8_t* report, std::size_t size, std::size_t& written) override {
    written = 0;
    if (size == 0 || size > output_) return syserr::kInvalidParameter;
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (handle_ == INVALID_HANDLE_VALUE) return syserr::kInvalidHandle;
    std::lock_guard<std::mutex> writeGuard(writeLock_);
    // The HID class driver takes exactly one whole report.
    std::fill(std::copy(report, report + size, writeBuffer_.begin()), writeBuffer_.end(), 0);
    ResetEvent(writeEvent_);
    OVERLAPPED ovl{};
    ovl.hEvent = writeEvent_;
    if (!WriteFile(handle_, writeBuffer_.data(), static_cast<DWORD>(output_), nullptr, &ovl) &&
        GetLastError() != ERROR_IO_PENDING)
      return LastError();
    const bool done = WaitForSingleObject(writeEvent_, kWriteTimeoutMs) == WAIT_OBJECT_0;
    // The buffer and the record must outlive the write: a cancelled one is waited for.
    if (!done) CancelIoEx(handle_, &ovl);
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(handle_, &ovl, &n, TRUE);
    const int error = ok ? syserr::kSuccess : LastError();
    written = std::min<std::size_t>(n, size);
    if (!ok) return error == ERROR_OPERATION_ABORTED ? syserr::kSemTimeout : error;
    return n == output_ ? syserr::kSuccess : syserr::kSemTimeout;
  }

  void Wake() override { SetEvent(wakeEvent_); }

  int Close() override {
    closing_ = true;
    Wake();
    std::unique_lock<std::shared_mutex> guard(lock_);
    closing_ = false;
    if (handle_ == INVALID_HANDLE_VALUE) return syserr::kSuccess;
    if (readPending_) {
      // The driver writes into readBuffer_ until the cancel has been confirmed.
      CancelIoEx(handle_, &readOvl_);
      DWORD n = 0;
      GetOverlappedResult(handle_, &readOvl_, &n, TRUE);
      readPending_ = false;
    }
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) ? syserr::kSuccess : LastError();
  }

 private:
  // Guards handle_: shared by reads and writes, exclusive for the close.
  std::shared_mutex lock_;
  HANDLE handle_;
  const HANDLE readEvent_, writeEvent_;
  // Auto-reset: ends one waiting read (Wake, Close).
  const HANDLE wakeEvent_;
  std::atomic<bool> closing_{false};
  const std::size_t input_, output_;
  // Guards readOvl_, readBuffer_ and readPending_ (a read in flight between calls).
  std::mutex readLock_;
  OVERLAPPED readOvl_{};
  std::vector<std::uint8_t> readBuffer_;
  bool readPending_ = false;
  // Guards writeBuffer_: one write at a time.
  std::mutex writeLock_;
  std::vector<std::uint8_t> writeBuffer_;
};

// The report lengths from the HID capabilities; HID.dll is needed only for this.
int ReadCapabilities(HANDLE handle, std::size_t& input, std::size_t& output) {
  DynamicLibrary hid;
  if (!hid.Load("HID.dll")) return ERROR_MOD_NOT_FOUND;
  const auto getPreparsed = hid.Function<decltype(&HidD_GetPreparsedData)>("HidD_GetPreparsedData");
  const auto freePreparsed = hid.Function<decltype(&HidD_FreePreparsedData)>("HidD_FreePreparsedData");
  const auto getCaps = hid.Function<decltype(&HidP_GetCaps)>("HidP_GetCaps");
  if (!getPreparsed || !freePreparsed || !getCaps) return ERROR_PROC_NOT_FOUND;
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!getPreparsed(handle, &preparsed)) return syserr::kGenFailure;
  HIDP_CAPS caps{};
  const NTSTATUS status = getCaps(preparsed, &caps);
  freePreparsed(preparsed);
  if (status != HIDP_STATUS_SUCCESS || caps.InputReportByteLength == 0) return syserr::kGenFailure;
  input = caps.InputReportByteLength;
  output = caps.OutputReportByteLength;
  return syserr::kSuccess;
}

}  // namespace

int OpenHidPort(const std::string& path, std::unique_ptr<HidPort>& port) {
  port.reset();
  // Others may read the card's reports, but only one handle may write commands to it.
  HANDLE handle = CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  std::size_t input = 0, output = 0;
  int error = ReadCapabilities(handle, input, output);
  HANDLE events[3] = {nullptr, nullptr, nullptr};
  if (error == syserr::kSuccess) {
    events[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    events[1] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    events[2] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!events[0] || !events[1] || !events[2]) error = LastError();
  }
  if (error != syserr::kSuccess) {
    for (HANDLE e : events)
      if (e) CloseHandle(e);
    CloseHandle(handle);
    return error;
  }
  port = std::make_unique<WinHidPort>(handle, events[0], events[1], events[2], input, output);
  return syserr::kSuccess;
}

}  // namespace vq::platform

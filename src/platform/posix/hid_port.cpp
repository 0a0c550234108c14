#include "platform/hid_port.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/system_error.hpp"

namespace vq::platform {

namespace {

// How long a report may wait for the device to take it; the kernel's own USB time-out is
// longer, and a command path must not hang on a card that stopped listening.
constexpr int kWriteTimeoutMs = 1000;

// An unplugged device: hidraw answers EIO to reads and ENODEV or ESHUTDOWN to writes. The
// caller tests for the Windows number of a removed device.
int HidError(int native) {
  if (native == EIO || native == ENODEV || native == ENXIO || native == ESHUTDOWN || native == EPIPE)
    return syserr::kDeviceNotConnected;
  return MapNativeError(native);
}

class HidrawPort final : public HidPort {
 public:
  HidrawPort(int fd, int wake, const HidReportLengths& lengths)
      : fd_(fd), wake_(wake), lengths_(lengths), scratch_(lengths.Input > 0 ? lengths.Input : 1) {}
  ~HidrawPort() override {
    Close();
    ::close(wake_);
  }

  std::size_t InputReportLength() const override { return lengths_.Input; }
  std::size_t OutputReportLength() const override { return lengths_.Output; }

  int ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t& read, int timeoutMs) override {
    read = 0;
    if (size == 0) return syserr::kInvalidParameter;
    // A closing port reads as empty without queueing for the lock the close waits for.
    if (closing_) return syserr::kSuccess;
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (fd_ < 0) return syserr::kInvalidHandle;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (true) {
      int error = syserr::kSuccess;
      const std::size_t n = ReadOnce(buffer, size, error);
      if (error != syserr::kSuccess || n > 0) {
        read = n;
        return error;
      }
      int waitMs = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return syserr::kSuccess;
        waitMs = static_cast<int>(left);
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return HidError(errno);
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
        return syserr::kSuccess;
      }
      // POLLIN, POLLHUP or POLLERR: the next read delivers the report or the error.
    }
  }

  int WriteReport(const std::uint8_t* report, std::size_t size, std::size_t& written) override {
    written = 0;
    if (size == 0 || size > lengths_.Output) return syserr::kInvalidParameter;
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (fd_ < 0) return syserr::kInvalidHandle;
    // hidraw takes the report id in front also for unnumbered reports (then 0), as Windows does.
    std::vector<std::uint8_t> out(report, report + size);
    out.resize(lengths_.Output, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (true) {
      const ssize_t n = ::write(fd_, out.data(), out.size());
      if (n >= 0) {
        written = std::min(static_cast<std::size_t>(n), size);
        return static_cast<std::size_t>(n) == out.size() ? syserr::kSuccess : syserr::kSemTimeout;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return HidError(errno);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return syserr::kSemTimeout;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return HidError(errno);
    }
  }

  void Wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  int Close() override {
    closing_ = true;
    Wake();
    std::unique_lock<std::shared_mutex> guard(lock_);
    closing_ = false;
    if (fd_ < 0) return syserr::kSuccess;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? syserr::kSuccess : MapNativeError(errno);
  }

 private:
  // One non-blocking read; 0 when no report is queued. Unnumbered reports get their 0 in front,
  // and short reports are padded, so that every report has the Windows form and length.
  std::size_t ReadOnce(std::uint8_t* buffer, std::size_t size, int& error) {
    const std::size_t offset = lengths_.Numbered ? 0 : 1;
    while (true) {
      const ssize_t n = ::read(fd_, scratch_.data() + offset, scratch_.size() - offset);
      if (n > 0) {
        if (!lengths_.Numbered) scratch_[0] = 0;
        const std::size_t got = static_cast<std::size_t>(n) + offset;
        const std::size_t copied = std::min(got, size);
        const std::size_t length = std::min(std::max(got, lengths_.Input), size);
        std::memcpy(buffer, scratch_.data(), copied);
        std::memset(buffer + copied, 0, length - copied);
        return length;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      // hidraw has no empty reports: a read of nothing means the device is gone.
      error = n == 0 ? syserr::kDeviceNotConnected : HidError(errno);
      return 0;
    }
  }

  // Guards fd_: shared by reads and writes, exclusive for the close.
  std::shared_mutex lock_;
  int fd_;
  // eventfd polled next to the node; a count in it ends a waiting read (Wake, Close).
  const int wake_;
  std::atomic<bool> closing_{false};
  const HidReportLengths lengths_;
  // Only the reading thread touches it (one reader at a time, by contract).
  std::vector<std::uint8_t> scratch_;
};

int ReadLengths(int fd, HidReportLengths& lengths) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return HidError(errno);
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<std::uint32_t>(std::min(size, HID_MAX_DESCRIPTOR_SIZE));
  if (::ioctl(fd, HIDIOCGRDESC, &descriptor) != 0) return HidError(errno);
  if (!ParseHidReportDescriptor(descriptor.value, descriptor.size, lengths) || lengths.Input == 0)
    return syserr::kInvalidParameter;
  return syserr::kSuccess;
}

}  // namespace

int OpenHidPort(const std::string& path, std::unique_ptr<HidPort>& port) {
  port.reset();
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return HidError(errno);
  // One writer per card, also across processes: two users' commands would interleave.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return syserr::kSharingViolation;
  }
  HidReportLengths lengths;
  if (const int error = ReadLengths(fd, lengths); error != syserr::kSuccess) {
    ::close(fd);
    return error;
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = MapNativeError(errno);
    ::close(fd);
    return error;
  }
  port = std::make_unique<HidrawPort>(fd, wake, lengths);
  return syserr::kSuccess;
}

}  // namespace vq::platform

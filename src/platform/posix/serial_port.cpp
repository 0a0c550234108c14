#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/system_error.hpp"

namespace vq::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct BaudEntry {
  std::uint32_t baud;
  speed_t speed;
};

constexpr BaudEntry kBaudTable[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
};

bool SpeedOf(std::uint32_t baud, speed_t& speed) {
  for (const auto& e : kBaudTable)
    if (e.baud == baud) {
      speed = e.speed;
      return true;
    }
  return false;
}

// A port whose device went away (a pseudo-terminal whose other side closed, an unplugged
// USB bridge) reports what the Windows serial drivers report for a removed adapter: access
// denied. Callers treat that number as "the port is gone".
int PortError(int native) {
  if (native == EIO || native == ENXIO || native == ENODEV) return syserr::kAccessDenied;
  return MapNativeError(native);
}

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A tty starts in cooked mode: it would echo the card's bytes back to the card and turn CR
// into LF. A COM port never does either, and a USB CDC port is used without line settings,
// so the line is raw from the open on; the speed stays, and so does DTR, which the open
// raised (a CDC card reads a dropped DTR as the host going away). Not a tty: nothing to do.
void MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

struct SerialPort::Impl {
  // Guards fd: shared by reads, writes and RTS changes, exclusive for open and close.
  std::shared_mutex lock;
  int fd = -1;
  // The read end is polled next to the port; a byte in it ends every wait (Close).
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<bool> closing{false};
  // The last failed open, for its text: written and read by the thread that opens.
  int openErrno = 0;
  std::string openPath;
  // Guards timeouts: set by the caller's thread while a reader thread reads.
  std::mutex timeoutLock;
  SerialTimeouts timeouts;

  SerialTimeouts CurrentTimeouts() {
    std::lock_guard<std::mutex> guard(timeoutLock);
    return timeouts;
  }
  void DrainWake() {
    char sink[16];
    while (::read(wakeRead, sink, sizeof sink) > 0) {
    }
  }
  // A read of nothing is a hang-up (the other side of a pseudo-terminal closed, a bridge
  // was unplugged) only when the device says so; otherwise there was simply no data.
  bool HungUp() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  // Waits for the port to become ready; false when woken or the time ran out.
  bool WaitReady(short events, int timeoutMs, int& error) {
    pollfd fds[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = PortError(errno);
        return false;
      }
      if (n == 0 || (fds[1].revents & POLLIN) != 0) return false;
      // A hang-up without data: the next read or write reports the error.
      return true;
    }
  }
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {
  int fds[2] = {-1, -1};
  if (::pipe(fds) == 0) {
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    impl_->wakeRead = fds[0];
    impl_->wakeWrite = fds[1];
  }
}

SerialPort::~SerialPort() {
  Close();
  if (impl_->wakeRead >= 0) ::close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) ::close(impl_->wakeWrite);
}

int SerialPort::Open(const std::string& path) {
  Close();
  std::unique_lock<std::shared_mutex> guard(impl_->lock);
  impl_->openPath = path;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    impl_->openErrno = errno;
    return MapNativeError(impl_->openErrno);
  }
  // Exclusive like a COM port: a second opener (another source, another process) is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    impl_->openErrno = EBUSY;
    return syserr::kAccessDenied;
  }
  impl_->openErrno = 0;
  ::ioctl(fd, TIOCEXCL);
  MakeRaw(fd);
  impl_->DrainWake();
  impl_->closing = false;
  impl_->fd = fd;
  return syserr::kSuccess;
}

std::string SerialPort::OpenErrorText() const {
  const int e = impl_->openErrno;
  if (e == EBUSY) return "the port is in use by another program or source";
  if (e != EACCES && e != EPERM) return SystemErrorText(MapNativeError(e));
  // Name the group that really owns the node: that is the one to join.
  std::string groupName = "dialout";
  struct stat node {};
  if (::stat(impl_->openPath.c_str(), &node) == 0 && node.st_gid != 0) {
    group entry{};
    group* found = nullptr;
    char names[1024];
    if (::getgrgid_r(node.st_gid, &entry, names, sizeof names, &found) == 0 && found != nullptr)
      groupName = found->gr_name;
  }
  const std::string usual = groupName == "dialout" ? "" : " (for serial adapters usually 'dialout')";
  return std::string(std::strerror(e)) + ": this user may not open " + impl_->openPath +
         ". Install the udev rules 70-vq-cards.rules (they give the user at the seat access to the cards), " +
         "or add the user to the group that owns the port, '" + groupName + "'" + usual + " (sudo usermod -aG " +
         groupName + " $USER), and log in again";
}

bool SerialPort::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->fd >= 0;
}

int SerialPort::ApplyLineSettings(std::uint32_t baud, SerialSettingsStep& failedStep) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  failedStep = SerialSettingsStep::Get;
  termios tio{};
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  if (::tcgetattr(impl_->fd, &tio) != 0) return MapNativeError(errno);
  failedStep = SerialSettingsStep::Set;
  speed_t speed = B0;
  if (!SpeedOf(baud, speed)) return syserr::kInvalidParameter;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
  // With one byte as minimum a non-blocking read without data fails with EAGAIN.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return MapNativeError(errno);
  if (::tcsetattr(impl_->fd, TCSANOW, &tio) != 0) return MapNativeError(errno);
  return syserr::kSuccess;
}

int SerialPort::ApplyTimeouts(const SerialTimeouts& timeouts, SerialSettingsStep& failedStep) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  failedStep = SerialSettingsStep::Get;
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  failedStep = SerialSettingsStep::Set;
  std::lock_guard<std::mutex> timeoutGuard(impl_->timeoutLock);
  impl_->timeouts = timeouts;
  return syserr::kSuccess;
}

int SerialPort::Read(std::uint8_t* buffer, std::size_t count, std::size_t& read) {
  read = 0;
  if (count == 0) return syserr::kSuccess;
  // A closing port reads as empty without queueing for the lock the close waits for.
  if (impl_->closing) return syserr::kSuccess;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  const SerialTimeouts t = impl_->CurrentTimeouts();
  const bool atOnce = t.ReadIntervalMs == kSerialMaxDword && t.ReadTotalMultiplierMs == 0 &&
                      t.ReadTotalConstantMs == 0;
  const std::uint64_t totalMsPlain =
      static_cast<std::uint64_t>(t.ReadTotalMultiplierMs) * count + t.ReadTotalConstantMs;
  const bool hasInterval = t.ReadIntervalMs != 0 && t.ReadIntervalMs != kSerialMaxDword;
  // Interval and multiplier both at the maximum with a constant: return as soon as any byte
  // is there, waiting at most the constant for the first one.
  const bool anyByte = t.ReadIntervalMs == kSerialMaxDword && t.ReadTotalMultiplierMs == kSerialMaxDword &&
                       t.ReadTotalConstantMs != 0;
  const std::uint64_t totalMs = anyByte ? t.ReadTotalConstantMs : totalMsPlain;
  const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  auto lastByte = Clock::now();
  while (true) {
    const ssize_t n = ::read(impl_->fd, buffer + read, count - read);
    if (n > 0) {
      read += static_cast<std::size_t>(n);
      lastByte = Clock::now();
      if (read == count || anyByte) return syserr::kSuccess;
      continue;
    }
    if (n == 0 && impl_->HungUp()) return read > 0 ? syserr::kSuccess : syserr::kAccessDenied;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return PortError(errno);
    if (atOnce) return syserr::kSuccess;
    int waitMs = -1;
    if (totalMs > 0) waitMs = MsUntil(deadline);
    if (hasInterval && read > 0) {
      const int gap = MsUntil(lastByte + std::chrono::milliseconds(t.ReadIntervalMs));
      waitMs = waitMs < 0 ? gap : std::min(waitMs, gap);
    }
    if (waitMs == 0) return syserr::kSuccess;
    int error = syserr::kSuccess;
    if (!impl_->WaitReady(POLLIN, waitMs, error)) return error;
  }
}

int SerialPort::BytesWaiting(std::size_t& count) {
  count = 0;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  int n = 0;
  if (::ioctl(impl_->fd, FIONREAD, &n) != 0) return PortError(errno);
  count = n > 0 ? static_cast<std::size_t>(n) : 0;
  return syserr::kSuccess;
}

int SerialPort::Write(const std::uint8_t* data, std::size_t count, std::size_t& written) {
  written = 0;
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  const SerialTimeouts t = impl_->CurrentTimeouts();
  const std::uint64_t totalMs =
      static_cast<std::uint64_t>(t.WriteTotalMultiplierMs) * count + t.WriteTotalConstantMs;
  const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  while (written < count) {
    const ssize_t n = ::write(impl_->fd, data + written, count - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return PortError(errno);
    const int waitMs = totalMs > 0 ? MsUntil(deadline) : -1;
    int error = syserr::kSuccess;
    if (waitMs == 0 || !impl_->WaitReady(POLLOUT, waitMs, error))
      return error != syserr::kSuccess ? error : syserr::kSemTimeout;
  }
  return syserr::kSuccess;
}

int SerialPort::SetRTS(bool high) {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  int bits = TIOCM_RTS;
  if (::ioctl(impl_->fd, high ? TIOCMBIS : TIOCMBIC, &bits) == 0) return syserr::kSuccess;
  // A pseudo-terminal has no modem lines: there is no RTS to drive, which is no failure.
  if (errno == ENOTTY || errno == EINVAL) return syserr::kSuccess;
  return PortError(errno);
}

int SerialPort::Purge() {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) return syserr::kInvalidHandle;
  return ::tcflush(impl_->fd, TCIOFLUSH) == 0 ? syserr::kSuccess : PortError(errno);
}

int SerialPort::Close() {
  impl_->closing = true;
  if (impl_->wakeWrite >= 0) {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite, &one, 1);
  }
  std::unique_lock<std::shared_mutex> guard(impl_->lock);
  if (impl_->fd < 0) {
    impl_->closing = false;
    return syserr::kSuccess;
  }
  const int fd = impl_->fd;
  impl_->fd = -1;
  // From here on reads find the port closed; the wake byte is drained by the next Open.
  impl_->closing = false;
  return ::close(fd) == 0 ? syserr::kSuccess : MapNativeError(errno);
}

bool IsCharacterDevice(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace vq::platform

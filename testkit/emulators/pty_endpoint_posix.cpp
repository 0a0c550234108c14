#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulators/pty_endpoint.hpp"

namespace vq::test {

bool LineLossIsSeen() { return true; }

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct TPtyEndpoint::Relay {};

TPtyEndpoint::TPtyEndpoint() = default;

TPtyEndpoint::~TPtyEndpoint() { Close(); }

bool TPtyEndpoint::Open(std::string& error) {
  Close();
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128] = {};
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Raw from the start: bytes the card writes before the library set its line up must
  // not be echoed or translated.
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  path_ = name;
  fd_ = fd;
  return true;
}

void TPtyEndpoint::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool TPtyEndpoint::PeerConnected() {
  const int fd = fd_;
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 0);
  return (p.revents & POLLHUP) == 0;
}

void TPtyEndpoint::Wait(bool wantWrite, int timeoutMs) {
  const int fd = fd_;
  if (fd < 0 || !PeerConnected()) {
    // Nothing to wait for on a line without its other end: a short pause, then look again.
    ::usleep(static_cast<useconds_t>(timeoutMs > 5 || timeoutMs < 0 ? 5000 : timeoutMs * 1000));
    return;
  }
  pollfd p{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  ::poll(&p, 1, timeoutMs);
}

int TPtyEndpoint::ReadSome(std::uint8_t* buffer, std::size_t max) {
  const int fd = fd_;
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buffer, max);
  return n > 0 ? static_cast<int>(n) : 0;
}

int TPtyEndpoint::WriteSome(const std::uint8_t* data, std::size_t n) {
  const int fd = fd_;
  if (fd < 0) return -1;
  // Bytes written while the other end is closed would wait for its next opener.
  if (!PeerConnected()) return 0;
  const ssize_t w = ::write(fd, data, n);
  return w > 0 ? static_cast<int>(w) : 0;
}

}  // namespace vq::test

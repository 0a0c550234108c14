#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "platform/platform.hpp"
#include "platform/socket_common.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {

namespace {

using detail::Deadline;

// Every Shutdown and Close is final, so a wake descriptor once signalled stays signalled:
// each later wait of the object ends at once without a flag race.
void Signal(int wake) {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
}

void Drain(int wake) {
  std::uint64_t value = 0;
  while (::read(wake, &value, sizeof value) > 0) {
  }
}

enum class Wait { Ready, TimedOut, Woken, Failed };

// Waits until fd is ready for `events`, the wake descriptor is signalled or timeoutMs passes.
// A hang-up or error on fd counts as ready: the next call on it reports what happened.
Wait WaitFor(int fd, int wake, short events, int timeoutMs, int& error) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = MapSocketError(errno);
      return Wait::Failed;
    }
    if (n == 0) return Wait::TimedOut;
    if ((fds[1].revents & POLLIN) != 0) return Wait::Woken;
    return Wait::Ready;
  }
}

sockaddr_in MakeAddress(std::uint32_t hostOrder, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(port);
  return a;
}

// Dotted text or a host name (its first IPv4 address).
int ResolveAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
  std::uint32_t ip = 0;
  if (!detail::ParseDottedIPv4(address, ip)) {
    const std::vector<std::string> found = address.empty() ? std::vector<std::string>{} : ResolveIPv4(address);
    if (found.empty() || !detail::ParseDottedIPv4(found.front(), ip)) return syserr::kHostNotFound;
  }
  out = MakeAddress(ip, port);
  return syserr::kSuccess;
}

void AddressText(const sockaddr_in& a, std::string& text, std::uint16_t& port) {
  char buffer[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer) != nullptr) text = buffer;
  port = ntohs(a.sin_port);
}

int NewWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

}  // namespace

struct TcpConnection::Impl {
  // Guards fd: shared by reads, writes and Shutdown, exclusive for Close.
  mutable std::shared_mutex lock;
  int fd = -1;
  int wake = -1;                       // eventfd; signalled by Shutdown and Close
  std::atomic<bool> stopping{false};   // Shutdown or Close has been called
  std::atomic<bool> shut{false};       // Shutdown has been called
  std::atomic<bool> closing{false};    // Close has been called
  std::atomic<bool> closed{false};     // Close has released the socket
  // Serialises WriteAll calls, so the bytes of two writers never interleave.
  std::mutex writeLock;
  // Set once by Adopt before the connection is handed out; read-only afterwards.
  std::string localAddress, peerAddress;
  std::uint16_t localPort = 0, peerPort = 0;

  // Takes over a connected non-blocking socket; closes it on failure.
  int Adopt(int socketFd) {
    wake = NewWake();
    if (wake < 0) {
      const int error = MapSocketError(errno);
      ::close(socketFd);
      return error;
    }
    fd = socketFd;
    // Requests and reports are small writes awaited by the other side: no Nagle delay.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, localAddress, localPort);
    length = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, peerAddress, peerPort);
    return syserr::kSuccess;
  }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() {
  Close();
  if (impl_->wake >= 0) ::close(impl_->wake);
}

int TcpConnection::Receive(void* buffer, std::size_t count, std::size_t& received, int timeoutMs, bool& stopped) {
  received = 0;
  stopped = false;
  Impl& s = *impl_;
  // A closing connection answers without queueing for the lock that Close waits for, so a
  // reader loop cannot hold the close off.
  if (s.closing) {
    stopped = !s.closed;
    return s.closed ? syserr::kNotSocket : syserr::kSuccess;
  }
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  while (true) {
    if (s.stopping) {
      stopped = true;
      return syserr::kSuccess;
    }
    const ssize_t n = ::recv(s.fd, buffer, count, 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return syserr::kSuccess;
    }
    const int native = errno;
    // Our own Shutdown also ends the stream; that is a stop, not the peer closing.
    if (s.stopping) {
      stopped = true;
      return syserr::kSuccess;
    }
    if (n == 0) return syserr::kConnectionClosed;
    if (native == EINTR) continue;
    if (native != EAGAIN && native != EWOULDBLOCK) return MapSocketError(native);
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSuccess;
    int error = syserr::kSuccess;
    const Wait w = WaitFor(s.fd, s.wake, POLLIN, waitMs, error);
    if (w == Wait::Failed) return error;
    // Ready, woken or timed out: the loop's checks decide.
  }
}

int TcpConnection::WriteAll(const void* data, std::size_t count, int timeoutMs) {
  Impl& s = *impl_;
  if (s.closing) return s.closed ? syserr::kNotSocket : syserr::kOperationAborted;
  std::lock_guard<std::mutex> writeGuard(s.writeLock);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) return syserr::kNotSocket;
  if (s.shut) return syserr::kSocketShutdown;
  const Deadline deadline(timeoutMs);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < count) {
    if (s.stopping) return syserr::kOperationAborted;
    // MSG_NOSIGNAL: a peer that has gone must give an error number, not end the process.
    const ssize_t n = ::send(s.fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int native = errno;
    if (n < 0 && native == EINTR) continue;
    if (n < 0 && native != EAGAIN && native != EWOULDBLOCK)
      return s.stopping ? syserr::kOperationAborted : MapSocketError(native);
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSocketTimedOut;
    int error = syserr::kSuccess;
    if (WaitFor(s.fd, s.wake, POLLOUT, waitMs, error) == Wait::Failed) return error;
  }
  return syserr::kSuccess;
}

int TcpConnection::SendSome(const void* data, std::size_t count, std::size_t& sent) {
  sent = 0;
  Impl& s = *impl_;
  if (s.closing) return s.closed ? syserr::kNotSocket : syserr::kOperationAborted;
  std::lock_guard<std::mutex> writeGuard(s.writeLock);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) return syserr::kNotSocket;
  if (s.shut) return syserr::kSocketShutdown;
  while (true) {
    const ssize_t n = ::send(s.fd, data, count, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return syserr::kSuccess;
    }
    const int native = errno;
    if (native == EINTR) continue;
    if (native == EAGAIN || native == EWOULDBLOCK) return syserr::kSuccess;
    return s.stopping ? syserr::kOperationAborted : MapSocketError(native);
  }
}

void TcpConnection::Shutdown() {
  Impl& s = *impl_;
  s.shut = true;
  s.stopping = true;
  Signal(s.wake);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
}

int TcpConnection::Close() {
  Impl& s = *impl_;
  s.closing = true;
  s.stopping = true;
  Signal(s.wake);
  // Waits for the woken read and write to leave before the descriptor number can be reused.
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) {
    s.closed = true;
    return syserr::kSuccess;
  }
  const int fd = s.fd;
  s.fd = -1;
  s.closed = true;
  return ::close(fd) == 0 ? syserr::kSuccess : MapSocketError(errno);
}

bool TcpConnection::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->fd >= 0;
}

std::string TcpConnection::LocalAddress() const { return impl_->localAddress; }
std::uint16_t TcpConnection::LocalPort() const { return impl_->localPort; }
std::string TcpConnection::PeerAddress() const { return impl_->peerAddress; }
std::uint16_t TcpConnection::PeerPort() const { return impl_->peerPort; }

int ConnectTcp(const std::string& address, std::uint16_t port, int timeoutMs,
               std::unique_ptr<TcpConnection>& connection, const std::string& localAddress) {
  connection.reset();
  sockaddr_in remote{};
  int rc = ResolveAddress(address, port, remote);
  if (rc != syserr::kSuccess) return rc;
  std::uint32_t localIp = 0;
  if (!localAddress.empty() && !detail::ParseDottedIPv4(localAddress, localIp)) return syserr::kSocketInvalidArgument;
  // The deadline starts after the name lookup, which has its own time.
  const Deadline deadline(timeoutMs);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return MapSocketError(errno);
  auto fail = [fd](int error) {
    ::close(fd);
    return error;
  };
  if (!localAddress.empty()) {
    const sockaddr_in local = MakeAddress(localIp, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(MapSocketError(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) return fail(MapSocketError(errno));
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      const int n = ::poll(&p, 1, deadline.PollMs());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(MapSocketError(errno));
      if (n == 0) {
        if (!deadline.Passed()) continue;
        return fail(syserr::kSocketTimedOut);
      }
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(MapSocketError(errno));
    if (error != 0) return fail(MapSocketError(error));
  }
  auto impl = std::make_unique<TcpConnection::Impl>();
  rc = impl->Adopt(fd);
  if (rc != syserr::kSuccess) return rc;
  connection.reset(new TcpConnection(std::move(impl)));
  return syserr::kSuccess;
}

struct TcpListener::Impl {
  // Guards fd and port: shared by Accept and Port, exclusive for Listen and Close.
  mutable std::shared_mutex lock;
  int fd = -1;
  std::uint16_t port = 0;
  int wake = -1;                      // eventfd; signalled by Close, drained by Listen
  std::atomic<bool> closing{false};   // Close has been called since the last Listen
  std::atomic<bool> open{false};      // a socket listens (mirrors the guarded one for lock-free checks)
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) { impl_->wake = NewWake(); }

TcpListener::~TcpListener() {
  Close();
  if (impl_->wake >= 0) ::close(impl_->wake);
}

int TcpListener::Listen(const std::string& address, std::uint16_t port, int backlog) {
  Close();
  Impl& s = *impl_;
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.wake < 0) return syserr::kSocketTooManyOpen;
  std::uint32_t ip = INADDR_ANY;
  if (!address.empty() && !detail::ParseDottedIPv4(address, ip)) return syserr::kSocketInvalidArgument;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return MapSocketError(errno);
  auto fail = [fd](int error) {
    ::close(fd);
    return error;
  };
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in local = MakeAddress(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(MapSocketError(errno));
  if (::listen(fd, backlog) != 0) return fail(MapSocketError(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail(MapSocketError(errno));
  Drain(s.wake);
  s.closing = false;
  s.open = true;
  s.fd = fd;
  s.port = ntohs(bound.sin_port);
  return syserr::kSuccess;
}

std::uint16_t TcpListener::Port() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->fd >= 0 ? impl_->port : 0;
}

bool TcpListener::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->fd >= 0;
}

int TcpListener::Accept(std::unique_ptr<TcpConnection>& connection, int timeoutMs) {
  connection.reset();
  Impl& s = *impl_;
  // As with reads: no queueing for the lock that Close waits for.
  if (s.closing) return s.open ? syserr::kSuccess : syserr::kNotSocket;
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  while (true) {
    if (s.closing) return syserr::kSuccess;
    const int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto impl = std::make_unique<TcpConnection::Impl>();
      const int rc = impl->Adopt(fd);
      if (rc != syserr::kSuccess) return rc;
      connection.reset(new TcpConnection(std::move(impl)));
      return syserr::kSuccess;
    }
    const int native = errno;
    // A client that gave up between its connect and this accept is no failure of the listener.
    if (native == EINTR || native == ECONNABORTED) continue;
    if (native != EAGAIN && native != EWOULDBLOCK) return MapSocketError(native);
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSuccess;
    int error = syserr::kSuccess;
    if (WaitFor(s.fd, s.wake, POLLIN, waitMs, error) == Wait::Failed) return error;
  }
}

void TcpListener::Close() {
  Impl& s = *impl_;
  s.closing = true;
  Signal(s.wake);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.fd < 0) return;
  ::close(s.fd);
  s.fd = -1;
  s.port = 0;
  s.open = false;
}

// ---- Ping ----

namespace {

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::atomic<std::uint16_t> gEchoSequence{0};  // distinguishes the echoes of concurrent pings

enum class Echo { Answered, Refused };

// The status of an ICMP error that answers our echo (destination unreachable, time exceeded).
std::uint32_t ErrorStatus(std::uint8_t type, std::uint8_t code) {
  if (type == 11) return code == 0 ? 11013 : 11014;
  switch (code) {
    case 0: return 11002;
    case 2: return 11004;
    case 3: return 11005;
    default: return 11003;
  }
}

// True when the 8 bytes at `echo` are our echo request or reply. A datagram socket's echo
// identifier is the kernel's port number, so there only the sequence tells.
bool IsOurs(const std::uint8_t* echo, std::uint16_t id, std::uint16_t sequence, bool checkId) {
  const auto gotId = static_cast<std::uint16_t>(echo[4] << 8 | echo[5]);
  const auto gotSequence = static_cast<std::uint16_t>(echo[6] << 8 | echo[7]);
  return gotSequence == sequence && (!checkId || gotId == id);
}

// One echo over an ICMP socket of the given type. Refused: the system does not let this
// process use it, so the next method is tried within the same deadline.
Echo IcmpEcho(bool raw, std::uint32_t ip, const Deadline& deadline, PingResult& result) {
  const int fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Echo::Refused;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  result.Method = raw ? "icmp-raw" : "icmp-dgram";
  const auto id = static_cast<std::uint16_t>(::getpid());
  const auto sequence = static_cast<std::uint16_t>(++gEchoSequence);
  std::uint8_t request[8] = {8, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                             static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  const std::uint16_t sum = Checksum(request, sizeof request);
  request[2] = static_cast<std::uint8_t>(sum >> 8);
  request[3] = static_cast<std::uint8_t>(sum);
  const sockaddr_in to = MakeAddress(ip, 0);
  const auto start = Deadline::Clock::now();
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    if (errno == EHOSTUNREACH || errno == ENETUNREACH) {
      result.Error = detail::IcmpStatusText(errno == EHOSTUNREACH ? 11003 : 11002);
      return Echo::Answered;
    }
    return Echo::Refused;
  }
  while (true) {
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) {
      result.Error = detail::IcmpStatusText(detail::kIcmpTimedOut);
      return Echo::Answered;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) continue;
    std::uint8_t packet[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      result.Error = errno == EHOSTUNREACH ? detail::IcmpStatusText(11003)
                     : errno == ENETUNREACH ? detail::IcmpStatusText(11002)
                                            : SystemErrorText(MapSocketError(errno));
      return Echo::Answered;
    }
    const auto length = static_cast<std::size_t>(n);
    // A raw socket delivers the IP header too, and every ICMP packet of the host.
    const std::size_t offset = raw && length > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    if (length < offset + 8) continue;
    const std::uint8_t* icmp = packet + offset;
    if (icmp[0] == 0 && (!raw || from.sin_addr.s_addr == to.sin_addr.s_addr) && IsOurs(icmp, id, sequence, raw)) {
      result.Reachable = true;
      result.RoundTripMs = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::Clock::now() - start).count());
      return Echo::Answered;
    }
    if (raw && (icmp[0] == 3 || icmp[0] == 11) && length >= offset + 8 + 20) {
      // The error quotes the IP header and the first 8 bytes of the packet it is about.
      const std::size_t inner = offset + 8 + static_cast<std::size_t>(packet[offset + 8] & 0x0F) * 4;
      if (length >= inner + 8 && packet[inner] == 8 && IsOurs(packet + inner, id, sequence, true)) {
        result.Error = detail::IcmpStatusText(ErrorStatus(icmp[0], icmp[1]));
        return Echo::Answered;
      }
    }
  }
}

}  // namespace

PingResult Ping(const std::string& address, std::uint32_t timeoutMs, std::uint16_t probePort) {
  PingResult result;
  std::uint32_t ip = 0;
  if (!detail::ParseDottedIPv4(address, ip)) {
    result.Error = "Not an ip address: " + address;
    return result;
  }
  const Deadline deadline(timeoutMs);
  for (const bool raw : {false, true}) {
    PingResult echo;
    if (IcmpEcho(raw, ip, deadline, echo) == Echo::Answered) return echo;
  }
  return detail::ProbeTcp(address, probePort, deadline);
}

// ---- SocketPoller ----

struct SocketPoller::Impl {
  int wake = -1;  // eventfd
};

SocketPoller::SocketPoller() : impl_(std::make_unique<Impl>()) { impl_->wake = NewWake(); }

SocketPoller::~SocketPoller() {
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void SocketPoller::Wake() { Signal(impl_->wake); }

int SocketPoller::Wait(const std::vector<TcpConnection*>& connections, const std::vector<bool>& wantWrite,
                       std::vector<std::uint8_t>& ready, int timeoutMs) {
  const std::size_t n = connections.size();
  ready.assign(n, kNotReady);
  std::vector<pollfd> fds(n + 1);
  // The sockets stay open while the caller holds them: the lock only keeps Close from
  // reusing a descriptor number between the look and the poll.
  std::vector<std::shared_lock<std::shared_mutex>> guards;
  guards.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TcpConnection::Impl& c = *connections[i]->impl_;
    guards.emplace_back(c.lock);
    if (c.fd < 0 || c.stopping) {
      ready[i] = kEnded;
      fds[i] = {-1, 0, 0};
      continue;
    }
    fds[i] = {c.fd, static_cast<short>(POLLIN | (wantWrite[i] ? POLLOUT : 0)), 0};
  }
  fds[n] = {impl_->wake, POLLIN, 0};
  for (std::size_t i = 0; i < n; ++i)
    if (ready[i] == kEnded) timeoutMs = 0;
  while (true) {
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return MapSocketError(errno);
    break;
  }
  if ((fds[n].revents & POLLIN) != 0) Drain(impl_->wake);
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].fd < 0) continue;
    const short ev = fds[i].revents;
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) ready[i] |= kEnded;
    if ((ev & POLLIN) != 0) ready[i] |= kReadable;
    if ((ev & POLLOUT) != 0) ready[i] |= kWritable;
  }
  return syserr::kSuccess;
}

}  // namespace vq::platform

// TCP connections, listeners and the poller over the BSD socket calls, which posix and
// Winsock share; what they do not share stands behind socket_system.hpp.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/socket_common.hpp"
#include "platform/socket_system.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {

namespace detail {

sockaddr_in MakeAddress(std::uint32_t hostOrder, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(port);
  return a;
}

}  // namespace detail

namespace {

using detail::Deadline;
using detail::kNoSocket;
using detail::SocketHandle;
using detail::SocketLength;

// Dotted text or a host name (its first IPv4 address).
int ResolveAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
  std::uint32_t ip = 0;
  if (!detail::ParseDottedIPv4(address, ip)) {
    const std::vector<std::string> found = address.empty() ? std::vector<std::string>{} : ResolveIPv4(address);
    if (found.empty() || !detail::ParseDottedIPv4(found.front(), ip)) return syserr::kHostNotFound;
  }
  out = detail::MakeAddress(ip, port);
  return syserr::kSuccess;
}

void AddressText(const sockaddr_in& a, std::string& text, std::uint16_t& port) {
  const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
  text = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
  port = ntohs(a.sin_port);
}

// Turns a yes/no socket option on; a refusal leaves the socket as usable as before.
void SetFlag(SocketHandle s, int level, int name) {
  const int on = 1;
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&on), sizeof on);
}

// WaitToRetry's answer when the call that would have blocked may be tried again.
constexpr int kRetry = -1;

// The wait of a call that would have blocked: until s is ready for `events`, the wake handle
// is signalled or the deadline passes. kRetry: try the call again (the caller's loop tells a
// stop); else what the call returns: onTimeout once the deadline has passed, or the wait's
// mapped error. A hang-up or error on s counts as ready: the next try reports what happened.
int WaitToRetry(SocketHandle s, SocketHandle wake, short events, const Deadline& deadline, int onTimeout) {
  const int waitMs = deadline.PollMs();
  if (waitMs == 0) return onTimeout;
  detail::PollEntry entries[2] = {{s, events, 0}, {wake, detail::kPollRead, 0}};
  int ready = 0;
  const int error = detail::PollSockets(entries, 2, waitMs, ready);
  return error == syserr::kSuccess ? kRetry : error;
}

// Binds a new socket to the local address (when one is given) and connects it within the
// deadline: a mapped error, 0 otherwise.
int BindAndConnect(SocketHandle s, const sockaddr_in* local, const sockaddr_in& remote, const Deadline& deadline) {
  if (local != nullptr && ::bind(s, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0)
    return detail::LastSocketError();
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return syserr::kSuccess;
  const int error = detail::LastSocketError();
  return error == detail::kConnectPending ? detail::WaitConnected(s, deadline) : error;
}

// Binds a new socket to the local address and listens on it: a mapped error, 0 otherwise
// with the port bound (the system's choice for port 0).
int BindAndListen(SocketHandle s, const sockaddr_in& local, int backlog, std::uint16_t& port) {
  SetFlag(s, SOL_SOCKET, detail::kListenAddressOption);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return detail::LastSocketError();
  if (::listen(s, backlog) != 0) return detail::LastSocketError();
  sockaddr_in bound{};
  SocketLength length = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return detail::LastSocketError();
  port = ntohs(bound.sin_port);
  return syserr::kSuccess;
}

}  // namespace

struct TcpConnection::Impl {
  // Guards socket: shared by reads, writes and Shutdown, exclusive for Close.
  mutable std::shared_mutex lock;
  SocketHandle socket = kNoSocket;
  SocketHandle wake = kNoSocket;       // signalled by Shutdown and Close
  std::atomic<bool> stopping{false};   // Shutdown or Close has been called
  std::atomic<bool> shut{false};       // Shutdown has been called
  std::atomic<bool> closing{false};    // Close has been called
  std::atomic<bool> closed{false};     // Close has released the socket
  // Serialises WriteAll calls, so the bytes of two writers never interleave.
  std::mutex writeLock;
  // Set once by Adopt before the connection is handed out; read-only afterwards.
  std::string localAddress, peerAddress;
  std::uint16_t localPort = 0, peerPort = 0;

  // A new connection object for a connected socket (as OpenStreamSocket and AcceptOne make
  // them); the socket is closed on failure.
  static int Make(SocketHandle s, std::unique_ptr<TcpConnection>& connection) {
    auto impl = std::make_unique<Impl>();
    const int rc = impl->Adopt(s);
    if (rc != syserr::kSuccess) return rc;
    connection.reset(new TcpConnection(std::move(impl)));
    return syserr::kSuccess;
  }

  int Adopt(SocketHandle s) {
    wake = detail::NewWake();
    if (wake == kNoSocket) {
      const int error = detail::LastSocketError();
      detail::CloseSocket(s);
      return error;
    }
    socket = s;
    // Requests and reports are small writes awaited by the other side: no Nagle delay.
    SetFlag(s, IPPROTO_TCP, TCP_NODELAY);
    sockaddr_in a{};
    SocketLength length = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, localAddress, localPort);
    length = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, peerAddress, peerPort);
    return syserr::kSuccess;
  }

  // Takes the write turn, then a hold on the socket, for one WriteAll or SendSome: 0, or why
  // the connection cannot be written. A closing connection answers without queueing.
  int StartWrite(std::unique_lock<std::mutex>& turn, std::shared_lock<std::shared_mutex>& hold) {
    if (closing) return closed ? syserr::kNotSocket : syserr::kOperationAborted;
    turn = std::unique_lock<std::mutex>(writeLock);
    hold = std::shared_lock<std::shared_mutex>(lock);
    if (socket == kNoSocket) return syserr::kNotSocket;
    if (shut) return syserr::kSocketShutdown;
    return syserr::kSuccess;
  }

  // Marks the connection stopped for Shutdown or Close (`why`) and wakes a waiting call.
  void Stop(std::atomic<bool>& why) {
    why = true;
    stopping = true;
    detail::Signal(wake);
  }

  // One send of what the socket takes at once (sent = 0: its buffer is full); the caller holds
  // the socket. An error during Shutdown or Close is theirs: 995.
  int SendOnce(const void* data, std::size_t count, std::size_t& sent) {
    sent = 0;
    while (true) {
      const std::ptrdiff_t n = detail::SendBytes(socket, data, count);
      if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        return syserr::kSuccess;
      }
      const int error = detail::LastSocketError();
      if (error == syserr::kSocketInterrupted) continue;
      if (error == syserr::kWouldBlock) return syserr::kSuccess;
      return stopping ? syserr::kOperationAborted : error;
    }
  }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() {
  Close();
  if (impl_->wake != kNoSocket) detail::CloseSocket(impl_->wake);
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
  if (s.socket == kNoSocket) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  while (!s.stopping) {
    const std::ptrdiff_t n = detail::ReceiveBytes(s.socket, buffer, count);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return syserr::kSuccess;
    }
    const int error = n < 0 ? detail::LastSocketError() : syserr::kSuccess;
    // Our own Shutdown also ends the stream; that is a stop, not the peer closing.
    if (s.stopping) break;
    if (n == 0) return syserr::kConnectionClosed;
    if (error == syserr::kSocketInterrupted) continue;
    if (error != syserr::kWouldBlock) return error;
    // The time running out is no error here: nothing was received.
    const int waited = WaitToRetry(s.socket, s.wake, detail::kPollRead, deadline, syserr::kSuccess);
    if (waited != kRetry) return waited;
  }
  stopped = true;
  return syserr::kSuccess;
}

int TcpConnection::WriteAll(const void* data, std::size_t count, int timeoutMs) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> turn;
  std::shared_lock<std::shared_mutex> hold;
  const int rc = s.StartWrite(turn, hold);
  if (rc != syserr::kSuccess) return rc;
  const Deadline deadline(timeoutMs);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < count) {
    if (s.stopping) return syserr::kOperationAborted;
    std::size_t sent = 0;
    const int error = s.SendOnce(bytes + done, count - done, sent);
    if (error != syserr::kSuccess) return error;
    done += sent;
    if (sent > 0) continue;
    const int waited = WaitToRetry(s.socket, s.wake, detail::kPollWrite, deadline, syserr::kSocketTimedOut);
    if (waited != kRetry) return waited;
  }
  return syserr::kSuccess;
}

int TcpConnection::SendSome(const void* data, std::size_t count, std::size_t& sent) {
  sent = 0;
  Impl& s = *impl_;
  std::unique_lock<std::mutex> turn;
  std::shared_lock<std::shared_mutex> hold;
  const int rc = s.StartWrite(turn, hold);
  return rc != syserr::kSuccess ? rc : s.SendOnce(data, count, sent);
}

void TcpConnection::Shutdown() {
  Impl& s = *impl_;
  s.Stop(s.shut);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket != kNoSocket) ::shutdown(s.socket, detail::kShutdownBoth);
}

int TcpConnection::Close() {
  Impl& s = *impl_;
  s.Stop(s.closing);
  // Waits for the woken read and write to leave before the handle can be reused.
  std::unique_lock<std::shared_mutex> guard(s.lock);
  const SocketHandle socket = s.socket;
  s.socket = kNoSocket;
  s.closed = true;
  return socket == kNoSocket ? syserr::kSuccess : detail::CloseSocket(socket);
}

bool TcpConnection::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != kNoSocket;
}

std::string TcpConnection::LocalAddress() const { return impl_->localAddress; }
std::uint16_t TcpConnection::LocalPort() const { return impl_->localPort; }
std::string TcpConnection::PeerAddress() const { return impl_->peerAddress; }
std::uint16_t TcpConnection::PeerPort() const { return impl_->peerPort; }

int ConnectTcp(const std::string& address, std::uint16_t port, int timeoutMs,
               std::unique_ptr<TcpConnection>& connection, const std::string& localAddress) {
  connection.reset();
  int rc = detail::StartSockets();
  if (rc != syserr::kSuccess) return rc;
  sockaddr_in remote{};
  rc = ResolveAddress(address, port, remote);
  if (rc != syserr::kSuccess) return rc;
  std::uint32_t localIp = 0;
  if (!localAddress.empty() && !detail::ParseDottedIPv4(localAddress, localIp)) return syserr::kSocketInvalidArgument;
  const sockaddr_in local = detail::MakeAddress(localIp, 0);
  // The deadline starts after the name lookup, which has its own time.
  const Deadline deadline(timeoutMs);
  SocketHandle s = kNoSocket;
  rc = detail::OpenStreamSocket(s);
  if (rc != syserr::kSuccess) return rc;
  rc = BindAndConnect(s, localAddress.empty() ? nullptr : &local, remote, deadline);
  if (rc != syserr::kSuccess) {
    detail::CloseSocket(s);
    return rc;
  }
  return TcpConnection::Impl::Make(s, connection);
}

// ---- TcpListener ----

struct TcpListener::Impl {
  // Guards socket and port: shared by Accept and Port, exclusive for Listen and Close.
  mutable std::shared_mutex lock;
  SocketHandle socket = kNoSocket;
  std::uint16_t port = 0;
  // Signalled by Close, drained by Listen; made once with the object, so that Close reads
  // it without the lock that a waiting Accept holds.
  SocketHandle wake = kNoSocket;
  std::atomic<bool> closing{false};   // Close has been called since the last Listen
  std::atomic<bool> open{false};      // a socket listens (mirrors the guarded one for lock-free checks)
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) { impl_->wake = detail::NewWake(); }

TcpListener::~TcpListener() {
  Close();
  if (impl_->wake != kNoSocket) detail::CloseSocket(impl_->wake);
}

int TcpListener::Listen(const std::string& address, std::uint16_t port, int backlog) {
  Close();
  Impl& s = *impl_;
  std::unique_lock<std::shared_mutex> guard(s.lock);
  int rc = detail::StartSockets();
  if (rc != syserr::kSuccess) return rc;
  if (s.wake == kNoSocket) return syserr::kSocketTooManyOpen;
  std::uint32_t ip = INADDR_ANY;
  if (!address.empty() && !detail::ParseDottedIPv4(address, ip)) return syserr::kSocketInvalidArgument;
  SocketHandle socket = kNoSocket;
  rc = detail::OpenStreamSocket(socket);
  if (rc != syserr::kSuccess) return rc;
  std::uint16_t bound = 0;
  rc = BindAndListen(socket, detail::MakeAddress(ip, port), backlog, bound);
  if (rc != syserr::kSuccess) {
    detail::CloseSocket(socket);
    return rc;
  }
  detail::Drain(s.wake);
  s.closing = false;
  s.open = true;
  s.socket = socket;
  s.port = bound;
  return syserr::kSuccess;
}

std::uint16_t TcpListener::Port() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != kNoSocket ? impl_->port : 0;
}

bool TcpListener::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != kNoSocket;
}

int TcpListener::Accept(std::unique_ptr<TcpConnection>& connection, int timeoutMs) {
  connection.reset();
  Impl& s = *impl_;
  // As with reads: no queueing for the lock that Close waits for.
  if (s.closing) return s.open ? syserr::kSuccess : syserr::kNotSocket;
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == kNoSocket) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  while (true) {
    if (s.closing) return syserr::kSuccess;
    SocketHandle accepted = kNoSocket;
    const int error = detail::AcceptOne(s.socket, accepted);
    if (error == syserr::kSuccess) return TcpConnection::Impl::Make(accepted, connection);
    // A client that gave up between its connect and this accept is no failure of the listener.
    if (error == syserr::kSocketInterrupted || error == syserr::kConnectionAborted ||
        error == syserr::kConnectionReset)
      continue;
    if (error != syserr::kWouldBlock) return error;
    const int waited = WaitToRetry(s.socket, s.wake, detail::kPollRead, deadline, syserr::kSuccess);
    if (waited != kRetry) return waited;
  }
}

void TcpListener::Close() {
  Impl& s = *impl_;
  s.closing = true;
  detail::Signal(s.wake);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == kNoSocket) return;
  detail::CloseSocket(s.socket);
  s.socket = kNoSocket;
  s.port = 0;
  s.open = false;
}

// ---- SocketPoller ----

struct SocketPoller::Impl {
  SocketHandle wake = kNoSocket;  // set once by the constructor
};

SocketPoller::SocketPoller() : impl_(std::make_unique<Impl>()) { impl_->wake = detail::NewWake(); }

SocketPoller::~SocketPoller() {
  if (impl_->wake != kNoSocket) detail::CloseSocket(impl_->wake);
}

void SocketPoller::Wake() { detail::Signal(impl_->wake); }

int SocketPoller::Wait(const std::vector<TcpConnection*>& connections, const std::vector<bool>& wantWrite,
                       std::vector<std::uint8_t>& ready, int timeoutMs) {
  const std::size_t n = connections.size();
  ready.assign(n, kNotReady);
  // Only the entries with a handle, each with the index of its connection (n: the wake):
  // WSAPoll does not pass over the others as poll() does.
  std::vector<detail::PollEntry> entries;
  std::vector<std::size_t> index;
  entries.reserve(n + 1);
  index.reserve(n + 1);
  // The sockets stay open while the caller holds them: the lock only keeps Close from
  // reusing a handle between the look and the poll.
  std::vector<std::shared_lock<std::shared_mutex>> guards;
  guards.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TcpConnection::Impl& c = *connections[i]->impl_;
    guards.emplace_back(c.lock);
    if (c.socket == kNoSocket || c.stopping) {
      ready[i] = kEnded;
      timeoutMs = 0;
      continue;
    }
    entries.push_back({c.socket, static_cast<short>(detail::kPollRead | (wantWrite[i] ? detail::kPollWrite : 0)), 0});
    index.push_back(i);
  }
  if (impl_->wake != kNoSocket) {
    entries.push_back({impl_->wake, detail::kPollRead, 0});
    index.push_back(n);
  }
  int count = 0;
  const int rc = detail::PollSockets(entries.data(), entries.size(), timeoutMs, count);
  if (rc != syserr::kSuccess) return rc;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::size_t i = index[k];
    const short ev = entries[k].revents;
    if (i == n) {
      if ((ev & detail::kPollRead) != 0) detail::Drain(impl_->wake);
      continue;
    }
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) ready[i] |= kEnded;
    if ((ev & detail::kPollRead) != 0) ready[i] |= kReadable;
    if ((ev & detail::kPollWrite) != 0) ready[i] |= kWritable;
  }
  return syserr::kSuccess;
}

}  // namespace vq::platform

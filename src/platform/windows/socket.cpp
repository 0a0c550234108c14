#include "platform/socket.hpp"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/platform.hpp"
#include "platform/socket_common.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/winsock.hpp"

namespace vq::platform {

namespace {

using detail::Deadline;

int LastSocketError() { return WSAGetLastError(); }

// A loopback datagram socket connected to itself stands in for a wake pipe: a socket can
// be waited for next to the connection's socket, and a byte sent to it ends the wait.
// Every Shutdown and Close is final, so once signalled it stays readable until drained.
SOCKET NewWake() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof a;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void Signal(SOCKET wake) {
  if (wake == INVALID_SOCKET) return;
  const char one = 1;
  ::send(wake, &one, 1, 0);
}

void Drain(SOCKET wake) {
  char sink[16];
  while (::recv(wake, sink, sizeof sink, 0) > 0) {
  }
}

// Child processes must not keep the library's sockets (and so a card's connection) alive.
void NotInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

enum class Wait { Ready, TimedOut, Woken, Failed };

// Waits until s is ready for `events`, the wake socket is signalled or timeoutMs passes.
// A hang-up or error on s counts as ready: the next call on it reports what happened.
Wait WaitFor(SOCKET s, SOCKET wake, short events, int timeoutMs, int& error) {
  WSAPOLLFD fds[2] = {{s, events, 0}, {wake, POLLRDNORM, 0}};
  const int n = ::WSAPoll(fds, 2, timeoutMs);
  if (n == SOCKET_ERROR) {
    error = LastSocketError();
    return Wait::Failed;
  }
  if (n == 0) return Wait::TimedOut;
  if ((fds[1].revents & POLLRDNORM) != 0) return Wait::Woken;
  return Wait::Ready;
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
  const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
  text = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
  port = ntohs(a.sin_port);
}

int SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 ? syserr::kSuccess : LastSocketError();
}

}  // namespace

struct TcpConnection::Impl {
  // Guards socket: shared by reads, writes and Shutdown, exclusive for Close.
  mutable std::shared_mutex lock;
  SOCKET socket = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;        // signalled by Shutdown and Close
  std::atomic<bool> stopping{false};   // Shutdown or Close has been called
  std::atomic<bool> shut{false};       // Shutdown has been called
  std::atomic<bool> closing{false};    // Close has been called
  std::atomic<bool> closed{false};     // Close has released the socket
  // Serialises WriteAll calls, so the bytes of two writers never interleave.
  std::mutex writeLock;
  // Set once by Adopt before the connection is handed out; read-only afterwards.
  std::string localAddress, peerAddress;
  std::uint16_t localPort = 0, peerPort = 0;

  // Takes over a connected socket; closes it on failure.
  int Adopt(SOCKET s) {
    int rc = SetNonBlocking(s);
    if (rc == syserr::kSuccess) {
      wake = NewWake();
      if (wake == INVALID_SOCKET) rc = LastSocketError();
    }
    if (rc != syserr::kSuccess) {
      ::closesocket(s);
      return rc;
    }
    socket = s;
    NotInherited(s);
    // Requests and reports are small writes awaited by the other side: no Nagle delay.
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    int length = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, localAddress, localPort);
    length = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) AddressText(a, peerAddress, peerPort);
    return syserr::kSuccess;
  }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() {
  Close();
  if (impl_->wake != INVALID_SOCKET) ::closesocket(impl_->wake);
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
  if (s.socket == INVALID_SOCKET) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  const int chunk = count > 0x40000000u ? 0x40000000 : static_cast<int>(count);
  while (true) {
    if (s.stopping) {
      stopped = true;
      return syserr::kSuccess;
    }
    const int n = ::recv(s.socket, static_cast<char*>(buffer), chunk, 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return syserr::kSuccess;
    }
    const int error = n < 0 ? LastSocketError() : 0;
    // Our own Shutdown also ends the stream; that is a stop, not the peer closing.
    if (s.stopping) {
      stopped = true;
      return syserr::kSuccess;
    }
    if (n == 0) return syserr::kConnectionClosed;
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return error;
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSuccess;
    int waitError = syserr::kSuccess;
    if (WaitFor(s.socket, s.wake, POLLRDNORM, waitMs, waitError) == Wait::Failed) return waitError;
  }
}

int TcpConnection::WriteAll(const void* data, std::size_t count, int timeoutMs) {
  Impl& s = *impl_;
  if (s.closing) return s.closed ? syserr::kNotSocket : syserr::kOperationAborted;
  std::lock_guard<std::mutex> writeGuard(s.writeLock);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == INVALID_SOCKET) return syserr::kNotSocket;
  if (s.shut) return syserr::kSocketShutdown;
  const Deadline deadline(timeoutMs);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < count) {
    if (s.stopping) return syserr::kOperationAborted;
    const std::size_t left = count - done;
    const int n = ::send(s.socket, bytes + done, left > 0x40000000u ? 0x40000000 : static_cast<int>(left), 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? LastSocketError() : WSAEWOULDBLOCK;
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return s.stopping ? syserr::kOperationAborted : error;
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSocketTimedOut;
    int waitError = syserr::kSuccess;
    if (WaitFor(s.socket, s.wake, POLLWRNORM, waitMs, waitError) == Wait::Failed) return waitError;
  }
  return syserr::kSuccess;
}

int TcpConnection::SendSome(const void* data, std::size_t count, std::size_t& sent) {
  sent = 0;
  Impl& s = *impl_;
  if (s.closing) return s.closed ? syserr::kNotSocket : syserr::kOperationAborted;
  std::lock_guard<std::mutex> writeGuard(s.writeLock);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == INVALID_SOCKET) return syserr::kNotSocket;
  if (s.shut) return syserr::kSocketShutdown;
  while (true) {
    const int n = ::send(s.socket, static_cast<const char*>(data), count > 0x40000000u ? 0x40000000 : static_cast<int>(count), 0);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return syserr::kSuccess;
    }
    const int error = LastSocketError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return syserr::kSuccess;
    return s.stopping ? syserr::kOperationAborted : error;
  }
}

void TcpConnection::Shutdown() {
  Impl& s = *impl_;
  s.shut = true;
  s.stopping = true;
  Signal(s.wake);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket != INVALID_SOCKET) ::shutdown(s.socket, SD_BOTH);
}

int TcpConnection::Close() {
  Impl& s = *impl_;
  s.closing = true;
  s.stopping = true;
  Signal(s.wake);
  // Waits for the woken read and write to leave before the socket handle can be reused.
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == INVALID_SOCKET) {
    s.closed = true;
    return syserr::kSuccess;
  }
  const SOCKET socket = s.socket;
  s.socket = INVALID_SOCKET;
  s.closed = true;
  return ::closesocket(socket) == 0 ? syserr::kSuccess : LastSocketError();
}

bool TcpConnection::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != INVALID_SOCKET;
}

std::string TcpConnection::LocalAddress() const { return impl_->localAddress; }
std::uint16_t TcpConnection::LocalPort() const { return impl_->localPort; }
std::string TcpConnection::PeerAddress() const { return impl_->peerAddress; }
std::uint16_t TcpConnection::PeerPort() const { return impl_->peerPort; }

int ConnectTcp(const std::string& address, std::uint16_t port, int timeoutMs,
               std::unique_ptr<TcpConnection>& connection, const std::string& localAddress) {
  connection.reset();
  int rc = win::EnsureWinsock();
  if (rc != 0) return rc;
  sockaddr_in remote{};
  rc = ResolveAddress(address, port, remote);
  if (rc != syserr::kSuccess) return rc;
  std::uint32_t localIp = 0;
  if (!localAddress.empty() && !detail::ParseDottedIPv4(localAddress, localIp)) return syserr::kSocketInvalidArgument;
  // The deadline starts after the name lookup, which has its own time.
  const Deadline deadline(timeoutMs);

  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastSocketError();
  auto fail = [s](int error) {
    ::closesocket(s);
    return error;
  };
  rc = SetNonBlocking(s);
  if (rc != syserr::kSuccess) return fail(rc);
  if (!localAddress.empty()) {
    const sockaddr_in local = MakeAddress(localIp, 0);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(LastSocketError());
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    const int error = LastSocketError();
    if (error != WSAEWOULDBLOCK) return fail(error);
    // select, not WSAPoll: WSAPoll on older Windows never reports a refused connect.
    while (true) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const int waitMs = deadline.PollMs();
      timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
      const int n = ::select(0, nullptr, &writable, &failed, waitMs < 0 ? nullptr : &tv);
      if (n == SOCKET_ERROR) return fail(LastSocketError());
      if (n == 0) {
        if (!deadline.Passed()) continue;
        return fail(syserr::kSocketTimedOut);
      }
      if (FD_ISSET(s, &failed)) {
        int soError = 0;
        int length = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
        return fail(soError != 0 ? soError : syserr::kConnectionRefused);
      }
      break;
    }
  }
  auto impl = std::make_unique<TcpConnection::Impl>();
  rc = impl->Adopt(s);
  if (rc != syserr::kSuccess) return rc;
  connection.reset(new TcpConnection(std::move(impl)));
  return syserr::kSuccess;
}

struct TcpListener::Impl {
  // Guards socket and port: shared by Accept and Port, exclusive for Listen and Close.
  mutable std::shared_mutex lock;
  SOCKET socket = INVALID_SOCKET;
  std::uint16_t port = 0;
  SOCKET wake = INVALID_SOCKET;       // signalled by Close, drained by Listen; made by the first Listen
  std::atomic<bool> closing{false};   // Close has been called since the last Listen
  std::atomic<bool> open{false};      // a socket listens (mirrors the guarded one for lock-free checks)
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) {}

TcpListener::~TcpListener() {
  Close();
  if (impl_->wake != INVALID_SOCKET) ::closesocket(impl_->wake);
}

int TcpListener::Listen(const std::string& address, std::uint16_t port, int backlog) {
  Close();
  Impl& s = *impl_;
  std::unique_lock<std::shared_mutex> guard(s.lock);
  int rc = win::EnsureWinsock();
  if (rc != 0) return rc;
  std::uint32_t ip = INADDR_ANY;
  if (!address.empty() && !detail::ParseDottedIPv4(address, ip)) return syserr::kSocketInvalidArgument;
  if (s.wake == INVALID_SOCKET) s.wake = NewWake();
  if (s.wake == INVALID_SOCKET) return LastSocketError();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return LastSocketError();
  auto fail = [socket](int error) {
    ::closesocket(socket);
    return error;
  };
  NotInherited(socket);
  const BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  rc = SetNonBlocking(socket);
  if (rc != syserr::kSuccess) return fail(rc);
  const sockaddr_in local = MakeAddress(ip, port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(LastSocketError());
  if (::listen(socket, backlog) != 0) return fail(LastSocketError());
  sockaddr_in bound{};
  int length = sizeof bound;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail(LastSocketError());
  Drain(s.wake);
  s.closing = false;
  s.open = true;
  s.socket = socket;
  s.port = ntohs(bound.sin_port);
  return syserr::kSuccess;
}

std::uint16_t TcpListener::Port() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != INVALID_SOCKET ? impl_->port : 0;
}

bool TcpListener::IsOpen() const {
  std::shared_lock<std::shared_mutex> guard(impl_->lock);
  return impl_->socket != INVALID_SOCKET;
}

int TcpListener::Accept(std::unique_ptr<TcpConnection>& connection, int timeoutMs) {
  connection.reset();
  Impl& s = *impl_;
  // As with reads: no queueing for the lock that Close waits for.
  if (s.closing) return s.open ? syserr::kSuccess : syserr::kNotSocket;
  std::shared_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == INVALID_SOCKET) return syserr::kNotSocket;
  const Deadline deadline(timeoutMs);
  while (true) {
    if (s.closing) return syserr::kSuccess;
    const SOCKET accepted = ::accept(s.socket, nullptr, nullptr);
    if (accepted != INVALID_SOCKET) {
      auto impl = std::make_unique<TcpConnection::Impl>();
      const int rc = impl->Adopt(accepted);
      if (rc != syserr::kSuccess) return rc;
      connection.reset(new TcpConnection(std::move(impl)));
      return syserr::kSuccess;
    }
    const int error = LastSocketError();
    // A client that gave up between its connect and this accept is no failure of the listener.
    if (error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED) continue;
    if (error != WSAEWOULDBLOCK) return error;
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) return syserr::kSuccess;
    int waitError = syserr::kSuccess;
    if (WaitFor(s.socket, s.wake, POLLRDNORM, waitMs, waitError) == Wait::Failed) return waitError;
  }
}

void TcpListener::Close() {
  Impl& s = *impl_;
  s.closing = true;
  Signal(s.wake);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.socket == INVALID_SOCKET) return;
  ::closesocket(s.socket);
  s.socket = INVALID_SOCKET;
  s.port = 0;
  s.open = false;
}

// ---- Ping ----

namespace {

using IcmpCreateFileFn = HANDLE(WINAPI*)();
using IcmpCloseHandleFn = BOOL(WINAPI*)(HANDLE);
using IcmpSendEchoFn = DWORD(WINAPI*)(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);

// The echo service of iphlpapi.dll, or of icmp.dll where the first lacks it. Loaded once and
// kept for the process: it owns no thread and no lock, and a system DLL stays loaded anyway.
struct IcmpService {
  DynamicLibrary library;
  IcmpCreateFileFn create = nullptr;
  IcmpCloseHandleFn close = nullptr;
  IcmpSendEchoFn send = nullptr;

  bool Load(const char* name) {
    if (!library.Load(name)) return false;
    create = library.Function<IcmpCreateFileFn>("IcmpCreateFile");
    close = library.Function<IcmpCloseHandleFn>("IcmpCloseHandle");
    send = library.Function<IcmpSendEchoFn>("IcmpSendEcho");
    if (create != nullptr && close != nullptr && send != nullptr) return true;
    library.Unload();
    return false;
  }
};

const IcmpService* Icmp() {
  static const IcmpService* const service = [] {
    auto* s = new IcmpService;
    if (!s->Load("iphlpapi.dll") && !s->Load("icmp.dll")) {
      delete s;
      return static_cast<IcmpService*>(nullptr);
    }
    return s;
  }();
  return service;
}

constexpr DWORD kIpStatusFirst = 11001;
constexpr DWORD kIpStatusLast = 11050;

enum class Echo { Answered, Refused };

Echo SendEcho(std::uint32_t ip, const Deadline& deadline, PingResult& result) {
  const IcmpService* icmp = Icmp();
  if (icmp == nullptr) return Echo::Refused;
  const HANDLE handle = icmp->create();
  if (handle == INVALID_HANDLE_VALUE) return Echo::Refused;
  result.Method = "IcmpSendEcho";
  // Room for one reply, its 8 data bytes and an error's quoted header.
  unsigned char reply[sizeof(ICMP_ECHO_REPLY) + 8 + 64] = {};
  const int waitMs = deadline.PollMs();
  const DWORD timeout = waitMs < 0 ? 0xFFFFFFFFu : static_cast<DWORD>(waitMs > 0 ? waitMs : 1);
  const DWORD replies = icmp->send(handle, htonl(ip), nullptr, 0, nullptr, reply, sizeof reply, timeout);
  const DWORD error = GetLastError();
  icmp->close(handle);
  if (replies > 0) {
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    if (r->Status == 0) {
      result.Reachable = true;
      result.RoundTripMs = r->RoundTripTime;
    } else {
      result.Error = detail::IcmpStatusText(r->Status);
    }
    return Echo::Answered;
  }
  // An IP status is the network's answer; any other error is the system refusing the service.
  if (error >= kIpStatusFirst && error <= kIpStatusLast) {
    result.Error = detail::IcmpStatusText(error);
    return Echo::Answered;
  }
  return Echo::Refused;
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
  PingResult echo;
  if (SendEcho(ip, deadline, echo) == Echo::Answered) return echo;
  return detail::ProbeTcp(address, probePort, deadline);
}

// ---- SocketPoller ----

struct SocketPoller::Impl {
  SOCKET wake = INVALID_SOCKET;  // a connected loopback datagram socket
};

SocketPoller::SocketPoller() : impl_(std::make_unique<Impl>()) { impl_->wake = NewWake(); }

SocketPoller::~SocketPoller() {
  if (impl_->wake != INVALID_SOCKET) ::closesocket(impl_->wake);
}

void SocketPoller::Wake() { Signal(impl_->wake); }

int SocketPoller::Wait(const std::vector<TcpConnection*>& connections, const std::vector<bool>& wantWrite,
                       std::vector<std::uint8_t>& ready, int timeoutMs) {
  const std::size_t n = connections.size();
  ready.assign(n, kNotReady);
  std::vector<WSAPOLLFD> fds(n + 1);
  std::vector<std::shared_lock<std::shared_mutex>> guards;
  guards.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TcpConnection::Impl& c = *connections[i]->impl_;
    guards.emplace_back(c.lock);
    if (c.socket == INVALID_SOCKET || c.stopping) {
      ready[i] = kEnded;
      fds[i] = {INVALID_SOCKET, 0, 0};
      timeoutMs = 0;
      continue;
    }
    fds[i] = {c.socket, static_cast<short>(POLLRDNORM | (wantWrite[i] ? POLLWRNORM : 0)), 0};
  }
  fds[n] = {impl_->wake, POLLRDNORM, 0};
  // WSAPoll does not skip entries without a socket as poll() does: they go to the end.
  std::vector<WSAPOLLFD> live;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i <= n; ++i) {
    if (fds[i].fd == INVALID_SOCKET) continue;
    live.push_back(fds[i]);
    index.push_back(i);
  }
  if (::WSAPoll(live.data(), static_cast<ULONG>(live.size()), timeoutMs) == SOCKET_ERROR) return LastSocketError();
  for (std::size_t k = 0; k < live.size(); ++k) {
    const std::size_t i = index[k];
    const short ev = live[k].revents;
    if (i == n) {
      if ((ev & POLLRDNORM) != 0) Drain(impl_->wake);
      continue;
    }
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) ready[i] |= kEnded;
    if ((ev & POLLRDNORM) != 0) ready[i] |= kReadable;
    if ((ev & POLLWRNORM) != 0) ready[i] |= kWritable;
  }
  return syserr::kSuccess;
}

}  // namespace vq::platform

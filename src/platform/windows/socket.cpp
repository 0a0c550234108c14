// What Winsock does its own way under the shared socket code (tcp_socket.cpp): the wake
// handle, the flags of new sockets, the waits, and the ICMP echo.
#include "platform/socket.hpp"

#include <cstdint>

#include "platform/dynamic_library.hpp"
#include "platform/socket_common.hpp"
#include "platform/socket_system.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {

// Child processes must not keep the library's sockets (and so a card's connection) alive;
// and no call of the library may block. Closes the socket on failure.
int Prepare(SOCKET& s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0) return syserr::kSuccess;
  const int error = WSAGetLastError();
  ::closesocket(s);
  s = INVALID_SOCKET;
  return error;
}

}  // namespace

namespace detail {

// A loopback datagram socket connected to itself stands in for a wake pipe: a socket can
// be waited for next to the connection's socket, and a byte sent to it ends the wait.
// Every Shutdown and Close is final, so once signalled it stays readable until drained.
SocketHandle NewWake() {
  if (StartSockets() != syserr::kSuccess) return INVALID_SOCKET;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = MakeAddress(INADDR_LOOPBACK, 0);
  int length = sizeof a;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || Prepare(s) != syserr::kSuccess) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void Signal(SocketHandle wake) {
  if (wake == INVALID_SOCKET) return;
  const char one = 1;
  ::send(wake, &one, 1, 0);
}

void Drain(SocketHandle wake) {
  char sink[16];
  while (::recv(wake, sink, sizeof sink, 0) > 0) {
  }
}

int OpenStreamSocket(SocketHandle& made) {
  made = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return made == INVALID_SOCKET ? LastSocketError() : Prepare(made);
}

int AcceptOne(SocketHandle listener, SocketHandle& made) {
  made = ::accept(listener, nullptr, nullptr);
  return made == INVALID_SOCKET ? LastSocketError() : Prepare(made);
}

int PollSockets(PollEntry* entries, std::size_t count, int timeoutMs, int& ready) {
  ready = ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
  if (ready != SOCKET_ERROR) return syserr::kSuccess;
  ready = 0;
  return LastSocketError();
}

// select, not WSAPoll: WSAPoll on older Windows never reports a refused connect.
int WaitConnected(SocketHandle socket, const Deadline& deadline) {
  while (true) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int waitMs = deadline.PollMs();
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    const int n = ::select(0, nullptr, &writable, &failed, waitMs < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR) return LastSocketError();
    if (n == 0) {
      if (!deadline.Passed()) continue;
      return syserr::kSocketTimedOut;
    }
    if (!FD_ISSET(socket, &failed)) return syserr::kSuccess;
    int error = 0;
    int length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error != 0 ? error : syserr::kConnectionRefused;
  }
}

}  // namespace detail

// ---- ICMP echo ----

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

}  // namespace

namespace detail {

bool EchoIcmp(std::uint32_t ip, const Deadline& deadline, PingResult& result) {
  const IcmpService* icmp = Icmp();
  if (icmp == nullptr) return false;
  const HANDLE handle = icmp->create();
  if (handle == INVALID_HANDLE_VALUE) return false;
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
      result.Error = IcmpStatusText(r->Status);
    }
    return true;
  }
  // An IP status is the network's answer; any other error is the system refusing the service.
  if (error >= kIpStatusFirst && error <= kIpStatusLast) {
    result.Error = IcmpStatusText(error);
    return true;
  }
  return false;
}

}  // namespace detail

}  // namespace vq::platform

// What posix does its own way under the shared socket code (tcp_socket.cpp): the wake
// handle, the flags of new sockets, the waits, and the ICMP echo.
#include "platform/socket.hpp"

#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/socket_common.hpp"
#include "platform/socket_system.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {

namespace detail {

SocketHandle NewWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Every Shutdown and Close is final, so a wake descriptor once signalled stays signalled:
// each later wait of the object ends at once without a flag race.
void Signal(SocketHandle wake) {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
}

void Drain(SocketHandle wake) {
  std::uint64_t value = 0;
  while (::read(wake, &value, sizeof value) > 0) {
  }
}

int OpenStreamSocket(SocketHandle& made) {
  made = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return made >= 0 ? syserr::kSuccess : LastSocketError();
}

int AcceptOne(SocketHandle listener, SocketHandle& made) {
  made = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return made >= 0 ? syserr::kSuccess : LastSocketError();
}

int PollSockets(PollEntry* entries, std::size_t count, int timeoutMs, int& ready) {
  while (true) {
    ready = ::poll(entries, count, timeoutMs);
    if (ready >= 0) return syserr::kSuccess;
    if (errno != EINTR) break;
  }
  ready = 0;
  return LastSocketError();
}

int WaitConnected(SocketHandle socket, const Deadline& deadline) {
  pollfd entry{socket, POLLOUT, 0};
  while (true) {
    int ready = 0;
    const int rc = PollSockets(&entry, 1, deadline.PollMs(), ready);
    if (rc != syserr::kSuccess) return rc;
    if (ready > 0) break;
    if (deadline.Passed()) return syserr::kSocketTimedOut;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastSocketError();
  return error == 0 ? syserr::kSuccess : MapSocketError(error);
}

}  // namespace detail

// ---- ICMP echo ----

namespace {

using detail::Deadline;

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::atomic<std::uint16_t> gEchoSequence{0};  // distinguishes the echoes of concurrent pings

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

// One echo over an ICMP socket of the given type. False: the system does not let this
// process use it, so the next method is tried within the same deadline.
bool EchoOver(bool raw, std::uint32_t ip, const Deadline& deadline, PingResult& result) {
  const int fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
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
  const sockaddr_in to = detail::MakeAddress(ip, 0);
  const auto start = Deadline::Clock::now();
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    if (errno == EHOSTUNREACH || errno == ENETUNREACH) {
      result.Error = detail::IcmpStatusText(errno == EHOSTUNREACH ? 11003 : 11002);
      return true;
    }
    return false;
  }
  while (true) {
    const int waitMs = deadline.PollMs();
    if (waitMs == 0) {
      result.Error = detail::IcmpStatusText(detail::kIcmpTimedOut);
      return true;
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
      return true;
    }
    const auto length = static_cast<std::size_t>(n);
    // A raw socket delivers the IP header too, and every ICMP packet of the host.
    const std::size_t offset = raw && length > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    if (length < offset + 8) continue;
    const std::uint8_t* icmp = packet + offset;
    if (icmp[0] == 0 && (!raw || from.sin_addr.s_addr == to.sin_addr.s_addr) && IsOurs(icmp, id, sequence, raw)) {
      result.Reachable = true;
      result.RoundTripMs = Deadline::MsSince(start);
      return true;
    }
    if (raw && (icmp[0] == 3 || icmp[0] == 11) && length >= offset + 8 + 20) {
      // The error quotes the IP header and the first 8 bytes of the packet it is about.
      const std::size_t inner = offset + 8 + static_cast<std::size_t>(packet[offset + 8] & 0x0F) * 4;
      if (length >= inner + 8 && packet[inner] == 8 && IsOurs(packet + inner, id, sequence, true)) {
        result.Error = detail::IcmpStatusText(ErrorStatus(icmp[0], icmp[1]));
        return true;
      }
    }
  }
}

}  // namespace

namespace detail {

// A datagram ICMP socket where the system offers it to unprivileged processes, else a raw one.
bool EchoIcmp(std::uint32_t ip, const Deadline& deadline, PingResult& result) {
  for (const bool raw : {false, true}) {
    result = PingResult{};
    if (EchoOver(raw, ip, deadline, result)) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace vq::platform

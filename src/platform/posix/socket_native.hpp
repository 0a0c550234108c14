// The posix names behind the shared socket code (tcp_socket.cpp): the system headers, the
// handle type and the few calls whose spelling differs from Winsock's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/system_error.hpp"

namespace vq::platform::detail {

using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
using SocketLength = socklen_t;
using PollEntry = pollfd;
inline constexpr short kPollRead = POLLIN;
inline constexpr short kPollWrite = POLLOUT;
inline constexpr int kShutdownBoth = SHUT_RDWR;
// A restarted server gets its port back at once instead of after the TIME_WAIT of its last run.
inline constexpr int kListenAddressOption = SO_REUSEADDR;
// What a non-blocking connect answers while the connection is being made.
inline constexpr int kConnectPending = syserr::kInProgress;

inline int StartSockets() { return syserr::kSuccess; }
inline int LastSocketError() { return MapSocketError(errno); }
inline int CloseSocket(SocketHandle s) { return ::close(s) == 0 ? syserr::kSuccess : LastSocketError(); }

// MSG_NOSIGNAL: a peer that has gone must give an error number, not end the process.
inline std::ptrdiff_t SendBytes(SocketHandle s, const void* data, std::size_t count) {
  return ::send(s, data, count, MSG_NOSIGNAL);
}
inline std::ptrdiff_t ReceiveBytes(SocketHandle s, void* buffer, std::size_t count) {
  return ::recv(s, buffer, count, 0);
}

}  // namespace vq::platform::detail

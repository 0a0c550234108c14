// The Winsock names behind the shared socket code (tcp_socket.cpp): the system headers, the
// handle type and the few calls whose spelling differs from the posix ones.
#pragma once

#include <cstddef>

#include "platform/system_error.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/winsock.hpp"

namespace vq::platform::detail {

using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
using SocketLength = int;
using PollEntry = WSAPOLLFD;
inline constexpr short kPollRead = POLLRDNORM;
inline constexpr short kPollWrite = POLLWRNORM;
inline constexpr int kShutdownBoth = SD_BOTH;
// Not SO_REUSEADDR: here it would let a second server take the port over from a running one.
inline constexpr int kListenAddressOption = SO_EXCLUSIVEADDRUSE;
// What a non-blocking connect answers while the connection is being made.
inline constexpr int kConnectPending = WSAEWOULDBLOCK;

inline int StartSockets() { return win::EnsureWinsock(); }
// Winsock numbers are the ones callers compare, so nothing is mapped.
inline int LastSocketError() { return WSAGetLastError(); }
inline int CloseSocket(SocketHandle s) { return ::closesocket(s) == 0 ? syserr::kSuccess : LastSocketError(); }

// Winsock counts bytes in an int: one call moves at most 1 GiB, and the callers loop.
inline int IoCount(std::size_t count) { return count > 0x40000000u ? 0x40000000 : static_cast<int>(count); }
inline std::ptrdiff_t SendBytes(SocketHandle s, const void* data, std::size_t count) {
  return ::send(s, static_cast<const char*>(data), IoCount(count), 0);
}
inline std::ptrdiff_t ReceiveBytes(SocketHandle s, void* buffer, std::size_t count) {
  return ::recv(s, static_cast<char*>(buffer), IoCount(count), 0);
}

}  // namespace vq::platform::detail

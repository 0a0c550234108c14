// The seam under the shared socket code: the BSD socket calls are the same on posix and
// Winsock but for the names in the platform's socket_native.hpp, and the calls declared
// here, which each platform's socket.cpp makes in its own way. Not for callers outside
// src/platform.
#pragma once

#ifdef _WIN32
#include "platform/windows/socket_native.hpp"
#else
#include "platform/posix/socket_native.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.hpp"
#include "platform/socket_common.hpp"

namespace vq::platform::detail {

// ---- Made per platform ----

// A handle that a wait watches beside a socket: Signal makes it readable until Drain, so
// that Shutdown, Close and SocketPoller::Wake end a wait at once. kNoSocket when the system
// gives none. Closed with CloseSocket.
SocketHandle NewWake();
void Signal(SocketHandle wake);
void Drain(SocketHandle wake);

// A TCP socket that never blocks and is not inherited by child processes (which would keep
// a card's connection alive): a mapped error, 0 otherwise.
int OpenStreamSocket(SocketHandle& socket);
// The next connection a listener has, made the same way: a mapped error (kWouldBlock when
// none waits), 0 otherwise.
int AcceptOne(SocketHandle listener, SocketHandle& socket);
// Waits for the non-blocking connect of a socket to end: 0 connected, kSocketTimedOut when
// the deadline passed first, else the mapped reason it failed.
int WaitConnected(SocketHandle socket, const Deadline& deadline);
// Waits up to timeoutMs (-1: without limit) for the entries' events; ready counts the entries
// that have any. A mapped error, 0 otherwise.
int PollSockets(PollEntry* entries, std::size_t count, int timeoutMs, int& ready);

// One ICMP echo to ip (host byte order) by the system's own means within the deadline. False:
// the system does not let this process send one, and nothing was sent. True: result says
// whether it was answered (method, round trip, or why not).
bool EchoIcmp(std::uint32_t ip, const Deadline& deadline, PingResult& result);

// ---- Shared ----

sockaddr_in MakeAddress(std::uint32_t hostOrder, std::uint16_t port);

}  // namespace vq::platform::detail

// The process's open files (sockets included) against the system's limit of them, for a
// server that must refuse a connection cleanly before the system refuses it a socket.
#pragma once

#include <cstdint>

namespace vq::platform {

// Raises the process's limit towards `wanted` as far as the system lets an unprivileged
// process, never lowers it. The limit in effect afterwards; 0 where the system sets none that
// a process could reach.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);
// Files the process has open now; 0 where the system cannot tell.
std::uint64_t OpenFileCount();

}  // namespace vq::platform

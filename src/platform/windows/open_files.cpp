#include "platform/open_files.hpp"

namespace vq::platform {

// Sockets are handles, without a per-process count a server could reach before its own caps.
std::uint64_t RaiseOpenFileLimit(std::uint64_t) { return 0; }

std::uint64_t OpenFileCount() { return 0; }

}  // namespace vq::platform

// A loopback port for a test's own server that nothing else is using.
#pragma once

#include <cstdint>

namespace vq::test {

// A port below the system's range for outgoing connections, so that no other test's
// connection can take it between this probe and the test's own bind; the start is drawn at
// random so that tests running side by side probe different ports. 0 when none was free.
std::uint16_t FreeLoopbackPort();

}  // namespace vq::test

/*
 * Probes loopback ports in a fixed band, starting at a random offset and wrapping around, and
 * returns the first one a listener can bind, or 0 when all 10000 are taken.
 */
#include "emulators/free_port.hpp"

#include <random>

#include "platform/socket.hpp"

namespace vq::test {

std::uint16_t FreeLoopbackPort() {
  // Linux hands out 32768..60999 to outgoing connections, Windows 49152..65535.
  constexpr std::uint16_t kFirst = 20000;
  constexpr std::uint16_t kCount = 10000;
  std::random_device random;
  // Example: a start of 9998 probes 29998, 29999, then wraps to 20000, 20001 and so on.
  const std::uint16_t start = static_cast<std::uint16_t>(random() % kCount);
  for (std::uint16_t i = 0; i < kCount; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kCount);
    platform::TcpListener probe;
    if (probe.Listen("127.0.0.1", port) == 0) return port;
  }
  return 0;
}

}  // namespace vq::test

// Parses arbitrary 16-byte blocks with both byte orders and rebuilds them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/connected_users.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view server(reinterpret_cast<const char*>(data), size);
  // The same input is tried with both peer types, so each byte order gets its own parse, text and
  // rebuild check.
  for (TVQ_PeerType peer : {ptColdfire, ptESP}) {
    const auto users = ParseConnectedUsers(input, peer);
    // Only a block of exactly 16 bytes parses or gives text; any other size gives no value and
    // empty text.
    FUZZ_CHECK(users.has_value() == (size == 16));
    // The server name is the same raw bytes read as text.
    const std::string text = ConnectedUsersText(input, peer, cuUsb, server);
    FUZZ_CHECK(text.empty() == (size != 16));
    if (!users) continue;
    const std::vector<std::uint8_t> rebuilt = BuildConnectedUsers(*users, peer);
    // A parsed block must rebuild byte for byte in that peer's order.
    FUZZ_CHECK(rebuilt == std::vector<std::uint8_t>(input.begin(), input.end()));
  }
  // When the input is longer than 16 bytes, the first 16 serve as the block and the rest as the
  // server text on the network path; only freedom from a crash is checked.
  if (size > 16) (void)ConnectedUsersText(input.first(16), ptESP, cuNetwork, server.substr(16));
  return 0;
}

// The connected-users block: four 4-byte entries for users 1..4, telling which link each user
// of a card came in on. Kind codes are 32-bit numbers (little-endian from ptESP cards,
// big-endian from ptColdfire cards); any other entry is an IPv4 address in address order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

enum TConnectedUserKind : std::uint8_t {
  cuNone = 0,  // not connected (all-zero entry)
  cuUsb = 2,
  cuCan = 3,
  cuSerial = 4,
  cuNetwork = 255,  // Address holds the user's IPv4 address
};

struct TConnectedUser {
  TConnectedUserKind Kind = cuNone;
  std::array<std::uint8_t, 4> Address{};
  bool operator==(const TConnectedUser&) const = default;
};
using TConnectedUsers = std::array<TConnectedUser, 4>;

// nullopt unless exactly kConnectedUsersBlockSize (16) bytes are given.
std::optional<TConnectedUsers> ParseConnectedUsers(std::span<const std::uint8_t> block, TVQ_PeerType peer);
std::vector<std::uint8_t> BuildConnectedUsers(const TConnectedUsers& users, TVQ_PeerType peer);

// Text form: per user "  <i>: " and "---", "usb", "can", "serial" or the dotted address, with
// " (me)" for this connection: the user's kind is `ownKind`, or its address is one of the
// addresses in `ownServerAddress`. Empty for a block that is not 16 bytes.
std::string ConnectedUsersText(std::span<const std::uint8_t> block, TVQ_PeerType peer, TConnectedUserKind ownKind,
                               std::string_view ownServerAddress);

}  // namespace vq

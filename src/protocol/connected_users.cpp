/*
 * Converts the 16-byte connected-users block to and from four TConnectedUser entries and renders
 * it as text. ParseConnectedUsers reads each 4-byte entry as a 32-bit number in the peer's byte
 * order to spot a kind code, and otherwise keeps the raw bytes as an address. BuildConnectedUsers
 * writes the same layout back. ConnectedUsersText parses the block first and marks the entry that
 * is this connection, by kind or by address.
 */
#include "protocol/connected_users.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

constexpr std::size_t kBlockSize = kConnectedUsersBlockSize;

std::string Dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

bool IsAddressChar(char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The address must stand on its own: 10.0.0.1 is not the server 10.0.0.12.
bool ContainsAddress(std::string_view text, std::string_view address) {
  for (std::size_t pos = text.find(address); pos != std::string_view::npos; pos = text.find(address, pos + 1)) {
    const bool startOk = pos == 0 || !IsAddressChar(text[pos - 1]);
    const std::size_t end = pos + address.size();
    const bool endOk = end == text.size() || !IsAddressChar(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

const char* KindText(TConnectedUserKind kind) {
  switch (kind) {
    case cuUsb: return "usb";
    case cuCan: return "can";
    case cuSerial: return "serial";
    default: return "---";
  }
}

}  // namespace

std::optional<TConnectedUsers> ParseConnectedUsers(std::span<const std::uint8_t> block, TVQ_PeerType peer) {
  if (block.size() != kBlockSize) return std::nullopt;
  TConnectedUsers users;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const std::uint8_t* p = block.data() + 4 * i;
    // Only the kind test depends on the peer; an address is copied byte for byte either way.
    const std::uint32_t value = peer == ptESP ? LoadLE32(p) : LoadBE32(p);
    TConnectedUser& u = users[i];
    // Any entry whose number is 0, 2, 3 or 4 is taken as that kind; every other number, 1 and 5
    // included, becomes an address.
    if (value == cuNone || value == cuUsb || value == cuCan || value == cuSerial) {
      u.Kind = static_cast<TConnectedUserKind>(value);
    } else {
      u.Kind = cuNetwork;
      std::copy_n(p, 4, u.Address.begin());
    }
  }
  return users;
}

std::vector<std::uint8_t> BuildConnectedUsers(const TConnectedUsers& users, TVQ_PeerType peer) {
  std::vector<std::uint8_t> out;
  out.reserve(kBlockSize);
  for (const TConnectedUser& u : users) {
    if (u.Kind == cuNetwork) {
      // Addresses go out in stored order, the inverse of the copy in ParseConnectedUsers.
      out.insert(out.end(), u.Address.begin(), u.Address.end());
    } else if (peer == ptESP) {
      AppendLE32(out, u.Kind);
    } else {
      AppendBE32(out, u.Kind);
    }
  }
  return out;
}

std::string ConnectedUsersText(std::span<const std::uint8_t> block, TVQ_PeerType peer, TConnectedUserKind ownKind,
                               std::string_view ownServerAddress) {
  const auto users = ParseConnectedUsers(block, peer);
  if (!users) return {};
  std::string text;
  for (std::size_t i = 0; i < users->size(); ++i) {
    const TConnectedUser& u = (*users)[i];
    text += "  " + std::to_string(i + 1) + ": ";
    bool me = false;
    if (u.Kind == cuNetwork) {
      const std::string address = Dotted(u.Address);
      text += address;
      me = ContainsAddress(ownServerAddress, address);
    } else {
      text += KindText(u.Kind);
      // An empty entry never counts as this connection, even when ownKind is cuNone.
      me = u.Kind != cuNone && u.Kind == ownKind;
    }
    if (me) text += " (me)";
  }
  return text;
}

}  // namespace vq

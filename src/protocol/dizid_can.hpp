// Dizid CAN nodes: the three 29-bit identifiers of a node, how a received frame is matched
// to it, the command stream cut into frames of eight bytes, and the reassembly of a ptESP
// card's transmit reports from the frames' payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

inline constexpr std::size_t kCanFrameBytes = 8;

struct TDizidIdentifiers {
  std::uint32_t Command = 0;  // every frame written to the node
  std::uint32_t Receive = 0;  // data frames from the node
  std::uint32_t Heart = 0;    // heartbeats of the node (no channel part)
};

// type 0x20 or 0x21, node 0..15, channel 0..3.
TDizidIdentifiers DizidIdentifiers(std::uint8_t type, std::uint8_t node, std::uint8_t channel);
// A data frame of the node: bits 24..26 of the identifier are ignored.
constexpr bool IsDizidDataFrame(std::uint32_t id, std::uint32_t receiveId) {
  return (id | 0x07000000u) == (receiveId | 0x07000000u);
}
// The range a node's receive filter lets through.
constexpr std::uint32_t DizidReceiveFilterEnd(std::uint32_t receiveId) { return receiveId | 0x07000000u; }

// A command as the node takes it: one length byte, then the command, in pieces of at most
// eight bytes. Commands of 255 bytes or more cannot be told by their length byte and give
// no frames.
std::vector<std::string> DizidCommandFrames(std::string_view command);

// Collects frame payloads into whole transmit reports. Bytes ahead of a report's magic are
// skipped (logged), a header with more than 24 values is no report, and the bytes after a
// report are the start of the next one.
class TDizidReassembly {
 public:
  // Reports completed by this payload, in order; diagnostics into `log`.
  std::vector<std::string> Add(std::string_view payload, std::vector<std::string>& log);
  void Clear() { FRemaining.clear(); }
  std::size_t Pending() const { return FRemaining.size(); }

 private:
  std::string FRemaining;
};

}  // namespace vq

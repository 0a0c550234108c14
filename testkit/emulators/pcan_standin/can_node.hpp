// One Dizid node on the emulated CAN bus with its measuring card behind it. The card is the
// card core shared with the serial, USB and network emulators; the node adds the CAN side:
// commands reassembled from the frames written to its command identifier, and the card's
// stream (ptColdfire report frames, or ptESP transmit reports) cut into data frames of 8 bytes.
// Not thread-safe: the adapter that owns it guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "emulators/card_core.hpp"

namespace vq::test {

struct TCanFrame {
  std::uint32_t Id = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t Len = 0;
  std::array<std::uint8_t, 8> Data{};
};

inline constexpr std::uint8_t kCanExtendedFrame = 2;

struct TCanNodeSettings {
  std::uint8_t Type = 0x20;  // 0x20 or 0x21
  std::uint8_t Node = 0;     // 0..15
  std::uint8_t Channel = 0;  // 0..3
  bool Esp = false;
  int ValueChannels = 4;  // 1..24
  int IntervalMs = 100;   // 0: as fast as the frames are read
};

class TEmulatedCanNode {
 public:
  static bool Valid(const TCanNodeSettings& s);
  explicit TEmulatedCanNode(const TCanNodeSettings& s);

  std::uint32_t CommandId() const;
  std::uint32_t ReceiveId() const;
  std::uint32_t HeartbeatId() const;

  // The payload of a frame written to this node's command identifier.
  void Written(std::span<const std::uint8_t> payload);
  // Appends the frames the node sends now: answers, a due heartbeat, and a bounded part of
  // what the card has measured by now.
  void Talk(std::deque<TCanFrame>& out);

  void SetSilent(bool on) { silent_ = on; }
  void SetAllInUse(bool on) { allInUse_ = on; }
  void SetTalking(bool on);
  void SetHeartbeat(int periodMs);
  std::uint64_t Measurements() const { return measurements_; }

 private:
  void Command(const std::string& cmd);
  void Open(const std::string& cmd);
  void Cut(std::deque<TCanFrame>& out, std::uint32_t id, std::string_view bytes) const;
  void CountFirst(std::optional<std::uint64_t> counter);

  const TCanNodeSettings settings_;
  TCardUser card_;
  bool silent_ = false;
  bool allInUse_ = false;
  std::string commandBytes_;         // written bytes not yet a whole command
  std::deque<std::string> replies_;  // frames owed outside the card's stream ("AllInUse")
  int heartbeatMs_ = 0;
  std::chrono::steady_clock::time_point nextHeartbeat_{};
  std::uint64_t measurements_ = 0;
};

}  // namespace vq::test

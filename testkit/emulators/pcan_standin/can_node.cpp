#include "can_node.hpp"

#include <algorithm>

#include "foundation/intervals.hpp"
#include "protocol/bytes.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;

// The card's buffers as on its USB link; a CAN node never resumes, so the addresses only
// have to be consistent.
constexpr TCardWindow kCanWindow{kTransmitPtrMaskUsb, 0x30000, false, 0x7FFFF, 0x60000, 0x70000000, 19};
// Reports (ptESP) or report frames (ptColdfire) one Talk takes from the card, so that the
// receive queue stays short and answers to commands are not stuck behind a long backlog.
constexpr int kReportsPerTalk = 64;
// A node read as fast as possible keeps this many measurements ahead.
constexpr std::size_t kUnpacedAhead = 16;
constexpr char kAllInUse[] = "AllInUse";

TMeasurementSettings StreamSettings(const TCanNodeSettings& s) {
  TMeasurementSettings m;
  m.Channels = s.ValueChannels;
  m.CounterForm = TCounterForm::Number;
  if (s.IntervalMs <= 0) {
    m.PaceMs = 0;
    return m;
  }
  const auto exact = std::find(kIntervalMs.begin(), kIntervalMs.end(), static_cast<std::uint32_t>(s.IntervalMs));
  if (exact != kIntervalMs.end()) {
    m.IntervalIndex = static_cast<int>(exact - kIntervalMs.begin());
  } else {
    // An interval the card has no code for: paced as asked, headed by the next shorter code.
    const auto above =
        std::upper_bound(kIntervalMs.begin(), kIntervalMs.end(), static_cast<std::uint32_t>(s.IntervalMs));
    m.IntervalIndex = static_cast<int>(std::max<std::ptrdiff_t>(above - kIntervalMs.begin() - 1, 0));
    m.PaceMs = s.IntervalMs;
  }
  return m;
}

}  // namespace

bool TEmulatedCanNode::Valid(const TCanNodeSettings& s) {
  return (s.Type == 0x20 || s.Type == 0x21) && s.Node <= 15 && s.Channel <= 3 && s.ValueChannels >= 1 &&
         s.ValueChannels <= 24 && s.IntervalMs >= 0;
}

TEmulatedCanNode::TEmulatedCanNode(const TCanNodeSettings& s)
    : settings_(s), card_(1, s.Esp ? TEmulatedPeer::ESP : TEmulatedPeer::Coldfire, StreamSettings(s), kCanWindow) {}

std::uint32_t TEmulatedCanNode::CommandId() const {
  return (0x03000FC0u + (std::uint32_t{settings_.Type} << 16)) | std::uint32_t{settings_.Node} << 12 |
         settings_.Channel;
}

std::uint32_t TEmulatedCanNode::ReceiveId() const {
  return (0x08000FC0u + (std::uint32_t{settings_.Type} << 16)) | std::uint32_t{settings_.Node} << 12 |
         settings_.Channel;
}

std::uint32_t TEmulatedCanNode::HeartbeatId() const {
  return (0x09000010u + (std::uint32_t{settings_.Type} << 16)) | std::uint32_t{settings_.Node} << 12;
}

void TEmulatedCanNode::Written(std::span<const std::uint8_t> payload) {
  commandBytes_.append(payload.begin(), payload.end());
  while (const auto cmd = TakeLengthPrefixedCommand(commandBytes_)) Command(*cmd);
}

void TEmulatedCanNode::Command(const std::string& cmd) {
  if (static_cast<std::uint8_t>(cmd[0]) == 0xBE) {
    Open(cmd);
    return;
  }
  // A closed node is listening for its open command only.
  if (card_.loggedIn) card_.Command(cmd);
}

void TEmulatedCanNode::Open(const std::string& cmd) {
  if (allInUse_) {
    replies_.emplace_back(kAllInUse);
    return;
  }
  if (card_.Esp()) {
    // BE followed by the user id - 1 asks for that user; the reports then carry it.
    const int user = cmd.size() >= 2 ? static_cast<std::uint8_t>(cmd[1]) + 1 : 1;
    card_.transmit.SetUser(static_cast<std::uint8_t>(std::clamp(user, 1, 16)));
  }
  card_.StartFresh();
}

void TEmulatedCanNode::SetTalking(bool on) {
  if (on && !card_.loggedIn) card_.StartFresh();
  if (!on && card_.loggedIn) card_.Command("\x85\x60");
}

void TEmulatedCanNode::SetHeartbeat(int periodMs) {
  heartbeatMs_ = std::max(periodMs, 0);
  nextHeartbeat_ = Clock::now();
}

void TEmulatedCanNode::Talk(std::deque<TCanFrame>& out) {
  // Measuring goes on while the node is silent: the card's buffer keeps what it can.
  card_.Generate(kUnpacedAhead);
  if (silent_) return;
  for (const std::string& reply : replies_) Cut(out, ReceiveId(), reply);
  replies_.clear();
  const auto now = Clock::now();
  if (heartbeatMs_ > 0 && now >= nextHeartbeat_) {
    const char state = card_.loggedIn ? 1 : 0;
    Cut(out, HeartbeatId(), std::string_view(&state, 1));
    nextHeartbeat_ = now + std::chrono::milliseconds(heartbeatMs_);
  }
  if (card_.Esp()) {
    for (int n = 0; n < kReportsPerTalk && card_.transmit.HasUnsent(); ++n) {
      const std::string report = card_.transmit.TakeNext();
      CountFirst(EmulatedCounter(wire_bytes::AsBytes(report), TEmulatedPeer::ESP, card_.stream.Form()));
      Cut(out, ReceiveId(), report);
    }
    return;
  }
  // ptColdfire frames are a byte stream to the reader: pieces run across frame boundaries.
  std::string stream;
  for (int n = 0; n < kReportsPerTalk && card_.sendIndex < card_.frames.size(); ++n) {
    const TCardUser::Frame& f = card_.frames[card_.sendIndex++];
    stream += f.wire;
    CountFirst(f.counter);
  }
  Cut(out, ReceiveId(), stream);
}

void TEmulatedCanNode::Cut(std::deque<TCanFrame>& out, std::uint32_t id, std::string_view bytes) const {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = std::min<std::size_t>(8, bytes.size() - at);
    // Eight zero bytes from a ptColdfire node tell the reader that the stream was broken
    // off, which a run of zero values inside a report must not be taken for.
    if (!card_.Esp() && n == 8 &&
        std::all_of(bytes.begin() + at, bytes.begin() + at + 8, [](char b) { return b == 0; }))
      n = 7;
    TCanFrame& f = out.emplace_back();
    f.Id = id;
    f.MsgType = kCanExtendedFrame;
    f.Len = static_cast<std::uint8_t>(n);
    std::copy_n(bytes.begin() + at, n, f.Data.begin());
    at += n;
  }
}

void TEmulatedCanNode::CountFirst(std::optional<std::uint64_t> counter) {
  if (counter && card_.sent.First(*counter)) ++measurements_;
}

}  // namespace vq::test

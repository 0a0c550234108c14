// The checks a command passes before it may reach the card: its form as the command table
// describes it, then what this card and link allow: controller family, firmware, hardware
// features, raw-data option and the fastest interval a serial line can carry. Pure, so that
// every rule is testable alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

struct TCommandContext {
  TVQ_PeerType peer = ptUnknown;
  TVQ_DeviceType deviceType = VQ_Serial;
  int firmware = 0;              // 0: not known yet, no firmware checks
  std::uint32_t hardFeature = 0;  // 16-bit feature word of the version report
  bool rawDataOption = false;     // option 4711
  int channelCount = 0;           // 0: not reported yet (counts as 25)
};

struct TCommandVerdict {
  bool accepted = false;
  // On refusal the text the caller receives in place of the command.
  std::string message;
  // Log lines the source writes with its tag, in order.
  std::vector<std::string> notes;
};

// Checks command c (may be rewritten, e.g. 02 -> 85 45 62 00 for ptESP cards).
TCommandVerdict CheckCommandForCard(std::string& c, const TCommandContext& ctx);

// Fastest interval index a serial line carries for that many channels.
int FastestSerialInterval(TVQ_PeerType peer, int channelCount);

}  // namespace vq

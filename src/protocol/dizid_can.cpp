/*
 * Builds the three CAN identifiers of a Dizid node, cuts a command into eight-byte frame payloads
 * behind a length byte, and rebuilds transmit reports from received payloads. TDizidReassembly
 * keeps the bytes it has not yet used in FRemaining between Add calls, so payloads must be passed
 * in the order they arrive. Each Add call appends the new payload, takes whole reports from the
 * front, and erases only what it used.
 */
#include "protocol/dizid_can.hpp"

#include "foundation/text_format.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq {

namespace {


}  // namespace

// Worked example for type 0x20, node 5, channel 2: t = 0x200000, n = 0x5000, c = 2. This gives
// Command 0x03205FC2, Receive 0x08205FC2 and Heart 0x09205010. Node and channel are masked to 4
// and 2 bits, so values outside their ranges wrap into them.
TDizidIdentifiers DizidIdentifiers(std::uint8_t type, std::uint8_t node, std::uint8_t channel) {
  const std::uint32_t t = static_cast<std::uint32_t>(type) << 16;
  const std::uint32_t n = static_cast<std::uint32_t>(node & 0xF) << 12;
  const std::uint32_t c = channel & 0x3u;
  return {(0x03000FC0u + t) | n | c, (0x08000FC0u + t) | n | c, (0x09000010u + t) | n};
}

std::vector<std::string> DizidCommandFrames(std::string_view command) {
  std::vector<std::string> frames;
  // An empty vector is the only sign that the command was refused; the largest accepted command is
  // 254 bytes.
  if (command.size() >= 255) return frames;
  std::string stream(1, static_cast<char>(command.size()));
  stream.append(command);
  // A 10-byte command makes an 11-byte stream, sent as frames of 8 and 3 bytes. An empty command
  // gives one frame that holds only the zero length byte.
  for (std::size_t at = 0; at < stream.size(); at += kCanFrameBytes) frames.push_back(stream.substr(at, kCanFrameBytes));
  return frames;
}

std::vector<std::string> TDizidReassembly::Add(std::string_view payload, std::vector<std::string>& log) {
  std::vector<std::string> reports;
  FRemaining.append(payload);
  // `start` counts the bytes of FRemaining used so far. They are erased once after the loop,
  // because `rest` is a view into FRemaining and an erase inside the loop would leave that view
  // dangling.
  std::size_t start = 0;
  // Nothing is judged until a whole 16-byte header is present. A shorter tail waits for the next
  // payload, even if it holds a magic.
  while (FRemaining.size() - start >= kTransmitHeaderSize) {
    const std::string_view rest = std::string_view(FRemaining).substr(start);
    if (rest.substr(0, kTransmitMagicText.size()) == kTransmitMagicText) {
      // Byte 5 of the header is the value count. For example, a count of 3 gives a report of 16 +
      // 24 = 40 bytes.
      const auto count = static_cast<std::uint8_t>(rest[5]);
      if (count <= kTransmitMaxValues) {
        const std::size_t length = kTransmitHeaderSize + kTransmitValueSize * count;
        // An incomplete report stays in FRemaining and is finished by a later call.
        if (rest.size() < length) break;
        reports.emplace_back(rest.substr(0, length));
        start += length;
        continue;
      }
      log.push_back("TDizidItem.DoESPFrame: TransmitReport invalid value count " + std::to_string(count));
      ++start;  // no report starts here: look for the next magic
      continue;
    }
    log.push_back("TDizidItem.DoESPFrame: TransmitReport Magic missing found=" + BytesToHex(rest.substr(0, 4)) +
                  ", expected=" + BytesToHex(kTransmitMagicText) + ", raw=" + BytesToHex(rest));
    // The search starts at 1 so that it cannot find the current position again.
    const auto found = rest.find(kTransmitMagicText, 1);
    if (found == std::string_view::npos) {
      // A magic cut by the frame boundary may still complete: keep its possible start.
      std::size_t keep = 0;
      for (std::size_t k = kTransmitMagicText.size() - 1; k > 0; --k) {
        if (rest.size() >= k && rest.substr(rest.size() - k) == kTransmitMagicText.substr(0, k)) {
          keep = k;
          break;
        }
      }
      log.push_back("TDizidItem.DoESPFrame: TransmitReport no Magic found");
      // For example, if `rest` ends in "TR", then keep is 2 and only those two bytes stay for the
      // next payload; all others are dropped.
      start = FRemaining.size() - keep;
      break;
    }
    log.push_back("TDizidItem.DoESPFrame: TransmitReport Magic on pos=" + std::to_string(found + 1) +
                  " -> delete first " + std::to_string(found) + " bytes");
    // The loop then looks at the found magic as a new report start.
    start += found;
  }
  FRemaining.erase(0, start);
  return reports;
}

}  // namespace vq

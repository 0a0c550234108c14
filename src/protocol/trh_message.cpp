/*
 * Decodes TRH card messages byte by byte. Feed keeps the low seven bits of each byte in the
 * accumulator and shifts the eighth bit into the 12-bit marker. At an end pattern it keeps the
 * text only when exactly 24 or 48 characters long, and restarts accumulating either way.
 * FormatTrhMessage turns a message and its marker into a range label and counter values.
 */
#include "protocol/trh_message.hpp"

#include <array>
#include <cstdio>

namespace vq {

namespace {

bool MayEndMessage(std::uint16_t r) {
  return (r & 0xFF8) == 0x020 || r == 0x02F || (r & 0xE38) == 0x820 || r == 0xBEF;
}

std::string HexBytes(const std::string& message) {
  std::string out;
  char part[4];
  for (const char c : message) {
    std::snprintf(part, sizeof part, "%.2X ", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
    out += part;
  }
  return out;
}

std::string Label(const std::string& message, std::uint16_t marker) {
  // Unless bits 3..5 of the marker are 100, the label is "F020"; otherwise the low three bits pick
  // the label, and 4 shows the message bytes in hex.
  if ((marker & 0x38) != 0x20) return "F020";
  static constexpr std::array<const char*, 8> kRanges = {"F001", "F002", "F005", "F010", nullptr,
                                                         "F050", "F100", "F250"};
  const char* range = kRanges[marker & 7];
  return range != nullptr ? range : HexBytes(message);
}

}  // namespace

bool TTrhDecoder::Feed(std::uint8_t byte) {
  // Stops growing at 49 characters, which can no longer complete, while every byte still shifts
  // into the marker.
  if (FAccumulator.size() <= kLongMessage) FAccumulator.push_back(static_cast<char>(byte & 0x7F));
  FMarker = static_cast<std::uint16_t>(((FMarker << 1) | (byte >> 7)) & 0xFFF);
  if (!MayEndMessage(FMarker)) return false;
  // Any other length at an end pattern is dropped without a message.
  const bool complete = FAccumulator.size() == kShortMessage || FAccumulator.size() == kLongMessage;
  if (complete) FMessage = FAccumulator;
  FAccumulator.clear();
  return complete;
}

std::string FormatTrhMessage(const std::string& message, std::uint16_t marker) {
  std::string text = Label(message, marker);
  // Any of the top six marker bits set gives the label alone.
  if ((marker & 0xFC0) != 0) return text;
  std::string rest = message;
  char value[40];
  // Groups of six are taken from the end, so the last group is printed first and fewer than six
  // leading characters are ignored; 24 characters give four values.
  while (rest.size() > 5) {
    const auto* c = reinterpret_cast<const std::uint8_t*>(rest.data() + rest.size() - 6);
    // c[0] is the first of the six characters, c[5] the last.
    const std::int32_t count = ((((c[5] * 128 + c[4]) * 128 + c[3]) * 128 + c[2]) * 4) + c[1] / 32;
    // Count is base 128 from c[5] down to c[2], times 4, plus the top two of c[1]'s seven bits;
    // fraction is c[1]'s low five bits and c[0], 0..4095.
    const std::int32_t fraction = (c[1] & 0x1F) * 128 + c[0];
    std::snprintf(value, sizeof value, ";%11d,%5d", count, fraction);
    text += value;
    rest.resize(rest.size() - 6);
  }
  return text;
}

}  // namespace vq

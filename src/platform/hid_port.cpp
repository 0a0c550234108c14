/*
 * Computes Windows-style report lengths by walking a HID report descriptor's items once. Global
 * items set the size, count and id in a GlobalState that Push and Pop save and restore. Each Input
 * or Output main item adds size times count bits to its direction's total for the current id.
 * LongestReport then turns the largest per-id total into bytes plus one id byte.
 */
#include "platform/hid_port.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace vq::platform {

namespace {

// Item types and tags of the short items that decide report lengths.
constexpr std::uint8_t kTypeMain = 0, kTypeGlobal = 1;
constexpr std::uint8_t kTagInput = 0x8, kTagOutput = 0x9;
constexpr std::uint8_t kTagReportSize = 0x7, kTagReportId = 0x8, kTagReportCount = 0x9;
constexpr std::uint8_t kTagPush = 0xA, kTagPop = 0xB;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
// Windows keeps report lengths in 16 bits; a longer report is a broken descriptor.
constexpr std::uint64_t kMaxReportBytes = 0xFFFF;

struct GlobalState {
  std::uint64_t reportSize = 0;
  std::uint64_t reportCount = 0;
  std::uint8_t reportId = 0;
};

std::size_t LongestReport(const std::map<std::uint8_t, std::uint64_t>& bitsPerId) {
  std::uint64_t longest = 0;
  // An id with 20 bits gives (20+7)/8 = 3 bytes, returned as 4 with the id byte; an empty map
  // gives 0, not 1.
  for (const auto& [id, bits] : bitsPerId) longest = std::max(longest, (bits + 7) / 8);
  return bitsPerId.empty() ? 0 : static_cast<std::size_t>(longest + 1);
}

}  // namespace

bool ParseHidReportDescriptor(const std::uint8_t* descriptor, std::size_t size, HidReportLengths& lengths) {
  lengths = {};
  std::map<std::uint8_t, std::uint64_t> inputBits, outputBits;
  GlobalState state;
  std::vector<GlobalState> stack;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == kLongItemPrefix) {
      // A long item is the prefix, a data-length byte and a tag byte, then that many data bytes,
      // all skipped.
      if (pos + 2 >= size) return false;
      pos += 3 + descriptor[pos + 1];
      if (pos > size) return false;
      continue;
    }
    // Size code 3 means 4 bytes, so data is 0, 1, 2 or 4 bytes, read little-endian.
    const std::size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (pos + 1 + dataSize > size) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < dataSize; ++i) value |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
    pos += 1 + dataSize;
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    if (type == kTypeMain && (tag == kTagInput || tag == kTagOutput)) {
      auto& bits = (tag == kTagInput ? inputBits : outputBits)[state.reportId];
      // Items under one id add up: two Input items of 8 bits times 4 give 64 bits, 8 bytes.
      bits += state.reportSize * state.reportCount;
      if ((bits + 7) / 8 > kMaxReportBytes) return false;
    } else if (type == kTypeGlobal) {
      switch (tag) {
        case kTagReportSize: state.reportSize = value; break;
        case kTagReportCount: state.reportCount = value; break;
        case kTagReportId:
          state.reportId = static_cast<std::uint8_t>(value);
          lengths.Numbered = true;
          break;
        case kTagPush: stack.push_back(state); break;
        case kTagPop:
          if (stack.empty()) return false;
          state = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    }
  }
  lengths.Input = LongestReport(inputBits);
  lengths.Output = LongestReport(outputBits);
  return true;
}

}  // namespace vq::platform

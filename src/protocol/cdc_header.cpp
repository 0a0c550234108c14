/*
 * Turns the 32-byte block headers into eight big-endian words and back, and derives the values a
 * reader needs from them: where the valid bytes lie in the data area, which user a block belongs
 * to, how many bytes the card still holds, and how the repeat address compares after a
 * reconnection. ParseCDCHeader only loads the words. IsValidCDCHeader must hold before Size,
 * Offset and ByteCount are trusted, and CDCValidBytes checks this itself. CDCResyncSkip finds
 * where a lost stream may pick up a header again, and ScanStartState reads a block's data for how
 * the card started.
 */
#include "protocol/cdc_header.hpp"

#include <algorithm>
#include <array>

#include "protocol/bytes.hpp"
#include "foundation/text_format.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

constexpr std::uint32_t kRepeatAddressMask = 0x300FFFFF;
// Cards with the large transmit buffer place it above this address.
constexpr std::uint32_t kLargeWindowStart = 0x70000000;

// Which side of kLargeWindowStart WritePtr lies on picks both the shift in CDCUserNumber and the
// mask in CDCPendingBytes.
bool LargeWindow(const TCDCHeader& h) { return h.WritePtr >= kLargeWindowStart; }

}  // namespace

std::size_t CDCResyncSkip(std::string_view stream) {
  // The search starts at 1, so a header rejected at position 0 is never found again and the caller
  // always moves forward.
  for (std::size_t i = 1; i < stream.size(); ++i) {
    std::size_t n = 0;
    while (n < 4 && i + n < stream.size() && static_cast<std::uint8_t>(stream[i + n]) == kCDCMagicByte) ++n;
    // A run of one to three magic bytes counts only when it reaches the end. For example, 00 BF BF
    // returns 1, while 00 BF 00 does not stop at 1.
    if (n == 4 || (n > 0 && i + n == stream.size())) return i;
  }
  return stream.size();
}

std::optional<TCDCHeader> ParseCDCHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kCDCHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  return TCDCHeader{LoadBE32(p),      LoadBE32(p + 4),  LoadBE32(p + 8),  LoadBE32(p + 12),
                    LoadBE32(p + 16), LoadBE32(p + 20), LoadBE32(p + 24), LoadBE32(p + 28)};
}

std::vector<std::uint8_t> BuildCDCHeader(const TCDCHeader& h) {
  std::vector<std::uint8_t> out;
  out.reserve(kCDCHeaderSize);
  for (std::uint32_t w : {h.Magic, h.Size, h.ByteCount, h.Offset, h.Flags, h.WritePtr, h.ReadPtr, h.Reserved})
    AppendBE32(out, w);
  return out;
}

// The mask acts as a modulo only for a power-of-two Size. With Size 0x1000 and Offset 0x12345, the
// offset is 0x345. With Size 0, Size - 1 wraps to all ones and Offset comes back whole.
std::uint32_t CDCValidOffset(const TCDCHeader& h) { return h.Offset & (h.Size - 1); }

bool IsValidCDCHeader(const TCDCHeader& h) {
  // Summed in 64 bits: a corrupt header must not pass by wrapping around.
  return h.Magic == kCDCMagic && std::uint64_t{h.Size} >= std::uint64_t{h.ByteCount} + CDCValidOffset(h);
}

std::span<const std::uint8_t> CDCValidBytes(const TCDCHeader& h, std::span<const std::uint8_t> dataArea) {
  // Validity already keeps offset plus ByteCount within Size, so the length check on dataArea is
  // all that keeps subspan in range.
  if (!IsValidCDCHeader(h) || dataArea.size() < h.Size) return {};
  return dataArea.subspan(CDCValidOffset(h), h.ByteCount);
}

std::uint8_t CDCUserNumber(const TCDCHeader& h, bool noUserWhenPointersZero) {
  if (noUserWhenPointersZero && h.WritePtr == 0 && h.ReadPtr == 0) return kCDCNoUser;
  // For example, WritePtr 0x70080000 is in the large window, so the shift is 19. 0x70080000 >> 19
  // is 0xE01, masking with 3 gives 1, and the block belongs to user 2.
  const unsigned shift = LargeWindow(h) ? 19 : 17;
  return static_cast<std::uint8_t>(((h.WritePtr >> shift) & 3) + 1);
}

std::uint32_t CDCPendingBytes(const TCDCHeader& h) {
  // For example, with m 0x1FFFF, WritePtr 0x10 and ReadPtr 0x1FFF0, the result is 0x1FFFF -
  // 0x1FFF0 + 0x10 = 0x1F.
  const std::uint32_t m = LargeWindow(h) ? 0x7FFFF : 0x1FFFF;
  const std::uint32_t w = h.WritePtr & m;
  const std::uint32_t r = h.ReadPtr & m;
  // The card's own count adds m, not the window size m + 1, when the pointer wrapped.
  return w >= r ? w - r : m - r + w;
}

std::uint32_t CDCRepeatAddress(const TCDCHeader& h) { return h.ReadPtr & kRepeatAddressMask; }

bool CDCRestartIndication(const TCDCHeader& h) {
  // The subtraction wraps as unsigned and only its low 16 bits are compared. So this is true when
  // the repeat address equals valid offset plus ByteCount modulo 0x10000.
  return ((CDCRepeatAddress(h) - CDCValidOffset(h) - h.ByteCount) & 0xFFFF) == 0;
}

TCDCRepeatCheck CDCCheckRepeatAddress(const TCDCHeader& h, std::uint32_t storedRepeatAddress) {
  // The sum wraps modulo 2^32, as the card's address would.
  const std::uint32_t expected = h.ByteCount + storedRepeatAddress;
  const std::uint32_t found = CDCRepeatAddress(h);
  if (expected == found) return {true, {}};
  return {false, "RepeatAddress failed: expected=" + IntToHex(expected, 8) + ", found=" + IntToHex(found, 8)};
}

std::string CDCHeaderText(const TCDCHeader& h) {
  // The upper 24 bits of Flags print as six hex digits, and the low flag byte prints after the
  // dot.
  std::string text = "CDC ByteCount=" + std::to_string(h.ByteCount) + ", Offset=" + std::to_string(h.Offset) +
                     ", Flags=" + IntToHex(h.Flags >> 8, 6) + "." + IntToHex(h.Flags & 0xFF, 2);
  if (CDCHasFlag(h, kCDCFlagToolsData)) text += " ToolsData";
  return text;
}

std::string CDCHeaderDump(const TCDCHeader& h) {
  std::string text;
  for (std::uint32_t w : {h.Magic, h.Size, h.ByteCount, h.Offset, h.Flags, h.WritePtr, h.ReadPtr, h.Reserved}) {
    if (!text.empty()) text += ", ";
    text += IntToHex(w, 8);
  }
  return text;
}

TVQ_DeviceStartState ScanStartState(std::span<const std::uint8_t> data) {
  static constexpr std::array<std::uint8_t, 3> kTimeStampFrame{0x08, 0x70, 0x16};
  static constexpr std::array<std::uint8_t, 4> kColdStart{0x00, 0x00, 0x00, 0x01};
  // Only the first occurrence is looked at. A later complete time stamp is never reached when the
  // first one is cut short.
  const auto it = std::search(data.begin(), data.end(), kTimeStampFrame.begin(), kTimeStampFrame.end());
  if (it == data.end()) return ds_unknown;
  // The value starts right behind the three marker bytes. Fewer than four bytes there give
  // ds_unknown, so the caller can scan again once more data arrived.
  const auto value = data.subspan(static_cast<std::size_t>(it - data.begin()) + kTimeStampFrame.size());
  if (value.size() < kColdStart.size()) return ds_unknown;
  return std::equal(kColdStart.begin(), kColdStart.end(), value.begin()) ? ds_ColdStart : ds_WarmStart;
}

}  // namespace vq

// CDC header blocks: ptColdfire data on USB CDC and on the network data connection arrives
// in blocks of a 32-byte header (eight big-endian words) and a data area of Size bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr std::size_t kCDCHeaderSize = 32;
inline constexpr std::uint8_t kCDCMagicByte = 0xBF;
inline constexpr std::uint32_t kCDCMagic = 0xBFBFBFBF;  // four magic bytes

inline constexpr std::uint32_t kCDCFlagBufferCleared = 1u << 0;
inline constexpr std::uint32_t kCDCFlagToolsData = 1u << 1;
inline constexpr std::uint32_t kCDCFlagChannelSelection = 1u << 2;
inline constexpr std::uint32_t kCDCFlagRepeatAddress = 1u << 3;
inline constexpr std::uint32_t kCDCFlagMultiUser = 1u << 5;

inline constexpr std::uint8_t kCDCNoUser = 255;
inline constexpr std::string_view kCDCDumpHeading =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";

struct TCDCHeader {
  std::uint32_t Magic = kCDCMagic;
  std::uint32_t Size = 0;
  std::uint32_t ByteCount = 0;
  std::uint32_t Offset = 0;
  std::uint32_t Flags = 0;
  std::uint32_t WritePtr = 0;
  std::uint32_t ReadPtr = 0;
  std::uint32_t Reserved = 0;
  bool operator==(const TCDCHeader&) const = default;
};

// The eight words of the first 32 bytes; nullopt when fewer are given. Validity is separate.
std::optional<TCDCHeader> ParseCDCHeader(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> BuildCDCHeader(const TCDCHeader& header);
// Where a stream that lost its place may find the next header: the first position after the
// front with four magic bytes, or magic bytes cut off by the end of what was read (the rest
// may follow); the size when there is none.
std::size_t CDCResyncSkip(std::string_view stream);
// Magic right and the valid bytes lie within the data area (checked without 32-bit overflow).
bool IsValidCDCHeader(const TCDCHeader& header);
// Start of the valid bytes within the data area: Offset AND (Size - 1).
std::uint32_t CDCValidOffset(const TCDCHeader& header);
// The valid bytes of a data area. Empty when the header is invalid or the area is shorter
// than the header's Size.
std::span<const std::uint8_t> CDCValidBytes(const TCDCHeader& header, std::span<const std::uint8_t> dataArea);

constexpr std::uint32_t CDCChannelMask(const TCDCHeader& h) { return h.Flags >> 8; }
constexpr bool CDCHasFlag(const TCDCHeader& h, std::uint32_t flag) { return (h.Flags & flag) != 0; }

// User number 1..4; with `noUserWhenPointersZero` (the USB CDC reader) a header whose WritePtr
// and ReadPtr are both 0 belongs to no user (kCDCNoUser).
std::uint8_t CDCUserNumber(const TCDCHeader& header, bool noUserWhenPointersZero);
// Bytes the card still holds for this user.
std::uint32_t CDCPendingBytes(const TCDCHeader& header);
// ReadPtr AND 0x300FFFFF.
std::uint32_t CDCRepeatAddress(const TCDCHeader& header);
// After a reconnection: the card restarted rather than resumed.
bool CDCRestartIndication(const TCDCHeader& header);

struct TCDCRepeatCheck {
  bool Ok = false;
  std::string Message;  // "RepeatAddress failed: expected=..., found=..." when not Ok
};
TCDCRepeatCheck CDCCheckRepeatAddress(const TCDCHeader& header, std::uint32_t storedRepeatAddress);

// "CDC ByteCount=<n>, Offset=<n>, Flags=<hex6>.<hex2>" plus " ToolsData" for tools blocks.
std::string CDCHeaderText(const TCDCHeader& header);
// The eight words as 8 hex digits separated by ", ", to go under kCDCDumpHeading.
std::string CDCHeaderDump(const TCDCHeader& header);

// The first 7016 frame (LEN 8, code 70 16) in a block's data tells how the card started:
// 00 00 00 01 a cold start, anything else a warm start. ds_unknown while no complete time
// stamp is in the data.
TVQ_DeviceStartState ScanStartState(std::span<const std::uint8_t> data);

}  // namespace vq

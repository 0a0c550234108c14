// How report lines from another library instance's data server sit in a receive buffer
// (TCP string: 0x01, decimal length, 0x02, line) and how archive records do (one length
// byte, then a report payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr std::uint8_t kTcpStringStart = 0x01;
inline constexpr std::uint8_t kTcpStringText = 0x02;
// 0x01, the digits and 0x02 always fit into this many bytes.
inline constexpr std::size_t kTcpStringHeaderMax = 8;
inline constexpr std::size_t kTcpStringMaxLine = 999999;

inline constexpr std::string_view kTcpErrNoTcpString = "GetReport: Format error, no TCP string: ";

// Empty when the line is longer than the six length digits allow.
std::vector<std::uint8_t> BuildTcpString(std::string_view line);

enum class TTcpStringStatus : std::uint8_t { tsComplete, tsNeedMore, tsFormatError };

struct TTcpStringResult {
  TTcpStringStatus Status = TTcpStringStatus::tsNeedMore;
  TVQ_Result Result = VQ_No_Err;
  std::string ErrorText;  // kTcpErrNoTcpString and the header bytes in hex
  std::string_view Line;  // points into the parsed bytes
  std::size_t Consumed = 0;
};
TTcpStringResult ParseTcpString(std::span<const std::uint8_t> stream);
// Resynchronisation after a format error: bytes before the next 0x01 (after the first byte).
std::size_t SkipToTcpStringStart(std::span<const std::uint8_t> stream);

// Archive record. Empty when the payload is longer than 255 bytes.
std::vector<std::uint8_t> BuildArchiveRecord(std::span<const std::uint8_t> payload);
struct TArchiveRecordResult {
  bool Complete = false;
  std::size_t Expected = 0;  // record length announced by the length byte
  std::span<const std::uint8_t> Payload;
  std::size_t Consumed = 0;
};
TArchiveRecordResult ParseArchiveRecord(std::span<const std::uint8_t> stream);

}  // namespace vq

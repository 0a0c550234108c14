// The report payload: a 16-bit big-endian report code followed by its data. Every decoder of
// the library works on this unit, whatever transport or peer type delivered it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vq {

// Message codes the wire formats produce or inspect.
inline constexpr std::uint16_t kCodeEmpty = 0x7000;
inline constexpr std::uint16_t kCodeVersion = 0x7001;
inline constexpr std::uint16_t kCodeTimeStampSeconds = 0x7015;
inline constexpr std::uint16_t kCodeTimeStamp100ms = 0x7016;
inline constexpr std::uint16_t kCodeHardFeature = 0x7019;
inline constexpr std::uint16_t kCodeNewHeader = 0x7020;
inline constexpr std::uint16_t kCodeChannelSelection = 0x7021;
inline constexpr std::uint16_t kCodeBufferCleared = 0x7022;
inline constexpr std::uint16_t kCodeConnectedUsers = 0x7030;
inline constexpr std::uint16_t kCodeToolsValues = 0x7100;
inline constexpr std::uint16_t kCodeCounterValues = 0x7900;
inline constexpr std::uint16_t kCodeCalibrationData = 0x7901;
inline constexpr std::uint16_t kCodeFHRData = 0x7902;
inline constexpr std::uint16_t kCodeStatus253 = 0x7EFE;
inline constexpr std::uint16_t kCodeHeartbeat = 0x7EFF;
inline constexpr std::uint16_t kCodeUnknownTransmitReport = 0x7F20;
inline constexpr std::uint16_t kCodeReadError = 0x7F21;
inline constexpr std::uint16_t kCodeTransmitBufferOverflow = 0x7FF2;
inline constexpr std::uint16_t kCodeTooManyUsers = 0x7FFA;

inline constexpr std::uint16_t kLostDataBit = 0x8000;
inline constexpr std::uint16_t kFirstMessageCode = 0x7000;
inline constexpr std::size_t kConnectedUsersBlockSize = 16;

// Bit 15 of a measurement header word marks data lost before the report; it is not part of the code.
constexpr std::uint16_t MaskLostBit(std::uint16_t code) { return code & 0x7FFF; }
constexpr bool HasLostBit(std::uint16_t code) { return (code & kLostDataBit) != 0; }
constexpr bool IsMeasurementCode(std::uint16_t code) { return MaskLostBit(code) < kFirstMessageCode; }

// Measurement interval of an interval index 0..13 (1 ms .. 20000 ms). Indexes 14 and 15 name
// no interval: nullopt, so no caller divides by or steps a clock with zero.
std::optional<std::uint32_t> IntervalMsFromIndex(unsigned intervalIndex);
// Interval of a measurement header word (index in bits 8..11; bit 15 ignored).
std::optional<std::uint32_t> HeaderIntervalMs(std::uint16_t headerWord);

// A view into a payload; Data points into the bytes that were parsed.
struct TReportPayloadView {
  std::uint16_t Code = 0;
  std::span<const std::uint8_t> Data;
};

// nullopt when fewer than the two code bytes are present.
std::optional<TReportPayloadView> ParseReportPayload(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> BuildReportPayload(std::uint16_t code, std::span<const std::uint8_t> data = {});
std::vector<std::uint8_t> BuildReportPayload(std::uint16_t code, std::string_view text);

// Typed data of the fixed-size messages. Each returns nullopt when the code differs or the data
// has another length, so a short report is never read past its end.
std::optional<std::uint32_t> TimeStampValue(const TReportPayloadView& report);   // 7015 or 7016, raw
std::optional<std::uint64_t> TimeStampIn100ms(const TReportPayloadView& report); // 7015 scaled by 10
std::optional<std::uint32_t> HardFeatureWord(const TReportPayloadView& report);  // 7019, big-endian
std::optional<std::uint16_t> NewHeaderWord(const TReportPayloadView& report);    // 7020
std::optional<std::uint32_t> ChannelSelectionMask(const TReportPayloadView& report);  // 7021, 24 bits
std::optional<std::span<const std::uint8_t>> ConnectedUsersData(const TReportPayloadView& report);  // 7030

}  // namespace vq

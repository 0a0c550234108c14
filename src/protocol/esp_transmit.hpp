// Transmit reports of ptESP cards: a 16-byte little-endian header ("TRV2", type, value count,
// two type-dependent fields, checksum/user/scrambler/buffer word) and up to 24 8-byte values.
// Also their conversion into report payloads, which are big-endian like all other payloads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

inline constexpr std::size_t kTransmitHeaderSize = 16;
inline constexpr std::size_t kTransmitValueSize = 8;
inline constexpr std::size_t kTransmitMaxValues = 24;
inline constexpr std::size_t kTransmitMaxSize = kTransmitHeaderSize + kTransmitMaxValues * kTransmitValueSize;
inline constexpr std::array<std::uint8_t, 4> kTransmitMagic{'T', 'R', 'V', '2'};
inline constexpr std::string_view kTransmitMagicText{"TRV2"};  // the same four bytes, for text searches

// BufferPtr successor masks: the USB buffer window and the one of serial and network links.
inline constexpr std::uint32_t kTransmitPtrMaskUsb = 0x7FFFF;
inline constexpr std::uint32_t kTransmitPtrMaskSerial = 0x1FFFF;

// Report types; 0x00..0x6F are measurements whose Type is the header word's high byte.
inline constexpr std::uint8_t ttFirstNonMeasurement = 0x70;
inline constexpr std::uint8_t ttMessage = 'p';
inline constexpr std::uint8_t ttNVSData = 'q';
inline constexpr std::uint8_t ttTimeStamp = 'r';
inline constexpr std::uint8_t ttStatus = 's';
inline constexpr std::uint8_t ttToolsValues = 't';
inline constexpr std::uint8_t ttRawTools = 'v';
inline constexpr std::uint8_t ttCounterValues = 'w';
inline constexpr std::uint8_t ttNVSEntry = 'x';
inline constexpr std::uint8_t ttHeartbeat = '}';
inline constexpr std::uint8_t ttDebug = '~';
inline constexpr std::uint8_t ttEmpty = 0xFF;  // the library's mark for "nothing read"

// Status codes of type 's' (below 240: the card confirms a new measurement header).
inline constexpr std::uint16_t kStatusFirstNonHeader = 240;
inline constexpr std::uint16_t kStatusTransmitBufferOverflow = 252;
inline constexpr std::uint16_t kStatus253 = 253;
inline constexpr std::uint16_t kStatusTooManyUsers = 254;
inline constexpr std::uint16_t kStatusBufferCleared = 255;

inline constexpr std::string_view kTransmitDumpHeading = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

struct TTransmitReportHeader {
  std::array<std::uint8_t, 4> Magic = kTransmitMagic;
  std::uint8_t Type = ttEmpty;
  std::uint8_t ValueCount = 0;
  std::uint16_t FPGA = 0;        // offset 6: FPGA time, message code, status, NVS letter/index
  std::uint32_t Flags = 0;       // offset 8: flags or 100 ms counter
  std::uint32_t CheckWord = 0;   // offset 12: checksum, user id, scrambler, buffer pointer
  bool operator==(const TTransmitReportHeader&) const = default;
};

// Fields of the word at offset 12. The scrambler bits 18..19 overlap the top bit of the
// 19-bit buffer pointer of USB cards; both are read as the card lays them out.
constexpr std::uint8_t CheckSumByte(const TTransmitReportHeader& h) { return static_cast<std::uint8_t>(h.CheckWord >> 24); }
constexpr std::uint8_t UserID(const TTransmitReportHeader& h) { return (h.CheckWord >> 20) & 0xF; }
constexpr std::uint8_t UserNumber(const TTransmitReportHeader& h) { return static_cast<std::uint8_t>(UserID(h) + 1); }
constexpr std::uint8_t ScramblerBits(const TTransmitReportHeader& h) { return (h.CheckWord >> 18) & 3; }
constexpr std::uint32_t BufferPtr(const TTransmitReportHeader& h) { return h.CheckWord & 0x7FFFF; }

constexpr bool IsMeasurementType(std::uint8_t type) { return type < ttFirstNonMeasurement; }

// The 16 header bytes; nullopt when fewer are given. Validity is separate.
std::optional<TTransmitReportHeader> ParseTransmitReportHeader(std::span<const std::uint8_t> bytes);
// Magic "TRV2" and ValueCount below 25.
bool IsValidTransmitReportHeader(const TTransmitReportHeader& h);
constexpr std::size_t TransmitReportLength(const TTransmitReportHeader& h) {
  return kTransmitHeaderSize + kTransmitValueSize * h.ValueCount;
}
// The BufferPtr the next report must carry.
std::uint32_t NextBufferPtr(const TTransmitReportHeader& h, std::uint32_t mask);

// 8-bit sum of the whole report; zero when the checksum byte is right.
std::uint8_t TransmitReportByteSum(std::span<const std::uint8_t> report);

// Header and values of one complete report. nullopt when the bytes are shorter than the
// length the header announces or the header is invalid; extra bytes are not part of it.
struct TTransmitReport {
  TTransmitReportHeader Header;
  std::span<const std::uint8_t> Values;  // 8 * ValueCount bytes
  std::span<const std::uint8_t> Bytes;   // the whole report
};
std::optional<TTransmitReport> ParseTransmitReport(std::span<const std::uint8_t> bytes);

// Length-prefixed text of 'p', 'q', 'x' and the like, clipped to the value bytes; the raw
// value bytes for 'v' and '}'.
std::span<const std::uint8_t> TransmitTextPayload(const TTransmitReport& report);
// Scrambler and flag bits as they appear in the low byte of the measurement header word.
// `flagVersion` is the card's: 0 keeps the scrambler in the word at offset 12; any other value
// (the not-yet-known 255 included) reads scrambler and flag bits from the flags word.
std::uint8_t TransmitHeaderLowByte(const TTransmitReportHeader& h, std::uint8_t flagVersion);
std::uint16_t TransmitMeasurementHeaderWord(const TTransmitReportHeader& h, std::uint8_t flagVersion);

// Report payload of a transmit report. `lastCommandReadBlob0` decides whether NVS data ('q')
// other than the 4-byte hard-feature word is calibration data (7901) or FHR settings (7902).
std::vector<std::uint8_t> ConvertTransmitReport(const TTransmitReport& report, std::uint8_t flagVersion,
                                                bool lastCommandReadBlob0 = false);

// Builds a report from its header and values; ValueCount and the checksum byte are set from
// the values. Empty when the values are not whole 8-byte values or more than 24.
std::vector<std::uint8_t> BuildTransmitReport(TTransmitReportHeader header, std::span<const std::uint8_t> values);
// Library-made message report: code, then the text with its length byte, zero-padded to whole
// values. Text beyond the 191 bytes that 24 values hold is cut.
std::vector<std::uint8_t> BuildMessageTransmitReport(std::uint16_t code, std::span<const std::uint8_t> text);
std::vector<std::uint8_t> BuildMessageTransmitReport(std::uint16_t code, std::string_view text);
// 7F21 message whose text carries the "7F21: " prefix.
std::vector<std::uint8_t> Build7F21TransmitReport(std::string_view text);

// Device buffer amount in bytes from a heartbeat (value 2: write word low, read word high).
// nullopt for other types or fewer than three values.
std::optional<std::uint64_t> HeartbeatBufferAmount(const TTransmitReport& report, std::uint64_t userBufferSize);

// Offset of the first "TRV2" at or after `from`, or nullopt.
std::optional<std::size_t> FindTransmitMagic(std::span<const std::uint8_t> bytes, std::size_t from = 0);
// Bytes that lie before the next place a report may start, searching from `from` on: the
// next "TRV2", else the start of a magic cut off by the end of the bytes ("T", "TR", "TRV"),
// which the next read completes; all bytes when there is neither.
std::size_t TransmitResyncSkip(std::span<const std::uint8_t> bytes, std::size_t from);

enum class TTransmitScanStatus : std::uint8_t {
  tsReport,    // a complete report of Length bytes starts the stream
  tsNeedMore,  // the report at the front is not complete
  tsSkip,      // Skip bytes lie before the next possible report (no magic, or a bad header)
};
struct TTransmitScan {
  TTransmitScanStatus Status = TTransmitScanStatus::tsNeedMore;
  std::size_t Length = 0;
  std::size_t Skip = 0;
};
// Looks at the front of a receive stream. A trailing partial magic is kept for the next call.
TTransmitScan ScanTransmitReport(std::span<const std::uint8_t> stream);

// Log line: "Magic: TRV2 Type: 0x.. ValueCount: .. ...", see the .cpp.
std::string TransmitReportLogText(const TTransmitReport& report, std::uint8_t flagVersion);
// One hex line to go under kTransmitDumpHeading.
std::string TransmitReportDump(const TTransmitReport& report);

}  // namespace vq

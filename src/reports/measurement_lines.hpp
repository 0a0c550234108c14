// The value fields of measurement report lines: decoded phase, frequency and phase
// difference values, raw data (mode 6), simulator doubles and FPGA fixed-point records.
// Each field is ";" followed by the value text; the numbers use the source's separator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reports/value_decoder.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr int kValueFieldWidth = 26;
inline constexpr std::size_t kFPGARecordSize = 16;

// ";" + the value right-aligned in 26 characters; a text of more than 25 characters is cut
// to its first 25, so a blank always leads.
void AppendValueFields(std::string& line, const TDecodedValues& values, int count, char separator);
// The text of one value without padding (phase: whole periods and fraction).
std::string ValueText(const TDecodedValue& value, char separator);

// Mode 6: per value "; " + three groups of four hex digits. ptColdfire: bytes 0-1, 2-3, 4-5 of
// every 7-byte value; ptESP: bytes 5-4, 3-2, 1-0 of every 8-byte value. At most 24 values.
void AppendRawFields(std::string& line, std::span<const std::uint8_t> data, TVQ_PeerType peer);

// Simulator values (8-byte little-endian doubles, at most 24): frequency headers
// 0x2000..0x3FFF with 15 decimals, all others 11, in 26 characters; code 7900 with 2 decimals
// in 13 characters and a closing ";".
void AppendSimulatorFields(std::string& line, std::uint16_t code, std::span<const std::uint8_t> data, char separator);

// FPGA records: 16 bytes each, a little-endian signed 64-bit whole part and a double fraction;
// every complete record gives ";" + whole right-aligned in 17 characters, separator,
// 8 decimals (26 characters at most).
void AppendFPGAFields(std::string& line, std::span<const std::uint8_t> data, char separator);
std::string FPGAValueText(std::span<const std::uint8_t, kFPGARecordSize> record, char separator);

// A report payload that arrives as hexadecimal text (TCP receiver): the header with bit 0
// cleared as four hex digits, then the FPGA fields. Empty for text that is not hexadecimal
// or shorter than the header.
std::string FPGAStringLine(std::string_view hexText, char separator);

}  // namespace vq

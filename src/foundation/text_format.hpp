// Small text helpers shared by the report, statistics and log texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vq {

// Upper-case hexadecimal digits, for the line writers that set them without a format call.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";
// One hexadecimal digit's value, either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decimal with a thousands separator every three digits ("1.234.567").
std::string WithThousands(std::int64_t value, char separator = '.');
// Upper-case hexadecimal of value in at least `digits` digits.
std::string IntToHex(std::uint64_t value, int digits);
// Two upper-case hexadecimal digits per byte, no separators.
std::string BytesToHex(std::span<const std::uint8_t> bytes);
std::string BytesToHex(std::string_view bytes);
const char* BoolText(bool value);  // "True" / "False"
// Shortest general float text, as used for nominal frequencies.
std::string ShortestFloat(double value);

// Case-insensitive helpers for ASCII keywords of connection strings and commands.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string Trim(std::string_view text);
// Line ends replaced by blanks: a system's text made fit for one log line or answer.
std::string OneLine(std::string text);

}  // namespace vq

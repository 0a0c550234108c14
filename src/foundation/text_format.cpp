/*
 * Free helpers with no shared state that turn integers, bytes and floats into text and compare or
 * clean ASCII text.
 */
#include "foundation/text_format.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace vq {

std::string WithThousands(std::int64_t value, char separator) {
  const bool negative = value < 0;
  // Negation in unsigned arithmetic keeps INT64_MIN in range, since its magnitude
  // 9223372036854775808 does not fit in int64.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  // lead is the size of the first digit group; a separator goes before each index whose remainder
  // matches it, e.g. 1234567 has 7 digits, lead 1, separators before indices 1 and 4, giving
  // 1.234.567; 6 digits give lead 0 and one separator before index 3.
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i % 3) == lead % 3) out.push_back(separator);
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

std::string IntToHex(std::uint64_t value, int digits) {
  char buf[32];
  // The width pads with zeros up to digits; a longer value is printed in full.
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string BytesToHex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  return BytesToHex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

const char* BoolText(bool value) { return value ? "True" : "False"; }

std::string ShortestFloat(double value) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace vq

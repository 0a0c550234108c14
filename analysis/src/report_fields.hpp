// The fields of report lines as the analysis reads them, shared by the batch reader and
// the live one so that both split and time the data alike.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/intervals.hpp"

namespace vq::analysis::detail {

constexpr unsigned kLostBit = 0x8000;

inline bool HexCode(std::string_view line, unsigned& code) {
  if (line.size() < 4) return false;
  const auto r = std::from_chars(line.data(), line.data() + 4, code, 16);
  return r.ec == std::errc() && r.ptr == line.data() + 4;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A field as the library writes it: blanks, an optional sign, digits, the source's
// decimal separator ("." or ",") and digits. The whole part stays an integer, so that
// phase counts of 10^11 cycles keep their fractions.
inline bool ParseValue(std::string_view text, long double& whole, double& frac) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t sep = text.find_first_of(".,");
  const std::string_view intPart = text.substr(0, sep);
  const std::string_view fracPart = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
  if (intPart.empty() && fracPart.empty()) return false;
  std::int64_t w = 0;
  if (!intPart.empty()) {
    const auto r = std::from_chars(intPart.data(), intPart.data() + intPart.size(), w);
    if (r.ec != std::errc() || r.ptr != intPart.data() + intPart.size() || w < 0) return false;
  }
  double f = 0, scale = 0.1;
  for (char c : fracPart) {
    if (c < '0' || c > '9') return false;
    f += (c - '0') * scale;
    scale /= 10;
  }
  whole = negative ? -static_cast<long double>(w) : static_cast<long double>(w);
  frac = negative ? -f : f;
  return true;
}

// Gate time of a measurement header in seconds; 0 when the interval is not valid.
inline long double IntervalSeconds(unsigned header, unsigned& index) {
  const auto valid = vq::HeaderIntervalIndex(static_cast<std::uint16_t>(header));
  if (!valid) return 0;
  index = static_cast<unsigned>(*valid);
  return static_cast<long double>(vq::IntervalMsOfIndex(*valid)) / 1000;
}

// Messages after which the data cannot be taken as continuous.
inline const char* GapReason(unsigned code) {
  switch (code) {
    case 0x7020: return "measurement settings changed (7020)";
    case 0x7022: return "receive buffer cleared (7022)";
    case 0x7F21: return "card reported data loss (7F21)";
    case 0x7F22: return "data-flow check (7F22)";
    case 0x7F23: return "receive buffer overflow (7F23)";
    case 0x7F51: return "measurement re-synchronised (7F51)";
    case 0x7FF2: return "receive input overrun (7FF2)";
    default: return nullptr;
  }
}

inline std::string Format(const char* fmt, double a, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// The seconds of a time-stamp line (7015 whole seconds, 7016 tenths); false when unreadable.
inline bool StampSeconds(unsigned code, std::string_view rest, long double& seconds) {
  const std::string_view value = Trim(rest.substr(rest.empty() || rest[0] != ';' ? 0 : 1));
  std::uint32_t n = 0;
  const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
  seconds = code == 0x7015 ? static_cast<long double>(n) : n / 10.0L;
  return true;
}

// What a message that breaks the data says of itself; empty for any other code.
inline std::string GapText(unsigned code, std::string_view rest) {
  const char* reason = GapReason(code);
  if (!reason) return {};
  if (code == 0x7F22) return "data-flow check: " + std::string(Trim(rest.substr(std::min<std::size_t>(1, rest.size()))));
  return reason;
}

// The stretch between two stamps that lacks measurements, and what was left out of it.
inline std::string StampLossText(double expected, double counted, double from, double to, double dropped) {
  return Format("%.0f measurements missing between the time stamps at %g s", expected - counted, from) +
         Format(" and %g s; the %.0f measured between them were left out", to, dropped);
}

}  // namespace vq::analysis::detail

/*
 * Converts the card's calibration and FHR settings between text forms and byte blocks. Calibration
 * text is split on ';', each field read by ParseNumber, scaled into a 32-bit integer by
 * CalibrationToInt, and CalibrationBlock writes the integers big-endian. FHR text is split on '/'
 * into entries and on ';' into fields, while FHRSliceBlock and TakeFHRSlice move six entries per
 * slice to and from the card, the doubles as little-endian bit patterns.
 */
#include "protocol/calibration_fhr.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/bytes.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Always returns at least one part: empty text gives one empty part, and "a;;b" gives "a", "",
// "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number with "." or "," as separator, blanks around it allowed.
std::optional<double> ParseNumber(std::string_view field) {
  std::string s = Trim(field);
  for (char& c : s)
    if (c == ',') c = '.';
  // from_chars takes a leading '-' but not '+', so a '+' is skipped here; "+" alone or blank text
  // is refused.
  std::size_t from = !s.empty() && s[0] == '+' ? 1 : 0;
  if (from == s.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data() + from, s.data() + s.size(), value);
  // Text after the number is refused, so "1.5x" gives nullopt; from_chars only knows '.', hence
  // the comma swap above.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string NumberText(double value, char decimalSeparator) {
  std::string s = ShortestFloat(value);
  if (decimalSeparator != '.')
    for (char& c : s)
      if (c == '.') c = decimalSeparator;
  return s;
}

void AppendDoubleLE(std::vector<std::uint8_t>& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

double LoadDoubleLE(const std::uint8_t* p) { return std::bit_cast<double>(wire_bytes::LoadLE64(p)); }

}  // namespace

std::optional<std::int32_t> CalibrationToInt(double value, std::int32_t factor) {
  // nearbyint follows the current rounding mode; in the default mode 2.5 becomes 2 and 3.5 becomes
  // 4.
  const double scaled = std::nearbyint(value * factor);
  // Range is checked on the double before the cast, since casting a NaN or out-of-range double to
  // int32 is undefined.
  if (!std::isfinite(scaled) || scaled < std::numeric_limits<std::int32_t>::min() ||
      scaled > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(scaled);
}

std::optional<TCalibrationInts> ParseCalibrationText(std::string_view text, std::int32_t factor,
                                                     std::string_view logPrefix, std::string& error) {
  auto entries = Split(text, ';');
  // "1;2;" parses as two values; empty text stays one empty entry and fails as not a float.
  if (entries.size() > 1 && Trim(entries.back()).empty()) entries.pop_back();
  if (entries.size() > kCardChannels) {
    error = std::string(logPrefix) + " invalid index: " + std::to_string(entries.size());
    return std::nullopt;
  }
  // Zero-initialized, so entries past those given stay 0.
  TCalibrationInts ints{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto value = ParseNumber(entries[i]);
    if (!value) {
      error = std::string(logPrefix) + " not a float: " + std::string(entries[i]);
      return std::nullopt;
    }
    const auto scaled = CalibrationToInt(*value, factor);
    if (!scaled) {
      error = std::string(logPrefix) + " out of range: " + std::string(entries[i]);
      return std::nullopt;
    }
    ints[i] = *scaled;
  }
  return ints;
}

std::vector<std::uint8_t> CalibrationBlock(const TCalibrationInts& values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  // Negative values go out in two's complement: -1 becomes four 0xFF bytes.
  for (const std::int32_t v : values) wire_bytes::AppendBE32(out, static_cast<std::uint32_t>(v));
  return out;
}

std::string FHRSettingsText(const TFHRSettings& settings, char decimalSeparator) {
  std::string text;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (i != 0) text += '/';
    text += NumberText(settings[i].FValue1, decimalSeparator);
    text += ';';
    text += NumberText(settings[i].FValue2, decimalSeparator);
    text += settings[i].FFlag ? ";1" : ";0";
  }
  return text;
}

std::optional<TFHRSettings> ParseFHRSettingsText(std::string_view text, std::string& error) {
  auto entries = Split(text, '/');
  if (entries.size() > 1 && Trim(entries.back()).empty()) entries.pop_back();
  if (entries.size() > kCardChannels) {
    error = "Format error";
    return std::nullopt;
  }
  TFHRSettings settings{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto fields = Split(entries[i], ';');
    // Fewer than three fields fails; fields past the third are ignored.
    const auto v1 = fields.size() >= 3 ? ParseNumber(fields[0]) : std::nullopt;
    const auto v2 = fields.size() >= 3 ? ParseNumber(fields[1]) : std::nullopt;
    if (!v1 || !v2) {
      error = "Format error";
      return std::nullopt;
    }
    settings[i].FValue1 = *v1;
    settings[i].FValue2 = *v2;
    // "1;2;x" sets the flag, "0;2;1" does not.
    settings[i].FFlag = *v1 != 0 && *v2 != 0 && Trim(fields[2]) != "0";
  }
  return settings;
}

std::vector<std::uint8_t> FHRSliceBlock(const TFHRSettings& settings, int slice) {
  std::vector<std::uint8_t> block;
  block.reserve(kFHRSliceBlockSize);
  block.push_back(static_cast<std::uint8_t>(slice));
  // Slice 2 covers entries 6..11 counted from 0; for a slice outside 1..4 the loop bounds write no
  // entry, leaving only the slice byte and padding.
  const int first = kFHREntriesPerSlice * (slice - 1);
  for (int i = first; i < first + kFHREntriesPerSlice && i >= 0 && i < kCardChannels; ++i) {
    const TFHREntry& e = settings[static_cast<std::size_t>(i)];
    AppendDoubleLE(block, e.FValue1);
    AppendDoubleLE(block, e.FValue2);
    block.push_back(e.FFlag ? 1 : 0);
  }
  // Six entries fill 103 bytes; the rest up to 128 is zeros.
  block.resize(kFHRSliceBlockSize, 0);
  return block;
}

void TakeFHRSlice(TFHRSettings& settings, int slice, std::span<const std::uint8_t> data) {
  if (slice < 1 || slice > kFHRSlices) return;
  const std::size_t usable = std::min(data.size(), kFHRSliceDataSize);
  // Only entries complete after the slice byte count: 60 bytes give 59 / 17 = 3 entries, and the
  // 103-byte cap keeps it at six.
  const std::size_t count = usable > 1 ? (usable - 1) / kFHREntrySize : 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* p = data.data() + 1 + k * kFHREntrySize;
    // With slice checked above and k below six, the index stays within 0..23.
    TFHREntry& e = settings[static_cast<std::size_t>(kFHREntriesPerSlice * (slice - 1)) + k];
    e.FValue1 = LoadDoubleLE(p);
    e.FValue2 = LoadDoubleLE(p + 8);
    e.FFlag = p[16] != 0;
  }
}

}  // namespace vq

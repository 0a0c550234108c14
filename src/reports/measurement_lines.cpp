/*
 * Turns measurement payloads into the ";"-separated value fields of report lines. Decoded values
 * and simulator doubles are formatted by fixed_text and then right-aligned by AppendField into
 * fixed widths. Raw data, and the header word of hex-text FPGA lines, are written as four-digit
 * hex words by AppendCode. FPGA records are first normalized into a whole part and a fraction of
 * the same sign, and then get their own 8-decimal text. No state is kept between calls: each
 * function appends to a caller's string or returns a new one.
 */
#include "reports/measurement_lines.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/text_format.hpp"
#include "reports/fixed_text.hpp"
#include "reports/report_code_table.hpp"
#include "protocol/bytes.hpp"

namespace vq {

namespace {

// Cut length of a decoded value's text. It is one less than kValueFieldWidth (26), so every field
// keeps at least one leading blank after its ';'.
constexpr std::size_t kValueTextMax = 25;

// Negates in unsigned arithmetic, so INT64_MIN gives 2^63 without signed overflow. For example, -5
// becomes 2^64-5, and 0 minus that wraps to 5.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Phase values keep the whole periods and the fraction apart, so large period counts keep every
// digit. After normalization both parts share one sign, so either part being negative makes the
// text negative, and the fraction is passed as its absolute value.
std::size_t FormatValue(char* out, const TDecodedValue& v, char separator) {
  if (v.IsPhase) {
    const bool negative = v.Phase.whole < 0 || v.Phase.fraction < 0;
    return fixed_text::FormatParts(out, negative, Magnitude(v.Phase.whole), std::fabs(v.Phase.fraction), v.Decimals,
                                   separator);
  }
  // A zero is never shown with a sign.
  const double value = v.Value == 0 ? 0.0 : v.Value;
  return fixed_text::FormatDouble(out, value, v.Decimals, separator);
}

// ";" + text right-aligned in `width` characters, the text cut to `cut` characters.
void AppendField(std::string& line, const char* text, std::size_t length, std::size_t width, std::size_t cut) {
  // Cutting first keeps width - length from underflowing, because every caller passes a cut no
  // larger than the width. The cut keeps the leading characters, so the trailing decimals are the
  // ones dropped. Example: "1.5" in width 26 gives ';', 23 blanks, then "1.5".
  length = std::min(length, cut);
  const std::size_t at = line.size();
  line.resize(at + 1 + width);
  char* p = line.data() + at;
  *p++ = ';';
  std::memset(p, ' ', width - length);
  std::memcpy(p + width - length, text, length);
}

// Adds as unsigned so an overflow wraps in two's complement instead of being undefined. The
// conversion back to int64_t is modular.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Whole and fraction with the same sign and |fraction| < 1, as TVQ_PhaseValue::Normalize does,
// but for any record off the wire: a fraction that is not finite or too large to hold a
// whole number of periods reads as 0, and the whole part wraps instead of overflowing.
void NormalizeRecord(TVQ_PhaseValue& v) {
  // Below 2^52 the truncated fraction fits int64_t with room to spare. NaN, infinities and larger
  // magnitudes are zeroed before trunc and the cast.
  constexpr double kFractionLimit = 4503599627370496.0;  // 2^52
  if (!std::isfinite(v.fraction) || std::fabs(v.fraction) >= kFractionLimit) v.fraction = 0;
  const double whole = std::trunc(v.fraction);
  v.whole = WrapAdd(v.whole, static_cast<std::int64_t>(whole));
  v.fraction -= whole;
  // Makes the signs agree. Example: whole 3, fraction -0.25 gives whole 2, fraction 0.75. Example:
  // whole 0, fraction 2.5 gives whole 2 (from trunc) and fraction 0.5, with no sign step needed.
  if (v.whole > 0 && v.fraction < 0) {
    v.whole = WrapAdd(v.whole, -1);
    v.fraction += 1;
  } else if (v.whole < 0 && v.fraction > 0) {
    v.whole = WrapAdd(v.whole, 1);
    v.fraction -= 1;
  }
}

}  // namespace

// `count` is the number of values the decoder filled. Each value adds ';' plus exactly
// kValueFieldWidth characters to the line.
void AppendValueFields(std::string& line, const TDecodedValues& values, int count, char separator) {
  char text[fixed_text::kCapacity];
  for (int i = 0; i < count; ++i) {
    const std::size_t n = FormatValue(text, values[static_cast<std::size_t>(i)], separator);
    AppendField(line, text, n, kValueFieldWidth, kValueTextMax);
  }
}

// Gives the same text as a field, but without the padding and without the 25-character cut.
std::string ValueText(const TDecodedValue& value, char separator) {
  char text[fixed_text::kCapacity];
  return std::string(text, FormatValue(text, value, separator));
}

// Only complete values are shown, at most kValueChannels; trailing bytes of a partial value are
// ignored. ESP bytes 01 02 03 04 05 06 give "0605,0403,0201", while Coldfire gives
// "0102,0304,0506" and never shows the seventh byte.
void AppendRawFields(std::string& line, std::span<const std::uint8_t> data, TVQ_PeerType peer) {
  const std::size_t size = peer == ptESP ? kESPValueSize : kColdfireValueSize;
  const std::size_t count = std::min<std::size_t>(kValueChannels, data.size() / size);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = data.data() + i * size;
    line += "; ";
    if (peer == ptESP) {
      AppendCode(line, static_cast<std::uint16_t>(b[5] << 8 | b[4]));
      line.push_back(',');
      AppendCode(line, static_cast<std::uint16_t>(b[3] << 8 | b[2]));
      line.push_back(',');
      AppendCode(line, static_cast<std::uint16_t>(b[1] << 8 | b[0]));
    } else {
      AppendCode(line, static_cast<std::uint16_t>(b[0] << 8 | b[1]));
      line.push_back(',');
      AppendCode(line, static_cast<std::uint16_t>(b[2] << 8 | b[3]));
      line.push_back(',');
      AppendCode(line, static_cast<std::uint16_t>(b[4] << 8 | b[5]));
    }
  }
}

// The header is taken with bit 15 cleared, so a lost-data flag does not change the decimals. For
// example, 0xA100 becomes 0x2100 and gets 15 decimals. Counter fields are cut at their own width,
// so a long counter text has no leading blank.
void AppendSimulatorFields(std::string& line, std::uint16_t code, std::span<const std::uint8_t> data, char separator) {
  const bool counter = code == 0x7900;
  const std::uint16_t header = code & 0x7FFF;
  const int decimals = counter ? 2 : (header >= 0x2000 && header <= 0x3FFF ? 15 : 11);
  const std::size_t width = counter ? 13 : kValueFieldWidth;
  const std::size_t count = std::min<std::size_t>(kValueChannels, data.size() / 8);
  char text[fixed_text::kCapacity];
  for (std::size_t i = 0; i < count; ++i) {
    double x = std::bit_cast<double>(wire_bytes::LoadLE64(data.data() + 8 * i));
    // `x == 0` also holds for -0.0, so the sign of a negative zero is dropped here.
    if (x == 0) x = 0.0;  // "-0" only for negative values, not for a negative zero
    const std::size_t n = fixed_text::FormatDouble(text, x, decimals, separator);
    AppendField(line, text, n, width, width);
  }
  if (counter) line.push_back(';');
}

// The sign is taken after normalization. Whole 12 with fraction 0.5 gives 15 blanks, "12", the
// separator and "50000000".
std::string FPGAValueText(std::span<const std::uint8_t, kFPGARecordSize> record, char separator) {
  TVQ_PhaseValue v;
  v.whole = static_cast<std::int64_t>(wire_bytes::LoadLE64(record.data()));
  v.fraction = std::bit_cast<double>(wire_bytes::LoadLE64(record.data() + 8));
  NormalizeRecord(v);
  const bool negative = v.whole < 0 || v.fraction < 0;
  std::uint64_t whole = Magnitude(v.whole);
  std::uint64_t scaled = fixed_text::ScaledFraction(std::fabs(v.fraction), 8);
  // Example: a fraction of 0.999999996 scales to 100000000, which becomes 0 with the whole part
  // raised by one. The unsigned whole part cannot overflow here, even from INT64_MIN's magnitude
  // of 2^63.
  if (scaled >= 100000000) {  // rounds up to a whole period
    scaled -= 100000000;
    ++whole;
  }
  // Room for a sign and the 20 digits of the largest 64-bit value.
  char digits[24];
  char* end = digits;
  if (negative) *end++ = '-';
  end = fixed_text::WriteUnsigned(end, whole);
  const auto length = static_cast<std::size_t>(end - digits);
  std::string text;
  // Wider whole parts are not padded. A 20-character "-9223372036854775808" plus separator and 8
  // decimals is 29 characters, which the 26-character cut below shortens by three decimals.
  if (length < 17) text.assign(17 - length, ' ');
  text.append(digits, length);
  text.push_back(separator);
  char fraction[8];
  // Fills the eight decimals from the right, so the leading zeros stay. A scaled value of 5 gives
  // "00000005".
  for (int i = 7; i >= 0; --i, scaled /= 10) fraction[i] = static_cast<char>('0' + scaled % 10);
  text.append(fraction, 8);
  if (text.size() > 26) text.resize(26);
  return text;
}

void AppendFPGAFields(std::string& line, std::span<const std::uint8_t> data, char separator) {
  // Comparing at + kFPGARecordSize against the size takes only complete records; a shorter tail is
  // ignored.
  for (std::size_t at = 0; at + kFPGARecordSize <= data.size(); at += kFPGARecordSize) {
    line.push_back(';');
    line += FPGAValueText(data.subspan(at).first<kFPGARecordSize>(), separator);
  }
}

std::string FPGAStringLine(std::string_view hexText, char separator) {
  // The text needs an even length and at least one header word of two bytes. Any non-hex character
  // makes the whole line empty.
  if (hexText.size() % 2 != 0 || hexText.size() < 4) return {};
  std::vector<std::uint8_t> bytes(hexText.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(hexText[2 * i]);
    const int low = HexDigitValue(hexText[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  std::string line;
  // Bit 0 of the header is cleared, as ProcessFPGAReport does for binary FPGA reports. For
  // example, a header of 2101 is shown as 2100.
  AppendCode(line, static_cast<std::uint16_t>(wire_bytes::LoadBE16(bytes.data()) & 0xFFFE));
  AppendFPGAFields(line, std::span<const std::uint8_t>(bytes).subspan(2), separator);
  return line;
}

}  // namespace vq

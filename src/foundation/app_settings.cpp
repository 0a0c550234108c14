/*
 * Keeps a settings file in memory as its lines of "key=value" text. Loading detects the encoding
 * by its byte-order mark, converts UTF-16 to UTF-8 and splits the lines; saving joins them with
 * CRLF and re-encodes in the same encoding. Getters find a key case-insensitively and append the
 * default when it is missing, so the next save writes every key that was asked for. Setters change
 * or remove lines and save at once when auto-save is on. Reals use the locale's decimal separator
 * but also read back the other one.
 */
#include "foundation/app_settings.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <system_error>

#include "foundation/utf8_path.hpp"

namespace vq {

namespace {

constexpr std::string_view kAutoSaveKey = "AutoSaveSettings";
constexpr std::string_view kVersionKey = "INI_Version";
// A settings file is a handful of lines; anything this big is not one.
constexpr std::uintmax_t kMaxSettingsFileSize = 16u << 20;

// Only ASCII letters are folded, so keys differing in the case of other letters stay different.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The key is everything before the first "=", blanks included: "Port =5" has the key "Port ".
std::string_view KeyOf(std::string_view line) {
  const auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

std::string LastErrnoText() {
  // With errno left at 0 by the failed operation, a generic text is used.
  return errno != 0 ? std::generic_category().message(errno) : std::string("write failed");
}

bool HasKey(std::string_view line) { return line.find('=') != std::string_view::npos; }

std::string_view Trimmed(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// Decimal integer text with an optional sign and surrounding blanks.
bool ParseInteger(std::string_view text, std::int64_t& out) {
  text = Trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After the optional sign a digit must follow: "", "+" and "- 5" all fail.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may be one larger, so "-9223372036854775808" fits.
  if (magnitude > kLimit + (negative ? 1 : 0)) return false;
  // The negation wraps in unsigned arithmetic before the conversion: magnitude 5 becomes 2^64-5,
  // which converts to -5.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

char GlobalDecimalSeparator() {
  const char c = std::use_facet<std::numpunct<char>>(std::locale()).decimal_point();
  // A locale with any other separator falls back to ".".
  return c == ',' ? ',' : '.';
}

// A real stored with the other of the two separators reads back under any locale. A
// separator in the first position is left alone: there is nothing before it to tell a
// separator from a stray character.
std::string NormaliseSeparator(std::string text, char wanted) {
  char found = 0;
  const auto point = text.find('.');
  const auto comma = text.find(',');
  if (point != std::string::npos && point >= 1) found = '.';
  else if (comma != std::string::npos && comma >= 1) found = ',';
  // "3.5" with ',' wanted becomes "3,5". ".5" stays, because its point is in the first position.
  if (found == 0 || found == wanted) return text;
  for (auto pos = text.find(found); pos != std::string::npos && pos >= 1; pos = text.find(found))
    text[pos] = wanted;
  return text;
}

// The number of bytes follows the code point's range (1 to 4). Callers pass at most 0x10FFFF.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// A high surrogate followed by a low one is joined: D83D DE00 gives 0x1F600. A lone surrogate
// becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;  // an odd last byte is no character
  auto unitAt = [&](std::size_t i) {
    const auto a = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto b = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unitAt(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

// Decodes one code point of UTF-8 at text[i]; a malformed sequence gives U+FFFD for one byte.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  int extra = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) { ++i; return lead; }
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1Fu; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0Fu; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07u; }
  else { ++i; return kReplacement; }
  // A sequence that runs past the end gives U+FFFD and advances one byte.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) { ++i; return kReplacement; }
    cp = cp << 6 | (c & 0x3Fu);
  }
  // Code points above 0x10FFFF and surrogates consume their whole sequence but come out as U+FFFD.
  i += static_cast<std::size_t>(extra) + 1;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf16(std::string& out, std::uint32_t unit, bool bigEndian) {
  const auto hi = static_cast<char>(unit >> 8);
  const auto lo = static_cast<char>(unit & 0xFF);
  if (bigEndian) { out += hi; out += lo; }
  else { out += lo; out += hi; }
}

std::string Utf8ToUtf16(std::string_view text, bool bigEndian) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = NextCodePoint(text, i);
    // 0x1F600 is split into the pair D83D, DE00.
    if (cp >= 0x10000) {
      AppendUtf16(out, 0xD800 + ((cp - 0x10000) >> 10), bigEndian);
      AppendUtf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), bigEndian);
    } else {
      AppendUtf16(out, cp, bigEndian);
    }
  }
  return out;
}

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16LE = "\xFF\xFE";
constexpr std::string_view kBomUtf16BE = "\xFE\xFF";

}  // namespace

// The mark chooses the encoding and is dropped; without one the bytes stay as they are (Ansi).
// Lines split at CR, LF or CRLF, empty lines are kept, and a final line without a terminator is
// kept: "a\r\nb\n\nc" gives "a", "b", "", "c".
std::vector<std::string> DecodeSettingsText(std::string_view bytes, TSettingsEncoding& encoding) {
  std::string text;
  if (bytes.starts_with(kBomUtf8)) {
    encoding = TSettingsEncoding::Utf8;
    text = bytes.substr(kBomUtf8.size());
  } else if (bytes.starts_with(kBomUtf16LE)) {
    encoding = TSettingsEncoding::Utf16LE;
    text = Utf16ToUtf8(bytes.substr(2), false);
  } else if (bytes.starts_with(kBomUtf16BE)) {
    encoding = TSettingsEncoding::Utf16BE;
    text = Utf16ToUtf8(bytes.substr(2), true);
  } else {
    encoding = TSettingsEncoding::Ansi;
    text = bytes;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text, start, i - start);
    // CRLF is one break, but LFCR is two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text, start);
  return lines;
}

// Every line, the last included, ends in CRLF. Ansi text is written back byte for byte.
std::string EncodeSettingsText(const std::vector<std::string>& lines, TSettingsEncoding encoding) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  switch (encoding) {
    case TSettingsEncoding::Ansi: return text;
    case TSettingsEncoding::Utf8: return std::string(kBomUtf8) + text;
    case TSettingsEncoding::Utf16LE: return std::string(kBomUtf16LE) + Utf8ToUtf16(text, false);
    case TSettingsEncoding::Utf16BE: return std::string(kBomUtf16BE) + Utf8ToUtf16(text, true);
  }
  return text;
}

TAppSettings::TAppSettings() {
  // The separator comes from the global locale at construction; the thousand separator is the
  // other of the two.
  format_.DecimalSeparator = GlobalDecimalSeparator();
  format_.ThousandSeparator = format_.DecimalSeparator == ',' ? '.' : ',';
  // With no lines loaded yet, this appends "AutoSaveSettings=False".
  autoSave_ = GetValue(kAutoSaveKey, false);
}

std::ptrdiff_t TAppSettings::IndexOf(std::string_view name) const {
  // The first matching line wins; lines without "=" are skipped.
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (HasKey(lines_[i]) && SameTextIgnoringCase(KeyOf(lines_[i]), name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::optional<std::string> TAppSettings::ValueOrAppend(std::string_view name, const std::string& defaultText) {
  const auto index = IndexOf(name);
  // A missing key is appended with its default so that a save writes it out. nullopt tells the
  // caller to return its typed default.
  if (index < 0) {
    lines_.push_back(std::string(name) + "=" + defaultText);
    return std::nullopt;
  }
  const std::string& line = lines_[static_cast<std::size_t>(index)];
  // The value is everything after the first "=", not trimmed.
  return line.substr(line.find('=') + 1);
}

bool TAppSettings::GetValue(std::string_view name, bool defaultValue) {
  const auto value = ValueOrAppend(name, defaultValue ? "True" : "False");
  // Only the exact text "True" reads as true; "true" or "1" read as false.
  return !value ? defaultValue : *value == "True";
}

template <typename T>
T TAppSettings::Unconverted(std::string_view name, const std::string& value, std::string_view kind, T defaultValue,
                           const std::string& defaultText) const {
  // The stored line is left as it is; only the returned value falls back to the default.
  Log("Settings " + fileName_ + ": " + std::string(name) + "=" + value + " is not " + std::string(kind) +
      ", taken as missing: " + defaultText);
  return defaultValue;
}

std::int32_t TAppSettings::GetValue(std::string_view name, std::int32_t defaultValue) {
  const std::string defaultText = std::to_string(defaultValue);
  const auto value = ValueOrAppend(name, defaultText);
  if (!value) return defaultValue;
  std::int64_t n = 0;
  // The range is checked in 64 bits: "3000000000" parses but is out of range, so the default is
  // returned.
  if (!ParseInteger(*value, n) || n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max())
    return Unconverted(name, *value, "a 32-bit integer", defaultValue, defaultText);
  return static_cast<std::int32_t>(n);
}

std::uint32_t TAppSettings::GetUValue(std::string_view name, std::uint32_t defaultValue) {
  const std::string defaultText = std::to_string(defaultValue);
  const auto value = ValueOrAppend(name, defaultText);
  if (!value) return defaultValue;
  std::int64_t n = 0;
  if (!ParseInteger(*value, n)) return Unconverted(name, *value, "an integer", defaultValue, defaultText);
  // The 64-bit value keeps its low 32 bits: "-1" reads as 4294967295.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

char TAppSettings::GetValue(std::string_view name, char defaultValue) {
  const auto value = ValueOrAppend(name, std::string(1, defaultValue));
  // The first character of the value is returned; an empty value gives the default.
  return !value || value->empty() ? defaultValue : value->front();
}

double TAppSettings::GetValue(std::string_view name, double defaultValue) {
  const std::string defaultText = FormatReal(defaultValue);
  const auto value = ValueOrAppend(name, defaultText);
  if (!value) return defaultValue;
  // An empty value parses as NaN, not as missing, which matches FormatReal writing NaN as "".
  if (const auto real = TryParseReal(*value)) return *real;
  return Unconverted(name, *value, "a number", defaultValue, defaultText);
}

std::string TAppSettings::GetValue(std::string_view name, const std::string& defaultValue) {
  const auto value = ValueOrAppend(name, defaultValue);
  return !value ? defaultValue : *value;
}

// Numbers are written with 15 significant digits and the current separator. 1234.5 becomes
// "1.23450000000000e+03", its digits trimmed to "12345" with exponent 3, giving "1234" + sep +
// "5".
std::string TAppSettings::FormatReal(double value) const {
  if (std::isnan(value)) return {};
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  // 15 significant digits, then laid out as fixed or scientific.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  std::string_view s(buf);
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto ePos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, ePos))
    if (c != '.') digits += c;
  int exponent = 0;
  // The exponent text starts after "e", skipping a "+".
  std::from_chars(s.data() + ePos + (s[ePos + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  const char sep = format_.DecimalSeparator;
  // Exponents of 15 and up or below -5 give scientific form: 1e15 is written "1E15".
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) out += sep + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent >= 0) {
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits) + sep + digits.substr(intDigits);
    }
  } else {
    // 0.00012 has exponent -4, giving "0", the separator, three zeros and "12".
    out += std::string("0") + sep + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

double TAppSettings::ParseReal(std::string_view text) const {
  if (const auto value = TryParseReal(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

std::optional<double> TAppSettings::TryParseReal(std::string_view text) const {
  // Empty text reads as NaN, the value FormatReal writes empty.
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The other separator is turned into the current one before parsing.
  const std::string normalised = NormaliseSeparator(std::string(text), format_.DecimalSeparator);
  std::string_view t = Trimmed(normalised);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Only uppercase "INF" is taken, after an optional sign.
  if (t == "INF") return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Only digits, one separator and an exponent: from_chars alone would take "nan", "inf" and hex.
  std::string plain;
  std::size_t i = 0, mantissaDigits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++mantissaDigits) plain += t[i];
  if (i < t.size() && t[i] == format_.DecimalSeparator) {
    plain += '.';
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++mantissaDigits) plain += t[i];
  }
  // At least one mantissa digit is required, before or after the separator.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) plain += t[i++];
    std::size_t expDigits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++expDigits) plain += t[i];
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over, such as "1.5kg", rejects the whole text.
  if (i != t.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (end != plain.data() + plain.size() || ec != std::errc()) return std::nullopt;
  // The sign is applied after conversion, so "-0" gives -0.0.
  return negative ? -value : value;
}

// Returns whether the lines changed. An empty value removes the key, or does not add it. The same
// value changes nothing, so no save follows.
bool TAppSettings::SetText(std::string_view name, const std::string& value) {
  const auto index = IndexOf(name);
  if (index < 0) {
    if (value.empty()) return false;
    lines_.push_back(std::string(name) + "=" + value);
    return true;
  }
  auto& line = lines_[static_cast<std::size_t>(index)];
  if (std::string_view(line).substr(line.find('=') + 1) == value) return false;
  // Erasing the line removes the key from the settings.
  if (value.empty()) lines_.erase(lines_.begin() + index);
  else line = std::string(name) + "=" + value;
  return true;
}

void TAppSettings::SaveIfAuto() {
  if (autoSave_) SaveSettings();
}

void TAppSettings::SetValue(std::string_view name, const std::string& value) {
  if (SetText(name, value)) SaveIfAuto();
}
void TAppSettings::SetValue(std::string_view name, bool value) { SetValue(name, std::string(value ? "True" : "False")); }
void TAppSettings::SetValue(std::string_view name, std::int32_t value) { SetValue(name, std::to_string(value)); }
void TAppSettings::SetValue(std::string_view name, double value) { SetValue(name, FormatReal(value)); }
void TAppSettings::SetUValue(std::string_view name, std::uint32_t value) { SetValue(name, std::to_string(value)); }

void TAppSettings::RemoveKeys(std::string_view prefix) {
  // Counting down keeps the indices still to visit valid after an erase. The prefix match here is
  // case-sensitive, unlike key lookup.
  for (auto i = lines_.size(); i-- > 0;)
    if (HasKey(lines_[i]) && KeyOf(lines_[i]).starts_with(prefix)) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool TAppSettings::TestKeys(std::string_view prefix) const {
  // Same case-sensitive prefix match as RemoveKeys.
  for (const auto& line : lines_)
    if (HasKey(line) && KeyOf(line).starts_with(prefix)) return true;
  return false;
}

void TAppSettings::SetAutoSaveSettings(bool value) {
  // The flag is set before storing it: switching on saves this change at once, while switching off
  // does not.
  autoSave_ = value;
  SetValue(kAutoSaveKey, value);
}

std::int32_t TAppSettings::VersionFormat() {
  // A missing version key is appended as 0. A stored value never lowers the program's own version;
  // a higher one raises it.
  const std::int32_t stored = GetValue(kVersionKey, std::int32_t{0});
  if (stored >= versionFormat_) versionFormat_ = stored;
  return versionFormat_;
}

void TAppSettings::SetVersionFormat(std::int32_t value) {
  // The version is only ever raised.
  if (value > versionFormat_) versionFormat_ = value;
}

void TAppSettings::LoadFromFile(const std::string& fileName) {
  fileName_ = fileName;
  const auto path = PathFromUtf8(fileName);
  std::error_code ec;
  // A missing file is created empty, so a first run starts with no lines.
  if (!std::filesystem::exists(path, ec)) {
    std::ofstream create(path, std::ios::binary);
    if (!create) throw EFileError("Cannot create file \"" + fileName + "\"");
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw EFileError("Cannot open file \"" + fileName + "\". " + ec.message());
  // The size check comes before the file is read whole into memory.
  if (size > kMaxSettingsFileSize) throw EFileError("File \"" + fileName + "\" is too large for a settings file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileError("Cannot open file \"" + fileName + "\"");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EFileError("Error on reading file \"" + fileName + "\"");
  LoadFromBytes(bytes);
}

void TAppSettings::LoadFromBytes(std::string_view bytes) {
  lines_ = DecodeSettingsText(bytes, encoding_);
  // An empty file counts as no values loaded.
  valuesLoaded_ = !lines_.empty();
}

void TAppSettings::SaveSettings(const std::string& fileName) {
  fileName_ = fileName;
  SaveSettings();
}

void TAppSettings::SaveSettings() {
  // A stored version that does not convert counts as missing: the own one is written.
  SetText(kVersionKey, std::to_string(VersionFormat()));
  // With no file name, the lines change in memory only.
  if (!fileName_.empty()) WriteFile();
}

void TAppSettings::Log(const std::string& text) const {
  if (logger_) logger_(text);
}

void TAppSettings::WriteFile() const {
  // Written beside the file and moved over it, so a failed or interrupted save leaves the
  // old file whole. The caller is not interrupted by a failure; the logger hears of it.
  const auto target = PathFromUtf8(fileName_);
  auto temp = target;
  temp += ".new";
  std::error_code ec;
  auto fail = [&](const std::string& why) {
    // Removal errors are ignored; the logger hears only of the failure that mattered.
    std::filesystem::remove(temp, ec);
    Log("Settings: can't save " + fileName_ + ": " + why);
  };
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(LastErrnoText());
    const std::string bytes = EncodeSettingsText(lines_, encoding_);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close flushes, so checking after it also catches failed writes.
    if (!out) return fail(LastErrnoText());
  }
  // rename replaces the target in one step, so the old file stays whole until the new one is
  // complete.
  std::filesystem::rename(temp, target, ec);
  if (ec) fail(ec.message());
}

}  // namespace vq

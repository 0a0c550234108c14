/*
 * Parses a card's version text into a TVQ_VersionFields. Each entry point first checks the two
 * code bytes, or the "7001VERSION" prefix for report lines, then resets the fields and stores the
 * raw text, so even a failed parse leaves the version string behind. The ptColdfire form is read
 * after "VERSION": ParseTagVersionDate gives the tag, number, feature letters and date, and
 * "/"-separated parts give the FPGA version, serial and IP, gated by the version number. The ptESP
 * form is split on " / " into positional parts: features, serial and user, firmware, hardware, IP.
 * Any part that does not fit is logged and skipped.
 */
#include "reports/version_strings.hpp"

#include <charconv>
#include <vector>

#include "protocol/bytes.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Every binary payload must start with these two bytes; IsVersionPayload rejects all others before
// any field is touched.
constexpr std::uint8_t kVersionCode[2] = {0x70, 0x01};

struct TTagFeature {
  std::string_view Tag;
  std::uint16_t Feature;
};
// The tag before the first ": " selects a starting hard-feature word. A tag not listed yields
// kHardFeatureUnknown, and feature letters are ORed on top of either.
constexpr TTagFeature kTagFeatures[] = {
    {"TRV:", 0x0001}, {"TRP:", 0x0008}, {"WQD:", 0x0002}, {"TRW:", 0x0001 | 0x2000}, {"RawTRV:", 0x0001},
};
struct TLetterFeature {
  char Letter;
  std::uint16_t Feature;
};
// Each letter found before "CF " adds its bit to the word taken from the tag.
constexpr TLetterFeature kLetterFeatures[] = {{'U', 0x0002}, {'S', 0x0004}, {'F', 0x4000}};

// With the default TVersionLog (LogId -1) nothing is logged, so the parsers run without a logger.
void Log(const TVersionLog& log, const std::string& text) {
  if (log.LogId >= 0) vq::log::Info(log.LogId, std::string(log.Tag) + text);
}

bool IsVersionPayload(std::span<const std::uint8_t> payload) {
  return payload.size() >= 2 && payload[0] == kVersionCode[0] && payload[1] == kVersionCode[1];
}

// Skips the two code bytes; callers first pass the payload through IsVersionPayload, which
// guarantees they exist.
std::string_view PayloadText(std::span<const std::uint8_t> payload) {
  return wire_bytes::AsText(payload.subspan(2));
}

// Strips the CR, LF, NUL and other bytes below 32 that end the card's text; trailing spaces stay.
std::string_view DropTrailingControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 32) s.remove_suffix(1);
  return s;
}

// Unlike DropTrailingControl, this also removes blanks.
std::string_view LeftTrim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  return s;
}

// 1..8 hexadecimal digits after trimming, nothing else.
bool ParseHex32(std::string_view text, std::uint32_t& value) {
  const std::string t = Trim(text);
  // At most 8 digits, so a 9-character text such as 00012345F is refused even though its value
  // fits 32 bits.
  if (t.empty() || t.size() > 8) return false;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), value, 16);
  // The whole text must be consumed, so "12G" fails instead of yielding 0x12.
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

bool ParseDecimal(std::string_view text, int& value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), value, 10);
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

// Always returns at least one part. A trailing separator adds an empty last part: "a/b/" gives
// "a", "b", "".
std::vector<std::string_view> Split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto p = s.find(separator);
    if (p == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, p));
    s.remove_prefix(p + separator.size());
  }
}

std::uint16_t TagFeature(std::string_view tag) {
  // Exact, case-sensitive match after trimming.
  const std::string t = Trim(tag);
  for (const auto& entry : kTagFeatures)
    if (t == entry.Tag) return entry.Feature;
  return kHardFeatureUnknown;
}

// Tag, version number, feature letters and date of "<tag>: <version> <letters>CF <date> ...".
// `text` must contain ": ". Returns whether the version number was read.
bool ParseTagVersionDate(std::string_view text, TVQ_VersionFields& f) {
  const auto colon = text.find(": ");
  // colon + 1 keeps the colon, so "TRV: 45 ..." looks up "TRV:". The caller guarantees ": "
  // exists, so colon is never npos here.
  f.FHardFeature = TagFeature(text.substr(0, colon + 1));
  text.remove_prefix(colon + 2);

  const std::string_view rest = LeftTrim(text);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  const bool versionRead = ParseDecimal(rest.substr(0, digits), f.FVersion);
  if (!versionRead) f.FVersion = -1;

  // The letter region starts right after ": " and includes the version digits, which match no
  // letter. For "TRV: 45 USCF x" it is "45 US", which adds the U and S bits.
  const auto cf = text.find("CF ");
  if (cf != std::string_view::npos) {
    const std::string_view letters = text.substr(0, cf);
    for (const auto& entry : kLetterFeatures)
      if (letters.find(entry.Letter) != std::string_view::npos) f.FHardFeature |= entry.Feature;
    const std::string_view afterCF = text.substr(cf + 3);
    // The date is the word after "CF " up to the next blank, or all the rest if there is no blank.
    f.FFirmwareDate = std::string(afterCF.substr(0, afterCF.find(' ')));
  }
  return versionRead;
}

std::string DottedLittleEndian(std::uint32_t v) {
  return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) +
         "." + std::to_string(v >> 24);
}

}  // namespace

// Returns only whether the version number was read. FPGA version, serial and IP may still be
// filled when it is false.
bool ExtractFirmware(std::span<const std::uint8_t> payload, TVQ_VersionFields& f, const TVersionLog& log) {
  if (!IsVersionPayload(payload)) return false;
  f.Reset();
  std::string_view text = PayloadText(payload);
  const auto versionPos = text.find("VERSION");
  if (versionPos == std::string_view::npos || text.find(": ") == std::string_view::npos) {
    f.FVersionString = std::string(text);
    Log(log, ".ExtractFirmware: unknown version string=" + f.FVersionString);
    return false;
  }
  // Keeps only what follows the 7 letters of "VERSION", without the trailing control bytes.
  text = DropTrailingControl(text.substr(versionPos + 7));
  f.FVersionString = std::string(text);
  Log(log, ".GetReport: VERSION" + f.FVersionString);
  // The ": " may have stood before "VERSION" only; then there is no tag to read.
  if (text.find(": ") == std::string_view::npos) {
    Log(log, ".ExtractFirmware: unknown version string=" + f.FVersionString);
    return false;
  }

  const bool result = ParseTagVersionDate(text, f);
  Log(log, ".ExtractFirmware Version: " + std::to_string(f.FVersion) + " Date: " + f.FFirmwareDate);

  // Parts are split on a bare "/" over the text after "VERSION"; part 1, trimmed, is the FPGA
  // version.
  const auto parts = Split(f.FVersionString, "/");
  if (parts.size() >= 2) {
    f.FFPGAVersion = Trim(parts[1]);
    Log(log, ".ExtractFirmware FPGAVersion: " + f.FFPGAVersion);
  }
  // Needs version 40 or more and at least four parts. The first part from index 2 on that is
  // wholly hexadecimal becomes the serial.
  if (f.FVersion >= 40 && parts.size() > 3) {
    for (std::size_t i = 2; i < parts.size(); ++i) {
      std::uint32_t serial = 0;
      if (ParseHex32(parts[i], serial)) {
        f.FVersionSerialNumber = serial;
        Log(log, ".ExtractFirmware SerialNumber: " + IntToHex(serial, 8));
        break;
      }
    }
  }
  // Needs version 50 or more and at least five parts; the IP is part 3, taken as text.
  if (f.FVersion >= 50 && parts.size() > 4) f.FVersionIP = Trim(parts[3]);
  return result;
}

bool ESPExtractFirmware(std::span<const std::uint8_t> payload, std::uint16_t deviceHardFeature,
                        TVQ_VersionFields& f, const TVersionLog& log) {
  if (!IsVersionPayload(payload)) return false;
  // The text is computed before Reset, so a payload of another code leaves the fields untouched.
  const std::string text = Trim(DropTrailingControl(PayloadText(payload)));
  f.Reset();
  if (text.empty()) {
    Log(log, ".ESPExtractFirmware: empty VersionString");
    return false;
  }
  f.FVersionString = text;
  // The separator includes the blanks, so a "/" without blanks stays inside its part. parts[0]
  // always exists.
  const auto parts = Split(f.FVersionString, " / ");

  f.FHardFeatureString = std::string(parts[0]);
  f.FHardFeature = deviceHardFeature;

  if (parts.size() >= 2) {
    const std::string_view idPart = parts[1];
    const auto blank = idPart.find(' ');
    // The first blank-separated word is the hexadecimal serial and the rest is the decimal user,
    // 0..255. Without a blank the user text is empty and FVersionUser stays 255.
    const std::string_view serialText = idPart.substr(0, blank);
    std::uint32_t serial = 0;
    if (ParseHex32(serialText, serial))
      f.FVersionSerialNumber = serial;
    else
      Log(log, ".ESPExtractFirmware invalid SerialNumber=" + std::string(serialText));
    const std::string_view userText = blank == std::string_view::npos ? std::string_view{} : LeftTrim(idPart.substr(blank));
    int user = 0;
    if (ParseDecimal(userText, user) && user >= 0 && user <= 255)
      f.FVersionUser = user;
    else
      Log(log, ".ESPExtractFirmware invalid UserID=" + std::string(userText));
  }

  // The result is true only when both major and minor were read.
  bool result = false;
  if (parts.size() >= 3) {
    const std::string_view fw = parts[2];
    if (fw.substr(0, 4) != "FW: ") {
      Log(log, ".ESPExtractFirmware invalid FW=" + std::string(fw));
    } else {
      f.FFWVersionString = std::string(fw.substr(4));
      std::string_view s = f.FFWVersionString;
      // Anything up to the first '-' is skipped. For "abc-1.14 rest", major 1 and minor 14 give
      // FVersion 114 and "1.14", and the date becomes "rest".
      const auto dash = s.find('-');
      if (dash != std::string_view::npos) s.remove_prefix(dash + 1);
      const auto dot = s.find('.');
      int major = 0;
      // A major with no dot after it, such as "7", fails, and FVersion stays -1.
      if (dot == std::string_view::npos || !ParseDecimal(s.substr(0, dot), major)) {
        Log(log, ".ESPExtractFirmware: invalid major=" + std::string(s.substr(0, dot)));
      } else {
        f.FMajor = major;
        f.FVersion = 100 * major;
        f.FMajorMinorStr = std::to_string(major) + ".";
        s.remove_prefix(dot + 1);
        std::size_t digits = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
        int minor = 0;
        if (ParseDecimal(s.substr(0, digits), minor)) {
          f.FMinor = minor;
          f.FVersion += minor;
          f.FMajorMinorStr += std::to_string(minor);
          result = true;
        } else {
          Log(log, ".ESPExtractFirmware: invalid minor=" + std::string(s));
        }
        // The date is set even when the minor failed; in that case FVersion keeps 100 * major.
        f.FFirmwareDate = Trim(s.substr(digits));
      }
    }
  }
  if (parts.size() >= 4) {
    if (parts[3].substr(0, 3) == "HW:")
      f.FFPGAVersion = Trim(parts[3].substr(3));
    else
      Log(log, ".ESPExtractFirmware invalid HW=" + std::string(parts[3]));
  }
  if (parts.size() >= 5) {
    std::uint32_t ip = 0;
    // The IP arrives as hexadecimal and is printed lowest byte first via DottedLittleEndian.
    if (parts[4].substr(0, 4) == "IP: " && ParseHex32(parts[4].substr(4), ip))
      f.FVersionIP = DottedLittleEndian(ip);
    else
      Log(log, ".ESPExtractFirmware invalid IP=" + std::string(parts[4]));
  }
  return result;
}

bool ExtractFirmwareVersionDateTextReport(std::string_view line, TVQ_VersionFields& f, const TVersionLog& log) {
  constexpr std::string_view kPrefix = "7001VERSION";
  // The prefix is matched case-sensitively. Only tag, number, letters and date are read; no FPGA,
  // serial or IP.
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string text = Trim(line.substr(kPrefix.size()));
  f.Reset();
  f.FVersionString = text;
  if (text.find(": ") == std::string::npos) {
    Log(log, ".ExtractFirmwareVersionDateTextReport: unknown version string=" + text);
    return false;
  }
  const bool result = ParseTagVersionDate(text, f);
  Log(log, ".ExtractFirmwareVersionDateTextReport Version: " + std::to_string(f.FVersion) +
               " Date: " + f.FFirmwareDate + " HardFeature=" + IntToHex(f.FHardFeature, 4));
  return result;
}

bool ExtractSerialNumber(std::string_view text, std::int64_t& serialNumber) {
  if (text.find("VERSION") == std::string_view::npos) return false;
  const auto parts = Split(text, " / ");
  std::uint32_t serial = 0;
  // The third " / " part, index 2, must be wholly hexadecimal; on failure serialNumber is left
  // unchanged.
  if (parts.size() < 3 || !ParseHex32(parts[2], serial)) return false;
  serialNumber = serial;
  return true;
}

bool ExtractUserID(std::string_view text, int& userID, const TVersionLog& log) {
  if (text.find("VERSION") == std::string_view::npos) return false;
  const auto user = text.find("User");
  if (user == std::string_view::npos) return false;
  const std::size_t at = user + 4;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') {
    Log(log, ".ExtractUserID failed");
    return false;
  }
  // Only one digit is read, so "User12" gives 1.
  userID = text[at] - '0';
  Log(log, ".ExtractUserID: " + std::to_string(userID));
  return true;
}

std::string ESPVersionReportText(const TVQ_VersionFields& f) {
  // An unknown serial (-1) is printed as all-ones, FFFFFFFF in 8 digits.
  const std::uint32_t serial = f.FVersionSerialNumber < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(f.FVersionSerialNumber);
  return "VERSION " + f.FHardFeatureString + " / # " + IntToHex(serial, 8) + " User " + std::to_string(f.FVersionUser) +
         " / " + f.FFWVersionString + " /" + " HW: " + f.FFPGAVersion + " /" + " IP: " + f.FVersionIP;
}

}  // namespace vq

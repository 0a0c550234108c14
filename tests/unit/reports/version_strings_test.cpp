/*
 * Checks how version replies become TVQ_VersionFields: Coldfire text after a 7001 code through
 * ExtractFirmware, ESP text through ESPExtractFirmware, the text-report line form, and the
 * serial-number and user-id helpers. Each reply is built by putting the bytes 7001 before plain
 * text. The tests check both the fields that are filled and the defaults that stay when parsing
 * fails. They also show which parts are read only from certain firmware versions.
 */
#include "reports/version_strings.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Concat;
using test::Exact;
using test::Hex;
using test::Text;

// No length or terminator is added, so the text ends exactly where the caller's string ends.
Bytes Version(std::string_view text) { return Concat({Hex("7001"), Text(text)}); }

// A fresh fields object is used on each call, so no field carries over between cases; a null ok
// pointer just skips reporting the result.
TVQ_VersionFields Coldfire(std::string_view text, bool* ok = nullptr) {
  TVQ_VersionFields f;
  const Exact bytes(Version(text));
  const bool result = ExtractFirmware(bytes.Span(), f);
  if (ok != nullptr) *ok = result;
  return f;
}

TEST(VersionStrings, ColdfireFullText) {
  bool ok = false;
  const auto f = Coldfire("VERSION TRV: 52 USCF 2021-03-04 12:00 / 210304.05 / 0012AB34 / 192.168.0.5 / User1\r\n", &ok);
  EXPECT_TRUE(ok);
  // On success the stored string drops the leading "VERSION" and the trailing CR LF but keeps the
  // space after "VERSION".
  EXPECT_EQ(f.FVersionString, " TRV: 52 USCF 2021-03-04 12:00 / 210304.05 / 0012AB34 / 192.168.0.5 / User1");
  EXPECT_EQ(f.FVersion, 52);
  // The TRV tag gives 0x0001, and the letters U and S before "CF" add 0x0002 and 0x0004.
  EXPECT_EQ(f.FHardFeature, 0x0001 | 0x0002 | 0x0004);
  EXPECT_EQ(f.FFirmwareDate, "2021-03-04");
  EXPECT_EQ(f.FFPGAVersion, "210304.05");
  // Version 52 is at least 40 and there are more than four "/" parts, so both the serial and the
  // IP (version 50 and up) are taken.
  EXPECT_EQ(f.FVersionSerialNumber, 0x0012AB34);
  EXPECT_EQ(f.FVersionIP, "192.168.0.5");
  EXPECT_FALSE(f.IsWQDonly());
}

TEST(VersionStrings, ColdfireTagsAndLetters) {
  // Each case pairs a text with its expected FHardFeature: the tag before the colon gives the base
  // bits, a "Raw" prefix adds none, and letters between the number and "CF" add bits (U 0x0002, F
  // 0x4000).
  struct Case {
    const char* text;
    std::uint16_t feature;
  } cases[] = {
      {"VERSION TRV: 45 CF 2020-01-01", 0x0001},
      {"VERSION TRP: 45 CF 2020-01-01", 0x0008},
      {"VERSION WQD: 45 CF 2020-01-01", 0x0002},
      {"VERSION TRW: 45 CF 2020-01-01", 0x2001},
      {"VERSION RawTRV: 45 CF 2020-01-01", 0x0001},
      {"VERSION XYZ: 45 CF 2020-01-01", 0x8000},
      {"VERSION TRV: 45 UFCF 2020-01-01", 0x0001 | 0x0002 | 0x4000},
      {"VERSION WQD: 45 CF 2020-01-01 FUS", 0x0002},  // letters after "CF " do not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Coldfire(c.text).FHardFeature, c.feature);
  }
  // Holds for the WQD tag alone; the full feature set above gives false.
  EXPECT_TRUE(Coldfire("VERSION WQD: 45 CF 2020-01-01").IsWQDonly());
}

TEST(VersionStrings, ColdfireUnknownTextKeepsDefaults) {
  bool ok = true;
  // Without the colon after the tag, parsing fails, and the whole text, "VERSION" included, is
  // still stored.
  const auto f = Coldfire("VERSION TRV 45 CF 2020-01-01", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.FVersion, -1);
  EXPECT_EQ(f.FHardFeature, kHardFeatureUnknown);
  EXPECT_EQ(f.FFirmwareDate, "");
  EXPECT_EQ(f.FVersionString, "VERSION TRV 45 CF 2020-01-01");

  // Other codes are not looked at and change nothing.
  TVQ_VersionFields g;
  g.FVersion = 7;
  // Only the 7001 code is read, so a 7002 reply leaves the earlier FVersion of 7 as it was.
  EXPECT_FALSE(ExtractFirmware(Hex("7002 56455253494F4E"), g));
  EXPECT_EQ(g.FVersion, 7);
  EXPECT_FALSE(ExtractFirmware(Hex("70"), g));
}

TEST(VersionStrings, ColdfireSerialNumberNeedsVersion40AndFourParts) {
  EXPECT_EQ(Coldfire("VERSION TRV: 39 CF 2019-01-01 / 190101.01 / 00ABCDEF / x").FVersionSerialNumber, -1);
  // From part 3 on, the first hexadecimal part.
  EXPECT_EQ(Coldfire("VERSION TRV: 40 CF 2019-01-01 / 190101.01 / User1 / 00ABCDEF").FVersionSerialNumber,
            0x00ABCDEF);
  // Three parts are too few for a serial even at version 40.
  EXPECT_EQ(Coldfire("VERSION TRV: 40 CF 2019-01-01 / 190101.01 / 00ABCDEF").FVersionSerialNumber, -1);
  // IP only from version 50 with more than four parts.
  EXPECT_EQ(Coldfire("VERSION TRV: 49 CF 2019 / f / 1 / 10.0.0.1 / x").FVersionIP, "");
  EXPECT_EQ(Coldfire("VERSION TRV: 50 CF 2019 / f / 1 / 10.0.0.1 / x").FVersionIP, "10.0.0.1");
}

TEST(VersionStrings, ColdfireWithoutSlashHasNoFPGAVersion) {
  const auto f = Coldfire("VERSION TRV: 45 CF 2020-01-01");
  EXPECT_EQ(f.FFPGAVersion, "");
  EXPECT_EQ(f.FFirmwareDate, "2020-01-01");
}

TEST(VersionStrings, ESPVersion) {
  const Exact bytes(Version("TRV-24 / 0012AB34 2 / FW: VQESP-1.14 2023-05-01 / HW: 230105.0A / IP: 0100A8C0\r"));
  TVQ_VersionFields f;
  EXPECT_TRUE(ESPExtractFirmware(bytes.Span(), 0x4001, f));
  EXPECT_EQ(f.FHardFeatureString, "TRV-24");
  EXPECT_EQ(f.FHardFeature, 0x4001);
  EXPECT_EQ(f.FVersionSerialNumber, 0x0012AB34);
  EXPECT_EQ(f.FVersionUser, 2);
  EXPECT_EQ(f.FFWVersionString, "VQESP-1.14 2023-05-01");
  EXPECT_EQ(f.FMajor, 1);
  EXPECT_EQ(f.FMinor, 14);
  // Major 1 and minor 14 give 1 * 100 + 14 = 114.
  EXPECT_EQ(f.FVersion, 114);
  EXPECT_EQ(f.FMajorMinorStr, "1.14");
  EXPECT_EQ(f.FFirmwareDate, "2023-05-01");
  EXPECT_EQ(f.FFPGAVersion, "230105.0A");
  // The IP hex 0100A8C0 is read as the little-endian bytes C0 A8 00 01, which gives 192.168.0.1.
  EXPECT_EQ(f.FVersionIP, "192.168.0.1");
  // The report text is rebuilt from the fields: "# " before the serial, "User" before its number,
  // and no "FW: " label.
  EXPECT_EQ(ESPVersionReportText(f),
            "VERSION TRV-24 / # 0012AB34 User 2 / VQESP-1.14 2023-05-01 / HW: 230105.0A / IP: 192.168.0.1");
}

TEST(VersionStrings, ESPBadParts) {
  TVQ_VersionFields f;
  EXPECT_FALSE(ESPExtractFirmware(Version(" \r\n"), 0, f));
  EXPECT_FALSE(ESPExtractFirmware(Version("TRV / xyz / FW 1.2 / HW 1 / IP: zz"), 0, f));
  // The failed parse leaves every unread field at its default: -1, 255 or empty.
  EXPECT_EQ(f.FVersionSerialNumber, -1);
  EXPECT_EQ(f.FVersionUser, 255);
  EXPECT_EQ(f.FVersion, -1);
  EXPECT_EQ(f.FFPGAVersion, "");
  EXPECT_EQ(f.FVersionIP, "");
  // A major number without a minor one is no version.
  EXPECT_FALSE(ESPExtractFirmware(Version("TRV / 1 1 / FW: A-2.x"), 0, f));
  // The major number is already written when the missing minor makes the parse fail.
  EXPECT_EQ(f.FMajor, 2);
  EXPECT_EQ(f.FMinor, -1);
}

TEST(VersionStrings, TextReportLine) {
  TVQ_VersionFields f;
  // In the line form, 7001 is written as four text characters that come right before "VERSION".
  EXPECT_TRUE(ExtractFirmwareVersionDateTextReport("7001VERSION WQD: 45 UCF 2020-01-01 / 200101.01 / User1 / 21.1.0", f));
  EXPECT_EQ(f.FVersion, 45);
  EXPECT_EQ(f.FHardFeature, 0x0002);
  EXPECT_EQ(f.FFirmwareDate, "2020-01-01");
  EXPECT_EQ(f.FFPGAVersion, "");  // the line form evaluates no "/" parts
  // A space between the code and "VERSION" is not allowed.
  EXPECT_FALSE(ExtractFirmwareVersionDateTextReport("7001 VERSION WQD: 45 CF 2020", f));
  EXPECT_FALSE(ExtractFirmwareVersionDateTextReport("7001VERSION unknown", f));
  // The failure resets FVersion from the 45 set by the earlier call.
  EXPECT_EQ(f.FVersion, -1);
}

TEST(VersionStrings, SerialNumberAndUserID) {
  std::int64_t serial = -1;
  EXPECT_TRUE(ExtractSerialNumber("VERSION TRV: 45 CF 2020 / 200101.01 / 00C0FFEE / x", serial));
  EXPECT_EQ(serial, 0x00C0FFEE);
  // Without the leading "VERSION" no serial is taken.
  EXPECT_FALSE(ExtractSerialNumber("TRV: 45 CF 2020 / 200101.01 / 00C0FFEE", serial));
  EXPECT_FALSE(ExtractSerialNumber("VERSION TRV / 200101.01", serial));

  int user = 0;
  EXPECT_TRUE(ExtractUserID("VERSION TRV: 45 / User3 / x", user));
  EXPECT_EQ(user, 3);
  user = 0;
  EXPECT_FALSE(ExtractUserID("VERSION TRV: 45 / User 3", user));
  EXPECT_FALSE(ExtractUserID("VERSION TRV: 45 / User", user));
  EXPECT_FALSE(ExtractUserID("User3", user));
  // None of the failed calls wrote the user id.
  EXPECT_EQ(user, 0);
}

}  // namespace
}  // namespace vq

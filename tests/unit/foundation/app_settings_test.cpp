/*
 * Tests TAppSettings against files in a per-test folder and against text loaded straight from
 * bytes. The file tests go through the AppSettingsFile fixture, which empties its folder before
 * each test, so a file found on disk can only come from that test. The value tests use
 * LoadFromBytes and compare Lines() exactly. Together they cover how line endings and encodings
 * are decoded and written back, how typed getters append defaults or fall back with a log line,
 * how reals are formatted under either decimal separator, case rules for keys and prefixes, the
 * version number, and what a failed save leaves behind.
 */
#include "foundation/app_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace vq {
namespace {

namespace fs = std::filesystem;

class AppSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty VQ_TEST_TMP replaces the system temp folder; an empty value counts as unset.
    const char* tmp = std::getenv("VQ_TEST_TMP");
    dir_ = (tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::temp_directory_path()) / "app_settings" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removing leftovers first matters for checks such as the one at 567, where a file kept from
    // an earlier run would look like a save that happened.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte, so CR LF and encoding marks can be compared exactly.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // code under test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

// A fresh object writes its AutoSaveSettings line and appends INI_Version on save, with CR LF
// endings; saving under a name also makes that name the object's Filename.
TEST_F(AppSettingsFile, FreshObjectSavesItsTwoOwnKeys) {
  TAppSettings settings;
  settings.SaveSettings(File("fresh.ini"));
  EXPECT_EQ(Read(File("fresh.ini")), "AutoSaveSettings=False\r\nINI_Version=0\r\n");
  EXPECT_EQ(settings.Filename(), File("fresh.ini"));
}

// Loading a missing file creates it empty and loads no values; a stored AutoSaveSettings=True is
// kept as a line but does not turn auto-save on.
TEST_F(AppSettingsFile, LoadCreatesMissingFileAndKeepsAutoSave) {
  TAppSettings settings;
  settings.LoadFromFile(File("missing.ini"));
  EXPECT_TRUE(fs::exists(File("missing.ini")));
  EXPECT_FALSE(settings.ValuesLoaded());
  EXPECT_TRUE(settings.Lines().empty());

  Write(File("one.ini"), "AutoSaveSettings=True\r\n");
  settings.LoadFromFile(File("one.ini"));
  EXPECT_TRUE(settings.ValuesLoaded());
  EXPECT_FALSE(settings.AutoSaveSettings());

  // A folder in place of the file cannot be read: an error, and the last load's state stays.
  fs::create_directories(File("folder.ini"));
  EXPECT_THROW(settings.LoadFromFile(File("folder.ini")), EFileError);
  EXPECT_TRUE(settings.ValuesLoaded());
  EXPECT_EQ(settings.Lines(), std::vector<std::string>{"AutoSaveSettings=True"});
}

// Each case gives the raw bytes, the lines they decode to and the encoding detected;
// writtenBackAlike is false where decoding loses detail, such as lone CR or LF endings, which save
// back as CR LF.
TEST(AppSettingsText, LineEndingsAndEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    TSettingsEncoding encoding;
    bool writtenBackAlike;  // saving the lines in that encoding gives the same bytes
  };
  const Case cases[] = {
      {"CR LF", "A=1\r\nB=2\r\n", {"A=1", "B=2"}, TSettingsEncoding::Ansi, true},
      {"lone CR, lone LF, no last end", "A=1\rB=2\nC=3", {"A=1", "B=2", "C=3"}, TSettingsEncoding::Ansi, false},
      {"empty line kept", "A=1\r\n\r\nB=2\r\n", {"A=1", "", "B=2"}, TSettingsEncoding::Ansi, true},
      {"8-bit byte for byte", "P=C:\\Daten\xE4\r\n", {"P=C:\\Daten\xE4"}, TSettingsEncoding::Ansi, true},
      {"UTF-8 mark", "\xEF\xBB\xBFP=\xC3\xA4\r\n", {"P=\xC3\xA4"}, TSettingsEncoding::Utf8, true},
      {"UTF-16 LE mark", std::string("\xFF\xFEP\0=\0\xE4\0\r\0\n\0", 12), {"P=\xC3\xA4"}, TSettingsEncoding::Utf16LE,
       true},
      {"UTF-16 BE mark, surrogate pair", std::string("\xFE\xFF\0P\0=\xD8\x3D\xDE\x00\0\r\0\n", 14),
       {"P=\xF0\x9F\x98\x80"}, TSettingsEncoding::Utf16BE, true},
      {"UTF-16 lone surrogate, odd byte", std::string("\xFF\xFE\x00\xD8" "A", 5), {"\xEF\xBF\xBD"},
       TSettingsEncoding::Utf16LE, false},
  };
  for (const auto& c : cases) {
    // Starts value-initialised so the check at 429 shows what DecodeSettingsText itself reported.
    TSettingsEncoding encoding{};
    EXPECT_EQ(DecodeSettingsText(c.bytes, encoding), c.lines) << c.name;
    EXPECT_EQ(encoding, c.encoding) << c.name;
    if (c.writtenBackAlike) {
      EXPECT_EQ(EncodeSettingsText(c.lines, c.encoding), c.bytes) << c.name;
    }
  }
}

TEST_F(AppSettingsFile, SaveWritesBackTheLoadedEncoding) {
  const std::string utf16(std::string("\xFF\xFE" "K\0=\0\xE4\0\r\0\n\0", 12));
  Write(File("wide.ini"), utf16);
  TAppSettings settings;
  settings.LoadFromFile(File("wide.ini"));
  // The lookup key "k" finds the stored "K", and the UTF-16 value comes back as UTF-8.
  EXPECT_EQ(settings.GetValue("k", ""), "\xC3\xA4");
  settings.SaveSettings();
  // The argument-less save goes to the loaded file and keeps the UTF-16 LE mark and width; only
  // INI_Version is appended, because loading replaced the object's own AutoSaveSettings line.
  EXPECT_EQ(Read(File("wide.ini")), utf16 + std::string("I\0N\0I\0_\0V\0e\0r\0s\0i\0o\0n\0=\0" "0\0\r\0\n\0", 30));
}

// Each missing key appends "Key=default" in call order, after the fresh object's own line; a NaN
// default is written as an empty value, "Gap=".
TEST(AppSettingsValues, MissingKeysAppendTheirDefaults) {
  TAppSettings s;
  EXPECT_TRUE(s.GetValue("Flag", true));
  EXPECT_EQ(s.GetValue("Count", std::int32_t{-7}), -7);
  EXPECT_EQ(s.GetUValue("Big", 4000000000u), 4000000000u);
  EXPECT_EQ(s.GetValue("Letter", 'x'), 'x');
  EXPECT_EQ(s.GetValue("Ratio", 0.5), 0.5);
  EXPECT_TRUE(std::isnan(s.GetValue("Gap", std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(s.GetValue("Name", "abc"), "abc");
  const std::vector<std::string> expected = {"AutoSaveSettings=False", "Flag=True", "Count=-7", "Big=4000000000",
                                             "Letter=x", "Ratio=0.5", "Gap=", "Name=abc"};
  EXPECT_EQ(s.Lines(), expected);
}

// A value that does not convert counts as missing: the default comes back, the key gets no
// second line, and the logger hears which line it was.
TEST(AppSettingsValues, PresentValuesConvertOrGiveTheDefault) {
  TAppSettings s;
  std::vector<std::string> logged;
  s.SetLogger([&logged](const std::string& line) { logged.push_back(line); });
  // The text uses LF-only endings; getters that read a bad value are the ones in the table at 483.
  s.LoadFromBytes(
      "B1=True\nB2=true\nI1= -42\nI2=2147483648\nI3=12a\nU1=-1\nU2=4294967297\nU3=x\n"
      "R1=3.5\nR2=3,5\nR3=.5\nR4=\nR5=1E-3\nR6=abc\nR7=nan\nC1=\nT1=\n");
  const std::vector<std::string> loaded = s.Lines();
  EXPECT_TRUE(s.GetValue("b1", false));
  EXPECT_FALSE(s.GetValue("B2", true));  // only "True" as written is true
  EXPECT_EQ(s.GetValue("I1", std::int32_t{0}), -42);
  // Unsigned reads wrap modulo 2^32: "-1" gives 0xFFFFFFFF, and 4294967297, which is 2^32 + 1,
  // gives 1.
  EXPECT_EQ(s.GetUValue("U1", 0), 0xFFFFFFFFu);
  EXPECT_EQ(s.GetUValue("U2", 0), 1u);
  // An empty char value gives the default, but an empty string value is returned as it is.
  EXPECT_EQ(s.GetValue("C1", 'z'), 'z');
  EXPECT_EQ(s.GetValue("T1", "default"), "");
  EXPECT_TRUE(logged.empty());

  struct Unconverted {
    const char* key;
    std::function<bool()> readsDefault;
  };
  // I2 is one past the int32 maximum, I3 has trailing letters, and R7's "nan" is text that the
  // real parser does not accept.
  const Unconverted cases[] = {
      {"I2", [&] { return s.GetValue("I2", std::int32_t{7}) == 7; }},
      {"I3", [&] { return s.GetValue("I3", std::int32_t{-7}) == -7; }},
      {"U3", [&] { return s.GetUValue("U3", 9u) == 9u; }},
      {"R6", [&] { return s.GetValue("R6", 2.5) == 2.5; }},
      {"R7", [&] { return s.GetValue("R7", -1.0) == -1.0; }},
  };
  for (const auto& c : cases) {
    logged.clear();
    EXPECT_TRUE(c.readsDefault()) << c.key;
    ASSERT_EQ(logged.size(), 1u) << c.key;
    EXPECT_NE(logged[0].find(std::string(c.key) + "="), std::string::npos) << logged[0];
  }
  // Because the stored text did not convert, the defaults were not appended, which keeps Lines()
  // unchanged.
  EXPECT_EQ(s.Lines(), loaded);

  // Under either separator, "3.5" and "3,5" both read as 3.5, an empty value reads as NaN and
  // exponent notation is accepted.
  for (const char separator : {'.', ','}) {
    TVQ_FormatSettings format;
    ASSERT_TRUE(TVQ_FormatSettings::ForDecimalSeparator(separator, format));
    s.SetFormatSettings(format);
    EXPECT_EQ(s.GetValue("R1", 0.0), 3.5) << separator;
    EXPECT_EQ(s.GetValue("R2", 0.0), 3.5) << separator;
    EXPECT_TRUE(std::isnan(s.GetValue("R4", 0.0))) << separator;
    EXPECT_EQ(s.GetValue("R5", 0.0), 0.001) << separator;
    EXPECT_THROW(s.ParseReal("abc"), EConvertError) << separator;
  }
  // ".5" converts only while '.' is the decimal separator.
  s.SetFormatSettings({'.', ','});
  EXPECT_EQ(s.GetValue("R3", 0.0), 0.5);
  s.SetFormatSettings({',', '.'});
  logged.clear();
  EXPECT_EQ(s.GetValue("R3", 4.0), 4.0);  // a leading separator is not normalised
  EXPECT_EQ(logged.size(), 1u);
}

// The expected texts show the format: no trailing zeros, whole numbers without a separator,
// exponent form with E and no plus sign or leading zeros, at most 15 significant digits (so 0.1 +
// 0.2 prints 0.3), and NaN as empty text.
TEST(AppSettingsValues, RealTexts) {
  struct Case {
    double value;
    const char* point;
    const char* comma;
  };
  const Case cases[] = {
      {0.0, "0", "0"},
      {3.5, "3.5", "3,5"},
      {-2.25, "-2.25", "-2,25"},
      {100.0, "100", "100"},
      {0.00001, "0.00001", "0,00001"},
      {1.5e-6, "1.5E-6", "1,5E-6"},
      {1e15, "1E15", "1E15"},
      {123456789012345678.0, "1.23456789012346E17", "1,23456789012346E17"},
      {0.1 + 0.2, "0.3", "0,3"},
      {std::numeric_limits<double>::quiet_NaN(), "", ""},
  };
  TAppSettings point;
  point.SetFormatSettings({'.', ','});
  TAppSettings comma;
  comma.SetFormatSettings({',', '.'});
  for (const auto& c : cases) {
    EXPECT_EQ(point.FormatReal(c.value), c.point);
    EXPECT_EQ(comma.FormatReal(c.value), c.comma);
    // NaN is left out of the read-back because its text is empty.
    if (!std::isnan(c.value)) {
      // Either separator reads back under either convention.
      EXPECT_EQ(point.FormatReal(point.ParseReal(c.comma)), c.point);
      EXPECT_EQ(comma.FormatReal(comma.ParseReal(c.point)), c.comma);
    }
  }
}

TEST_F(AppSettingsFile, SettersChangeInPlaceDeleteAndSaveOnlyOnChange) {
  TAppSettings s;
  s.SetValue("First", "1");
  s.SetValue("Second", std::int32_t{2});
  s.SetValue("Third", 3.5);
  s.SetValue("FIRST", "one");  // same key, other case: changed in place
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"AutoSaveSettings=False", "FIRST=one", "Second=2", "Third=3.5"}));
  // An empty string or a NaN removes the line; the NaN read at 559 then appends "Third=" again, as
  // a missing key would.
  s.SetValue("Second", "");
  s.SetValue("Third", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"AutoSaveSettings=False", "FIRST=one"}));
  EXPECT_TRUE(std::isnan(s.GetValue("Third", std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(s.Lines().back(), "Third=");

  s.SaveSettings(File("auto.ini"));
  s.SetAutoSaveSettings(true);  // a change of the stored flag: saved at once
  EXPECT_NE(Read(File("auto.ini")).find("AutoSaveSettings=True\r\n"), std::string::npos);
  fs::remove(File("auto.ini"));
  // The file was removed just before, so its absence shows that an unchanged value triggers no
  // save.
  s.SetValue("First", "one");  // unchanged: no save
  EXPECT_FALSE(fs::exists(File("auto.ini")));
  s.SetValue("First", "uno");
  EXPECT_NE(Read(File("auto.ini")).find("First=uno\r\n"), std::string::npos);
}

// Value lookup ignores case, but TestKeys and RemoveKeys match prefixes case-sensitively; a line
// without '=' survives both.
TEST(AppSettingsValues, LookupIgnoresCasePrefixesRespectIt) {
  TAppSettings s;
  s.LoadFromBytes("CurrentStartTime=20240131_120500\r\nCurrentFile1=a\r\nno key line\r\n");
  EXPECT_EQ(s.GetValue("CURRENTSTARTTIME", ""), "20240131_120500");
  EXPECT_FALSE(s.TestKeys("current"));
  s.RemoveKeys("current");
  EXPECT_EQ(s.Lines().size(), 3u);
  EXPECT_TRUE(s.TestKeys("Current"));
  s.RemoveKeys("Current");
  EXPECT_EQ(s.Lines(), std::vector<std::string>{"no key line"});
}

// SetVersionFormat ignores a lower number, and loading a higher stored one raises it to 5.
TEST_F(AppSettingsFile, VersionOnlyGrowsAndBadStoredVersionDoesNotStopTheSave) {
  TAppSettings s;
  s.SetVersionFormat(3);
  s.SetVersionFormat(2);
  EXPECT_EQ(s.VersionFormat(), 3);
  s.LoadFromBytes("INI_Version=5\r\n");
  EXPECT_EQ(s.VersionFormat(), 5);
  s.LoadFromBytes("INI_Version=abc\r\n");
  std::vector<std::string> logged;
  s.SetLogger([&logged](const std::string& line) { logged.push_back(line); });
  // The logger is attached after the load, so the single log line comes from reading the bad
  // stored version, which leaves 5 in place.
  EXPECT_EQ(s.VersionFormat(), 5);
  EXPECT_EQ(logged.size(), 1u);
  s.SaveSettings(File("version.ini"));
  // The saved file holds only the version line, because the last load replaced every other line.
  EXPECT_EQ(Read(File("version.ini")), "INI_Version=5\r\n");
}

// A failed save is logged as "can't save <path>" and does not throw; no ".new" file is left next
// to the target, and the values in memory stay.
TEST_F(AppSettingsFile, FailedSaveIsLoggedAndLeavesNothingBehind) {
  TAppSettings s;
  std::vector<std::string> logged;
  s.SetLogger([&logged](const std::string& line) { logged.push_back(line); });
  s.SetValue("New", "2");
  // A folder where the file should be, and a folder that does not exist.
  fs::create_directories(File("blocked.ini"));
  EXPECT_NO_THROW(s.SaveSettings(File("blocked.ini")));
  EXPECT_TRUE(fs::is_directory(File("blocked.ini")));
  EXPECT_FALSE(fs::exists(File("blocked.ini.new")));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("can't save " + File("blocked.ini")), std::string::npos) << logged[0];
  EXPECT_NO_THROW(s.SaveSettings(File("no/such/folder.ini")));
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(s.GetValue("New", ""), "2");

  // A save that works replaces the file whole and logs nothing.
  Write(File("kept.ini"), "Old=1\r\n");
  s.SaveSettings(File("kept.ini"));
  // The old content "Old=1" is gone: a working save replaces the whole file and leaves no ".new"
  // file behind.
  EXPECT_EQ(Read(File("kept.ini")), "AutoSaveSettings=False\r\nNew=2\r\nINI_Version=0\r\n");
  EXPECT_FALSE(fs::exists(File("kept.ini.new")));
  EXPECT_EQ(logged.size(), 2u);
}

}  // namespace
}  // namespace vq

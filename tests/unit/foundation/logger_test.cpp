// Log files: the line layout, size limits, error-only mode and the exception dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/logger.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory under the temp path and a new logger id. TearDown
// switches the file off, so every test ends with its log file closed, even when an assertion fails
// midway.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / "vq-logger-tests" / info->name();
    // Removing first clears files left by an earlier run, so existence checks and rotation
    // listings see only this run's output.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    id_ = log::Create();
  }
  void TearDown() override { log::SetFileName(id_, "", false); }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  int id_ = -1;
};

TEST_F(LoggerTest, LinesCarryTimeAndThreadOnlyWhenTheyChange) {
  log::SetFileName(id_, File("a.txt"), false);
  log::Info(id_, "first");
  log::Info(id_, "second");
  log::Warn(id_, "careful");
  log::Error(id_, "broken");
  log::SetFileName(id_, "", false);
  const std::string text = Read(File("a.txt"));
  // The first line carries either a time with milliseconds and an 8-digit hex thread id, or blanks
  // of the same width (12 and 8). Lines end in CRLF.
  const std::regex stamped(R"((\d\d:\d\d:\d\d\.\d{3}| {12}) ([0-9A-F]{8}| {8}) first\r\n)");
  EXPECT_TRUE(std::regex_search(text, stamped)) << text;
  // Within one millisecond the same thread leaves both columns blank; otherwise
  // at least the thread column repeats as blanks.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\r\n(\d\d:\d\d:\d\d\.\d{3}| {12}) {9} second\r\n)"))) << text;
  EXPECT_NE(text.find("WARN:  careful\r\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR: broken\r\n"), std::string::npos);
  EXPECT_NE(text.find("Log file opened: " + File("a.txt")), std::string::npos);
  // The header records the settings in force, so a file opened with no limit reports SizeLimit=0
  // and Type=logUnlimited.
  EXPECT_NE(text.find("ID=" + std::to_string(id_) + ", SizeLimit=0, Type=logUnlimited, errorLog=False"),
            std::string::npos);
}

TEST_F(LoggerTest, LimitTypesAndDefaultSize) {
  TLogLimitType type{};
  std::uint32_t size = 0;
  // A size of 0 with a limiting type falls back to a default of 20971520 bytes. logUnlimited
  // stores 0 whatever size is passed.
  log::SetLimit(id_, logOverwrite, 0);
  log::LimitOf(id_, type, size);
  EXPECT_EQ(type, logOverwrite);
  EXPECT_EQ(size, 20971520u);
  log::SetLimit(id_, logUnlimited, 5000);
  log::LimitOf(id_, type, size);
  EXPECT_EQ(size, 0u);
}

// In error-only mode, a file that received no error is deleted when it is switched off. One Error
// call is enough to keep it.
TEST_F(LoggerTest, ErrorOnlyFileSurvivesOnlyWithAnError) {
  log::SetFileName(id_, File("quiet.txt"), true);
  log::Info(id_, "nothing bad");
  log::SetFileName(id_, "", true);
  EXPECT_FALSE(fs::exists(File("quiet.txt")));

  log::SetFileName(id_, File("loud.txt"), true);
  log::Error(id_, "bad");
  log::SetFileName(id_, "", true);
  EXPECT_TRUE(fs::exists(File("loud.txt")));
}

TEST_F(LoggerTest, HeaderOnlyFileIsRemovedWhenSwitchedOff) {
  log::SetFileName(id_, File("empty.txt"), false);
  log::SetFileName(id_, "", false);
  EXPECT_FALSE(fs::exists(File("empty.txt")));
}

// 400 short lines exceed 4000 bytes, so the file wraps at least once. It keeps a marker naming the
// limit and an overwrite notice, stays under twice the limit, and still holds the newest line.
TEST_F(LoggerTest, OverwriteLimitWrapsInPlace) {
  log::SetLimit(id_, logOverwrite, 4000);
  log::SetFileName(id_, File("ring.txt"), false);
  for (int i = 0; i < 400; ++i) log::Info(id_, "line " + std::to_string(i));
  const std::string text = Read(File("ring.txt"));
  EXPECT_NE(text.find("LogSizeLimit (4000) reached"), std::string::npos);
  EXPECT_NE(text.find("Log file overwritten: " + File("ring.txt")), std::string::npos);
  EXPECT_LT(fs::file_size(File("ring.txt")), 8000u);
  EXPECT_NE(text.find("line 399"), std::string::npos);
}

// 300 entries at a 3000-byte limit force at least two rotations, usually within the same second.
// Rotated names therefore need more than a seconds timestamp to stay distinct. Every entry must
// appear in exactly the rotated files, and the first file names its successor, which must exist.
TEST_F(LoggerTest, CreateNewLimitContinuesInAFreshFileWithoutLosingLines) {
  log::SetLimit(id_, logCreateNew, 3000);
  log::SetFileName(id_, File("rot.txt"), false);
  for (int i = 0; i < 300; ++i) log::Info(id_, "entry " + std::to_string(i));
  log::SetFileName(id_, "", false);
  const auto files = FilesStartingWith("rot_");
  ASSERT_GE(files.size(), 3u) << "several rotations within one second must not overwrite each other";
  std::string all;
  for (const auto& f : files) all += Read(f);
  for (int i = 0; i < 300; ++i)
    EXPECT_NE(all.find("entry " + std::to_string(i) + "\r\n"), std::string::npos) << i;
  const std::regex next(R"(Continue in next Log file: (\S+))");
  std::smatch m;
  const std::string first = Read(files.front());
  ASSERT_TRUE(std::regex_search(first, m, next)) << first;
  EXPECT_TRUE(fs::exists(m[1].str())) << m[1].str();
}

TEST_F(LoggerTest, ExceptionDumpHoldsTheLastThousandLinesOldestFirst) {
  log::SetSaveEnabled(id_, true);
  log::SetSavePath(id_, dir_.string());
  for (int i = 0; i < 1500; ++i) log::Info(id_, "saved " + std::to_string(i));
  log::Exception(id_, "boom", EVQ_Exception("bad thing"));
  const std::string dump = log::LastDumpFile(id_);
  ASSERT_FALSE(dump.empty());
  EXPECT_NE(dump.find("ExceptionLog_" + std::to_string(id_) + "_"), std::string::npos);
  std::ifstream in(dump);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_NE(lines.front().find("saved 503"), std::string::npos) << lines.front();
  EXPECT_NE(lines[996].find("saved 1499"), std::string::npos);
  EXPECT_NE(lines[997].find("ERROR: boom"), std::string::npos);
  EXPECT_NE(lines[998].find("EXCEP: EVQ_Exception bad thing"), std::string::npos);
  EXPECT_NE(lines[999].find("STACK: "), std::string::npos);
}

// A file in a directory that does not exist cannot be created. The logger records the name in
// ErrorMessage, stays disabled and keeps no file name.
TEST_F(LoggerTest, UnwritableFileReportsItsNameAndStaysOff) {
  const std::string bad = (dir_ / "missing" / "x.txt").string();
  log::SetFileName(id_, bad, false);
  EXPECT_EQ(log::ErrorMessage(id_), "Logfile not created: " + bad);
  EXPECT_FALSE(log::Enabled(id_));
  EXPECT_EQ(log::FileName(id_), "");
}

// Negative ids and ids far beyond any created logger must be no-ops or return empty or false
// values, not crash.
TEST(LoggerIds, InvalidIdsAreIgnored) {
  log::Info(-1, "x");
  log::Info(1 << 20, "x");
  EXPECT_FALSE(log::Enabled(-5));
  EXPECT_EQ(log::FileName(99999), "");
}

}  // namespace
}  // namespace vq

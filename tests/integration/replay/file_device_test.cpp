// Replay of recorded files: refills, end of file, loops, text lines, pacing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transport/replay/file_device.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// Time moves only when a test adds to now, starting at 1000 ms; the wait test hands this clock to
// the device, so its pacing is measured against these steps and not against real time.
class ManualClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return now; }
  std::uint32_t now = 1000;
};

class FileDeviceTest : public ::testing::Test {
 protected:
  // Each test gets a directory named after itself under the temp directory, emptied first, so
  // files left by an earlier run cannot change what is replayed.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "vq-file-device" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The file is written in binary mode, so "\n" is not turned into "\r\n" and each line-end case
  // reaches the device exactly as built; the stream is a temporary, so it is closed and flushed
  // before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
  ManualClock clock_;
};

// Only the exact-case suffixes "_VQ_ReportData.txt" and "_VQ_RawData.bin" choose the text or raw
// type; a lower-case report name, or any other name, falls back to binary.
TEST_F(FileDeviceTest, TypeFollowsTheNameCaseSensitively) {
  EXPECT_EQ(TVQ_FileDeviceItem::TypeForName("/x/20240101_120000_run_VQ_ReportData.txt"), VQ_TxtFile);
  EXPECT_EQ(TVQ_FileDeviceItem::TypeForName("/x/20240101_120000_run_vq_reportdata.txt"), VQ_BinFile);
  EXPECT_EQ(TVQ_FileDeviceItem::TypeForName("/x/a_VQ_RawData.bin"), VQ_RawFile);
  EXPECT_EQ(TVQ_FileDeviceItem::TypeForName("/x/capture.bin"), VQ_BinFile);
}

TEST_F(FileDeviceTest, SerialNumbersCountUpAndMissingFilesFailCreation) {
  const auto path = Write("a.bin", "x");
  TVQ_FileDeviceItem first(-1, 0, nullptr, true, path);
  TVQ_FileDeviceItem second(-1, 0, nullptr, true, path);
  EXPECT_EQ(second.GetSerialNumberValue(), first.GetSerialNumberValue() + 1);
  // A path that does not exist throws EVQ_Exception at construction, before any OpenPort.
  EXPECT_THROW(TVQ_FileDeviceItem(-1, 0, nullptr, true, (dir_ / "missing.bin").string()), EVQ_Exception);
}

TEST_F(FileDeviceTest, EmptyFileFailsToOpenUnlessLooping) {
  const auto path = Write("empty.bin", "");
  TVQ_FileDeviceItem once(-1, 0, nullptr, true, path);
  std::string message;
  EXPECT_FALSE(once.OpenPort(message));
  EXPECT_EQ(message, "File " + path + " EOF reached");
  // With LoopForEver the empty file opens, and the first read gives nothing instead of an error.
  TVQ_FileDeviceItem loop(-1, 0, nullptr, true, path);
  loop.LoopForEver = true;
  EXPECT_TRUE(loop.OpenPort(message));
  EXPECT_EQ(loop.DeviceRead(1), "");
}

TEST_F(FileDeviceTest, BinaryBytesAreReplayedThenTheDeviceEnds) {
  const auto path = Write("data.bin", "ABCDEF");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  // Each read returns at most the count asked for: 4 gives "ABCD", 2 gives the remaining "EF", and
  // the next read finds end of file.
  EXPECT_EQ(dev.DeviceRead(4), "ABCD");
  EXPECT_EQ(dev.DeviceRead(2), "EF");
  EXPECT_EQ(dev.DeviceRead(1), "");
  EXPECT_EQ(dev.ErrorCode(), VQ_Err_EndOfFile);
  EXPECT_EQ(dev.ErrorMessage(), "File " + path + " EOF reached");
  EXPECT_FALSE(dev.PortIsOpened());
  EXPECT_FALSE(dev.OpenPort(message)) << "a released file does not open again";
}

TEST_F(FileDeviceTest, LoopForEverStartsAgainAtTheBeginning) {
  const auto path = Write("loop.bin", "XY");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  dev.LoopForEver = true;
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  // A non-blocking read that triggers a refill returns empty once; the data follows.
  std::string seen;
  // Up to 20 reads of 2 bytes leave room for the empty reads at each refill; five passes of "XY"
  // fill the 10 bytes.
  for (int i = 0; i < 20 && seen.size() < 10; ++i) seen += dev.DeviceRead(2);
  EXPECT_EQ(seen, "XYXYXYXYXY");
}

TEST_F(FileDeviceTest, TextFileDeliversLinesIncludingTheLastWithoutLineEnd) {
  const auto path = Write("run_VQ_ReportData.txt", "0100; 1\r\n7016; 10\r\nlast");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  // A count of 0 on a text file returns one line without its "\r\n".
  EXPECT_EQ(dev.DeviceRead(0), "0100; 1");
  // The flag is still false after the "0100" line and only turns true once the "7016" line has
  // been read.
  EXPECT_FALSE(dev.TimestampReceived());
  EXPECT_EQ(dev.DeviceRead(0), "7016; 10");
  EXPECT_TRUE(dev.TimestampReceived());
  EXPECT_EQ(dev.DeviceRead(0), "last");
  EXPECT_EQ(dev.DeviceRead(0), "");
  EXPECT_EQ(dev.ErrorCode(), VQ_Err_EndOfFile);
  EXPECT_FALSE(dev.PortIsOpened());
}

TEST_F(FileDeviceTest, LongTextLinesSpanSeveralTakes) {
  const std::string longLine(2000, 'z');
  const auto path = Write("long_VQ_ReportData.txt", longLine + "\r\nnext\r\n");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  EXPECT_EQ(dev.DeviceRead(0), longLine);
  EXPECT_EQ(dev.DeviceRead(0), "next");
}

// Files written or edited on Linux end their lines with LF alone; both kinds replay line for
// line, and so does a file that mixes them.
TEST_F(FileDeviceTest, LineEndsOfEitherKindReplayAlike) {
  const std::vector<std::string> lines = {"7001VERSION x", "0100; 12.5; -3", "7016; 10", "", "7F22: Timestamp missing"};
  struct Case {
    const char* name;
    const char* lineEnd;
    const char* lastEnd;  // the last line's end: none is fine too
  };
  const Case cases[] = {
      {"crlf", "\r\n", "\r\n"}, {"lf", "\n", "\n"}, {"lf_unterminated", "\n", ""}, {"crlf_unterminated", "\r\n", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // Every line but the last gets lineEnd; for "lf_unterminated" the text ends "7016; 10\n\n7F22:
    // Timestamp missing" with no final "\n".
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() ? c.lineEnd : c.lastEnd);
    const auto path = Write(std::string(c.name) + "_VQ_ReportData.txt", text);
    TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
    std::string message;
    ASSERT_TRUE(dev.OpenPort(message));
    for (const std::string& line : lines) {
      if (line.empty()) continue;  // an empty line reads as "nothing": see below
      std::string got = dev.DeviceRead(0);
      while (got.empty() && dev.PortIsOpened()) got = dev.DeviceRead(0);
      EXPECT_EQ(got, line);
    }
    EXPECT_EQ(dev.DeviceRead(0), "");
    EXPECT_EQ(dev.ErrorCode(), VQ_Err_EndOfFile);
  }
}

TEST_F(FileDeviceTest, MixedLineEndsAndLoneCarriageReturnsInsideALine) {
  const auto path = Write("mixed_VQ_ReportData.txt", "0100; 1\n0100; 2\r\n0100;\r3\r\n");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  EXPECT_EQ(dev.DeviceRead(0), "0100; 1");
  EXPECT_EQ(dev.DeviceRead(0), "0100; 2");
  // "\r3" stays inside the line, because only a "\r" directly before "\n" is dropped.
  EXPECT_EQ(dev.DeviceRead(0), "0100;\r3") << "only the CR before a line feed belongs to the line end";
}

TEST_F(FileDeviceTest, AFileWithoutLineEndsIsCutIntoBoundedLines) {
  // Not a report file at all: it must not be read whole into one line.
  const std::string blob(200000, '7');
  const auto path = Write("blob_VQ_ReportData.txt", blob);
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  std::size_t total = 0;
  for (std::string line = dev.DeviceRead(0); !line.empty(); line = dev.DeviceRead(0)) {
    // With 200000 bytes and lines of at most 65536, the loop needs at least four non-empty reads;
    // the first empty read ends it.
    EXPECT_LE(line.size(), 65536u);
    total += line.size();
  }
  EXPECT_EQ(total, blob.size()) << "nothing is lost, only cut";
}

TEST_F(FileDeviceTest, WaitHoldsBackNonBlockingReadsUntilItRunsOut) {
  const auto path = Write("w.bin", "ABCD");
  TVQ_FileDeviceItem dev(-1, 0, nullptr, true, path, &clock_);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message));
  dev.SetWaitMs(500);
  // One millisecond short of the 500 ms wait, a non-blocking read still gives nothing; at exactly
  // 500 ms the first byte comes.
  clock_.now += 499;
  EXPECT_EQ(dev.DeviceRead(1), "");
  clock_.now += 1;
  EXPECT_EQ(dev.DeviceRead(1), "A");
  // Writing is still accepted while reads are being held back.
  EXPECT_TRUE(dev.DeviceWrite("\x01"));
}

}  // namespace
}  // namespace vq

// Recording through the exports: the output path's write probe, raw recording chosen by the
// tag alone, a report file that stops taking lines, and a live link's binary recording
// replayed into the lines it gave live.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "emulators/serial_card_emulator.hpp"
#include "export_test.hpp"
#include "foundation/datetime.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class RecordingExports : public ExportTest {
 protected:
  void TearDown() override { api.Multi_CloseConnection(0); }

  int32_t Open(const std::string& connection) {
    Put(connection);
    return api.Multi_OpenConnection(0, buf, 0);
  }
  std::string SetOutputPath(const fs::path& folder) {
    const char* error = api.Multi_SetOutputPath(0, folder.string().c_str());
    return error != nullptr ? error : "";
  }
  // Lines until `count` measurements came; a replay also ends at its end of file (code 7).
  // The time limit only keeps a hang from stalling the run.
  std::vector<std::string> ReadMeasurements(int count, int ms = 60000, bool replay = false) {
    std::vector<std::string> lines;
    int measurements = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    while (measurements < count && Clock::now() < end) {
      const int32_t r = api.Multi_GetReport(0, line);
      if (replay && r == 7 && Contains(line, "EOF reached")) break;
      // A live line may stall and recover (a loaded machine, a resend): said, not failed.
      if (!replay && (Contains(line, "Data transfer interrupted") || Contains(line, "Data transmission recovered")))
        continue;
      EXPECT_EQ(r, 1) << line;
      if (line[0] == '\0') {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      lines.emplace_back(line);
      if (line[0] < '7') ++measurements;
    }
    return lines;
  }
  static std::vector<fs::path> FilesEndingWith(const fs::path& folder, const std::string& end) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
        found.push_back(e.path());
    }
    return found;
  }
};

TEST_F(RecordingExports, WriteProbeLeavesTheCallersOwnFiles) {
  const fs::path folder = ScratchFolder();
  std::ofstream(folder / "test.txt") << "the caller's own";
  EXPECT_EQ(SetOutputPath(folder), "");
  EXPECT_EQ(ReadFile(folder / "test.txt"), "the caller's own");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no probe left behind";
}

// Only the tag asks for raw blocks, not a folder on the way that happens to contain "Raw".
TEST_F(RecordingExports, RawRecordingFollowsTheTagNotTheFolder) {
  vq::test::TEmulatorOptions o;
  o.Peer = vq::test::TEmulatedPeer::ESP;
  vq::test::TSerialCardEmulator card(o);
  std::string error;
  ASSERT_TRUE(card.Start(error)) << error;
  const fs::path folder = ScratchFolder() / "RawStore";
  ASSERT_EQ(SetOutputPath(folder), "");
  api.Multi_Debug(0, 1, "raw");
  ASSERT_EQ(Open(card.DevicePath() + ":115200"), 1) << Text();
  EXPECT_EQ(api.Multi_StartSaveBinaryData(0, "plain"), 1);
  EXPECT_EQ(api.Multi_StartSaveBinaryData(0, "RawBlocks"), 1);
  api.Multi_CloseConnection(0);
  api.Multi_Debug(0, 0, "");
  const std::string log = ReadFile(folder / "VQ_DLL_LOG_raw.txt");
  EXPECT_TRUE(Contains(log, "_plain_VQ_BinaryData.bin, SaveRawData=False")) << log;
  EXPECT_TRUE(Contains(log, "_RawBlocks_VQ_BinaryData.bin, SaveRawData=True")) << log;
}

// A report file that no longer takes lines (a full disk, shown by the system's full device)
// is given up with a log line; the caller's lines go on.
TEST_F(RecordingExports, FullReportFileStillDeliversTheLines) {
  const fs::path full = "/dev/full";
  if (!fs::exists(full)) GTEST_SKIP() << "no full device on this system";
  const fs::path folder = ScratchFolder();
  ASSERT_EQ(SetOutputPath(folder), "");
  // The file's name carries the second it starts in: every second it may start in leads there.
  const std::time_t now = std::time(nullptr);
  for (int s = -1; s <= 5; ++s) {
    const std::time_t t = now + s;
    const std::tm* tm = std::localtime(&t);
    const vq::platform::LocalTime at{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                                     tm->tm_sec, 0};
    std::error_code ec;
    fs::create_symlink(full, folder / (vq::FormatFileStamp(at) + "_full_VQ_ReportData.txt"), ec);
    if (ec) GTEST_SKIP() << "no links here: " << ec.message();
  }
  api.Multi_Debug(0, 1, "full");
  ASSERT_EQ(Open("DemoData"), 1) << Text();
  ASSERT_EQ(api.Multi_StartSaveReportData(0, "full"), 1);
  // Two measurements at the default rate: ten stamps before each.
  const auto lines = ReadMeasurements(2);
  EXPECT_GE(lines.size(), 20u);
  EXPECT_EQ(api.Multi_StopSaveReportData(0), 0) << "the failed file was closed already";
  api.Multi_CloseConnection(0);
  api.Multi_Debug(0, 0, "");
  EXPECT_TRUE(Contains(ReadFile(folder / "VQ_DLL_LOG_full.txt"), ".WriteReport failed, report recording stopped"));
}

TEST_F(RecordingExports, BinaryRecordingOfALiveLinkReplaysIntoTheSameLines) {
  vq::test::TEmulatorOptions o;
  o.Peer = vq::test::TEmulatedPeer::ESP;
  o.Channels = 4;
  vq::test::TSerialCardEmulator card(o);
  std::string error;
  ASSERT_TRUE(card.Start(error)) << error;
  const fs::path folder = ScratchFolder();
  ASSERT_EQ(SetOutputPath(folder), "");
  ASSERT_EQ(Open(card.DevicePath() + ":115200"), 1) << Text();
  ReadMeasurements(5);
  ASSERT_EQ(api.Multi_StartSaveBinaryData(0, "live"), 1);
  auto live = ReadMeasurements(40);
  // A report damaged on the line: the library asks for it again and the card resends from
  // there, reports the library already had among them. The recording keeps each once.
  card.CorruptNextReport();
  for (auto& line : ReadMeasurements(60)) live.push_back(std::move(line));
  EXPECT_GE(card.Resumptions(), 1u);
  ASSERT_EQ(api.Multi_StopSaveBinaryData(0), 1);
  api.Multi_CloseConnection(0);

  const auto files = FilesEndingWith(folder, "_live_VQ_BinaryData.bin");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(Open(files.front().string()), 1) << Text();
  std::vector<std::string> replayed;
  for (const auto& line : ReadMeasurements(100000, 10000, true))
    if (line[0] < '7') replayed.push_back(line);
  std::vector<std::string> liveValues;
  for (const auto& line : live)
    if (line[0] < '7') liveValues.push_back(line);
  ASSERT_GE(replayed.size(), 50u);
  EXPECT_EQ(std::set<std::string>(replayed.begin(), replayed.end()).size(), replayed.size())
      << "a measurement replayed twice";
  // The recording starts with what arrived after the start; lines read live just after it may
  // have been in the buffer before. From its first line on, the replay is the live stream.
  const auto first = std::find(liveValues.begin(), liveValues.end(), replayed.front());
  ASSERT_NE(first, liveValues.end()) << replayed.front();
  const std::size_t offset = static_cast<std::size_t>(first - liveValues.begin());
  for (std::size_t i = 0; i < replayed.size() && offset + i < liveValues.size(); ++i)
    ASSERT_EQ(replayed[i], liveValues[offset + i]) << i;
}

}  // namespace

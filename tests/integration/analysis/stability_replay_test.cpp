// A report recording with known phase steps, replayed through the library's exports as
// vqtool replays it, gives the Allan deviation those steps imply, and a stretch of lost
// measurements in it is split off instead of bridged.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "exports/export_test.hpp"
#include "stability/report_series.hpp"

#ifndef VQ_TOOL
#define VQ_TOOL "vqtool"
#endif

namespace {

using namespace vq::analysis;

constexpr double kNominal = 1e7;  // Hz
constexpr double kStep = 1e-3;    // cycles: every other 10-ms step is this much long, the others short

// 100 phase measurements a second (10 ms) with a time stamp before each hundred; the steps
// alternate 1e5 + kStep and 1e5 - kStep cycles, so y alternates +-1e-8. The measurements
// [dropFrom, dropTo) are left out, as a card that lost them would.
std::string WriteRecording(const std::filesystem::path& path, int seconds, int dropFrom, int dropTo) {
  std::ofstream out(path, std::ios::binary);
  for (int s = 0; s < seconds; ++s) {
    out << "7015; " << s + 100 << "\r\n";
    for (int k = 0; k < 100; ++k) {
      const int i = s * 100 + k;
      if (i >= dropFrom && i < dropTo) continue;
      char line[128];
      // Written from integers, so that the file holds the steps exactly.
      std::snprintf(line, sizeof line, "0300;%14lld.%s;%14lld.00000000000\r\n", 100000LL * i,
                    i % 2 ? "00100000000" : "00000000000", 100000LL * i);
      out << line;
    }
  }
  return path.string();
}

class StabilityReplay : public ExportTest {
 protected:
  // Reads every line of the replay, as `vqtool stability` does.
  StabilitySeries Replay(const std::string& path, int channel) {
    Put(path);
    EXPECT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
    ReportSeriesBuilder builder({channel, kNominal, true});
    auto lastData = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastData < std::chrono::seconds(2)) {
      const int32_t r = api.Multi_GetReport(0, buf);
      if (r == 7) break;  // the end of the file
      if (buf[0] != '\0') {
        lastData = std::chrono::steady_clock::now();
        builder.Feed(Text());
      } else {
        std::this_thread::yield();
      }
    }
    api.Multi_CloseConnection(0);
    return builder.Finish();
  }
};

std::filesystem::path Scratch(const char* name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  auto dir = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) / name;
  std::filesystem::create_directories(dir);
  return dir;
}

TEST_F(StabilityReplay, KnownPhaseStepsGiveTheirAllanDeviation) {
  const auto path = WriteRecording(Scratch("stability") / "steps_VQ_ReportData.txt", 20, -1, -1);
  const auto s = Replay(path, 1);
  ASSERT_EQ(s.measurements, 2000u);
  EXPECT_TRUE(s.gaps.empty());
  EXPECT_TRUE(s.notes.empty()) << s.notes.front();  // the end of the file is no line of data
  EXPECT_DOUBLE_EQ(s.tau0, 0.01);
  const PhaseSeries series(s.values, s.tau0, DataType::kPhase);
  // Averages over an odd number of steps keep one step's excess: +-1e-8 / m.
  const double y = kStep / kNominal / s.tau0;
  for (Deviation d : {Deviation::kAdev, Deviation::kOadev}) {
    const std::vector<std::int64_t> factors = {1, 2, 3, 5};
    const auto r = Compute(d, series, factors);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NEAR(r[0].dev, std::sqrt(2.0) * y, 1e-6 * y) << DeviationName(d);
    EXPECT_LT(r[1].dev, 1e-6 * y) << DeviationName(d);
    EXPECT_NEAR(r[2].dev, std::sqrt(2.0) * y / 3, 1e-6 * y) << DeviationName(d);
    EXPECT_NEAR(r[3].dev, std::sqrt(2.0) * y / 5, 1e-6 * y) << DeviationName(d);
    EXPECT_NEAR(r[0].tau, 0.01, 1e-15);
  }
}

TEST_F(StabilityReplay, LostMeasurementsSplitTheDataInsteadOfBridgingIt) {
  // Five measurements lost in the tenth second: half a million cycles that a bridged
  // analysis would take for a frequency jump of 5e-2.
  const auto path = WriteRecording(Scratch("stability") / "lost_VQ_ReportData.txt", 20, 950, 955);
  const auto s = Replay(path, 1);
  ASSERT_FALSE(s.gaps.empty());
  // The loss cannot be placed within its second: the whole second goes, and the data
  // resume with the next stamp.
  EXPECT_NEAR(s.gaps[0].time - s.time[0], 10.0, 1e-9) << s.gaps[0].reason;
  EXPECT_NE(s.gaps[0].reason.find("measurements missing"), std::string::npos) << s.gaps[0].reason;
  EXPECT_EQ(s.measurements, 1900u);
  const auto r = Compute(Deviation::kOadev, PhaseSeries(s.values, s.tau0, DataType::kPhase), std::vector<std::int64_t>{1});
  ASSERT_EQ(r.size(), 1u);
  const double y = kStep / kNominal / s.tau0;
  EXPECT_NEAR(r[0].dev, std::sqrt(2.0) * y, 1e-6 * y);
}

TEST(StabilityTool, TablesOfAReportLineFileWithTheGapNamed) {
  const auto path = WriteRecording(Scratch("stability") / "tool_VQ_ReportData.txt", 20, 950, 955);
  vq::test::TChildProcess tool;
  std::string error;
  if (!tool.Start({VQ_TOOL, "stability", path, "--channel", "1", "--nominal", "1e7", "--dev", "oadev,adev,mtie", "--csv"},
                  error)) {
    FAIL() << error;
  }
  ASSERT_TRUE(tool.Wait(60000));
  const std::string out = tool.Output();
  EXPECT_EQ(tool.ExitCode(), 0) << out;
  EXPECT_EQ(out.rfind("deviation,tau,dev,lower,upper,terms,edf,alpha,noise,channel,ci,origin\n", 0), 0u) << out;
  // 1900 points in two pieces: 1898 - 2 overlapping terms at tau0, sqrt(2) 1e-8 each.
  EXPECT_NE(out.find("\noadev,0.01,1.414214e-08,"), std::string::npos) << out;
  EXPECT_NE(out.find(",1896,"), std::string::npos) << out;
  EXPECT_NE(out.find("\nadev,0.01,1.414214e-08,"), std::string::npos) << out;
  // The time errors too; they have no interval to give.
  EXPECT_NE(out.find("\nmtie,0.01,"), std::string::npos) << out;
  EXPECT_NE(out.find("nan,nan,"), std::string::npos) << out;
}

struct ToolRun {
  int exitCode = -1;
  std::string out, errors;
};

// vqtool run as a user runs it, to its end.
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), VQ_TOOL);
  vq::test::TChildProcess tool;
  std::string error;
  ToolRun run;
  vq::test::TChildOptions options;
  options.captureErrors = true;
  if (!tool.Start(args, options, error)) {
    ADD_FAILURE() << "vqtool did not start: " << error;
    return run;
  }
  if (!tool.Wait(60000)) {
    ADD_FAILURE() << "vqtool did not end within a minute";
    return run;
  }
  run.exitCode = tool.ExitCode();
  run.out = tool.Output();
  run.errors = tool.ErrorOutput();
  return run;
}

// The (deviation, tau, dev) columns of the CSV rows of one channel.
std::vector<std::string> Rows(const std::string& csv, int channel) {
  std::vector<std::string> rows;
  std::size_t at = csv.find('\n');
  while (at != std::string::npos && at + 1 < csv.size()) {
    const std::size_t end = csv.find('\n', at + 1);
    const std::string row = csv.substr(at + 1, end - at - 1);
    at = end;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t comma = row.find(',', from);
      fields.push_back(row.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (fields.size() == 12 && fields[9] == std::to_string(channel)) rows.push_back(fields[0] + "," + fields[1] + "," + fields[2]);
  }
  return rows;
}

TEST(StabilityTool, EveryChannelByDefaultAndExportedFilesGiveTheSameTables) {
  // Two channels, a lost stretch: the exported files carry the gap over, and read back as
  // a column file they give what the recording gives.
  const auto dir = Scratch("export");
  const auto path = WriteRecording(dir / "two_VQ_ReportData.txt", 20, 950, 955);
  const auto tables = RunTool({"stability", path, "--nominal", "1e7", "--dev", "oadev,mdev", "--csv"});
  ASSERT_EQ(tables.exitCode, 0) << tables.out << tables.errors;
  const std::string prefix = (dir / "two").string();
  const auto exported = RunTool({"export", path, "--nominal", "1e7", "--data", "phase", "--out", prefix,
                                 "--start-mjd", "61000.5"});
  ASSERT_EQ(exported.exitCode, 0) << exported.errors;
  for (int channel : {1, 2}) {
    const auto expected = Rows(tables.out, channel);
    ASSERT_GT(expected.size(), 5u) << "channel " << channel << ": " << tables.out;
    const std::string file = prefix + "_ch" + std::to_string(channel) + "_phase.txt";
    const auto back = RunTool({"stability", file, "--data", "phase", "--dev", "oadev,mdev", "--csv"});
    ASSERT_EQ(back.exitCode, 0) << back.errors;
    EXPECT_EQ(Rows(back.out, 0), expected) << file;
    EXPECT_NE(back.errors.find("from MJD 61000.5"), std::string::npos) << back.errors;
    EXPECT_NE(back.errors.find("gap at"), std::string::npos) << back.errors;
  }
}

TEST(StabilityTool, ColumnFileWithTheChoicesStated) {
  const auto dir = Scratch("columns");
  const std::string file = (dir / "drifting.txt").string();
  {
    // Frequency with a linear drift of 1e-14 per second and an alternating +-1e-12.
    std::ofstream out(file, std::ios::binary);
    out << "% fractional frequency, one a second\n";
    for (int i = 0; i < 2000; ++i) out << i << "\t" << 1e-11 + 1e-14 * i + (i % 2 ? 1e-12 : -1e-12) << "\n";
  }
  const auto run = RunTool({"stability", file, "--data", "freq", "--ci", "0.95", "--noise", "wpm", "--drift",
                            "linear", "--remove-drift", "--dev", "adev"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.errors;
  EXPECT_NE(run.out.find("2000 frequency readings, tau0 1 s"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("drift +1.0000"), std::string::npos) << run.out;
  // Each frequency is timed at the middle of its interval: 1e-11 lies half a second back.
  EXPECT_NE(run.out.find("linear drift: y = 9.99"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" + 1.000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("removed before the deviations"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("adev, 95 % confidence intervals"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("White PM (given)"), std::string::npos) << run.out;
  // With the drift out, the alternation alone: sqrt(2) 1e-12 at tau0, next to nothing at 2 s.
  EXPECT_NE(run.out.find("           1    1.4142e-12"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("           2    2.12"), std::string::npos) << run.out;

  std::ofstream(file, std::ios::binary) << "1e-9\n2e-9\nx\n";
  const auto bad = RunTool({"stability", file, "--data", "phase", "--tau0", "1"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.errors.find("line 3: not a number: 'x'"), std::string::npos) << bad.errors;
}

}  // namespace

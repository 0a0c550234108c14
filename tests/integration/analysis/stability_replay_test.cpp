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
    GTEST_SKIP() << error;  // a system without child programs in the tests
  }
  ASSERT_TRUE(tool.Wait(60000));
  const std::string out = tool.Output();
  EXPECT_EQ(tool.ExitCode(), 0) << out;
  EXPECT_EQ(out.rfind("deviation,tau,dev,lower,upper,terms,edf,alpha,noise\n", 0), 0u) << out;
  // 1900 points in two pieces: 1898 - 2 overlapping terms at tau0, sqrt(2) 1e-8 each.
  EXPECT_NE(out.find("\noadev,0.01,1.414214e-08,"), std::string::npos) << out;
  EXPECT_NE(out.find(",1896,"), std::string::npos) << out;
  EXPECT_NE(out.find("\nadev,0.01,1.414214e-08,"), std::string::npos) << out;
  // The time errors too; they have no interval to give.
  EXPECT_NE(out.find("\nmtie,0.01,"), std::string::npos) << out;
  EXPECT_NE(out.find("nan,nan,"), std::string::npos) << out;
}

}  // namespace

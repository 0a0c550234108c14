// Report lines to x(t)/y(t): times from stamps or counted, the nominal frequency, and
// every kind of gap split and named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stability/report_series.hpp"

namespace vq::analysis {
namespace {

// A phase line of the 10-ms interval (header 0300) with the given cycles per channel.
std::string PhaseLine(std::vector<double> cycles, const char* header = "0300", char separator = '.') {
  std::string line = header;
  for (double c : cycles) {
    char field[64];
    std::snprintf(field, sizeof field, ";%26.11f", c);
    for (char* p = field; *p; ++p)
      if (*p == '.') *p = separator;
    line += field;
  }
  return line;
}

// 10 MHz on channel 2, 100 measurements a second with a stamp before each hundred;
// channel 1 runs 1e-9 fast.
std::vector<std::string> Recording(int seconds) {
  std::vector<std::string> lines;
  for (int s = 0; s < seconds; ++s) {
    lines.push_back("7015; " + std::to_string(s + 1));
    for (int k = 0; k < 100; ++k) {
      const double t = s + k * 0.01;
      lines.push_back(PhaseLine({1e7 * t * (1 + 1e-9), 1e7 * t, 5.0}));
      lines.push_back("7000;");
    }
  }
  return lines;
}

StabilitySeries Build(const std::vector<std::string>& lines, int channel, double nominal = 1e7) {
  ReportSeriesBuilder b({channel, nominal, true});
  for (const auto& l : lines) b.Feed(l);
  return b.Finish();
}

TEST(ReportSeries, PhaseLinesBecomeTimeError) {
  const auto s = Build(Recording(3), 1);
  EXPECT_EQ(s.type, DataType::kPhase);
  EXPECT_DOUBLE_EQ(s.tau0, 0.01);
  ASSERT_EQ(s.measurements, 300u);
  EXPECT_TRUE(s.gaps.empty());
  EXPECT_FALSE(s.nominalEstimated);
  // x grows by 1e-9 s per second of a clock that runs 1e-9 fast.
  EXPECT_NEAR(s.time[150] - s.time[0], 1.5, 1e-12);
  EXPECT_NEAR(s.values[150], 1.5e-9, 1e-15);
}

TEST(ReportSeries, NominalIsEstimatedAndSaid) {
  const auto s = Build(Recording(2), 1, 0);
  EXPECT_TRUE(s.nominalEstimated);
  EXPECT_NEAR(s.nominal, 1e7 * (1 + 1e-9), 1e-4);
  EXPECT_NEAR(s.values[199], 0.0, 1e-15);  // the offset went into the estimate
  bool said = false;
  for (const auto& n : s.notes) said |= n.find("estimated") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(ReportSeries, DecimalCommaAndFrequencyLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back(PhaseLine({1e7 * i * 0.01}, "0300", ','));
  }
  const auto phase = Build(lines, 1);
  ASSERT_EQ(phase.measurements, 5u);
  EXPECT_NEAR(phase.values[4], 0.0, 1e-15);
  // Frequency lines are in kHz; mode 2, 1-s interval.
  const auto freq = Build({"2900;  10000.000010000000000", "2900;   9999.999990000000000"}, 1);
  EXPECT_EQ(freq.type, DataType::kFrequency);
  EXPECT_DOUBLE_EQ(freq.tau0, 1.0);
  EXPECT_NEAR(freq.values[0], 1e-9, 1e-15);
  EXPECT_NEAR(freq.values[1], -1e-9, 1e-15);
}

TEST(ReportSeries, EveryBreakInTheDataSplitsAndIsNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> insert;  // lines put in before the 151st measurement
    const char* reason;
    enum { kKeep, kDrop, kLost } next;  // what becomes of that measurement
  };
  const Case cases[] = {
      {"data-flow message", {"7F22: Measurement missing: expected 100, found 99"}, "Measurement missing", Case::kKeep},
      {"buffer cleared", {"7022; Buffer cleared"}, "buffer cleared", Case::kKeep},
      {"overflow", {"7F23; Receive Buffer cleared after buffer overflow"}, "overflow", Case::kKeep},
      {"data loss", {"7F21"}, "data loss", Case::kKeep},
      {"settings changed", {"7020; $0300"}, "settings changed", Case::kKeep},
      {"resync", {"7F51: Measurement re-synchronized"}, "re-synchronised", Case::kKeep},
      {"library error text", {"No connection to device. Port closed"}, "unreadable", Case::kKeep},
      {"lost data flag", {}, "lost data", Case::kLost},
      {"missing measurement", {}, "missing", Case::kDrop},
  };
  for (const auto& c : cases) {
    auto lines = Recording(3);
    std::vector<std::string> edited;
    int measurements = 0;
    for (const auto& l : lines) {
      const bool isMeasurement = l.rfind("0300", 0) == 0;
      if (isMeasurement && measurements++ == 150) {
        edited.insert(edited.end(), c.insert.begin(), c.insert.end());
        if (c.next == Case::kDrop) continue;
        if (c.next == Case::kLost) {
          edited.push_back("8" + l.substr(1));
          continue;
        }
      }
      edited.push_back(l);
    }
    const auto s = Build(edited, 2);
    ASSERT_EQ(s.gaps.size(), 1u) << c.what;
    EXPECT_NE(s.gaps[0].reason.find(c.reason), std::string::npos) << c.what << ": " << s.gaps[0].reason;
    std::size_t markers = 0;
    for (double v : s.values) markers += std::isnan(v);
    EXPECT_EQ(markers, 1u) << c.what;
    // A measurement lost between two stamps takes its whole second with it.
    EXPECT_EQ(s.measurements, c.next == Case::kDrop ? 200u : 300u) << c.what;
  }
}

TEST(ReportSeries, StampsGoingBackAndPhaseRestartsSplit) {
  auto lines = Recording(2);
  auto again = Recording(2);  // a looped replay starts over: time and phase go back
  lines.insert(lines.end(), again.begin(), again.end());
  const auto s = Build(lines, 2);
  ASSERT_EQ(s.gaps.size(), 1u);
  EXPECT_NE(s.gaps[0].reason.find("time went back"), std::string::npos) << s.gaps[0].reason;
  // Without stamps the counted time runs on, and the phase going back splits.
  ReportSeriesBuilder b({2, 1e7, false});
  for (const auto& l : lines) b.Feed(l);
  const auto counted = b.Finish();
  ASSERT_EQ(counted.gaps.size(), 1u);
  EXPECT_EQ(counted.gaps[0].reason, "phase restarted");
}

TEST(ReportSeries, TheBusiestIntervalIsAnalysedAndTheRestNamed) {
  std::vector<std::string> lines = {PhaseLine({1e7}, "0900"), PhaseLine({2e7}, "0900"), "7020; $0300"};
  for (int i = 0; i < 10; ++i) lines.push_back(PhaseLine({1e5 * i}));
  const auto s = Build(lines, 1);
  EXPECT_DOUBLE_EQ(s.tau0, 0.01);
  EXPECT_EQ(s.measurements, 10u);
  ASSERT_FALSE(s.notes.empty());
  EXPECT_NE(s.notes[0].find("2 measurements at another interval"), std::string::npos) << s.notes[0];
}

// The analysis reads a header's interval as the library does: interval bits above 13
// name no interval (not 50 s), and the extension bit reaches the slow range.
TEST(ReportSeries, HeaderIntervalsAsTheLibraryReadsThem) {
  struct Case {
    const char* header;
    double tau0;  // 0: no measurement taken
  } cases[] = {{"0300", 0.01}, {"0D00", 20}, {"0E00", 0}, {"0F00", 0}, {"0102", 50}, {"0602", 2000}, {"0002", 0}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) lines.push_back(PhaseLine({1e3 * i}, c.header));
    const auto s = Build(lines, 1);
    if (c.tau0 == 0) {
      EXPECT_EQ(s.measurements, 0u) << c.header;
    } else {
      EXPECT_EQ(s.measurements, 5u) << c.header;
      EXPECT_DOUBLE_EQ(s.tau0, c.tau0) << c.header;
    }
  }
}

TEST(ReportSeries, OddLinesAreCountedNotTrusted) {
  const auto s = Build({PhaseLine({1, 2}), PhaseLine({2, 3}), "0300;  12x.5", "0300", "0300; 1; 2", PhaseLine({3, 4}),
                        "7F00", "", "\x01\xff", "7015; nope", "0300;", "6FFF;" + std::string(30, '9')},
                       2);
  EXPECT_EQ(s.measurements, 4u);  // "0300; 1; 2" is a fine line, only it goes back
  EXPECT_FALSE(s.gaps.empty());
  EXPECT_FALSE(s.notes.empty());
}

TEST(ReportSeries, TellsReportLinesFromBinaryRecordings) {
  EXPECT_TRUE(LooksLikeReportLines("7015; 1\r\n0300;   1.5\n"));
  EXPECT_TRUE(LooksLikeReportLines("7001VERSION x\n"));
  EXPECT_FALSE(LooksLikeReportLines(std::string("\xFB\xFB\xFB\xFC\x70\x16\x04\x00", 8)));
  EXPECT_FALSE(LooksLikeReportLines("hello world\n"));
  EXPECT_FALSE(LooksLikeReportLines(""));
}

}  // namespace
}  // namespace vq::analysis

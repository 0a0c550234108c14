// Column files as other stability tools write them: the forms read, the gaps they make,
// the lines refused with their number, and the round trip through what `vqtool export`
// writes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "stability/column_file.hpp"

namespace vq::analysis {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Values with NaN compared as equal, in one line for the failure message.
std::string Shown(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + (std::isnan(x) ? std::string("nan") : std::to_string(x));
  return s;
}

TEST(ColumnFile, FormsAndGaps) {
  struct Case {
    const char* name;
    const char* text;
    TimeTags tags;
    double tau0;             // given; 0 from the tags
    std::vector<double> values;
    double expectedTau0;
    std::size_t gaps;
  };
  const Case cases[] = {
      {"one value a line, comments and blanks", "# phase\n% Stable32 header\n\n1\n2 # trailing\n3\r\n",
       TimeTags::kAuto, 0.5, {1, 2, 3}, 0.5, 0},
      {"nan is a missing reading in place", "1\nnan\nNaN\n4\n", TimeTags::kAuto, 1, {1, kNan, kNan, 4}, 1, 1},
      {"seconds tags, tau0 from them", "10 1\n10.1 2\n10.2 3\n", TimeTags::kAuto, 0, {1, 2, 3}, 0.1, 0},
      {"a jump of the tags fills missing readings", "0,1\n1,2\n4,5\n5,6\n", TimeTags::kAuto, 0,
       {1, 2, kNan, kNan, 5, 6}, 1, 1},
      {"jittered tags round to their places", "0 1\n1.02 2\n1.97 3\n3.01 4\n", TimeTags::kSeconds, 0, {1, 2, 3, 4},
       1.0033, 0},  // 3.01 s over 3 intervals, to the tags' hundredths
      {"MJD told from seconds", "60000.0 1\n60000.00001157407 2\n60000.00002314815 3\n", TimeTags::kAuto, 0,
       {1, 2, 3}, 1.0, 0},
      {"MJD to nine decimals: the round interval", "60000.000000000 1\n60000.000011574 2\n60000.000023148 3\n"
       "60000.000034722 4\n", TimeTags::kAuto, 0, {1, 2, 3, 4}, 1.0, 0},
      {"MJD by the given tau0", "50000 1\n50000.5 2\n50001 3\n", TimeTags::kAuto, 43200, {1, 2, 3}, 43200, 0},
      {"seconds of the day, not MJD", "50000 1\n50001 2\n50002 3\n", TimeTags::kAuto, 0, {1, 2, 3}, 1, 0},
      {"MJD asked for", "0 1\n0.5 2\n1 3\n", TimeTags::kMjd, 0, {1, 2, 3}, 43200, 0},
      {"a nan with the previous tag is a break of its own", "0 1\n1 2\n1 nan\n2 3\n", TimeTags::kAuto, 0,
       {1, 2, kNan, 3}, 1, 1},
      {"a nan within a jump takes its place there", "0 1\n2 nan\n4 5\n", TimeTags::kAuto, 1,
       {1, kNan, kNan, kNan, 5}, 1, 1},
      {"MJD, seconds and value as exported", "60000.5 0 1e-9\n60000.50000001157 0.001 2e-9\n", TimeTags::kAuto, 0,
       {1e-9, 2e-9}, 0.001, 0},
  };
  for (const auto& c : cases) {
    const StabilitySeries s = ParseColumns(c.text, {DataType::kPhase, c.tags, c.tau0});
    EXPECT_EQ(Shown(s.values), Shown(c.values)) << c.name;
    EXPECT_NEAR(s.tau0, c.expectedTau0, 1e-12 * c.expectedTau0) << c.name;
    EXPECT_EQ(s.gaps.size(), c.gaps) << c.name;
    ASSERT_EQ(s.time.size(), s.values.size()) << c.name;
    std::size_t measured = 0;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      EXPECT_EQ(std::isnan(s.time[i]), std::isnan(s.values[i])) << c.name << " at " << i;
      measured += std::isnan(s.values[i]) ? 0 : 1;
    }
    EXPECT_EQ(s.measurements, measured) << c.name;
  }
}

TEST(ColumnFile, StartMjdOfEachTagForm) {
  EXPECT_TRUE(std::isnan(ParseColumns("1\n2\n", {DataType::kPhase, TimeTags::kAuto, 1}).startMjd));
  EXPECT_TRUE(std::isnan(ParseColumns("0 1\n1 2\n", {DataType::kPhase, TimeTags::kSeconds, 0}).startMjd));
  EXPECT_DOUBLE_EQ(ParseColumns("60000.25 1\n60000.5 2\n", {DataType::kPhase, TimeTags::kMjd, 0}).startMjd, 60000.25);
  // Exported files begin at seconds 0, but a cut one may not.
  EXPECT_NEAR(ParseColumns("60001 86400 1\n60001.5 129600 2\n", {DataType::kPhase, TimeTags::kAuto, 0}).startMjd,
              60001, 1e-9);
}

TEST(ColumnFile, BadLinesNameTheirNumber) {
  struct Case {
    const char* text;
    double tau0;
    std::size_t line;
    const char* says;
  };
  const Case cases[] = {
      {"1\n2\nthree\n", 1, 3, "not a number"},
      {"# MJD value\n1 2\n3\n", 1, 3, "1 fields where the lines before have 2"},
      {"1 2 3 4\n", 1, 1, "more than three fields"},
      {"0 1\n1 inf\n", 0, 2, "value that is not finite"},
      {"nan 1\n", 1, 1, "time tag that is not finite"},
      {"0 1\n1 2\n0.5 3\n", 0, 3, "not after the previous reading"},
      {"0 1\n1 2\n1 3\n", 0, 3, "not after the previous reading"},
      {"0 1\n1 2\n2 3\n1e12 4\n", 0, 4, "more missing readings than the file could hold"},
      {"1 5\n1 6\n", 0, 0, "time tags do not advance"},
      {"1\n2\n", 0, 0, "tau0 must be given"},
      {"# nothing\n", 1, 0, "no values"},
      {"1\n0x10\n", 1, 2, "not a number"},
  };
  for (const auto& c : cases) {
    try {
      ParseColumns(c.text, {DataType::kPhase, TimeTags::kAuto, c.tau0});
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ColumnFileError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ColumnFile, ExportedSeriesReadsBackAsItWas) {
  // A series as the report-line reader makes it: a restart (a gap marker between readings
  // an interval apart) and a lost stretch (a marker, then a jump of the time).
  StabilitySeries s;
  s.type = DataType::kPhase;
  s.tau0 = 0.01;
  s.time = {5.00, 5.01, 5.02, kNan, 5.03, 5.04, kNan, 5.10, 5.11};
  s.values = {1e-9, 2e-9, -3e-9, kNan, 4.5e-9, 5e-9, kNan, 6e-9, 7.25e-9};
  const std::string text = FormatColumns(s, 61000.5, "test, channel 3");
  const StabilitySeries back = ParseColumns(text, {DataType::kPhase, TimeTags::kAuto, 0});
  const std::vector<double> expected = {1e-9, 2e-9, -3e-9, kNan, 4.5e-9, 5e-9, kNan, kNan, kNan, kNan, kNan,
                                        6e-9, 7.25e-9};
  EXPECT_EQ(Shown(back.values), Shown(expected)) << text;
  for (std::size_t i = 0; i < back.values.size(); ++i) {
    if (!std::isnan(back.values[i])) {
      EXPECT_EQ(back.values[i], expected[i]) << i;  // bit for bit
    }
  }
  EXPECT_NEAR(back.tau0, 0.01, 1e-12);
  EXPECT_NEAR(back.startMjd, 61000.5, 1e-10);
}

TEST(ColumnFile, ExportAsTheOtherDataType) {
  // Phase with a gap marker to frequency: the frequencies between neighbours that are both
  // there. Frequency with a gap to phase: from 0, and from 0 again after the gap, where the
  // first interval's frequency is lost with the offset.
  StabilitySeries phase;
  phase.type = DataType::kPhase;
  phase.tau0 = 0.5;
  phase.values = {0, 1, 3, kNan, 10, 11.5};
  phase.time = {0, 0.5, 1, kNan, 2, 2.5};
  const StabilitySeries y = AsDataType(phase, DataType::kFrequency);
  EXPECT_EQ(Shown(y.values), Shown({2, 4, kNan, kNan, 3}));
  EXPECT_EQ(Shown(y.time), Shown({0, 0.5, kNan, kNan, 2}));
  EXPECT_EQ(y.measurements, 3u);

  StabilitySeries freq;
  freq.type = DataType::kFrequency;
  freq.tau0 = 1;
  freq.values = {1, 2, kNan, 4, 5};
  freq.time = {1, 2, kNan, 4, 5};
  const StabilitySeries x = AsDataType(freq, DataType::kPhase);
  EXPECT_EQ(Shown(x.values), Shown({0, 1, 3, kNan, 0, 5}));
  EXPECT_EQ(Shown(x.time), Shown({0, 1, 2, kNan, 4, 5}));
  EXPECT_EQ(x.measurements, 5u);
  EXPECT_EQ(Shown(AsDataType(freq, DataType::kFrequency).values), Shown(freq.values));
}

}  // namespace
}  // namespace vq::analysis

// Measurements against time stamps: the 7F22 messages and when they stay silent.
#include <gtest/gtest.h>

#include <vector>

#include "source/data_flow_checks.hpp"

namespace vq {
namespace {

// Puts the interval index in bits 8 and up, so kHeader(6) is 0x600; the check takes the interval
// from that field.
constexpr std::uint32_t kHeader(int intervalIndex) { return static_cast<std::uint32_t>(intervalIndex) << 8; }

struct Flow {
  TDataFlowChecks checks;
  std::uint32_t lastTrv = 0x10000;
  std::vector<std::string> log;

  // One stamp period: `measurements` reports, then the stamp; returns the check's message.
  std::string Period(int measurements, std::uint32_t stamp, std::uint32_t dataHeader) {
    for (int k = 0; k < measurements; ++k) {
      checks.OnMeasurement();
      // lastTrv follows the header only in a period that had measurements, so a period with none
      // keeps the earlier value.
      lastTrv = dataHeader;
    }
    checks.OnTimestamp();
    // The lambda keeps every line the check logs; the returned string is the 7F22 message alone.
    return checks.Check(stamp, dataHeader, lastTrv, false, true, '.',
                        [this](const std::string& t, bool) { log.push_back(t); });
  }
};

TEST(DataFlowChecks, FastIntervalsCompareMeasurementsPerStamp) {
  Flow f;
  const auto h = kHeader(6);  // 100 ms
  EXPECT_EQ(f.Period(3, 0x7016, h), "") << "the first check never reports";
  EXPECT_EQ(f.Period(1, 0x7016, h), "");
  // At 100 ms one measurement is expected per stamp, so three in one period means stamps are
  // missing.
  EXPECT_EQ(f.Period(3, 0x7016, h), "7F22: Timestamp missing: expected 1, found 3");
  EXPECT_EQ(f.Period(0, 0x7016, h), "7F22: Measurement missing: expected 1, found 0");
  // With stamp 0x7015 the same header expects 10 measurements per stamp: 10 stays silent and 9
  // reports.
  EXPECT_EQ(f.Period(10, 0x7015, h), "");
  EXPECT_EQ(f.Period(9, 0x7015, h), "7F22: Measurement missing: expected 10, found 9");
}

TEST(DataFlowChecks, SlowIntervalsCountStampsPerMeasurement) {
  Flow f;
  const auto h = kHeader(11);  // 5 s
  // Settle the first check with a regular period.
  EXPECT_EQ(f.Period(1, 0x7015, h), "");
  for (int s = 0; s < 4; ++s) EXPECT_EQ(f.Period(0, 0x7015, h), "");
  EXPECT_EQ(f.Period(1, 0x7015, h), "");
  EXPECT_EQ(f.Period(0, 0x7015, h), "");
  EXPECT_EQ(f.Period(0, 0x7015, h), "");
  // The measurement comes three stamps after the last one, fewer than the five a 5 s interval
  // expects.
  EXPECT_EQ(f.Period(1, 0x7015, h), "7F22: Timestamp missing: 1 measurements found after 3s");
  for (int s = 0; s < 4; ++s) f.Period(0, 0x7015, h);
  // Five stamps after the last measurement two arrive where one is expected, and the message names
  // the 5 s.
  EXPECT_EQ(f.Period(2, 0x7015, h), "7F22: Measurement missing: expected 1, found 2 after 5s");
}

TEST(DataFlowChecks, SilentWithoutDataStampsOrValidHeader) {
  Flow f;
  f.checks.OnTimestamp();
  // A stamp with no measurement counted yet gives no message.
  EXPECT_EQ(f.checks.Check(0x7016, kHeader(6), f.lastTrv, false, true, '.', [](const std::string&, bool) {}), "");
  f.checks.OnMeasurement();
  f.checks.OnTimestamp();
  std::vector<std::string> log;
  EXPECT_EQ(f.checks.Check(0x7016, 0x10000, f.lastTrv, false, true, '.',
                           [&](const std::string& t, bool) { log.push_back(t); }),
            "");
  ASSERT_FALSE(log.empty());
  // An invalid header gives no message but logs why the checks were skipped.
  EXPECT_EQ(log.back(), " NO data/timestamp checks:  invalid DataHeader");
}

TEST(DataFlowChecks, LoopingReplayKeepsTheFirstCheckOpen) {
  TDataFlowChecks c;
  std::uint32_t lastTrv = kHeader(6);
  for (int round = 0; round < 3; ++round) {
    c.OnMeasurement();
    c.OnMeasurement();
    c.OnTimestamp();
    // With the looping flag set, every round leaves the first check open, so two measurements per
    // stamp never report.
    EXPECT_EQ(c.Check(0x7016, kHeader(6), lastTrv, true, true, '.', [](const std::string&, bool) {}), "");
    EXPECT_TRUE(c.FFirstCheckDataPerSecondCounter);
  }
}

TEST(DataFlowChecks, ExpectedCountTables) {
  EXPECT_EQ(ExpectedPer100msStamp(0), 100);
  EXPECT_EQ(ExpectedPer100msStamp(13), 200);
  EXPECT_EQ(ExpectedPerSecondStamp(9), 1);
  EXPECT_EQ(ExpectedPerSecondStamp(14), 0);
}

}  // namespace
}  // namespace vq

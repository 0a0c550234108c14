// The monitor's store behind the cornered hat and the spectra: rows lined up by time
// whatever order the channels' points come in, breaks kept as breaks without losing a
// reading, and its bounds held against whatever times a card sends.
#include <gtest/gtest.h>

#include <cmath>

#include "monitor/view_store.hpp"

namespace vqtool::monitor {
namespace {

using vq::analysis::DataType;

constexpr double kTau0 = 0.01;

double X(int channel, std::int64_t row) { return channel * 1e-6 + static_cast<double>(row) * 1e-9; }

TEST(ViewStore, LinesUpRowsByTimeAndPutsABreakBetweenRowsInEveryChannel) {
  ViewStore store;
  store.Restart(kTau0, DataType::kPhase);
  // As the live reader settles a stretch: all of channel 1's points, then channel 2's.
  for (int row = 0; row < 10; ++row) store.Point(1, 100 + row * kTau0, X(1, row));
  for (int row = 0; row < 10; ++row) {
    if (row == 5) store.Break(2);
    if (row != 7) store.Point(2, 100 + row * kTau0, X(2, row));  // 7: a missing reading
  }
  const auto s = store.Take();
  ASSERT_EQ(s.channels, (std::vector<int>{1, 2}));
  ASSERT_EQ(s.longRows[0].size(), 11u);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c + 1);
    for (std::size_t k = 0; k < 11; ++k) {
      const std::int64_t row = k < 5 ? static_cast<std::int64_t>(k) : static_cast<std::int64_t>(k) - 1;
      const bool nan = k == 5 || (c == 1 && row == 7);
      if (nan) EXPECT_TRUE(std::isnan(s.longRows[c][k])) << k;
      else EXPECT_EQ(s.longRows[c][k], X(c + 1, row)) << k;
    }
  }
  // The spectrum's stretch: every reading at its row, the joint and the missing one NaN.
  ASSERT_EQ(s.recent[1].size(), 10u);
  EXPECT_TRUE(std::isnan(s.recent[1][4]));
  EXPECT_TRUE(std::isnan(s.recent[1][7]));
  EXPECT_EQ(s.recent[1][9], X(2, 9));
  EXPECT_EQ(s.recent[0][4], X(1, 4));
}

TEST(ViewStore, DecimatesTheRunAsItGrowsAndKeepsItsBreaks) {
  ViewStore store;
  store.Restart(kTau0, DataType::kPhase);
  const auto rows = static_cast<std::int64_t>(ViewStore::kRecentRows);  // 8 * kLongRows
  const std::int64_t breakAt = 2 * ViewStore::kLongRows + 6;  // not a row the decimation keeps
  for (std::int64_t row = 0; row < rows; ++row) {
    if (row == breakAt) store.Break(1);
    store.Point(1, static_cast<double>(row) * kTau0, X(1, row));
  }
  const auto s = store.Take();
  // Halved each time it filled: 4096 rows of every 8th reading made it every 16th.
  const std::int64_t step = 16;
  ASSERT_EQ(s.decimation, step);
  const auto& column = s.longRows[0];
  ASSERT_EQ(column.size(), static_cast<std::size_t>(rows / step) + 1);
  // Every 16th reading, in order, with one NaN where the break fell.
  std::size_t k = 0;
  for (std::int64_t row = 0; row < rows; row += step, ++k) {
    if (row > breakAt && row - step < breakAt) {
      ASSERT_TRUE(std::isnan(column[k])) << row;
      ++k;
    }
    ASSERT_EQ(column[k], X(1, row)) << row;
  }
  EXPECT_EQ(s.recent[0].size(), ViewStore::kRecentRows);
  EXPECT_EQ(s.recent[0].back(), X(1, rows - 1));
  EXPECT_LE(store.Bytes(), ViewStore::BudgetBytes(1));
}

TEST(ViewStore, HoldsItsBoundsWhateverTimesTheCardSends) {
  struct Case {
    const char* name;
    double jump;  // seconds, after 100 rows
    bool apart;   // the times after it still tell the rows apart
  };
  for (const Case& k : {Case{"a jump of 30 000 years", 1e12, true}, Case{"a jump past any count", 1e300, false},
                        Case{"back to the start", -1, true}, Case{"not a number", NAN, true}}) {
    SCOPED_TRACE(k.name);
    ViewStore store;
    store.Restart(kTau0, DataType::kPhase);
    for (int row = 0; row < 100; ++row)
      for (int c = 1; c <= 3; ++c) store.Point(c, row * kTau0, X(c, row));
    for (int row = 0; row < 100; ++row)
      for (int c = 1; c <= 3; ++c) store.Point(c, k.jump + row * kTau0, X(c, row));
    EXPECT_LE(store.Bytes(), ViewStore::BudgetBytes(3));
    const auto s = store.Take();
    for (const auto& column : s.longRows) EXPECT_LE(column.size(), 2 * ViewStore::kLongRows);
    for (const auto& recent : s.recent) EXPECT_LE(recent.size(), ViewStore::kRecentRows);
    // The last readings are there, at the end, whatever came before them.
    EXPECT_EQ(s.recent[2].back(), k.apart ? X(3, 99) : X(3, 0));
  }
}

}  // namespace
}  // namespace vqtool::monitor

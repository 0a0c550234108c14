// The block-sum pass cut in parts: joined, they must give what the readings give taken
// whole, block by block, however the parts ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frequency_blocks.hpp"

namespace vq::analysis::detail {
namespace {

TEST(FrequencyBlocks, PartsJoinedGiveTheSumsAndPhaseOfTheWholeReadings) {
  // Sizes: too few for a cut, one buffer after the cut, an odd number of buffers before it
  // (a block of two buffers lies across it) with a partial last buffer, and levels beyond
  // the last block. `keep` ends some levels' phase before the cut, others after it. The
  // later part runs first, on a thread of its own while the first runs here.
  constexpr double kMean = 1e-9, kTau0 = 0.5;
  constexpr std::size_t kKeep = 1000;
  std::mt19937_64 gen(29);
  std::normal_distribution<double> noise(0, 1e-11);
  for (const std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{3 * 8192 + 5}, std::size_t{7 * 8192 + 4097}}) {
    std::vector<double> y(n);
    double walk = 0;
    for (auto& v : y) v = kMean + (walk += noise(gen));  // random walk: block sums that differ
    std::vector<double> x(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) x[i + 1] = x[i] + (y[i] - kMean) * kTau0;
    const int top = std::bit_width(n);  // the last levels have one block or none
    FrequencyBlockPass pass(y.data(), n, kMean, kTau0, top, kKeep);
    ASSERT_EQ(pass.Parts(), n < 2 * 4096 ? 1u : 2u) << "n=" << n;
    if (pass.Parts() == 2) {
      std::thread later([&] { pass.Run(1); });
      pass.Run(0);
      later.join();
    } else {
      pass.Run(0);
    }
    const FrequencyBlocks blocks = pass.Join();
    ASSERT_EQ(blocks.levels.size(), static_cast<std::size_t>(top) + 1);
    const double phaseScale = *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end());
    for (int l = 0; l <= top; ++l) {
      const std::string where = "n=" + std::to_string(n) + " level " + std::to_string(l);
      const std::size_t size = std::size_t{1} << l, count = n / size;
      std::vector<double> sums(count, 0.0);
      for (std::size_t k = 0; k < count; ++k)
        for (std::size_t i = k * size; i < (k + 1) * size; ++i) sums[k] += y[i] - kMean;
      double first = 0, second = 0;
      for (std::size_t k = 1; k < count; ++k) first += (sums[k] - sums[k - 1]) * (sums[k] - sums[k - 1]);
      for (std::size_t k = 2; k < count; ++k) {
        const double d = sums[k] - 2 * sums[k - 1] + sums[k - 2];
        second += d * d;
      }
      const BlockLevel& level = blocks.levels[static_cast<std::size_t>(l)];
      EXPECT_EQ(level.firstTerms, std::max<std::int64_t>(0, static_cast<std::int64_t>(count) - 1)) << where;
      EXPECT_EQ(level.secondTerms, std::max<std::int64_t>(0, static_cast<std::int64_t>(count) - 2)) << where;
      EXPECT_NEAR(level.first, first, 1e-12 * first) << where;
      EXPECT_NEAR(level.second, second, 1e-12 * second) << where;
      ASSERT_EQ(level.decimated.size(), std::min(kKeep, count + 1)) << where;
      for (std::size_t k = 0; k < level.decimated.size(); ++k)
        ASSERT_NEAR(level.decimated[k], x[k * size], 1e-12 * phaseScale) << where << " point " << k;
    }
  }
}

}  // namespace
}  // namespace vq::analysis::detail

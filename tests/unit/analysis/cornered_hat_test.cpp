// The N-cornered hat: pairs it must refuse, the algebra it must match exactly, and
// clocks of known noise it must recover within its intervals about as often as they say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "stability/cornered_hat.hpp"

namespace vq::analysis {
namespace {

unsigned Seed() {
  const char* text = std::getenv("VQ_TEST_SEED");
  static const unsigned seed = text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                               : std::random_device{}();
  return seed;
}

// Phase of a clock with white frequency noise of `level` per sample.
std::vector<double> WhiteFmPhase(std::size_t n, double level, std::mt19937_64& gen) {
  std::normal_distribution<double> g(0, level);
  std::vector<double> x(n);
  double sum = 0;
  for (auto& v : x) v = sum += g(gen);
  return x;
}

std::vector<double> Minus(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

double Variance(const std::vector<double>& x, std::int64_t m) {
  const PhaseSeries s(x, 1.0, DataType::kPhase, GapRule::kBreak);
  const std::int64_t f[] = {m};
  const auto p = Compute(Deviation::kOadev, s, f);
  return p.at(0).dev * p.at(0).dev;
}

TEST(CorneredHat, RefusesPairsThatCannotSeparateTheClocks) {
  const std::vector<double> a(64, 0.0), b(32, 0.0);
  std::vector<double> infinite(64, 0.0);
  infinite[7] = INFINITY;
  struct Case {
    const char* what;
    std::size_t clocks;
    std::vector<ClockPair> pairs;
    HatMethod method;
    Deviation deviation;
  };
  const Case cases[] = {
      {"two clocks", 2, {{0, 1, a}}, HatMethod::kClassic, Deviation::kOadev},
      {"a clock against itself", 3, {{0, 0, a}, {1, 2, a}}, HatMethod::kClassic, Deviation::kOadev},
      {"the same pair twice", 3, {{0, 1, a}, {1, 0, a}}, HatMethod::kClassic, Deviation::kOadev},
      {"lengths differ", 3, {{0, 2, a}, {1, 2, b}}, HatMethod::kClassic, Deviation::kOadev},
      {"a clock in no pair", 4, {{0, 1, a}, {1, 2, a}, {2, 0, a}}, HatMethod::kClassic, Deviation::kOadev},
      {"a clock out of range", 3, {{0, 1, a}, {1, 3, a}}, HatMethod::kClassic, Deviation::kOadev},
      // A loop of four clocks fixes only the sums of opposite corners.
      {"an even loop alone", 4, {{0, 1, a}, {1, 2, a}, {2, 3, a}, {3, 0, a}}, HatMethod::kClassic, Deviation::kOadev},
      // Clock 3 hangs on one measurement of its own: no covariance of two of its pairs.
      {"a clock in one measured pair", 4, {{0, 1, a}, {1, 2, a}, {2, 0, a}, {0, 3, a}}, HatMethod::kGroslambert,
       Deviation::kOadev},
      {"MTIE", 3, {{0, 2, a}, {1, 2, a}}, HatMethod::kClassic, Deviation::kMtie},
      {"an infinite reading", 3, {{0, 2, a}, {1, 2, infinite}}, HatMethod::kClassic, Deviation::kOadev},
      {"more clocks than a card and its reference", kMaxHatClocks + 1, [&] {
         std::vector<ClockPair> star;
         for (std::size_t c = 0; c < kMaxHatClocks; ++c) star.push_back({c, kMaxHatClocks, a});
         return star;
       }(), HatMethod::kGroslambert, Deviation::kOadev},
  };
  for (const auto& c : cases) {
    HatOptions o;
    o.method = c.method;
    o.deviation = c.deviation;
    EXPECT_THROW(CorneredHat(c.clocks, c.pairs, o), std::invalid_argument) << c.what;
  }
}

// Three clocks: both methods give (sigma_ab^2 + sigma_ac^2 - sigma_bc^2) / 2 of the pair
// series, from channels against a reference or from the three pairs measured, in either
// orientation.
TEST(CorneredHat, ThreeClocksMatchThePairVariancesExactly) {
  std::mt19937_64 gen(11);
  const std::size_t n = 2000;
  const auto xa = WhiteFmPhase(n, 1e-11, gen), xb = WhiteFmPhase(n, 2e-11, gen), xc = WhiteFmPhase(n, 3e-11, gen);
  const auto ab = Minus(xa, xb), ac = Minus(xa, xc), bc = Minus(xb, xc), ba = Minus(xb, xa);
  const std::int64_t factors[] = {1, 4, 16, 64};
  struct Case {
    const char* what;
    std::vector<ClockPair> pairs;
    HatMethod method;
  };
  const Case cases[] = {
      {"against C, classic", {{0, 2, ac}, {1, 2, bc}}, HatMethod::kClassic},
      {"against C, Groslambert", {{0, 2, ac}, {1, 2, bc}}, HatMethod::kGroslambert},
      {"three pairs, classic", {{0, 1, ab}, {1, 2, bc}, {0, 2, ac}}, HatMethod::kClassic},
      {"three pairs reversed, Groslambert", {{1, 0, ba}, {1, 2, bc}, {0, 2, ac}}, HatMethod::kGroslambert},
  };
  for (const auto& c : cases) {
    HatOptions o;
    o.method = c.method;
    o.factors.assign(std::begin(factors), std::end(factors));
    const auto clocks = CorneredHat(3, c.pairs, o);
    ASSERT_EQ(clocks.size(), 3u) << c.what;
    for (std::size_t k = 0; k < std::size(factors); ++k) {
      const std::int64_t m = factors[k];
      const double vab = Variance(ab, m), vac = Variance(ac, m), vbc = Variance(bc, m);
      const double expected[] = {(vab + vac - vbc) / 2, (vab + vbc - vac) / 2, (vac + vbc - vab) / 2};
      for (std::size_t clock = 0; clock < 3; ++clock) {
        const auto& p = clocks[clock].at(k);
        EXPECT_EQ(p.factor, m);
        EXPECT_NEAR(p.variance, expected[clock], 1e-9 * vbc) << c.what << " clock " << clock << " m " << m;
        EXPECT_EQ(p.negative, expected[clock] < 0);
      }
    }
  }
}

// A quiet clock among loud ones: its estimate is a small difference of large variances
// and comes out negative now and then. Reported as such, never clipped.
TEST(CorneredHat, NegativeVariancesAreReportedWithTheirSign) {
  int negatives = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937_64 gen(seed);
    const std::size_t n = 512;
    const auto xa = WhiteFmPhase(n, 1e-14, gen), xb = WhiteFmPhase(n, 1e-11, gen), xc = WhiteFmPhase(n, 1e-11, gen);
    const auto ac = Minus(xa, xc), bc = Minus(xb, xc);
    const std::vector<ClockPair> pairs = {{0, 2, ac}, {1, 2, bc}};
    const auto clocks = CorneredHat(3, pairs, HatOptions{});
    for (const auto& p : clocks[0]) {
      ASSERT_NE(p.dev, 0.0);
      EXPECT_EQ(p.negative, p.variance < 0);
      EXPECT_DOUBLE_EQ(p.dev, p.variance < 0 ? -std::sqrt(-p.variance) : std::sqrt(p.variance));
      if (p.interval) {
        EXPECT_LE(p.lower, p.dev);
        EXPECT_GE(p.upper, p.dev);
      }
      negatives += p.negative ? 1 : 0;
    }
  }
  EXPECT_GT(negatives, 0);
}

// A NaN in one measurement is a break in every pair: the same as the NaN in all.
TEST(CorneredHat, AGapInOneMeasurementIsAGapInAll) {
  std::mt19937_64 gen(3);
  const std::size_t n = 1000;
  const auto xa = WhiteFmPhase(n, 1e-11, gen), xb = WhiteFmPhase(n, 2e-11, gen), xc = WhiteFmPhase(n, 3e-11, gen);
  auto ac = Minus(xa, xc), bc = Minus(xb, xc);
  auto acGap = ac;
  for (std::size_t i = 400; i < 410; ++i) acGap[i] = NAN;
  auto bcGap = bc;
  for (std::size_t i = 400; i < 410; ++i) bcGap[i] = NAN;
  HatOptions o;
  const std::vector<ClockPair> one = {{0, 2, acGap}, {1, 2, bc}}, all = {{0, 2, acGap}, {1, 2, bcGap}};
  const auto a = CorneredHat(3, one, o), b = CorneredHat(3, all, o);
  for (std::size_t c = 0; c < 3; ++c) {
    ASSERT_EQ(a[c].size(), b[c].size());
    for (std::size_t k = 0; k < a[c].size(); ++k) {
      EXPECT_EQ(a[c][k].variance, b[c][k].variance);
      EXPECT_EQ(a[c][k].terms, b[c][k].terms);
    }
  }
}

// Clocks of white FM at known, different levels: each clock's interval holds its true
// Allan deviation in about 68 % of the runs -- for channels against a reference, for
// four clocks, and for pairs measured with noise of their own (the Groslambert
// covariance, which that noise does not bias).
TEST(CorneredHat, IntervalsHoldTheTrueDeviationAsOftenAsTheySay) {
  const unsigned seed = Seed();
  std::printf("VQ_TEST_SEED=%u\n", seed);
  std::mt19937_64 gen(seed);
  struct Case {
    const char* what;
    std::vector<double> levels;  // the last clock is the reference where pairs are channels
    bool measuredPairs;
    double instrument;  // white PM of each measured pair
    HatMethod method;
  };
  const Case cases[] = {
      {"three clocks against the third, classic", {1e-11, 2e-11, 4e-11}, false, 0, HatMethod::kClassic},
      {"four clocks against the fourth, Groslambert", {1e-11, 2e-11, 3e-11, 4e-11}, false, 0, HatMethod::kGroslambert},
      {"four clocks against the fourth, classic", {1e-11, 2e-11, 3e-11, 4e-11}, false, 0, HatMethod::kClassic},
      {"three measured pairs with their own noise, Groslambert", {1e-11, 2e-11, 4e-11}, true, 2e-11,
       HatMethod::kGroslambert},
  };
  const std::size_t n = 1024;
  const int runs = 60;
  const std::int64_t factors[] = {1, 4, 16, 64};
  for (const auto& c : cases) {
    const std::size_t clocks = c.levels.size();
    std::vector<int> inside(clocks, 0), total(clocks, 0);
    for (int run = 0; run < runs; ++run) {
      std::vector<std::vector<double>> x;
      for (const double level : c.levels) x.push_back(WhiteFmPhase(n, level, gen));
      std::vector<std::vector<double>> data;
      std::vector<std::pair<std::size_t, std::size_t>> who;
      for (std::size_t i = 0; i < clocks; ++i)
        for (std::size_t j = i + 1; j < clocks; ++j) {
          if (!c.measuredPairs && j != clocks - 1) continue;
          auto d = Minus(x[i], x[j]);
          std::normal_distribution<double> noise(0, c.instrument);
          if (c.instrument > 0)
            for (auto& v : d) v += noise(gen);
          data.push_back(std::move(d));
          who.emplace_back(i, j);
        }
      std::vector<ClockPair> pairs;
      for (std::size_t p = 0; p < data.size(); ++p) pairs.push_back({who[p].first, who[p].second, data[p]});
      HatOptions o;
      o.method = c.method;
      o.factors.assign(std::begin(factors), std::end(factors));
      const auto result = CorneredHat(clocks, pairs, o);
      for (std::size_t k = 0; k < clocks; ++k)
        for (const auto& p : result[k]) {
          if (!p.interval) continue;
          const double truth = c.levels[k] / std::sqrt(static_cast<double>(p.factor));
          inside[k] += p.lower <= truth && truth <= p.upper ? 1 : 0;
          ++total[k];
        }
    }
    for (std::size_t k = 0; k < clocks; ++k) {
      ASSERT_GT(total[k], runs * 3) << c.what;
      const double share = static_cast<double>(inside[k]) / total[k];
      // 240 intervals a clock: 68 % within about four standard errors.
      EXPECT_GT(share, 0.55) << c.what << ", clock " << k;
      EXPECT_LT(share, 0.81) << c.what << ", clock " << k;
    }
  }
}

}  // namespace
}  // namespace vq::analysis

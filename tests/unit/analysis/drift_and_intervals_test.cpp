// The metrologist's choices: drift models recovered from data made with them, the
// confidence level and the noise as asked, and no noise named from a handful of averages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "stability/deviations.hpp"
#include "stability/drift.hpp"

namespace vq::analysis {
namespace {

constexpr std::uint32_t kDefaultSeed = 20261214;

// VQ_TEST_SEED reruns a failure that was reported with its seed.
std::uint32_t Seed() {
  const char* env = std::getenv("VQ_TEST_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : kDefaultSeed;
}

// Phase of white frequency noise of level sigma per tau0.
std::vector<double> WhiteFrequencyPhase(std::size_t n, double tau0, double sigma, std::mt19937_64& gen) {
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<double> x(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) x[i] = x[i - 1] + noise(gen) * tau0;
  return x;
}

TEST(Drift, EachModelIsRecoveredFromItsOwnData) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VQ_TEST_SEED=" + std::to_string(seed) + ")");
  struct Case {
    DriftModel model;
    double a, b, c;
  };
  const Case cases[] = {
      {DriftModel::kLinear, 1e-11, 1e-15, 0},
      {DriftModel::kLog, 2e-11, 1e-2, 5e-12},
      {DriftModel::kDiffusion, 1e-11, 3e-13, 500},
  };
  constexpr double kTau0 = 1, kSigma = 1e-15;
  constexpr std::size_t kPoints = 20000;
  for (const auto& c : cases) {
    for (const DataType type : {DataType::kPhase, DataType::kFrequency}) {
      const auto label = testing::Message() << DriftModelName(c.model) << (type == DataType::kPhase ? " phase" : " freq");
      DriftFit truth;
      truth.model = c.model, truth.a = c.a, truth.b = c.b, truth.c = c.c, truth.ok = true;
      std::mt19937_64 gen(seed);
      std::vector<double> data = WhiteFrequencyPhase(kPoints + 1, kTau0, kSigma, gen);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] += truth.Phase(static_cast<double>(i) * kTau0);
      if (type == DataType::kFrequency) {
        for (std::size_t i = 0; i + 1 < data.size(); ++i) data[i] = (data[i + 1] - data[i]) / kTau0;
        data.pop_back();
      }
      data[kPoints / 2] = std::numeric_limits<double>::quiet_NaN();  // a gap changes nothing
      const DriftFit fit = FitDrift(c.model, data, kTau0, type);
      ASSERT_TRUE(fit.ok) << label;
      // The frequency the fit gives is the model's, within a hundredth of the drift's range.
      const double range = std::fabs(truth.Frequency(kPoints * kTau0) - truth.Frequency(0));
      for (double t : {0.0, 100.0, 1000.0, 10000.0, 20000.0})
        EXPECT_NEAR(fit.Frequency(t), truth.Frequency(t), 1e-2 * range) << label << " at " << t << ": " << fit.Formula();
      EXPECT_NEAR(fit.residual, kSigma, 0.05 * kSigma) << label;
      // Taken out, the drift leaves the white noise: the Allan deviation at a long tau
      // falls as white noise does instead of rising with the drift.
      const auto rest = RemoveDrift(fit, data, kTau0, type);
      const PhaseSeries series(rest, kTau0, type);
      const std::int64_t m = 2048;
      const auto p = Compute(Deviation::kOadev, series, std::vector<std::int64_t>{m});
      ASSERT_EQ(p.size(), 1u);
      EXPECT_LT(p[0].dev, 3 * kSigma / std::sqrt(static_cast<double>(m))) << label;
    }
  }
}

TEST(Drift, TooFewIntervalsFitNothing) {
  const std::vector<double> two = {1e-9, 2e-9};
  EXPECT_FALSE(FitDrift(DriftModel::kLog, two, 1, DataType::kPhase).ok);
  const DriftFit none = FitDrift(DriftModel::kLinear, two, 1, DataType::kPhase);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(RemoveDrift(none, two, 1, DataType::kPhase), two);
}

TEST(Intervals, FewAveragesTakeTheNoiseOfTheNearestTauThatHadEnough) {
  // As `vqtool stability DemoData --cmd 23 --seconds 5` reads: 409 points of white
  // frequency noise at 10 ms. At 1.28 s four phase points remain: no method tells a noise
  // from three averages, and white phase noise there would claim some 110 degrees of
  // freedom where the estimate has about three.
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VQ_TEST_SEED=" + std::to_string(seed) + ")");
  std::mt19937_64 gen(seed);
  const auto x = WhiteFrequencyPhase(409, 0.01, 1e-9, gen);
  const PhaseSeries series(x, 0.01, DataType::kPhase);
  const auto points = Compute(Deviation::kOadev, series, Factors(Deviation::kOadev, x.size(), FactorSpacing::kOctave));
  ASSERT_EQ(points.back().factor, 128);
  EXPECT_EQ(points.front().noise, NoiseOrigin::kIdentified);
  EXPECT_EQ(points.front().alpha, 0);
  const DeviationPoint& last = points.back();
  EXPECT_EQ(last.noise, NoiseOrigin::kNearest);
  EXPECT_LT(last.edf, 10) << NoiseName(last.alpha);
  EXPECT_GT(last.upper / last.dev, 1.3) << NoiseName(last.alpha);
}

TEST(Intervals, TooFewAveragesAnywhereAssumeWhiteFrequencyNoiseAndSaySo) {
  std::mt19937_64 gen(Seed());
  const auto x = WhiteFrequencyPhase(9, 1, 1e-12, gen);  // eight averages at the shortest tau
  const auto points = Compute(Deviation::kOadev, PhaseSeries(x, 1, DataType::kPhase), std::vector<std::int64_t>{1, 2});
  ASSERT_EQ(points.size(), 2u);
  for (const auto& p : points) {
    EXPECT_EQ(p.noise, NoiseOrigin::kAssumed);
    EXPECT_EQ(p.alpha, 0);
  }
}

TEST(Intervals, LevelAndNoiseAsAsked) {
  std::mt19937_64 gen(Seed());
  const auto x = WhiteFrequencyPhase(4096, 1, 1e-12, gen);
  const PhaseSeries series(x, 1, DataType::kPhase);
  const std::vector<std::int64_t> factors = {1, 16, 256};
  const auto usual = Compute(Deviation::kOadev, series, factors);
  IntervalOptions wide;
  wide.confidence = 0.95;
  const auto at95 = Compute(Deviation::kOadev, series, factors, wide);
  ASSERT_EQ(at95.size(), usual.size());
  for (std::size_t i = 0; i < usual.size(); ++i) {
    EXPECT_EQ(at95[i].dev, usual[i].dev);
    EXPECT_EQ(at95[i].edf, usual[i].edf);
    EXPECT_LT(at95[i].lower, usual[i].lower);
    EXPECT_GT(at95[i].upper, usual[i].upper);
  }
  // White phase noise given on white frequency data: every point says so and takes its
  // degrees of freedom.
  IntervalOptions given;
  given.noise = 2;
  const auto asGiven = Compute(Deviation::kOadev, series, factors, given);
  for (std::size_t i = 0; i < asGiven.size(); ++i) {
    EXPECT_EQ(asGiven[i].alpha, 2);
    EXPECT_EQ(asGiven[i].noise, NoiseOrigin::kGiven);
    EXPECT_DOUBLE_EQ(asGiven[i].edf,
                     PieceDegreesOfFreedom(Deviation::kOadev, 2, factors[i], static_cast<std::int64_t>(x.size())));
  }
  for (const double level : {0.0, 1.0, -0.5, std::nan("")}) {
    IntervalOptions bad;
    bad.confidence = level;
    EXPECT_THROW(Compute(Deviation::kOadev, series, factors, bad), std::invalid_argument) << level;
  }
  IntervalOptions steep;
  steep.noise = -3;
  EXPECT_THROW(Compute(Deviation::kOadev, series, factors, steep), std::invalid_argument);
  EXPECT_NO_THROW(Compute(Deviation::kOhdev, series, factors, steep));
}

TEST(Intervals, NoiseNames) {
  struct Case {
    const char* text;
    bool ok;
    int alpha;
  };
  const Case cases[] = {{"wpm", true, 2}, {"fpm", true, 1}, {"wfm", true, 0}, {"ffm", true, -1}, {"rwfm", true, -2},
                        {"-2", true, -2}, {"0", true, 0},   {"2", true, 2},   {"3", false, 0},  {"WFM", false, 0},
                        {"", false, 0}};
  for (const auto& c : cases) {
    int alpha = 99;
    EXPECT_EQ(ParseNoise(c.text, alpha), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(alpha, c.alpha) << c.text;
    }
  }
}

}  // namespace
}  // namespace vq::analysis

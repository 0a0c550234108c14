// Welch spectra against the densities of generated power-law noise, the power-law fit
// against the noise put in, the sigma-tau conversion against the deviations measured on
// the same data, and gaps that no segment may straddle.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "power_law_noise.hpp"
#include "stability/psd.hpp"

namespace vq::analysis {
namespace {

constexpr double kPi = std::numbers::pi;

using noise::Flicker;
using noise::Integrated;
using noise::White;

double MeanRatio(const Spectrum& s, const std::vector<double>& density, double (*theory)(double), double fLow,
                 double fHigh) {
  double sum = 0;
  int n = 0;
  for (std::size_t k = 0; k < s.f.size(); ++k)
    if (s.f[k] >= fLow && s.f[k] <= fHigh) {
      sum += density[k] / theory(s.f[k]);
      ++n;
    }
  return n > 0 ? sum / n : NAN;
}

// The densities of white and flicker PM and FM, each from phase and from frequency data
// (tau0 = 1 s, sigma = 1): the level against the theory over the band well inside the
// spectrum, and the fitted noise in every decade.
TEST(Spectrum, PowerLawNoisesAgainstTheirDensities) {
  if (!SpectraAvailable()) GTEST_SKIP() << "this build has no FFT library";
  std::mt19937_64 gen(5);
  const std::size_t n = 1 << 13;
  const auto white = White(n, gen, 1);
  const auto flicker = Flicker(n, gen, 1);
  struct Case {
    const char* what;
    std::vector<double> data;
    DataType type;
    bool phaseDensity;  // the theory is of S_x (else of S_y)
    double (*theory)(double);
    int alpha;  // the noise of S_y
  };
  const Case cases[] = {
      {"white PM", white, DataType::kPhase, true, [](double) { return 2.0; }, 2},
      {"flicker PM", flicker, DataType::kPhase, true,
       [](double f) { return 2.0 / (2 * std::sin(kPi * f)); }, 1},
      {"white FM", white, DataType::kFrequency, false, [](double) { return 2.0; }, 0},
      {"flicker FM", flicker, DataType::kFrequency, false,
       [](double f) { return 2.0 / (2 * std::sin(kPi * f)); }, -1},
  };
  for (const auto& c : cases) {
    const Spectrum s = Welch(c.data, 1.0, c.type);
    EXPECT_EQ(s.segment, 1024u) << c.what;
    EXPECT_EQ(s.segments, 15u) << c.what;
    EXPECT_EQ(s.used, n) << c.what;
    const double ratio = MeanRatio(s, c.phaseDensity ? s.sx : s.sy, c.theory, 0.01, 0.4);
    EXPECT_NEAR(ratio, 1.0, 0.06) << c.what;
    const auto bands = FitPowerLaw(s.f, s.sy);
    ASSERT_EQ(bands.size(), 2u) << c.what;
    for (std::size_t b = 0; b < bands.size(); ++b)
      EXPECT_EQ(bands[b].alpha, c.alpha) << c.what << " from " << bands[b].fLow << " Hz, slope " << bands[b].slope;
  }
}

// S_y = (2 pi f)^2 S_x whichever the data came as.
TEST(Spectrum, PhaseAndFrequencyDensitiesAreOneSpectrum) {
  if (!SpectraAvailable()) GTEST_SKIP() << "this build has no FFT library";
  std::mt19937_64 gen(8);
  const auto x = White(4096, gen, 1e-9);
  const Spectrum s = Welch(x, 0.5, DataType::kPhase, 256);
  ASSERT_EQ(s.f.size(), 128u);
  EXPECT_DOUBLE_EQ(s.f.front(), 1 / 128.0);
  EXPECT_DOUBLE_EQ(s.f.back(), 1.0);  // the Nyquist frequency of tau0 = 0.5 s
  for (std::size_t k = 0; k < s.f.size(); ++k)
    EXPECT_NEAR(s.sy[k], std::pow(2 * kPi * s.f[k], 2) * s.sx[k], 1e-12 * s.sy[k]);
}

// The Allan deviation predicted from the fitted h_alpha against the one measured on the
// same data, for the noises whose deviation the fit's band decides.
TEST(Spectrum, PowerLawFitConvertsToTheMeasuredAllanDeviation) {
  if (!SpectraAvailable()) GTEST_SKIP() << "this build has no FFT library";
  std::mt19937_64 gen(21);
  const std::size_t n = 1 << 16;
  const double tau0 = 0.1;
  struct Case {
    const char* what;
    std::vector<double> phase;
    int alpha;
    double tolerance;
  };
  const Case cases[] = {
      {"white PM", White(n, gen, 1e-9), 2, 0.05},
      {"white FM", Integrated(White(n, gen, 1e-11), tau0), 0, 0.05},
      {"random walk FM", Integrated(Integrated(White(n, gen, 1e-13)), tau0), -2, 0.25},
  };
  for (const auto& c : cases) {
    const Spectrum s = Welch(c.phase, tau0, DataType::kPhase);
    const auto bands = FitPowerLaw(s.f, s.sy);
    ASSERT_FALSE(bands.empty());
    // The band the deviation at tau = 8 tau0 looks at, about 1 / (2 tau).
    const PowerLawBand* band = &bands.back();
    for (const auto& b : bands)
      if (b.fLow <= 1 / (16 * tau0) && 1 / (16 * tau0) <= b.fHigh * 1.0001) band = &b;
    EXPECT_EQ(band->alpha, c.alpha) << c.what;
    const PhaseSeries series(c.phase, tau0, DataType::kPhase);
    const std::int64_t m[] = {8};
    const double measured = Compute(Deviation::kOadev, series, m).at(0).dev;
    const double predicted = std::sqrt(AllanVarianceFromPowerLaw(c.alpha, band->h, 8 * tau0, tau0));
    EXPECT_NEAR(predicted / measured, 1.0, c.tolerance) << c.what;
    EXPECT_NEAR(PowerLawFromAllanVariance(c.alpha, measured * measured, 8 * tau0, tau0) / band->h, 1.0,
                2.5 * c.tolerance)
        << c.what;
  }
  // The textbook's values for h = 1, tau = 1 s, tau0 = 0.5 s (f_h = 1 Hz).
  EXPECT_NEAR(AllanVarianceFromPowerLaw(2, 1, 1, 0.5), 3 / (4 * kPi * kPi), 1e-15);
  EXPECT_NEAR(AllanVarianceFromPowerLaw(1, 1, 1, 0.5), (1.038 + 3 * std::log(2 * kPi)) / (4 * kPi * kPi), 1e-15);
  EXPECT_DOUBLE_EQ(AllanVarianceFromPowerLaw(0, 1, 1, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(AllanVarianceFromPowerLaw(-1, 1, 1, 0.5), 2 * std::log(2.0));
  EXPECT_DOUBLE_EQ(AllanVarianceFromPowerLaw(-2, 1, 1, 0.5), 2 * kPi * kPi / 3);
  EXPECT_TRUE(std::isnan(AllanVarianceFromPowerLaw(-3, 1, 1, 0.5)));
}

// Segments avoid gaps: a phase jump across a gap (a restart) leaves the spectrum as the
// stretches alone give it; stretches too short for a segment are counted as skipped.
TEST(Spectrum, SegmentsAvoidGaps) {
  if (!SpectraAvailable()) GTEST_SKIP() << "this build has no FFT library";
  std::mt19937_64 gen(2);
  auto x = White(3000, gen, 1);
  auto jumped = x;
  for (std::size_t i = 1000; i < jumped.size(); ++i) jumped[i] += 1e3;
  jumped[999] = NAN;
  jumped[2900] = NAN;  // leaves 99 readings at the end, too few for a segment of 256
  auto reference = x;
  reference[999] = NAN;
  reference[2900] = NAN;
  const Spectrum a = Welch(jumped, 1.0, DataType::kPhase, 256);
  const Spectrum b = Welch(reference, 1.0, DataType::kPhase, 256);
  // 999 readings: 6 segments over 896; 1900: 13 over 1792.
  EXPECT_EQ(a.segments, 19u);
  EXPECT_EQ(a.used, 896u + 1792u);
  EXPECT_EQ(a.skipped, 2998u - a.used);
  for (std::size_t k = 0; k < a.sx.size(); ++k) EXPECT_NEAR(a.sx[k], b.sx[k], 1e-9 * b.sx[k]);
}

TEST(Spectrum, RefusesWhatItCannotTransform) {
  const std::vector<double> ten(10, 1.0), many(100, 1.0), nan(100, NAN);
  std::vector<double> inf(100, 1.0);
  inf[5] = INFINITY;
  struct Case {
    const char* what;
    const std::vector<double>* data;
    double tau0;
    std::size_t segment;
  };
  const Case cases[] = {
      {"too few readings to choose a segment", &ten, 1, 0},
      {"only gaps", &nan, 1, 0},
      {"an odd segment", &many, 1, 17},
      {"a segment of two", &many, 1, 2},
      {"a segment longer than any stretch", &many, 1, 128},
      {"no interval", &many, 0, 0},
      {"an infinite reading", &inf, 1, 0},
  };
  for (const auto& c : cases) EXPECT_THROW(Welch(*c.data, c.tau0, DataType::kPhase, c.segment), std::invalid_argument) << c.what;
}

}  // namespace
}  // namespace vq::analysis

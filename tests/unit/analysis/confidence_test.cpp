// The confidence model: degrees of freedom against Greenhall's published limits and
// against his sum taken lag by lag, their bounds, and the noise identification on the five
// power-law noises.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "confidence.hpp"
#include "power_law_noise.hpp"

namespace vq::analysis::detail {
namespace {

TEST(Confidence, AsymptoticCoefficientsMatchGreenhallsTables) {
  // a0, a1 of 1/edf = (a0 - a1/r)/r for many terms, as tabulated for the modified (Table 1)
  // and unmodified (Table 2, flicker PM not normalised) difference variances.
  struct Case {
    int alpha, d;
    bool modified;
    double a0, a1;
  };
  const Case cases[] = {
      {2, 1, true, 2.0 / 3, 1.0 / 3},   {2, 2, true, 7.0 / 9, 1.0 / 2},   {2, 3, true, 22.0 / 25, 2.0 / 3},
      {1, 1, true, 0.840, 0.345},       {1, 2, true, 0.997, 0.616},       {1, 3, true, 1.141, 0.843},
      {0, 1, true, 1.079, 0.368},       {0, 2, true, 1.033, 0.607},       {0, 3, true, 1.184, 0.848},
      {-1, 2, true, 1.048, 0.534},      {-1, 3, true, 1.180, 0.816},      {-2, 2, true, 1.302, 0.535},
      {-2, 3, true, 1.175, 0.777},      {-3, 3, true, 1.194, 0.703},      {-4, 3, true, 1.489, 0.702},
      {2, 1, false, 3.0 / 2, 1.0 / 2},  {2, 2, false, 35.0 / 18, 1.0},    {2, 3, false, 231.0 / 100, 3.0 / 2},
      {1, 1, false, 78.6, 25.2},        {1, 2, false, 790.0, 410.0},      {1, 3, false, 9950.0, 6520.0},
      {0, 1, false, 2.0 / 3, 1.0 / 6},  {0, 2, false, 2.0 / 3, 1.0 / 3},  {0, 3, false, 7.0 / 9, 1.0 / 2},
      {-1, 2, false, 0.852, 0.375},     {-1, 3, false, 0.997, 0.617},     {-2, 2, false, 1.079, 0.368},
      {-2, 3, false, 1.033, 0.607},     {-3, 3, false, 1.053, 0.553},     {-4, 3, false, 1.302, 0.535},
  };
  for (const auto& c : cases) {
    double a0 = 0, a1 = 0;
    AsymptoticCoefficients(c.alpha, c.d, c.modified, a0, a1);
    const auto label = testing::Message() << "alpha " << c.alpha << " d " << c.d << (c.modified ? " mod" : "");
    // The tables give three significant digits.
    EXPECT_NEAR(a0, c.a0, 0.005 * c.a0) << label;
    EXPECT_NEAR(a1, c.a1, 0.01 * c.a1 + 0.002) << label;
  }
}

TEST(Confidence, ClosedFormsAgreeWithTheSumOverEveryLag) {
  // Beyond a thousand lags the fast path takes integrals for the sum; the sum itself, over
  // every lag, is the reference. Both regimes: many terms per tau, and few (r < d + 1).
  struct Case {
    int alpha, d;
    bool modified;
    std::int64_t m, n;
  };
  const Case cases[] = {
      {0, 2, false, 400, 200000},  {-1, 2, false, 400, 200000}, {-2, 2, false, 400, 200000},
      {1, 2, false, 400, 200000},  {1, 3, false, 300, 100000},  {-3, 3, false, 300, 100000},
      {2, 2, true, 400, 200000},   {1, 2, true, 400, 200000},   {0, 2, true, 400, 200000},
      {-2, 2, true, 400, 200000},  {0, 2, false, 400, 1800},    {1, 3, false, 300, 1600},
      {-1, 2, true, 400, 2000},    {2, 3, true, 300, 1500},
  };
  for (const auto& c : cases) {
    const double fast = DifferenceVarianceEdf(c.alpha, c.d, c.m, c.modified, true, c.n);
    const double sum = DifferenceVarianceEdfBySum(c.alpha, c.d, c.m, c.modified, true, c.n);
    EXPECT_NEAR(fast, sum, 0.015 * sum) << "alpha " << c.alpha << " d " << c.d << " m " << c.m << " n " << c.n
                                        << (c.modified ? " mod" : "");
  }
}

TEST(Confidence, DegreesOfFreedomStayWithinWhatTheTermsCarry) {
  for (int alpha = -2; alpha <= 2; ++alpha) {
    for (const bool modified : {false, true}) {
      for (const bool overlapping : {false, true}) {
        for (const std::int64_t n : {3, 4, 7, 50, 1000, 100000}) {
          for (const std::int64_t m : {1, 2, 3, 16, 333, 4096}) {
            const double edf = DifferenceVarianceEdf(alpha, 2, m, modified, overlapping, n);
            const std::int64_t span = (modified ? m : 1) + 2 * m;
            if (n < span) {
              EXPECT_TRUE(std::isnan(edf)) << alpha << " " << n << " " << m;
              continue;
            }
            const std::int64_t terms = 1 + (overlapping ? m : 1) * (n - span) / m;
            EXPECT_GE(edf, 1.0) << alpha << " " << n << " " << m;
            EXPECT_LE(edf, static_cast<double>(terms)) << alpha << " " << n << " " << m;
          }
        }
      }
    }
  }
  // A single squared difference is one degree of freedom, whatever the noise.
  EXPECT_DOUBLE_EQ(DifferenceVarianceEdf(0, 2, 4, false, true, 9), 1.0);
  // Noises too steep for the estimator have none.
  EXPECT_TRUE(std::isnan(DifferenceVarianceEdf(-3, 2, 4, false, true, 1000)));
}

TEST(Confidence, TotalDeviationDegreesOfFreedom) {
  const std::int64_t n = 10000;
  for (int alpha = -2; alpha <= 2; ++alpha) {
    // At factor 1 the total deviation is the overlapping Allan deviation.
    EXPECT_NEAR(TotalDeviationEdf(alpha, 1, n), DifferenceVarianceEdf(alpha, 2, 1, false, true, n), 1e-9)
        << alpha;
    for (const std::int64_t m : {1, 2, 8, 100, 1000, 4999}) {
      const double edf = TotalDeviationEdf(alpha, m, n);
      // Phase noises have no published fit: an interval only where the bounds agree.
      if (alpha >= 1 && m > 8 && std::isnan(edf)) continue;
      ASSERT_FALSE(std::isnan(edf)) << alpha << " m " << m;
      EXPECT_LE(edf, static_cast<double>(n - 2)) << alpha << " m " << m;
      EXPECT_GE(edf, DifferenceVarianceEdf(alpha, 2, m, false, true, n) * (1 - 1e-12)) << alpha << " m " << m;
    }
  }
  // Howe's fit for white FM where it lies within the bounds.
  EXPECT_NEAR(TotalDeviationEdf(0, 1000, n), 1.5 * (n - 1) / 1000.0, 0.3);
  for (int alpha = -2; alpha <= 2; ++alpha) {
    const double edf = ModifiedTotalDeviationEdf(alpha, 100, n);
    EXPECT_GE(edf, DifferenceVarianceEdf(alpha, 2, 100, true, true, n) * (1 - 1e-12)) << alpha;
  }
}

// ---- The five power-law noises ----

using noise::Flicker;
using noise::Integrated;
using noise::White;

TEST(Confidence, NoiseIdentificationOnTheFivePowerLawNoises) {
  const std::size_t n = 1 << 13;
  const std::int64_t factors[] = {1, 8, 32, 128, 256};
  int wrong[5][5] = {};  // [alpha + 2][factor]
  for (unsigned seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 gen(seed);
    const auto flicker = Flicker(n, gen);
    const std::vector<double> phase[5] = {Integrated(Integrated(White(n, gen))), Integrated(flicker),
                                          Integrated(White(n, gen)), flicker, White(n, gen)};
    for (int a = 0; a < 5; ++a) {
      for (int f = 0; f < 5; ++f) {
        const auto found = IdentifyAlpha(phase[a], factors[f], 2);
        ASSERT_TRUE(found.has_value()) << "alpha " << a - 2 << " m " << factors[f];
        if (*found != a - 2) ++wrong[a][f];
      }
    }
  }
  // At most one miss in three runs; flicker PM at large factors, which the
  // autocorrelation alone takes for white PM, included. Flicker FM, which the few
  // decimated points at large factors often take for random-walk FM, up to 32.
  for (int a = 0; a < 5; ++a)
    for (int f = 0; f < (a == 1 ? 3 : 5); ++f) EXPECT_LE(wrong[a][f], 1) << "alpha " << a - 2 << " m " << factors[f];
}

// The textbook computation in long double: least-squares quadratic out, differences, the
// mean first and then the sums about it.
std::array<double, 4> TwoPassAutocorrelations(const std::vector<double>& z, int dmax) {
  const std::size_t n = z.size();
  const long double c = (static_cast<long double>(n) - 1) / 2;
  auto t = [&](std::size_t k) { return (static_cast<long double>(k) - c) / (c + 1); };
  long double a[3][4] = {};  // normal equations, right-hand side last
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(z[k])) continue;
    const long double p[3] = {1, t(k), t(k) * t(k)};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) a[i][j] += p[i] * p[j];
      a[i][3] += p[i] * z[k];
    }
  }
  for (int i = 0; i < 3; ++i)
    for (int r = i + 1; r < 3; ++r)
      for (int j = 3; j >= i; --j) a[r][j] -= a[i][j] * a[r][i] / a[i][i];
  long double coef[3];
  for (int i = 2; i >= 0; --i) {
    coef[i] = a[i][3];
    for (int j = i + 1; j < 3; ++j) coef[i] -= a[i][j] * coef[j];
    coef[i] /= a[i][i];
  }
  std::vector<long double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = z[k] - (coef[0] + coef[1] * t(k) + coef[2] * t(k) * t(k));
  std::array<double, 4> r;
  r.fill(NAN);
  for (int d = 0; d <= dmax; ++d) {
    if (d > 0) {
      for (std::size_t k = 0; k + 1 < v.size(); ++k) v[k] = v[k + 1] - v[k];
      v.pop_back();
    }
    long double sum = 0, count = 0;
    for (const long double e : v)
      if (std::isfinite(static_cast<double>(e))) sum += e, ++count;
    if (count < 30) continue;
    const long double mean = sum / count;
    long double num = 0, den = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (std::isfinite(static_cast<double>(v[k]))) den += (v[k] - mean) * (v[k] - mean);
      if (k > 0 && std::isfinite(static_cast<double>(v[k] * v[k - 1]))) num += (v[k - 1] - mean) * (v[k] - mean);
    }
    r[static_cast<std::size_t>(d)] = static_cast<double>(num / den);
  }
  return r;
}

TEST(Confidence, OnePassAutocorrelationsMatchTheTwoPassSumAcrossItsStretches) {
  // Lengths about the 2048-value stretches the one pass reads, a trend far above the noise
  // (which the quadratic must take out before the sums), and missing readings.
  std::mt19937_64 gen(11);
  for (const std::size_t n : {29u, 31u, 33u, 2047u, 2048u, 2049u, 2050u, 2051u, 4099u, 6001u}) {
    for (const bool gaps : {false, true}) {
      std::vector<double> z = Integrated(White(n, gen));
      for (std::size_t k = 0; k < n; ++k) {
        const double u = static_cast<double>(k);
        z[k] += 1e3 + 2.5 * u - 1e-3 * u * u;
        if (gaps && k % 97 == 5) z[k] = NAN;
      }
      const auto got = DifferencedAutocorrelations(z, 3);
      const auto want = TwoPassAutocorrelations(z, 3);
      for (int d = 0; d <= 3; ++d) {
        const auto i = static_cast<std::size_t>(d);
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "n " << n << " d " << d;
        else EXPECT_NEAR(got[i], want[i], 1e-9) << "n " << n << " d " << d << " gaps " << gaps;
      }
    }
  }
}

TEST(Confidence, NoiseIdentificationPassesOverMissingReadings) {
  std::mt19937_64 gen(5);
  auto x = Integrated(White(4096, gen));
  for (std::size_t i = 7; i < x.size(); i += 50) x[i] = NAN;
  EXPECT_EQ(IdentifyAlpha(x, 4, 2), 0);
  EXPECT_EQ(IdentifyAlpha(std::vector<double>{NAN, NAN, NAN}, 1, 2), std::nullopt);
}

}  // namespace
}  // namespace vq::analysis::detail

namespace vq::analysis::detail {
namespace {

TEST(Confidence, ChiSquareQuantilesOfTheOneSigmaInterval) {
  // The 15.87 % and 84.13 % points of the chi-square distribution, from its tables.
  struct Case {
    double nu, low, high;
  };
  const Case cases[] = {{1, 0.0400694, 1.9869991}, {2, 0.3455070, 3.6820465},   {3.5, 1.1163367, 5.9011791},
                        {10, 5.6806145, 14.3255123}, {99, 84.9764422, 113.0241617}, {150, 132.7181764, 167.2822225}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ChiSquareQuantile(0.158655, c.nu), c.low, 1e-4 * c.low) << c.nu;
    EXPECT_NEAR(ChiSquareQuantile(0.841345, c.nu), c.high, 1e-4 * c.high) << c.nu;
  }
  EXPECT_TRUE(std::isnan(ChiSquareQuantile(0.5, 0)));
}

}  // namespace
}  // namespace vq::analysis::detail

// The deviations against textbook formulas written out the slow way, against values
// worked by hand, and against the slopes every power-law noise is known to give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {
namespace {

constexpr Deviation kAll[] = {Deviation::kAdev,    Deviation::kOadev,   Deviation::kMdev,    Deviation::kTdev,
                              Deviation::kHdev,    Deviation::kOhdev,   Deviation::kTotdev,  Deviation::kMtotdev,
                              Deviation::kTtotdev, Deviation::kHtotdev, Deviation::kTheo1,   Deviation::kMtie,
                              Deviation::kTierms,  Deviation::kPdev};

std::vector<DeviationPoint> Analyse(Deviation d, const std::vector<double>& data, double tau0, DataType type,
                                std::vector<std::int64_t> factors) {
  const PhaseSeries series(data, tau0, type);
  return Compute(d, series, factors);
}

// ---- Textbook formulas, each written from its definition without any shortcut ----

std::vector<double> Frequency(const std::vector<double>& x, double tau0) {
  std::vector<double> y;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) y.push_back((x[i + 1] - x[i]) / tau0);
  return y;
}

// Averages of m consecutive frequencies starting every `stride` samples.
std::vector<double> Averages(const std::vector<double>& y, std::size_t m, std::size_t stride) {
  std::vector<double> a;
  for (std::size_t i = 0; i + m <= y.size(); i += stride) {
    double s = 0;
    for (std::size_t k = 0; k < m; ++k) s += y[i + k];
    a.push_back(s / static_cast<double>(m));
  }
  return a;
}

double AllanFromAverages(const std::vector<double>& y, std::size_t m, std::size_t stride) {
  const auto a = Averages(y, m, stride);
  // Neighbouring averages are m samples apart, whatever the stride.
  const std::size_t step = stride == 1 ? m : 1;
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + step < a.size(); ++i) {
    const double d = a[i + step] - a[i];
    s += d * d;
    ++n;
  }
  return std::sqrt(s / (2.0 * static_cast<double>(n)));
}

double HadamardFromAverages(const std::vector<double>& y, std::size_t m, std::size_t stride) {
  const auto a = Averages(y, m, stride);
  const std::size_t step = stride == 1 ? m : 1;
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 * step < a.size(); ++i) {
    const double d = a[i + 2 * step] - 2 * a[i + step] + a[i];
    s += d * d;
    ++n;
  }
  return std::sqrt(s / (6.0 * static_cast<double>(n)));
}

double ModifiedTextbook(const std::vector<double>& x, std::size_t m, double tau0) {
  const std::size_t n = x.size();
  const double tau = static_cast<double>(m) * tau0;
  double outer = 0;
  std::size_t terms = 0;
  for (std::size_t j = 0; j + 3 * m <= n; ++j) {
    double inner = 0;
    for (std::size_t i = j; i < j + m; ++i) inner += x[i + 2 * m] - 2 * x[i + m] + x[i];
    outer += inner * inner;
    ++terms;
  }
  const double md = static_cast<double>(m);
  return std::sqrt(outer / (2 * md * md * tau * tau * static_cast<double>(terms)));
}

double TotalTextbook(const std::vector<double>& x, std::size_t m, double tau0) {
  // Reflect the series at both ends into an explicit array.
  const auto n = static_cast<long>(x.size());
  std::vector<double> ext;
  for (long k = -(n - 1); k <= 2 * (n - 1); ++k) {
    if (k < 0) ext.push_back(2 * x[0] - x[static_cast<std::size_t>(-k)]);
    else if (k > n - 1) ext.push_back(2 * x[static_cast<std::size_t>(n - 1)] - x[static_cast<std::size_t>(2 * (n - 1) - k)]);
    else ext.push_back(x[static_cast<std::size_t>(k)]);
  }
  const long o = n - 1, mm = static_cast<long>(m);
  double s = 0;
  for (long i = 1; i <= n - 2; ++i) {
    const double d = ext[static_cast<std::size_t>(o + i - mm)] - 2 * ext[static_cast<std::size_t>(o + i)] +
                     ext[static_cast<std::size_t>(o + i + mm)];
    s += d * d;
  }
  const double tau = static_cast<double>(m) * tau0;
  return std::sqrt(s / (2 * tau * tau * static_cast<double>(n - 2)));
}

// The subsequence's linear trend from the means of its halves taken out, extended to
// three times its length by even reflection; the mean of the 6m squared second
// differences of m-point means.
double ReflectedTextbook(const std::vector<double>& z, std::size_t m) {
  const std::size_t len = 3 * m, h1 = len / 2, h2 = (len + 1) / 2;
  double mean1 = 0, mean2 = 0;
  for (std::size_t k = 0; k < h1; ++k) mean1 += z[k] / static_cast<double>(h1);
  for (std::size_t k = h2; k < len; ++k) mean2 += z[k] / static_cast<double>(len - h2);
  const double slope = (mean2 - mean1) / static_cast<double>(h2);
  std::vector<double> d(len), ext;
  for (std::size_t k = 0; k < len; ++k) d[k] = z[k] - slope * static_cast<double>(k);
  ext.insert(ext.end(), d.rbegin(), d.rend());
  ext.insert(ext.end(), d.begin(), d.end());
  ext.insert(ext.end(), d.rbegin(), d.rend());
  double s = 0;
  for (std::size_t j = 0; j < 6 * m; ++j) {
    double a[3] = {0, 0, 0};
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t k = 0; k < m; ++k) a[b] += ext[j + b * m + k] / static_cast<double>(m);
    s += (a[2] - 2 * a[1] + a[0]) * (a[2] - 2 * a[1] + a[0]);
  }
  return s / (6.0 * static_cast<double>(m));
}

double ModifiedTotalTextbook(const std::vector<double>& x, std::size_t m, double tau0) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 * m <= x.size(); ++i, ++n)
    s += ReflectedTextbook(std::vector<double>(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + 3 * m)), m);
  const double tau = static_cast<double>(m) * tau0;
  return std::sqrt(s / (2 * tau * tau * static_cast<double>(n)));
}

double HadamardTotalTextbook(const std::vector<double>& y, std::size_t m) {
  if (m == 1) return HadamardFromAverages(y, 1, 1);
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 * m <= y.size(); ++i, ++n)
    s += ReflectedTextbook(std::vector<double>(y.begin() + static_cast<long>(i), y.begin() + static_cast<long>(i + 3 * m)), m);
  return std::sqrt(s / (6 * static_cast<double>(n)));
}

double Theo1Textbook(const std::vector<double>& x, std::size_t m, double tau0) {
  double s = 0;
  const std::size_t n = x.size(), h = m / 2;
  for (std::size_t i = 0; i < n - m; ++i)
    for (std::size_t delta = 0; delta < h; ++delta) {
      const double v = x[i] - x[i - delta + h] + x[i + m] - x[i + delta + h];
      s += v * v / static_cast<double>(h - delta);
    }
  const double tau = static_cast<double>(m) * tau0;
  return std::sqrt(s / (0.75 * static_cast<double>(n - m) * tau * tau));
}

double MtieTextbook(const std::vector<double>& x, std::size_t m) {
  double best = 0;
  for (std::size_t i = 0; i + m < x.size(); ++i) {
    const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + m + 1));
    best = std::max(best, *hi - *lo);
  }
  return best;
}

double TieRmsTextbook(const std::vector<double>& x, std::size_t m) {
  double s = 0;
  for (std::size_t i = 0; i + m < x.size(); ++i) s += (x[i + m] - x[i]) * (x[i + m] - x[i]);
  return std::sqrt(s / static_cast<double>(x.size() - m));
}

double ParabolicTextbook(const std::vector<double>& x, std::size_t m, double tau0) {
  const double tau = static_cast<double>(m) * tau0;
  if (m == 1) return AllanFromAverages(Frequency(x, tau0), 1, 1);
  const std::size_t terms = x.size() - 2 * m;
  double s = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    double t = 0;
    for (std::size_t k = 0; k < m; ++k)
      t += ((static_cast<double>(m) - 1) / 2 - static_cast<double>(k)) * (x[i + k] - x[i + k + m]);
    s += t * t;
  }
  const double md = static_cast<double>(m);
  return std::sqrt(72 * s / (static_cast<double>(terms) * md * md * md * md * tau * tau));
}

double Textbook(Deviation d, const std::vector<double>& x, std::size_t m, double tau0) {
  const auto y = Frequency(x, tau0);
  switch (d) {
    case Deviation::kMtotdev: return ModifiedTotalTextbook(x, m, tau0);
    case Deviation::kTtotdev: return static_cast<double>(m) * tau0 / std::sqrt(3.0) * ModifiedTotalTextbook(x, m, tau0);
    case Deviation::kHtotdev: return HadamardTotalTextbook(y, m);
    case Deviation::kTheo1: return Theo1Textbook(x, m, tau0);
    case Deviation::kMtie: return MtieTextbook(x, m);
    case Deviation::kTierms: return TieRmsTextbook(x, m);
    case Deviation::kPdev: return ParabolicTextbook(x, m, tau0);
    case Deviation::kAdev: return AllanFromAverages(y, m, m);
    case Deviation::kOadev: return AllanFromAverages(y, m, 1);
    case Deviation::kHdev: return HadamardFromAverages(y, m, m);
    case Deviation::kOhdev: return HadamardFromAverages(y, m, 1);
    case Deviation::kMdev: return ModifiedTextbook(x, m, tau0);
    case Deviation::kTdev: return static_cast<double>(m) * tau0 / std::sqrt(3.0) * ModifiedTextbook(x, m, tau0);
    case Deviation::kTotdev: return TotalTextbook(x, m, tau0);
  }
  return NAN;
}

std::vector<double> WhitePhase(std::size_t n, unsigned seed, double sigma = 1e-9) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0, sigma);
  std::vector<double> x(n);
  for (auto& v : x) v = noise(gen);
  return x;
}

std::vector<double> WhiteFrequencyPhase(std::size_t n, unsigned seed, double tau0 = 1.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0, 1e-11);
  std::vector<double> x(n);
  for (std::size_t i = 1; i < n; ++i) x[i] = x[i - 1] + noise(gen) * tau0;
  return x;
}

// ---- The ten points worked by hand ----

TEST(Deviations, TenPointSetMatchesHandWork) {
  // Second differences at m=1: 1 -3 3 -1 -3 5 -1 -3, squares sum to 64.
  // At m=2: -2 2 -2 -2 6 0 (squares 52); every second one from the start: -2 -2 6 (44).
  // Third differences at m=1: -4 6 -4 -2 8 -6 -2 (squares 176).
  // Modified at m=2: sums of two neighbouring second differences 0 0 -4 4 6 (squares 68).
  // Total at m=2: reflected ends x(-1) = -1 and x(10) = 6 give -1 -2 2 -2 -2 6 0 -7 (squares 102).
  const std::vector<double> x = {0, 1, 3, 2, 4, 5, 3, 6, 8, 7};
  struct Case {
    Deviation d;
    std::int64_t m;
    double expected;
    std::int64_t terms;
  };
  const Case cases[] = {
      {Deviation::kAdev, 1, std::sqrt(64.0 / 16), 8},          {Deviation::kOadev, 1, 2.0, 8},
      {Deviation::kOadev, 2, std::sqrt(52.0 / 48), 6},         {Deviation::kAdev, 2, std::sqrt(44.0 / 24), 3},
      {Deviation::kMdev, 1, 2.0, 8},                           {Deviation::kMdev, 2, std::sqrt(68.0 / 160), 5},
      {Deviation::kTdev, 2, 2 / std::sqrt(3.0) * std::sqrt(68.0 / 160), 5},
      {Deviation::kOhdev, 1, std::sqrt(176.0 / 42), 7},        {Deviation::kHdev, 1, std::sqrt(176.0 / 42), 7},
      {Deviation::kTotdev, 1, 2.0, 8},                         {Deviation::kTotdev, 2, std::sqrt(102.0 / 64), 8},
  };
  for (const auto& c : cases) {
    const auto r = Analyse(c.d, x, 1.0, DataType::kPhase, {c.m});
    ASSERT_EQ(r.size(), 1u) << DeviationName(c.d) << " m=" << c.m;
    EXPECT_NEAR(r[0].dev, c.expected, 1e-12) << DeviationName(c.d) << " m=" << c.m;
    EXPECT_EQ(r[0].terms, c.terms) << DeviationName(c.d) << " m=" << c.m;
    EXPECT_DOUBLE_EQ(r[0].tau, static_cast<double>(c.m));
  }
}

TEST(Deviations, TimeErrorsAndParabolicOnTheTenPoints) {
  // Windows of three points at m=2: peak-to-peak 3 2 2 3 2 3 5 2, largest 5 (3 6 8).
  // Differences over two samples: 3 1 1 3 -1 1 5 1 (squares 48 over 8).
  // Parabolic at m=2: weights 1/2, -1/2 on (x[i+k] - x[i+k+2]): -1 0 1 -2 1 2 (squares 11),
  // times 72 / (6 terms * 2^4 * tau^2 = 4).
  const std::vector<double> x = {0, 1, 3, 2, 4, 5, 3, 6, 8, 7};
  struct Case {
    Deviation d;
    std::int64_t m;
    double expected;
    std::int64_t terms;
  };
  const Case cases[] = {
      {Deviation::kMtie, 2, 5.0, 8},
      {Deviation::kTierms, 2, std::sqrt(48.0 / 8), 8},
      {Deviation::kPdev, 2, std::sqrt(72 * 11.0 / (6.0 * 16 * 4)), 6},
      {Deviation::kPdev, 1, 2.0, 8},
  };
  for (const auto& c : cases) {
    const auto r = Analyse(c.d, x, 1.0, DataType::kPhase, {c.m});
    ASSERT_EQ(r.size(), 1u) << DeviationName(c.d);
    EXPECT_NEAR(r[0].dev, c.expected, 1e-12) << DeviationName(c.d) << " m=" << c.m;
    EXPECT_EQ(r[0].terms, c.terms) << DeviationName(c.d);
  }
}

// ---- Against the textbook, every deviation, every factor, both data types ----

TEST(Deviations, MatchTextbookFormulasOnSmallSets) {
  const double tau0 = 0.01;
  for (unsigned seed : {1u, 2u, 3u}) {
    auto x = WhiteFrequencyPhase(61 + seed, seed, tau0);
    const auto white = WhitePhase(x.size(), seed + 10, 1e-12);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += white[i] + 3e-7 * static_cast<double>(i) * tau0;
    const auto y = Frequency(x, tau0);
    for (Deviation d : kAll) {
      const auto factors = Factors(d, x.size(), FactorSpacing::kAll);
      const auto fromPhase = Analyse(d, x, tau0, DataType::kPhase, factors);
      const auto fromFrequency = Analyse(d, y, tau0, DataType::kFrequency, factors);
      ASSERT_EQ(fromPhase.size(), factors.size()) << DeviationName(d);
      ASSERT_EQ(fromFrequency.size(), factors.size()) << DeviationName(d);
      for (std::size_t k = 0; k < factors.size(); ++k) {
        const double expected = Textbook(d, x, static_cast<std::size_t>(factors[k]), tau0);
        EXPECT_NEAR(fromPhase[k].dev, expected, 1e-9 * expected) << DeviationName(d) << " m=" << factors[k];
        EXPECT_NEAR(fromFrequency[k].dev, expected, 1e-6 * expected) << DeviationName(d) << " m=" << factors[k];
      }
    }
  }
}

TEST(Deviations, TotalDeviationReflectsPastBothEnds) {
  // Given factors may exceed half the series: the middle terms then reach past both ends.
  const double tau0 = 0.5;
  auto x = WhiteFrequencyPhase(41, 4, tau0);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 2e-8 * static_cast<double>(i);
  const std::vector<std::int64_t> factors = {19, 20, 21, 27, 39, 40};
  const auto r = Analyse(Deviation::kTotdev, x, tau0, DataType::kPhase, factors);
  ASSERT_EQ(r.size(), factors.size());
  for (std::size_t k = 0; k < factors.size(); ++k) {
    const double expected = TotalTextbook(x, static_cast<std::size_t>(factors[k]), tau0);
    EXPECT_NEAR(r[k].dev, expected, 1e-9 * expected) << "m=" << factors[k];
    EXPECT_EQ(r[k].terms, 39);
  }
}

TEST(Deviations, FrequencyIntegratesToThePhaseSummedInOrder) {
  // Frequency readings become phase in blocks of stretches summed side by side; the
  // phase must still be the running sum of the readings (their mean taken out), here in
  // long double: point by point, and over many points as the long terms see it, which a
  // step anywhere in the phase would show at large factors.
  std::mt19937_64 gen(71);
  std::normal_distribution<double> noise(0, 1e-11);
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    std::vector<double> y(n);
    long double mean = 0;
    for (auto& v : y) mean += v = 1e-9 + noise(gen);
    mean /= static_cast<long double>(n);
    const PhaseSeries series(y, 0.25, DataType::kFrequency);
    ASSERT_EQ(series.x().size(), n + 1);
    std::vector<double> x(n + 1, 0.0);
    long double sum = 0, largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i + 1] = static_cast<double>(sum += (y[i] - mean) * 0.25L);
      largest = std::max(largest, std::fabs(sum));
    }
    if (n < 1000) {
      // (Over many points the last digit of the mean, a frequency offset, adds up to more
      // than that; no deviation sees it.)
      for (std::size_t i = 0; i <= n; ++i)
        ASSERT_NEAR(series.x()[i], x[i], 1e-12 * static_cast<double>(largest) + 1e-300) << i;
      continue;
    }
    const std::vector<std::int64_t> factors = {1, 1000, static_cast<std::int64_t>(n / 4)};
    const auto fromFrequency = Compute(Deviation::kOadev, series, factors);
    const auto fromPhase = Compute(Deviation::kOadev, PhaseSeries(x, 0.25, DataType::kPhase), factors);
    ASSERT_EQ(fromFrequency.size(), factors.size());
    for (std::size_t k = 0; k < factors.size(); ++k)
      EXPECT_NEAR(fromFrequency[k].dev, fromPhase[k].dev, 1e-12 * fromPhase[k].dev) << "m=" << factors[k];
  }
}

TEST(Deviations, OctaveAllanAndHadamardOfFrequencyEqualThoseOfItsPhase) {
  // Frequency readings without gaps give the Allan and Hadamard deviations at factors 1,
  // 2, 4, ... from block sums paired up from factor to factor, and their noise from the
  // first block sums, without writing the phase. They must give what the integrated phase
  // gives: the same terms, degrees of freedom and noise. The sizes put blocks across the
  // buffers the sums pair in and past the points the noise identification reads; the
  // noises take each way of identifying it: the autocorrelation, B1 at the largest
  // factors, and R(n) for phase noise (on the phase integrated only as far as the test
  // reads, or, past the first half, on the series' own phase). The pass is cut in two
  // parts at a whole number of buffers (run on two cores from 2e6 readings on, so the
  // sizes straddle that), and the terms across the cut are added at the join: the sizes
  // leave no cut, a cut with nothing after it but one buffer, an odd number of buffers
  // before the cut (a block of two buffers across it), and odd sizes with a partial last
  // buffer. (A long random walk of frequency makes the phase so large that its own
  // differences lose more than 1e-12; the block sums do not.)
  struct Case {
    const char* noise;
    std::size_t n;
  };
  const Case cases[] = {{"white FM", 5},
                        {"white FM", 4096 * 3 + 17},
                        {"white FM", (1u << 17) + 4100},
                        {"random walk FM", 5001},
                        {"white PM", 50000},
                        {"flicker-ish PM", 40000},
                        {"white FM", 2 * 4096 - 1},
                        {"white FM", 2 * 4096},
                        {"random walk FM", 3 * 8192 + 5},
                        {"white FM", 1999999},
                        {"white FM", 2000000},
                        {"white PM", 2 * 4096 * 245 + 1}};
  std::mt19937_64 gen(83);
  std::normal_distribution<double> noise(0, 1e-11);
  for (const auto& c : cases) {
    const std::string noiseName = c.noise;
    std::vector<double> y(c.n);
    double walk = 0, previous = noise(gen), smooth = 0;
    for (auto& v : y) {
      const double e = noise(gen);
      if (noiseName == "white FM") v = 1e-9 + e;
      if (noiseName == "random walk FM") v = walk += e;
      if (noiseName == "white PM") v = e - previous;
      if (noiseName == "flicker-ish PM") v = (smooth = 0.9 * smooth + e) - previous;
      previous = noiseName == "flicker-ish PM" ? smooth : e;
    }
    std::vector<std::int64_t> factors = Factors(Deviation::kAdev, c.n + 1, FactorSpacing::kOctave);
    factors.insert(factors.begin(), 0);                  // no point
    factors.push_back(std::int64_t{1} << 40);            // no term
    for (const Deviation d : {Deviation::kAdev, Deviation::kHdev}) {
      const PhaseSeries fromFrequency(y, 0.5, DataType::kFrequency);
      const auto direct = Compute(d, fromFrequency, factors);
      const std::vector<double> x(fromFrequency.x().begin(), fromFrequency.x().end());
      const auto viaPhase = Compute(d, PhaseSeries(x, 0.5, DataType::kPhase), factors);
      ASSERT_EQ(direct.size(), viaPhase.size()) << c.noise << " n=" << c.n << " " << DeviationName(d);
      for (std::size_t k = 0; k < direct.size(); ++k) {
        const std::string where = noiseName + " n=" + std::to_string(c.n) + " " + DeviationName(d) +
                                  " m=" + std::to_string(viaPhase[k].factor);
        EXPECT_EQ(direct[k].factor, viaPhase[k].factor) << where;
        EXPECT_EQ(direct[k].terms, viaPhase[k].terms) << where;
        // A block sum of m readings rounds by some sqrt(m) ulps of the readings, in an order
        // that differs between the paths (and between builds); where the readings cancel, as
        // white PM's telescope to two of them, the deviation keeps that rounding.
        const double rounding = 1e-12 + 1e-14 * std::sqrt(static_cast<double>(viaPhase[k].factor));
        EXPECT_NEAR(direct[k].dev, viaPhase[k].dev, rounding * viaPhase[k].dev) << where;
        EXPECT_EQ(direct[k].alpha, viaPhase[k].alpha) << where;
        EXPECT_EQ(direct[k].interval, viaPhase[k].interval) << where;
        if (viaPhase[k].interval) {
          EXPECT_NEAR(direct[k].edf, viaPhase[k].edf, 1e-12 * viaPhase[k].edf) << where;
        }
      }
    }
  }
}

// ---- Precision of the running sums ----

TEST(Deviations, RunningSumsKeepTheirDigitsUnderALargeOffset) {
  // A phase ramp of 1 ppb from an offset of 1 us, with picoseconds of noise: the modified
  // terms run as sums from one start to the next over tens of thousands of starts and
  // ranges of them are joined afterwards; the Hadamard terms come from the same pass.
  // Both must agree with the terms summed one by one in long double.
  const std::size_t n = 40000;
  auto x = WhitePhase(n, 41, 1e-12);
  for (std::size_t i = 0; i < n; ++i) x[i] += 1e-6 + 1e-9 * static_cast<double>(i);
  const PhaseSeries series(x, 1.0, DataType::kPhase);
  const std::vector<std::int64_t> factors = {1, 3, 64, 1000, 4096, 13333};
  const auto mdev = Compute(Deviation::kMdev, series, factors);
  const auto ohdev = Compute(Deviation::kOhdev, series, factors);
  ASSERT_EQ(mdev.size(), factors.size());
  ASSERT_EQ(ohdev.size(), factors.size());
  for (std::size_t k = 0; k < factors.size(); ++k) {
    const auto m = static_cast<std::size_t>(factors[k]);
    long double modified = 0, third = 0;
    for (std::size_t j = 0; j + 3 * m <= n; ++j) {
      long double inner = 0;
      for (std::size_t i = j; i < j + m; ++i)
        inner += static_cast<long double>(x[i + 2 * m]) - 2.0L * x[i + m] + static_cast<long double>(x[i]);
      modified += inner * inner;
      if (j + 3 * m < n) {
        const long double d = static_cast<long double>(x[j + 3 * m]) - 3.0L * x[j + 2 * m] + 3.0L * x[j + m] -
                              static_cast<long double>(x[j]);
        third += d * d;
      }
    }
    const double md = static_cast<double>(m);
    const double expectedM = std::sqrt(static_cast<double>(modified) / (2 * md * md * md * md * static_cast<double>(n - 3 * m + 1)));
    const double expectedH = std::sqrt(static_cast<double>(third) / (6 * md * md * static_cast<double>(n - 3 * m)));
    EXPECT_NEAR(mdev[k].dev, expectedM, 1e-9 * expectedM) << "m=" << m;
    EXPECT_NEAR(ohdev[k].dev, expectedH, 1e-9 * expectedH) << "m=" << m;
  }
}

TEST(Deviations, FactorsOfManyThousandsMatchTheDirectSums) {
  // Factors that are multiples of 65536 go over the series in sweeps of columns, row
  // after row; their sums, joined in the order of the terms' starts, must be those of the
  // terms taken one by one (here in long double).
  const std::size_t n = 4 * 65536 + 777;
  const auto x = WhiteFrequencyPhase(n, 61);
  const std::vector<std::int64_t> factors = {3, 65536, 131072};
  std::vector<long double> prefix(n + 1, 0.0L);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
  for (const Deviation d : {Deviation::kOadev, Deviation::kMdev, Deviation::kOhdev, Deviation::kTotdev, Deviation::kTierms}) {
    const PhaseSeries series(x, 1.0, DataType::kPhase);
    const auto r = Compute(d, series, factors);
    for (const auto& p : r) {
      const auto m = static_cast<std::size_t>(p.factor);
      long double sum = 0;
      std::size_t terms = 0;
      auto window = [&](std::size_t j) { return prefix[j + m] - prefix[j]; };
      for (std::size_t j = 0; j < n; ++j) {
        long double term = 0;
        if (d == Deviation::kOadev && j + 2 * m < n) term = x[j + 2 * m] - 2.0L * x[j + m] + x[j];
        else if (d == Deviation::kOhdev && j + 3 * m < n) term = x[j + 3 * m] - 3.0L * x[j + 2 * m] + 3.0L * x[j + m] - x[j];
        else if (d == Deviation::kTierms && j + m < n) term = static_cast<long double>(x[j + m]) - x[j];
        else if (d == Deviation::kMdev && j + 3 * m <= n) term = window(j + 2 * m) - 2 * window(j + m) + window(j);
        else continue;
        sum += term * term;
        ++terms;
      }
      double expected = 0;
      const double md = static_cast<double>(m), t = static_cast<double>(terms), s = static_cast<double>(sum);
      switch (d) {
        case Deviation::kOadev: expected = std::sqrt(s / (2 * md * md * t)); break;
        case Deviation::kOhdev: expected = std::sqrt(s / (6 * md * md * t)); break;
        case Deviation::kTierms: expected = std::sqrt(s / t); break;
        case Deviation::kMdev: expected = std::sqrt(s / (2 * md * md * md * md * t)); break;
        default:
          expected = TotalTextbook(x, m, 1.0);
          terms = n - 2;
      }
      EXPECT_EQ(p.terms, static_cast<std::int64_t>(terms)) << DeviationName(d) << " m=" << m;
      EXPECT_NEAR(p.dev, expected, 1e-9 * expected) << DeviationName(d) << " m=" << m;
    }
    EXPECT_EQ(r.size(), d == Deviation::kMdev || d == Deviation::kOhdev ? 2u : 3u) << DeviationName(d);
  }
}

// ---- One series, several deviations ----

TEST(Deviations, OneSeriesAskedInTurnGivesWhatFreshSeriesGive) {
  // A series keeps what one deviation worked out for the next: each deviation asked of
  // it after the others must equal the same deviation on a series of its own, with
  // breaks (frequency data with a gap), missing readings (phase data) and factors past
  // half a piece.
  auto y = WhiteFrequencyPhase(30000, 51);
  std::vector<double> freq(y.size() - 1);
  for (std::size_t i = 0; i + 1 < y.size(); ++i) freq[i] = y[i + 1] - y[i];
  freq[20000] = NAN;
  auto phase = WhiteFrequencyPhase(30000, 52);
  for (std::size_t i = 700; i < phase.size(); i += 3000) phase[i] = NAN;
  const Deviation order[] = {Deviation::kOadev, Deviation::kMdev,  Deviation::kTdev, Deviation::kOhdev,
                             Deviation::kTotdev, Deviation::kHdev, Deviation::kAdev, Deviation::kTotdev};
  const std::vector<std::int64_t> factors = {1, 2, 7, 64, 1000, 4096, 6000, 9999, 15000, 25000};
  for (const DataType type : {DataType::kFrequency, DataType::kPhase}) {
    const auto& data = type == DataType::kFrequency ? freq : phase;
    const PhaseSeries shared(data, 1.0, type, GapRule::kMissing);
    for (const Deviation d : order) {
      const auto again = Compute(d, shared, factors);
      const PhaseSeries own(data, 1.0, type, GapRule::kMissing);
      const auto fresh = Compute(d, own, factors);
      ASSERT_EQ(again.size(), fresh.size()) << DeviationName(d);
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        EXPECT_EQ(again[k].terms, fresh[k].terms) << DeviationName(d) << " m=" << fresh[k].factor;
        EXPECT_NEAR(again[k].dev, fresh[k].dev, 1e-12 * fresh[k].dev) << DeviationName(d) << " m=" << fresh[k].factor;
        EXPECT_EQ(again[k].alpha, fresh[k].alpha) << DeviationName(d) << " m=" << fresh[k].factor;
      }
    }
  }
}

// ---- Known slopes of white phase and white frequency noise ----

double Slope(const std::vector<DeviationPoint>& r) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& p : r) {
    const double lx = std::log(p.tau), ly = std::log(p.dev);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  const double n = static_cast<double>(r.size());
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

TEST(Deviations, PowerLawNoisesGiveTheirSlopes) {
  const auto whitePm = WhitePhase(1 << 15, 7);
  const auto whiteFm = WhiteFrequencyPhase(1 << 15, 8);
  struct Case {
    const char* noise;
    const std::vector<double>* x;
    Deviation d;
    double slope;
    int alpha;
  };
  const Case cases[] = {
      {"white PM", &whitePm, Deviation::kAdev, -1.0, 2},   {"white PM", &whitePm, Deviation::kOadev, -1.0, 2},
      {"white PM", &whitePm, Deviation::kMdev, -1.5, 2},   {"white PM", &whitePm, Deviation::kTdev, -0.5, 2},
      {"white PM", &whitePm, Deviation::kHdev, -1.0, 2},   {"white PM", &whitePm, Deviation::kOhdev, -1.0, 2},
      {"white PM", &whitePm, Deviation::kTotdev, -1.0, 2}, {"white FM", &whiteFm, Deviation::kAdev, -0.5, 0},
      {"white FM", &whiteFm, Deviation::kOadev, -0.5, 0},  {"white FM", &whiteFm, Deviation::kMdev, -0.5, 0},
      {"white FM", &whiteFm, Deviation::kTdev, 0.5, 0},    {"white FM", &whiteFm, Deviation::kHdev, -0.5, 0},
      {"white FM", &whiteFm, Deviation::kOhdev, -0.5, 0},  {"white FM", &whiteFm, Deviation::kTotdev, -0.5, 0},
  };
  for (const auto& c : cases) {
    const auto r = Analyse(c.d, *c.x, 1.0, DataType::kPhase, {1, 2, 4, 8, 16, 32, 64, 128});
    ASSERT_EQ(r.size(), 8u);
    EXPECT_NEAR(Slope(r), c.slope, 0.1) << c.noise << " " << DeviationName(c.d);
    EXPECT_EQ(r[0].alpha, c.alpha) << c.noise << " " << DeviationName(c.d);
    for (const auto& p : r) {
      EXPECT_LT(p.lower, p.dev) << c.noise << " " << DeviationName(c.d) << " m=" << p.factor;
      EXPECT_GT(p.upper, p.dev) << c.noise << " " << DeviationName(c.d) << " m=" << p.factor;
    }
  }
}

TEST(Deviations, ConfidenceFollowsTheDegreesOfFreedom) {
  // Overlapping ADEV on white frequency noise: the closed-form approximation of the
  // degrees of freedom that the handbooks tabulate.
  const std::size_t n = 1 << 14;
  const auto r = Analyse(Deviation::kOadev, WhiteFrequencyPhase(n, 9), 1.0, DataType::kPhase, {1, 4, 16, 64, 256});
  for (const auto& p : r) {
    const double m = static_cast<double>(p.factor), nn = static_cast<double>(n);
    const double table = (3 * (nn - 1) / (2 * m) - 2 * (nn - 2) / nn) * 4 * m * m / (4 * m * m + 5);
    EXPECT_NEAR(p.edf, table, 0.1 * table) << "m=" << p.factor;
  }
  // A few terms give a wide interval, many a narrow one.
  EXPECT_GT(r.back().upper / r.back().dev, r.front().upper / r.front().dev);
  EXPECT_LT(r.front().upper / r.front().dev, 1.02);
}

// ---- Gaps ----

TEST(Deviations, NoTermReachesAcrossAGap) {
  const auto a = WhiteFrequencyPhase(40, 11);
  auto b = WhiteFrequencyPhase(50, 12);
  for (auto& v : b) v += 1.0;  // a phase jump across the gap must not show
  std::vector<double> joined = a;
  joined.push_back(NAN);
  joined.insert(joined.end(), b.begin(), b.end());
  for (Deviation d : kAll) {
    const auto ra = Analyse(d, a, 1.0, DataType::kPhase, {2, 4});
    const auto rb = Analyse(d, b, 1.0, DataType::kPhase, {2, 4});
    const auto rj = Analyse(d, joined, 1.0, DataType::kPhase, {2, 4});
    ASSERT_EQ(rj.size(), 2u) << DeviationName(d);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(rj[k].terms, ra[k].terms + rb[k].terms) << DeviationName(d);
      EXPECT_LT(rj[k].dev, 1e-6) << DeviationName(d);
      if (d == Deviation::kMtie) {
        EXPECT_EQ(rj[k].dev, std::max(ra[k].dev, rb[k].dev));
        continue;
      }
      // Pooled: the squared sums of the pieces add up, so do their terms.
      const double sa = ra[k].dev * ra[k].dev * static_cast<double>(ra[k].terms);
      const double sb = rb[k].dev * rb[k].dev * static_cast<double>(rb[k].terms);
      EXPECT_NEAR(rj[k].dev, std::sqrt((sa + sb) / static_cast<double>(rj[k].terms)), 1e-9 * rj[k].dev)
          << DeviationName(d);
    }
  }
  // A gap in frequency data ends the integrated phase there.
  std::vector<double> y = {1e-9, 2e-9, 1e-9, NAN, 5.0, 5.0, 5.0};
  const auto r = Analyse(Deviation::kOadev, y, 1.0, DataType::kFrequency, {1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].terms, 4);
}

TEST(Deviations, GapRulesOnTheTenPoints) {
  // The ten points with the fifth reading lost. A missing reading drops the terms that use
  // it: at m=2 the second differences from 1 (x1 x3 x5) and 3 (x3 x5 x7) reach over it and
  // stay (2 and -2), with the one from 5 (0). A break cuts: only 5 3 6 8 7 remain after it.
  std::vector<double> x = {0, 1, 3, 2, NAN, 5, 3, 6, 8, 7};
  struct Case {
    Deviation d;
    std::int64_t m;
    GapRule rule;
    double expected;
    std::int64_t terms;
  };
  const Case cases[] = {
      {Deviation::kOadev, 1, GapRule::kMissing, std::sqrt(45.0 / 10), 5},  // 1 -3 . . . 5 -1 -3
      {Deviation::kOadev, 1, GapRule::kBreak, std::sqrt(45.0 / 10), 5},
      {Deviation::kOadev, 2, GapRule::kMissing, std::sqrt(8.0 / 24), 3},
      {Deviation::kOadev, 2, GapRule::kBreak, 0.0, 1},
      {Deviation::kTierms, 2, GapRule::kMissing, std::sqrt(46.0 / 6), 6},  // 3 1 . 3 . 1 5 1
      {Deviation::kMtie, 2, GapRule::kMissing, 5.0, 8},  // windows with the gap span the rest
      {Deviation::kMtie, 2, GapRule::kBreak, 5.0, 2 + 3},
  };
  for (const auto& c : cases) {
    const PhaseSeries series(x, 1.0, DataType::kPhase, c.rule);
    const auto r = Compute(c.d, series, std::vector<std::int64_t>{c.m});
    const char* rule = c.rule == GapRule::kMissing ? "missing" : "break";
    ASSERT_EQ(r.size(), 1u) << DeviationName(c.d) << " m=" << c.m << " " << rule;
    EXPECT_NEAR(r[0].dev, c.expected, 1e-12) << DeviationName(c.d) << " m=" << c.m << " " << rule;
    EXPECT_EQ(r[0].terms, c.terms) << DeviationName(c.d) << " m=" << c.m << " " << rule;
  }
  // A missing frequency leaves the phase after it at an unknown offset: a break either way.
  const std::vector<double> y = {1, 2, 1, 3, NAN, 2, 2, 5, 1};
  for (const GapRule rule : {GapRule::kMissing, GapRule::kBreak}) {
    const auto r = Compute(Deviation::kOadev, PhaseSeries(y, 1.0, DataType::kFrequency, rule), std::vector<std::int64_t>{1});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].terms, 3 + 3);
  }
}

TEST(Deviations, MissingReadingsDropOnlyTheirTerms) {
  // One lost reading in a thousand: every deviation keeps all terms but those using one,
  // pooled as a hand count over the terms says, and keeps its longest factors.
  auto x = WhiteFrequencyPhase(20000, 21);
  std::vector<std::size_t> lost;
  for (std::size_t i = 500; i < x.size(); i += 1000) {
    x[i] = NAN;
    lost.push_back(i);
  }
  const PhaseSeries series(x, 1.0, DataType::kPhase, GapRule::kMissing);
  auto uses = [&](std::size_t i, std::initializer_list<std::size_t> offsets) {
    for (std::size_t p : lost)
      for (std::size_t o : offsets)
        if (i + o == p) return true;
    return false;
  };
  for (const std::int64_t m : {1, 16, 256}) {
    const auto mm = static_cast<std::size_t>(m);
    double sum = 0;
    std::int64_t terms = 0;
    for (std::size_t i = 0; i + 2 * mm < x.size(); ++i) {
      if (uses(i, {0, mm, 2 * mm})) continue;
      const double d = x[i + 2 * mm] - 2 * x[i + mm] + x[i];
      sum += d * d;
      ++terms;
    }
    const auto r = Compute(Deviation::kOadev, series, std::vector<std::int64_t>{m});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].terms, terms) << "m=" << m;
    const double tau = static_cast<double>(m);
    EXPECT_NEAR(r[0].dev, std::sqrt(sum / (2 * tau * tau * static_cast<double>(terms))), 1e-9 * r[0].dev);
    EXPECT_TRUE(r[0].interval);
  }
  // (The modified deviations average every reading of their span: beyond a span of a
  // thousand points each of their terms has a lost one.)
  for (Deviation d : {Deviation::kOadev, Deviation::kOhdev, Deviation::kTotdev, Deviation::kTierms}) {
    const auto factors = Factors(d, series.longest(), FactorSpacing::kOctave);
    EXPECT_EQ(factors.back(), Factors(d, x.size(), FactorSpacing::kOctave).back()) << DeviationName(d);
    const auto r = Compute(d, series, factors);
    EXPECT_EQ(r.size(), factors.size()) << DeviationName(d);
  }
}

TEST(Deviations, FactorListsAndLimits) {
  EXPECT_EQ(Factors(Deviation::kOadev, 20, FactorSpacing::kOctave), (std::vector<std::int64_t>{1, 2, 4, 8}));
  EXPECT_EQ(Factors(Deviation::kMdev, 100, FactorSpacing::kDecade), (std::vector<std::int64_t>{1, 2, 5, 10, 20}));
  EXPECT_EQ(Factors(Deviation::kHdev, 10, FactorSpacing::kAll), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(Factors(Deviation::kAdev, 1, FactorSpacing::kAll).empty());
  // Factors without a single term, zero and negative ones give no point.
  const auto r = Analyse(Deviation::kOadev, {0, 1, 0, 1, 0}, 1.0, DataType::kPhase, {0, -1, 2, 3});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].factor, 2);
  EXPECT_TRUE(Analyse(Deviation::kOadev, {}, 1.0, DataType::kPhase, {1}).empty());
  EXPECT_TRUE(Analyse(Deviation::kOadev, {NAN, NAN}, 1.0, DataType::kFrequency, {1}).empty());
}

}  // namespace
}  // namespace vq::analysis

namespace vq::analysis {
namespace {

TEST(StabilityThreads, LargeInputsSharedOverTheCoresGiveTheSameSums) {
  // Two million points: the factors' terms are cut into ranges that several threads take;
  // the pooled sums must be those of one pass, MTIE's the largest excursion of all.
  const std::size_t n = std::size_t{1} << 21;
  const std::vector<double> x = WhiteFrequencyPhase(n, 31);
  const PhaseSeries series(x, 1.0, DataType::kPhase);
  const std::vector<std::int64_t> factors = {1, 5};
  const auto oadev = Compute(Deviation::kOadev, series, factors);
  const auto tie = Compute(Deviation::kTierms, series, factors);
  const auto mtie = Compute(Deviation::kMtie, series, factors);
  ASSERT_EQ(oadev.size(), 2u);
  ASSERT_EQ(mtie.size(), 2u);
  for (std::size_t k = 0; k < factors.size(); ++k) {
    const auto m = static_cast<std::size_t>(factors[k]);
    long double s2 = 0, st = 0;
    double best = 0;
    for (std::size_t i = 0; i + 2 * m < n; ++i) {
      const double d = x[i + 2 * m] - 2 * x[i + m] + x[i];
      s2 += d * d;
    }
    for (std::size_t i = 0; i + m < n; ++i) {
      st += (x[i + m] - x[i]) * (x[i + m] - x[i]);
      const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + m + 1));
      best = std::max(best, *hi - *lo);
    }
    const double tau = static_cast<double>(m);
    EXPECT_EQ(oadev[k].terms, static_cast<std::int64_t>(n - 2 * m));
    EXPECT_NEAR(oadev[k].dev, std::sqrt(static_cast<double>(s2) / (2 * tau * tau * static_cast<double>(n - 2 * m))),
                1e-9 * oadev[k].dev);
    EXPECT_NEAR(tie[k].dev, std::sqrt(static_cast<double>(st) / static_cast<double>(n - m)), 1e-9 * tie[k].dev);
    EXPECT_EQ(mtie[k].dev, best);
    EXPECT_EQ(mtie[k].terms, static_cast<std::int64_t>(n - m));
  }
}

TEST(StabilityThreads, FrequencyIntegratedWhileTheOtherCoreMapsItsPages) {
  // Two million frequency readings: the second half's phase memory is touched by the
  // other core while the first half is summed, and must still end up the running sum.
  const std::size_t n = (std::size_t{1} << 21) + 5;
  std::mt19937_64 gen(43);
  std::normal_distribution<double> noise(0, 1e-11);
  std::vector<double> y(n);
  long double mean = 0;
  for (auto& v : y) mean += v = noise(gen);
  mean /= static_cast<long double>(n);
  const PhaseSeries series(y, 1.0, DataType::kFrequency);
  long double x = 0;
  double worst = 0, largest = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    worst = std::max(worst, std::fabs(series.x()[i] - static_cast<double>(x)));
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
    if (i < n) x += y[i] - mean;
  }
  // (Two million additions in double drift by a few parts in 10^12 of the largest value.)
  EXPECT_LT(worst, 1e-11 * largest);
}

TEST(StabilityThreads, FrequencySeriesAskedFromSeveralThreadsAtOnce) {
  // The Allan and Hadamard deviations work from the frequencies while another thread's
  // overlapping deviation integrates them into phase (once, whoever asks first): each
  // must still give what it gives on a series of its own.
  const std::size_t n = 300000;
  std::mt19937_64 gen(89);
  std::normal_distribution<double> noise(0, 1e-11);
  std::vector<double> y(n);
  for (auto& v : y) v = 1e-9 + noise(gen);
  const Deviation asked[] = {Deviation::kAdev, Deviation::kOadev, Deviation::kHdev, Deviation::kMdev};
  const auto factors = Factors(Deviation::kAdev, n + 1, FactorSpacing::kOctave);
  const PhaseSeries shared(y, 1.0, DataType::kFrequency);
  std::vector<std::vector<DeviationPoint>> together(std::size(asked));
  {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < std::size(asked); ++k)
      threads.emplace_back([&, k] { together[k] = Compute(asked[k], shared, factors); });
    for (auto& t : threads) t.join();
  }
  for (std::size_t k = 0; k < std::size(asked); ++k) {
    const auto alone = Compute(asked[k], PhaseSeries(y, 1.0, DataType::kFrequency), factors);
    ASSERT_EQ(together[k].size(), alone.size()) << DeviationName(asked[k]);
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(together[k][i].terms, alone[i].terms) << DeviationName(asked[k]) << " m=" << alone[i].factor;
      EXPECT_NEAR(together[k][i].dev, alone[i].dev, 1e-12 * alone[i].dev) << DeviationName(asked[k]);
      EXPECT_EQ(together[k][i].alpha, alone[i].alpha) << DeviationName(asked[k]) << " m=" << alone[i].factor;
    }
  }
}

TEST(StabilityThreads, SweptFactorsSharedOverTheCoresGiveTheSameSums) {
  // Factors of many thousands on two million points: the cores take the sweeps' columns,
  // whose rows join in the order of their starts.
  const std::size_t n = std::size_t{1} << 21;
  const std::vector<double> x = WhiteFrequencyPhase(n, 37);
  std::vector<long double> prefix(n + 1, 0.0L);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
  const PhaseSeries series(x, 1.0, DataType::kPhase);
  const std::vector<std::int64_t> factors = {65536, 196608, 262144};
  const auto oadev = Compute(Deviation::kOadev, series, factors);
  const auto mdev = Compute(Deviation::kMdev, series, factors);
  ASSERT_EQ(oadev.size(), 3u);
  ASSERT_EQ(mdev.size(), 3u);
  for (std::size_t k = 0; k < factors.size(); ++k) {
    const auto m = static_cast<std::size_t>(factors[k]);
    const double md = static_cast<double>(m);
    long double s2 = 0, sm = 0;
    for (std::size_t i = 0; i + 2 * m < n; ++i) {
      const long double d = x[i + 2 * m] - 2.0L * x[i + m] + x[i];
      s2 += d * d;
    }
    auto window = [&](std::size_t j) { return prefix[j + m] - prefix[j]; };
    for (std::size_t j = 0; j + 3 * m <= n; ++j) {
      const long double inner = window(j + 2 * m) - 2 * window(j + m) + window(j);
      sm += inner * inner;
    }
    const double expectedA = std::sqrt(static_cast<double>(s2) / (2 * md * md * static_cast<double>(n - 2 * m)));
    const double expectedM = std::sqrt(static_cast<double>(sm) / (2 * md * md * md * md * static_cast<double>(n - 3 * m + 1)));
    EXPECT_NEAR(oadev[k].dev, expectedA, 1e-9 * expectedA) << "m=" << m;
    EXPECT_NEAR(mdev[k].dev, expectedM, 1e-9 * expectedM) << "m=" << m;
  }
}

}  // namespace
}  // namespace vq::analysis

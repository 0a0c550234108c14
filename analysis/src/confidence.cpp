#include "confidence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vq::analysis::detail {

namespace {

constexpr int kMinIdentifyPoints = 32;
// The lag-1 autocorrelation settles long before this many points; more would only cost
// time at the small factors of long series.
constexpr std::int64_t kMaxIdentifyPoints = 1 << 16;

// The d-th difference of the series x[0], x[m], x[2m], ... at position k.
double DecimatedDifference(std::span<const double> x, std::int64_t m, int d, std::int64_t k) {
  static constexpr int kBinomial[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
  double v = 0;
  for (int j = 0; j <= d; ++j) {
    const double sign = ((d - j) % 2 == 0) ? 1.0 : -1.0;
    v += sign * kBinomial[d][j] * x[static_cast<std::size_t>((k + j) * m)];
  }
  return v;
}

double LagOneAutocorrelation(std::span<const double> x, std::int64_t m, int d, std::int64_t count) {
  double mean = 0;
  for (std::int64_t k = 0; k < count; ++k) mean += DecimatedDifference(x, m, d, k);
  mean /= static_cast<double>(count);
  double num = 0, den = 0, prev = DecimatedDifference(x, m, d, 0) - mean;
  den = prev * prev;
  for (std::int64_t k = 1; k < count; ++k) {
    const double v = DecimatedDifference(x, m, d, k) - mean;
    num += prev * v;
    den += v * v;
    prev = v;
  }
  return den > 0 ? num / den : 0.0;
}

// Structure functions of the power-law noises, their averaging windows and differences
// (Greenhall's generalised autocovariance), in long double: the window's second
// difference with step 1/f cancels most digits when f is large.
long double Sw(long double t, int alpha) {
  const long double a = std::fabs(t);
  const long double lg = a > 0 ? std::log(a) : 0.0L;
  switch (alpha) {
    case 2: return -a;
    case 1: return a * a * lg;
    case 0: return a * a * a;
    case -1: return -a * a * a * a * lg;
    case -2: return -a * a * a * a * a;
    case -3: return a * a * a * a * a * a * lg;
    default: return a * a * a * a * a * a * a;
  }
}

// f == 0: phase sampled without a window.
long double Sx(long double t, long double f, int alpha) {
  if (f == 0) return Sw(t, alpha + 2);
  return f * f * (2 * Sw(t, alpha) - Sw(t - 1 / f, alpha) - Sw(t + 1 / f, alpha));
}

long double Sz(long double t, long double f, int alpha, int d) {
  static constexpr long double kCoeff[4][4] = {{1, 0, 0, 0}, {2, -1, 0, 0}, {6, -4, 1, 0}, {20, -15, 6, -1}};
  long double v = kCoeff[d][0] * Sx(t, f, alpha);
  for (int j = 1; j <= d; ++j) v += kCoeff[d][j] * (Sx(t - j, f, alpha) + Sx(t + j, f, alpha));
  return v;
}

double RegularizedGammaP(double a, double x) {
  if (x <= 0) return 0;
  const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    double sum = 1 / a, term = sum;
    for (int n = 1; n < 1000 && std::fabs(term) > std::fabs(sum) * 1e-15; ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return sum * lead;
  }
  // Continued fraction for the upper part (modified Lentz).
  const double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, dd = 1 / b, h = dd;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    dd = an * dd + b;
    if (std::fabs(dd) < tiny) dd = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    dd = 1 / dd;
    const double delta = dd * c;
    h *= delta;
    if (std::fabs(delta - 1) < 1e-15) break;
  }
  return 1 - lead * h;
}

double NormalQuantile(double q) {
  double lo = -40, hi = 40;
  for (int i = 0; i < 200 && hi - lo > 1e-13; ++i) {
    const double mid = (lo + hi) / 2;
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < q ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

}  // namespace

std::optional<int> IdentifyAlpha(std::span<const double> x, std::int64_t m, int dmax) {
  const std::int64_t points = (static_cast<std::int64_t>(x.size()) - 1) / m + 1;
  for (int d = 0; d <= dmax; ++d) {
    const std::int64_t count = std::min(points - d, kMaxIdentifyPoints);
    if (count < kMinIdentifyPoints) return std::nullopt;
    const double r1 = LagOneAutocorrelation(x, m, d, count);
    const double delta = r1 / (1 + r1);
    if (delta < 0.25 || d == dmax) {
      const double p = -2 * (delta + d);
      // p is the exponent of the phase spectrum; alpha that of the frequency spectrum.
      const int alpha = static_cast<int>(std::lround(p + 2));
      return std::clamp(alpha, dmax == 3 ? -4 : -2, 2);
    }
  }
  return std::nullopt;
}

double DifferenceVarianceEdf(int alpha, int d, std::int64_t m, std::int64_t f, std::int64_t s, std::int64_t n) {
  const std::int64_t length = (f > 0 ? m / f : 0) + m * d;
  if (n < length) return 1.0;
  const std::int64_t terms = 1 + (s * (n - length)) / m;
  const std::int64_t lags = std::min(terms, (d + 1) * s);
  const long double ff = static_cast<long double>(f), ss = static_cast<long double>(s);
  const long double big = static_cast<long double>(terms);
  const long double z0 = Sz(0, ff, alpha, d);
  // The covariances between terms vary smoothly with the lag once there are many lags;
  // a few hundred evenly spaced ones carry the sum.
  constexpr std::int64_t kMaxLags = 256;
  const std::int64_t step = std::max<std::int64_t>(1, (lags + kMaxLags - 1) / kMaxLags);
  long double sum = z0 * z0;
  for (std::int64_t j = step; j < lags; j += step) {
    const long double z = Sz(static_cast<long double>(j) / ss, ff, alpha, d);
    sum += 2 * step * (1 - static_cast<long double>(j) / big) * z * z;
  }
  const long double zl = Sz(static_cast<long double>(lags) / ss, ff, alpha, d);
  sum += (1 - static_cast<long double>(lags) / big) * zl * zl;
  const long double edf = big * z0 * z0 / sum;
  return std::isfinite(static_cast<double>(edf)) ? std::max(1.0, static_cast<double>(edf)) : 1.0;
}

double TotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n) {
  // Howe's fits for white, flicker and random-walk frequency noise; phase noise takes
  // the white-frequency fit, which understates its degrees of freedom.
  double b = 1.50, c = 0.0;
  if (alpha == -1) {
    b = 1.17;
    c = 0.22;
  } else if (alpha <= -2) {
    b = 0.93;
    c = 0.36;
  }
  return std::max(1.0, b * static_cast<double>(n - 1) / static_cast<double>(m) - c);
}

double ChiSquareQuantile(double q, double nu) {
  if (nu > 100) {
    // Wilson and Hilferty: within a few parts in 10^5 here, and free of the long series
    // the distribution function needs at many degrees of freedom.
    const double k = 2 / (9 * nu);
    const double c = 1 - k + NormalQuantile(q) * std::sqrt(k);
    return nu * c * c * c;
  }
  // Bisection on the distribution function: slow but sure, and called once per factor.
  double lo = 0, hi = std::max(1.0, nu);
  while (RegularizedGammaP(nu / 2, hi / 2) < q) hi *= 2;
  for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = (lo + hi) / 2;
    (RegularizedGammaP(nu / 2, mid / 2) < q ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

}  // namespace vq::analysis::detail

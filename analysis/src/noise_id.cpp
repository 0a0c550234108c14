#include "noise_id.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "kernel_loops.hpp"
#include "quadratic_fit.hpp"

namespace vq::analysis::detail {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

constexpr std::int64_t kMinAcfPoints = 30;
// B1 takes over below that; with fewer averages than this its spread reaches across the
// neighbouring noises' ratios, and a noise it named would set intervals on nothing. The
// caller takes the noise of the nearest averaging time instead.
constexpr std::size_t kMinB1Averages = 10;
// The lag-1 autocorrelation settles long before this many points (its spread is about
// 1/sqrt(n), under 0.01 here, where the noises lie 0.25 apart in its measure); more would
// only cost time at the small factors of long series: with 2^16 the identification was
// a seventh of an octave Allan deviation's time on 10^7 frequency points, with 2^14 a
// twentieth, and the intervals' coverage over the five noises is the same.
constexpr std::int64_t kMaxAcfPoints = 1 << 14;
// Below this factor the modified and the Allan variance of white and flicker phase noise
// lie too close together for R(n) to part them; the autocorrelation still can.
constexpr std::int64_t kMinRnFactor = 8;
// Factor of the R(n) test on the phase decimated by m / kRnDecimatedFactor (a power of
// two, as are the factors it applies to: a decimation that divides them).
constexpr std::int64_t kRnDecimatedFactor = 64;


// A value that is there (not NaN, not infinite); unlike std::isfinite the test vectorises.
inline bool Present(double v) { return v - v == 0; }

// The decimated phase z goes through the autocorrelation test a stretch at a time, read
// again from the phase for each of the test's two passes: a copy of z would be up to
// kMaxAcfPoints values for each factor identified at once, next to a whole phase series.
constexpr std::size_t kStretch = 2048;

// z[first .. first + count) into out.
using DecimatedFill = std::function<void(std::size_t first, std::size_t count, double* out)>;

// The least-squares quadratic (frequency offset and drift) of z, taken out before the
// test so that a trend does not pass for the long-term correlation of a steep noise. The
// abscissa runs over [-1, 1].
struct Quadratic {
  double centre = 0, scale = 0;
  double coef[3] = {0, 0, 0};  // none taken out where the fit is degenerate

  double At(std::size_t i) const {
    const double t = (static_cast<double>(i) - centre) * scale;
    return coef[0] + coef[1] * t + coef[2] * t * t;
  }
};

Quadratic FitQuadratic(const DecimatedFill& fill, std::size_t n) {
  Quadratic q;
  q.centre = (static_cast<double>(n) - 1) / 2;
  q.scale = 1 / (q.centre + 1);
  QuadraticFit fit;
  fit.BeginRun(-q.centre * q.scale, q.scale, n);
  double v[kStretch];
  for (std::size_t first = 0; first < n; first += kStretch) {
    const std::size_t count = std::min(kStretch, n - first);
    fill(first, count, v);
    fit.Add(v, count);
  }
  fit.EndRun();
  const QuadraticFit::Result r = fit.Solve();
  if (r.ok) {
    q.coef[0] = r.offset;
    q.coef[1] = r.b;
    q.coef[2] = r.c;
  }
  return q;
}

constexpr int kMaxOrder = 3;

// Lag-1 autocorrelations r[d] of the d-th differences of z less the quadratic (z has n
// values), d = lowest .. highest, over the pairs whose values are both there; NaN where
// fewer than kMinAcfPoints values are. One pass for all these orders: the sums are taken
// about each series' first value and centred at the end, so that no pass has to find the
// mean first.
void LagOneAutocorrelations(const DecimatedFill& fill, std::size_t n, const Quadratic& q, int lowest, int highest,
                            double* r) {
  const auto bottom = static_cast<std::size_t>(lowest), top = static_cast<std::size_t>(highest);
  struct Moments {
    double pivot = 0;
    double count = 0, sum = 0, squares = 0;                // over the values there
    double pairs = 0, lower = 0, upper = 0, products = 0;  // over the pairs of them
    double before = kNan;                                  // the last value of the stretch before
  } mo[kMaxOrder + 1];
  double v[kStretch + kMaxOrder];
  for (std::size_t first = 0; first < n; first += kStretch) {
    const std::size_t span = std::min(kStretch + top, n - first);
    fill(first, span, v);
    for (std::size_t k = 0; k < span; ++k) v[k] -= q.At(first + k);
    for (std::size_t d = 0; d <= top && d < n; ++d) {
      if (d > 0)
        for (std::size_t k = 0; k + d < span; ++k) v[k] = v[k + 1] - v[k];
      // The values of this order that start in the stretch: the last d of the span only
      // feed the higher differences.
      const std::size_t len = n - d;
      if (d < bottom || first >= len) continue;
      const std::size_t count = std::min(kStretch, len - first);
      Moments& m = mo[d];
      if (first == 0) m.pivot = Present(v[0]) ? v[0] : 0.0;
      const double p = m.pivot;
      double c = 0, s1 = 0, s2 = 0;
#pragma omp simd reduction(+ : c, s1, s2)
      for (std::size_t k = 0; k < count; ++k) {
        const double e = v[k] - p;
        const bool ok = Present(e);
        c += ok ? 1.0 : 0.0;
        s1 += ok ? e : 0.0;
        s2 += ok ? e * e : 0.0;
      }
      double np = 0, lo = 0, hi = 0, pr = 0;
      {
        const double a = m.before - p, b = v[0] - p;
        if (Present(a * b)) {
          np = 1;
          lo = a;
          hi = b;
          pr = a * b;
        }
      }
#pragma omp simd reduction(+ : np, lo, hi, pr)
      for (std::size_t k = 1; k < count; ++k) {
        const double a = v[k - 1] - p, b = v[k] - p;
        const bool ok = Present(a * b);
        np += ok ? 1.0 : 0.0;
        lo += ok ? a : 0.0;
        hi += ok ? b : 0.0;
        pr += ok ? a * b : 0.0;
      }
      m.count += c, m.sum += s1, m.squares += s2;
      m.pairs += np, m.lower += lo, m.upper += hi, m.products += pr;
      m.before = v[count - 1];
    }
  }
  for (std::size_t d = bottom; d <= top; ++d) {
    const Moments& m = mo[d];
    if (m.count < static_cast<double>(kMinAcfPoints)) {
      r[d] = kNan;
      continue;
    }
    const double mean = m.sum / m.count;  // about the pivot
    const double den = m.squares - m.sum * mean;
    const double num = m.products - mean * (m.lower + m.upper) + m.pairs * mean * mean;
    r[d] = den > 0 ? num / den : 0.0;
  }
}

// Overlapping Allan and modified Allan variance of x at m (without the common scale
// 1/(2 tau^2)), over the terms that have every reading; false when either has none.
bool AllanAndModified(std::span<const double> x, std::int64_t m, double& avar, double& mvar) {
  const auto n = static_cast<std::int64_t>(x.size());
  if (n < 3 * m) return false;
  // The deviations' own vector loop takes both in one pass, the Allan terms past the
  // modified ones' reach apart. It assumes every reading there: a missing one (each
  // phase point has its part in some third difference) turns its sums to NaN, and the
  // slow loops below take over.
  const Loops& loops = FastestLoops();
  const auto nn = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
  const Sums modified = loops.modified(x.data(), nn, mm, 0, nn - 3 * mm + 1, true);
  const Sums tail = loops.differences(2, false, x.data(), mm, 1, nn - 3 * mm, nn - 2 * mm);
  const double allanSum = modified.secondSquares + tail.value;
  if (std::isfinite(modified.value) && std::isfinite(allanSum) && std::isfinite(modified.thirdSquares)) {
    avar = allanSum / static_cast<double>(n - 2 * m);
    mvar = modified.value / (static_cast<double>(modified.terms) * static_cast<double>(m) * static_cast<double>(m));
    return true;
  }
  auto second = [&](std::int64_t i) { return x[i + 2 * m] - 2 * x[i + m] + x[i]; };
  double sa = 0, sm = 0;
  std::int64_t na = 0, nm = 0;
  for (std::int64_t i = 0; i + 2 * m < n; ++i) {
    const double d = second(i);
    if (std::isfinite(d)) {
      sa += d * d;
      ++na;
    }
  }
  // The modified terms sum m second differences; a running sum of the finite ones and a
  // count of the missing ones slide along.
  double inner = 0;
  std::int64_t missing = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    const double d = second(i);
    if (std::isfinite(d)) inner += d;
    else ++missing;
  }
  for (std::int64_t j = 0;; ++j) {
    if (missing == 0) {
      sm += inner * inner;
      ++nm;
    }
    if (j + 3 * m >= n) break;
    const double out = second(j), in = second(j + m);
    if (std::isfinite(out)) inner -= out;
    else --missing;
    if (std::isfinite(in)) inner += in;
    else ++missing;
  }
  if (na == 0 || nm == 0) return false;
  avar = sa / static_cast<double>(na);
  mvar = sm / (static_cast<double>(nm) * static_cast<double>(m) * static_cast<double>(m));
  return true;
}

constexpr double kPi = 3.14159265358979323846;

// R(n) = MVAR/AVAR expected for white (alpha 2) and flicker (alpha 1) phase noise, the
// latter with the usual measurement bandwidth of half the sample rate.
double RnWhitePhase(double m) { return 1 / m; }
double RnFlickerPhase(double m) {
  const double avar = (1.038 + 3 * std::log(2 * kPi * 0.5 * m)) / (4 * kPi * kPi);
  const double mvar = 3 * std::log(256.0 / 27.0) / (8 * kPi * kPi);
  return mvar / avar;
}

// The noise from R(n), nearest on a logarithmic scale among the five (the frequency
// noises' ratios settle at 0.50, 0.67 and 0.82): a series too short for the
// autocorrelation to see a random walk's correlation once its trend is gone must not
// pass for phase noise. Nothing when it cannot be computed.
std::optional<int> NoiseByRn(std::span<const double> x, std::int64_t m, RnMemo* memo) {
  double avar = 0, mvar = 0;
  std::optional<std::pair<double, double>> found;
  bool known = false;
  if (memo != nullptr) {
    std::lock_guard<std::mutex> lock(memo->mutex);
    const auto at = memo->variances.find({m, x.size()});
    if (at != memo->variances.end()) {
      known = true;
      found = at->second;
    }
  }
  if (!known) {
    if (AllanAndModified(x, m, avar, mvar)) found = std::pair{avar, mvar};
    if (memo != nullptr) {
      std::lock_guard<std::mutex> lock(memo->mutex);
      memo->variances[{m, x.size()}] = found;
    }
  }
  if (!found) return std::nullopt;
  avar = found->first;
  mvar = found->second;
  if (!(avar > 0) || !(mvar > 0)) return std::nullopt;
  const double md = static_cast<double>(m);
  const double expected[5] = {RnWhitePhase(md), RnFlickerPhase(md), 0.50, 0.67, 0.82};
  const double r = std::log(mvar / avar);
  int best = 0;
  for (int k = 1; k < 5; ++k)
    if (std::fabs(r - std::log(expected[k])) < std::fabs(r - std::log(expected[best]))) best = k;
  return 2 - best;
}

// B1 = standard variance / Allan variance expected for N frequency averages and the
// exponent mu of the Allan variance's slope (tau^mu).
double B1Theory(double n, int mu) {
  switch (mu) {
    case 2: return n * (n + 1) / 6;
    case 1: return n / 2;
    case 0: return n * std::log(n) / (2 * (n - 1) * std::log(2.0));
    case -1: return 1;
    case -2: return (n * n - 1) / (1.5 * n * (n - 1));
    default: return n * (1 - std::pow(n, mu)) / (2 * (n - 1) * (1 - std::pow(2.0, mu)));
  }
}

// alpha from B1 over the averages of m frequencies (from the differences of the phase z
// decimated by m), or nothing with fewer than kMinB1Averages averages.
std::optional<int> AlphaByB1(std::span<const double> z, std::int64_t m, int dmax, const PhaseSource& phase,
                             const DecimatedSource& decimatedBy, RnMemo* memo) {
  std::vector<double> avg;
  for (std::size_t k = 0; k + 1 < z.size(); ++k) {
    const double v = z[k + 1] - z[k];
    if (std::isfinite(v)) avg.push_back(v);
  }
  if (avg.size() < kMinB1Averages) return std::nullopt;
  double mean = 0;
  for (double v : avg) mean += v;
  mean /= static_cast<double>(avg.size());
  double var = 0, allan = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < avg.size(); ++i) {
    var += (avg[i] - mean) * (avg[i] - mean);
    if (i + 1 < avg.size()) {
      allan += (avg[i + 1] - avg[i]) * (avg[i + 1] - avg[i]);
      ++pairs;
    }
  }
  const double n = static_cast<double>(avg.size());
  var /= n - 1;
  allan /= 2 * static_cast<double>(pairs);
  if (!(allan > 0)) return std::nullopt;
  const double b1 = var / allan;
  // mu = -2 (phase noises), -1 (white FM), 0 (flicker FM), 1 (random-walk FM), ...
  const int muMax = dmax == 3 ? 3 : 1;
  int mu = -2;
  while (mu < muMax && b1 > std::sqrt(B1Theory(n, mu) * B1Theory(n, mu + 1))) ++mu;
  if (mu == -2) {
    if (m >= kMinRnFactor) {
      // Fewer than about thirty averages: at large factors the phase decimated to
      // kRnDecimatedFactor points per average tells white from flicker phase noise as
      // well, where the whole phase would cost a pass over all of it.
      if (m > kRnDecimatedFactor) {
        const std::int64_t step = m / kRnDecimatedFactor;
        if (const auto pm = NoiseByRn(decimatedBy(step), m / step, nullptr)) return pm;
      } else if (const auto pm = NoiseByRn(phase(std::numeric_limits<std::size_t>::max()), m, memo)) {
        return pm;
      }
    }
    return 2;
  }
  return -mu - 1;
}

// A decimated phase already at hand.
DecimatedFill FillFrom(std::span<const double> z) {
  return [v = z.data()](std::size_t first, std::size_t count, double* out) { std::copy_n(v + first, count, out); };
}

// The test itself on the n values of z that `fill` gives: the lag-1 autocorrelation of z
// and of its differences up to order dmax.
std::optional<int> AlphaByAutocorrelation(const DecimatedFill& fill, std::size_t n, std::int64_t m, int dmax,
                                          const PhaseSource& phase, const DecimatedSource& decimatedBy,
                                          RnMemo* memo) {
  const Quadratic q = FitQuadratic(fill, n);
  // Most series settle at the phase or its first difference: those two orders in the first
  // pass, the higher ones in a second where the test goes on to them.
  double r[kMaxOrder + 1];
  int known = -1;  // the orders in r
  for (int d = 0; d <= dmax; ++d) {
    if (d > known) {
      known = d == 0 ? std::min(1, dmax) : dmax;
      LagOneAutocorrelations(fill, n, q, d, known, r);
    }
    const double r1 = r[d];
    if (!std::isfinite(r1)) return AlphaByB1(decimatedBy(m), m, dmax, phase, decimatedBy, memo);
    const double delta = r1 / (1 + r1);
    if (delta < 0.25 || d == dmax) {
      const double p = -2 * (delta + d);
      // p is the exponent of the phase spectrum; alpha that of the frequency spectrum.
      const int alpha = std::clamp(static_cast<int>(std::lround(p + 2)), dmax == 3 ? -4 : -2, 2);
      if (alpha >= 1 && m >= kMinRnFactor) {
        // Decimated flicker phase noise looks white to the autocorrelation.
        const std::span<const double> x = phase(PhasePointsAsked(m));
        const std::size_t span = std::min(x.size(), PhasePointsAsked(m));
        if (const auto pm = NoiseByRn(x.first(span), m, memo)) return pm;
      }
      return alpha;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> IdentifyAlpha(std::span<const double> x, std::int64_t m, int dmax, RnMemo* memo) {
  if (m < 1 || x.size() < 2) return std::nullopt;
  const std::int64_t points = (static_cast<std::int64_t>(x.size()) - 1) / m + 1;
  const auto step = static_cast<std::size_t>(m);
  auto decimatedBy = [x](std::int64_t by) {
    const auto every = static_cast<std::size_t>(by);
    std::vector<double> z((x.size() - 1) / every + 1);
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = x[k * every];
    return z;
  };
  const std::size_t n = DecimatedPointsRead(points, dmax);
  if (points - dmax < kMinAcfPoints) return AlphaByB1(decimatedBy(m), m, dmax, [x](std::size_t) { return x; }, decimatedBy, memo);
  const double* base = x.data();
  auto fill = [base, step](std::size_t first, std::size_t count, double* out) {
    // Far apart points: each a trip to memory, so the next ones are asked for ahead.
    constexpr std::size_t kAhead = 16;
    const double* from = base + first * step;
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kAhead < count) __builtin_prefetch(from + (k + kAhead) * step);
      out[k] = from[k * step];
    }
  };
  return AlphaByAutocorrelation(fill, n, m, dmax, [x](std::size_t) { return x; }, decimatedBy, memo);
}

std::array<double, 4> DifferencedAutocorrelations(std::span<const double> z, int dmax) {
  std::array<double, 4> r;
  r.fill(kNan);
  dmax = std::clamp(dmax, 0, kMaxOrder);
  const DecimatedFill fill = FillFrom(z);
  // In the two passes the identification takes.
  const Quadratic q = FitQuadratic(fill, z.size());
  LagOneAutocorrelations(fill, z.size(), q, 0, std::min(1, dmax), r.data());
  if (dmax > 1) LagOneAutocorrelations(fill, z.size(), q, 2, dmax, r.data());
  return r;
}

std::size_t PhasePointsAsked(std::int64_t m) {
  return static_cast<std::size_t>(kMaxAcfPoints + 3 * std::max<std::int64_t>(m, 0));
}

std::size_t DecimatedPointsRead(std::int64_t points, int dmax) {
  if (points - dmax < kMinAcfPoints) return static_cast<std::size_t>(std::max<std::int64_t>(points, 0));
  return static_cast<std::size_t>(std::min(points, kMaxAcfPoints + dmax));
}

std::optional<int> IdentifyAlphaDecimated(std::span<const double> z, std::int64_t points, std::int64_t m, int dmax,
                                          const PhaseSource& phase, const DecimatedSource& decimatedBy,
                                          RnMemo* memo) {
  if (m < 1 || points < 2 || z.empty()) return std::nullopt;
  if (points - dmax < kMinAcfPoints) return AlphaByB1(z, m, dmax, phase, decimatedBy, memo);
  const DecimatedFill fill = FillFrom(z);
  return AlphaByAutocorrelation(fill, z.size(), m, dmax, phase, decimatedBy, memo);
}

}  // namespace vq::analysis::detail

#include "edf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace vq::analysis::detail {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

}  // namespace

namespace {

// Structure functions of the power-law noises (Greenhall's generalised autocovariance),
// in long double: the window's second difference with step 1/f cancels most digits when
// f is large. kSampledFlickerPhase is the limit of flicker phase noise's sampled form,
// -(d/dt)^2 of t^2 ln|t|, which diverges at 0 (its value there depends on the window and
// is taken from the finite form).
constexpr int kSampledFlickerPhase = 3;

long double Sw(long double t, int alpha) {
  const long double a = std::fabs(t);
  const long double lg = a > 0 ? std::log(a) : 0.0L;
  switch (alpha) {
    case kSampledFlickerPhase: return a > 0 ? -(2 * lg + 3) : 0.0L;
    case 2: return -a;
    case 1: return a * a * lg;
    case 0: return a * a * a;
    case -1: return a * a * a * a * lg;
    case -2: return -a * a * a * a * a;
    case -3: return a * a * a * a * a * a * lg;
    default: return a * a * a * a * a * a * a;
  }
}

// Phase averaged over a window of 1/f tau; f infinite: sampled phase.
long double Sx(long double t, long double f, int alpha) {
  if (f == kInf) return alpha == 1 ? Sw(t, kSampledFlickerPhase) : Sw(t, alpha + 2);
  return f * f * (2 * Sw(t, alpha) - Sw(t - 1 / f, alpha) - Sw(t + 1 / f, alpha));
}

// The d-th order difference's covariance at lag t (in units of tau).
long double Sz(long double t, long double f, int alpha, int d) {
  static constexpr long double kCoeff[4][4] = {{1, 0, 0, 0}, {2, -1, 0, 0}, {6, -4, 1, 0}, {20, -15, 6, -1}};
  long double v = kCoeff[d][0] * Sx(t, f, alpha);
  for (int j = 1; j <= d; ++j) v += kCoeff[d][j] * (Sx(t - j, f, alpha) + Sx(t + j, f, alpha));
  return v;
}

// Cumulative integrals I0(t) = int_{-t}^{t} Sz^2 and I1(t) = int_{-t}^{t} |s| Sz^2 on a
// fine grid over [0, d+1], built once per noise, order and estimator kind: the sum over
// many lags is S times these integrals, so that its cost no longer grows with the lags.
constexpr int kGridPerTau = 2048;

struct LagIntegrals {
  // At t = k / kGridPerTau. Single precision holds the integrals far closer than their use
  // needs (the sum they stand in for is matched to about a percent), and halves what a
  // process keeps of them: up to 42 tables of 4000 to 8000 points each.
  std::vector<float> i0, i1;
  double z0 = 0;  // Sz(0) of the same structure function (not for flicker PM)

  double At(const std::vector<float>& v, double t) const {
    const double pos = std::clamp(t, 0.0, static_cast<double>(v.size() - 1) / kGridPerTau) * kGridPerTau;
    const auto k = static_cast<std::size_t>(pos);
    if (k + 1 >= v.size()) return v.back();
    const double w = pos - static_cast<double>(k);
    return v[k] * (1 - w) + v[k + 1] * w;
  }
};

constexpr int kAlphaMin = -4, kAlphaMax = 2;
constexpr int kTableSlots = (kAlphaMax - kAlphaMin + 1) * 3 * 2;

std::once_flag tableOnce[kTableSlots];  // one per table; guards the table's building
LagIntegrals tables[kTableSlots];       // written once under its once_flag, then read only

const LagIntegrals& Integrals(int alpha, int d, bool modified) {
  const int slot = ((alpha - kAlphaMin) * 3 + (d - 1)) * 2 + (modified ? 1 : 0);
  std::call_once(tableOnce[slot], [&] {
    LagIntegrals& t = tables[slot];
    const long double f = modified ? 1.0L : kInf;
    const int steps = (d + 1) * kGridPerTau;
    t.i0.assign(static_cast<std::size_t>(steps) + 1, 0.0F);
    t.i1.assign(static_cast<std::size_t>(steps) + 1, 0.0F);
    long double s0 = 0, s1 = 0;
    const long double h = 1.0L / kGridPerTau;
    for (int k = 0; k < steps; ++k) {
      // Midpoints keep the integrable singularities of flicker phase noise off the grid.
      const long double mid = (k + 0.5L) * h;
      const long double z = Sz(mid, f, alpha, d);
      s0 += 2 * h * z * z;
      s1 += 2 * h * mid * z * z;
      t.i0[static_cast<std::size_t>(k) + 1] = static_cast<float>(s0);
      t.i1[static_cast<std::size_t>(k) + 1] = static_cast<float>(s1);
    }
    t.z0 = static_cast<double>(Sz(0, f, alpha, d));
  });
  return tables[slot];
}

// The model behind an estimator: its window factor f (1 modified, m unmodified), stride
// S (m overlapping, 1 not), and the terms M and lags J of Greenhall's sum.
struct EdfModel {
  int alpha, d;
  bool modified;
  long double f, s;
  std::int64_t terms, lags;
};

std::optional<EdfModel> Model(int alpha, int d, std::int64_t m, bool modified, bool overlapping, std::int64_t n) {
  // Noises so steep that the estimator does not converge have no degrees of freedom.
  if (d < 1 || d > 3 || m < 1 || alpha < kAlphaMin || alpha > kAlphaMax || alpha + 2 * d <= 1) return std::nullopt;
  const std::int64_t s = overlapping ? m : 1;
  const std::int64_t length = (modified ? m : 1) + m * d;  // phase points one term spans
  if (n < length) return std::nullopt;
  // The window: phase averaged over tau for the modified variances; otherwise sampled
  // phase, as counters deliver it, except that phase noise needs the measurement's own
  // bandwidth (a window of tau0) to have a variance at all.
  const long double f = modified ? 1.0L : (alpha <= 0 ? kInf : static_cast<long double>(m));
  EdfModel e{alpha, d, modified, f, static_cast<long double>(s), 0, 0};
  e.terms = 1 + (s * (n - length)) / m;
  e.lags = std::min(e.terms, (d + 1) * s);
  return e;
}

double FromInverse(long double inverse, std::int64_t terms) {
  if (!(inverse > 0) || !std::isfinite(static_cast<double>(inverse))) return kNan;
  // No estimate carries more degrees of freedom than it has terms.
  return std::clamp(static_cast<double>(1 / inverse), 1.0, static_cast<double>(terms));
}

long double BasicSum(const EdfModel& e, std::int64_t from, std::int64_t to) {
  const long double big = static_cast<long double>(e.terms);
  long double sum = 0;
  for (std::int64_t j = from; j < to; ++j) {
    const long double z = Sz(static_cast<long double>(j) / e.s, e.f, e.alpha, e.d);
    sum += (j == 0 ? 1 : 2) * (1 - static_cast<long double>(j) / big) * z * z;
  }
  return sum;
}

// White phase noise without a window: only the lags that are whole multiples of tau
// correlate, with the difference's binomial coefficients; exact for any number of terms.
double WhitePhaseEdf(const EdfModel& e) {
  const long double big = static_cast<long double>(e.terms);
  long double c0 = 1;
  for (int k = 1; k <= e.d; ++k) c0 = c0 * (e.d + k) / k;  // C(2d, d)
  long double sum = 0, ck = c0;
  for (int k = 0; k <= e.d; ++k) {
    const long double lag = static_cast<long double>(k) * e.s;
    if (lag >= static_cast<long double>(e.lags) && k > 0) break;
    const long double r = ck / c0;
    sum += (k == 0 ? 1 : 2) * (1 - lag / big) * r * r;
    ck = ck * (e.d - k) / (e.d + k + 1);  // C(2d, d+k+1)
  }
  return FromInverse(sum / big, e.terms);
}

// Up to this many lags the sum is taken term by term; beyond, with the integrals.
constexpr std::int64_t kExactLags = 1024;

}  // namespace

double DifferenceVarianceEdfBySum(int alpha, int d, std::int64_t m, bool modified, bool overlapping, std::int64_t n) {
  const auto e = Model(alpha, d, m, modified, overlapping, n);
  if (!e) return kNan;
  const long double z0 = Sz(0, e->f, alpha, d);
  long double sum = BasicSum(*e, 0, e->lags);
  const long double zl = Sz(static_cast<long double>(e->lags) / e->s, e->f, alpha, d);
  sum += (1 - static_cast<long double>(e->lags) / static_cast<long double>(e->terms)) * zl * zl;
  return FromInverse(sum / (z0 * z0 * static_cast<long double>(e->terms)), e->terms);
}

double DifferenceVarianceEdf(int alpha, int d, std::int64_t m, bool modified, bool overlapping, std::int64_t n) {
  const auto e = Model(alpha, d, m, modified, overlapping, n);
  if (!e) return kNan;
  if (!modified && alpha == 2) return WhitePhaseEdf(*e);
  if (e->lags <= kExactLags) return DifferenceVarianceEdfBySum(alpha, d, m, modified, overlapping, n);
  // Many lags: S (I0 - I1/r) over the lags, the lags' spacing 1/S being far finer than
  // any feature of the structure function's square.
  const LagIntegrals& t = Integrals(alpha, d, modified);
  const double r = static_cast<double>(e->terms) / static_cast<double>(e->s);
  const double rho = std::min(r, static_cast<double>(d + 1));
  long double sum = static_cast<long double>(e->s) * (t.At(t.i0, rho) - t.At(t.i1, rho) / r);
  long double z0 = t.z0;
  if (!modified && alpha == 1) {
    // Flicker phase noise: near whole multiples of tau the lags see the window's own
    // variance, which grows with ln m, and the structure function's logarithmic peaks
    // are poorly caught by an integral; there the lags are summed one by one.
    z0 = Sz(0, e->f, alpha, d);
    const long double big = static_cast<long double>(e->terms), ss = e->s;
    const auto window = static_cast<std::int64_t>(std::min<long double>(16, ss / 2));
    const long double w = (static_cast<long double>(window) - 0.5L) / ss;
    for (int k = 0; k <= d + 1; ++k) {
      const long double from = std::max<long double>(0, k - w), to = std::min<long double>(rho, k + w);
      if (from >= to) break;
      const double i0 = t.At(t.i0, static_cast<double>(to)) - t.At(t.i0, static_cast<double>(from));
      const double i1 = t.At(t.i1, static_cast<double>(to)) - t.At(t.i1, static_cast<double>(from));
      sum -= ss * (i0 - i1 / r);
      const auto centre = static_cast<std::int64_t>(k) * e->s;
      for (std::int64_t j = std::max<std::int64_t>(0, centre - window + 1); j <= centre + window - 1; ++j) {
        if (j >= e->lags) break;
        const long double z = Sz(static_cast<long double>(j) / ss, e->f, alpha, d);
        sum += (j == 0 ? 1 : 2) * (1 - static_cast<long double>(j) / big) * z * z;
      }
    }
  }
  return FromInverse(sum / (z0 * z0 * static_cast<long double>(e->terms)), e->terms);
}

void AsymptoticCoefficients(int alpha, int d, bool modified, double& a0, double& a1) {
  a0 = a1 = kNan;
  if (alpha < kAlphaMin || alpha > kAlphaMax || d < 1 || d > 3 || alpha + 2 * d <= 1) return;
  if (!modified && alpha == 2) {
    // The closed form of the white phase sum above, for r -> infinity.
    long double c0 = 1;
    for (int k = 1; k <= d; ++k) c0 = c0 * (d + k) / k;
    long double s0 = 0, s1 = 0, ck = c0;
    for (int k = 0; k <= d; ++k) {
      const long double q = (ck / c0) * (ck / c0);
      s0 += (k == 0 ? 1 : 2) * q;
      s1 += 2 * k * q;
      ck = ck * (d - k) / (d + k + 1);
    }
    a0 = static_cast<double>(s0);
    a1 = static_cast<double>(s1);
    return;
  }
  const LagIntegrals& t = Integrals(alpha, d, modified);
  const double norm = (!modified && alpha == 1) ? 1.0 : t.z0 * t.z0;
  a0 = t.i0.back() / norm;
  a1 = t.i1.back() / norm;
}

// ---- The total deviations ----

namespace {

// Published fits edf = b T/tau - c need bounds: at small factors the total estimators are
// nearly their plain relatives, whose degrees of freedom Greenhall's sum gives exactly;
// the reflected extension adds at most what the same number of further points would.
// Without a fit, the upper bound where the two lie close (the Monte Carlo coverage of the
// total deviations sits there), and nothing where they do not.
double WithinBounds(double fit, double lower, double upper, std::int64_t terms) {
  if (!std::isfinite(lower)) return kNan;
  if (!std::isfinite(upper)) upper = lower;
  double edf = std::isfinite(fit) ? std::clamp(fit, lower, upper) : kNan;
  // Without a fit: only where the bounds agree is the answer sound.
  if (!std::isfinite(fit)) edf = upper <= 1.1 * lower ? upper : kNan;
  return std::isfinite(edf) ? std::clamp(edf, 1.0, static_cast<double>(std::max<std::int64_t>(terms, 1))) : kNan;
}

}  // namespace

double TotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n) {
  double fit = kNan;
  const double tt = static_cast<double>(n - 1) / static_cast<double>(m);
  if (alpha == 0) fit = 1.50 * tt;
  if (alpha == -1) fit = 1.17 * tt - 0.22;
  if (alpha == -2) fit = 0.93 * tt - 0.36;
  return WithinBounds(fit, DifferenceVarianceEdf(alpha, 2, m, false, true, n),
                      DifferenceVarianceEdf(alpha, 2, m, false, true, n + 2 * (m - 1)), n - 2);
}

double ModifiedTotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n) {
  static constexpr double kFit[5][2] = {{1.90, 2.10}, {1.20, 1.40}, {1.10, 1.20}, {0.85, 0.50}, {0.75, 0.31}};
  double fit = kNan;
  if (alpha >= -2 && alpha <= 2) {
    const auto& bc = kFit[2 - alpha];
    fit = bc[0] * static_cast<double>(n) / static_cast<double>(m) - bc[1];
  }
  return WithinBounds(fit, DifferenceVarianceEdf(alpha, 2, m, true, true, n),
                      DifferenceVarianceEdf(alpha, 2, m, true, true, n + 3 * m), n - 3 * m + 1);
}

double HadamardTotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n) {
  // Made for frequency noises; on phase noise the bounds leave the intervals far too wide
  // (they cover three runs in four instead of two in three).
  if (alpha >= 1) return kNan;
  return WithinBounds(kNan, DifferenceVarianceEdf(alpha, 3, m, false, true, n),
                      DifferenceVarianceEdf(alpha, 3, m, false, true, n + 3 * m), n - 3 * m);
}

}  // namespace vq::analysis::detail

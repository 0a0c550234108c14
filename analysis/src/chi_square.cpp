#include "chi_square.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vq::analysis::detail {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace {

// The logarithm of the gamma function for a > 0. std::lgamma writes the sign to a global,
// a data race when several threads work out intervals; tgamma has no such side effect and
// is finite below 171, and above that Stirling's series is exact to the last bit.
double LogGamma(double a) {
  if (a < 170) return std::log(std::tgamma(a));
  const double inv = 1 / a, inv2 = inv * inv;
  return (a - 0.5) * std::log(a) - a + 0.91893853320467274178 +
         inv * (1.0 / 12 - inv2 * (1.0 / 360 - inv2 * (1.0 / 1260)));
}

double RegularizedGammaP(double a, double x) {
  if (x <= 0) return 0;
  const double lead = std::exp(-x + a * std::log(x) - LogGamma(a));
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

double ChiSquareQuantile(double q, double nu) {
  if (!std::isfinite(nu) || nu <= 0 || !(q > 0 && q < 1)) return kNan;
  // Wilson and Hilferty's approximation, within a few parts in 10^5 at many degrees of
  // freedom; below, refined by Newton's steps on the distribution function (each point
  // of an "all" factors run needs two quantiles, so a bisection's cost showed).
  const double k = 2 / (9 * nu);
  const double c = 1 - k + NormalQuantile(q) * std::sqrt(k);
  double x = nu * c * c * c;
  if (nu > 100) return x;
  const double logNorm = (nu / 2) * std::log(2.0) + LogGamma(nu / 2);
  if (!(x > 0)) x = nu * 1e-3;
  for (int i = 0; i < 50; ++i) {
    const double f = RegularizedGammaP(nu / 2, x / 2) - q;
    const double pdf = std::exp((nu / 2 - 1) * std::log(x) - x / 2 - logNorm);
    if (!(pdf > 0)) break;
    double next = x - f / pdf;
    if (next <= 0) next = x / 2;
    if (std::fabs(next - x) <= 1e-12 * x) return next;
    x = next;
  }
  // Newton did not settle (a very skewed small nu): bisection, slow but sure.
  double lo = 0, hi = std::max(1.0, nu);
  while (RegularizedGammaP(nu / 2, hi / 2) < q) hi *= 2;
  for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = (lo + hi) / 2;
    (RegularizedGammaP(nu / 2, mid / 2) < q ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}


}  // namespace vq::analysis::detail

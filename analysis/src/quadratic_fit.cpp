#include "quadratic_fit.hpp"


namespace vq::analysis::detail {

namespace {

// A value that is there (not NaN, not infinite); unlike std::isfinite the test vectorises.
inline bool Present(double v) { return v - v == 0; }

}  // namespace

void QuadraticFit::BeginRun(double first, double step, std::size_t count) {
  const double half = 0.5 * static_cast<double>(count > 0 ? count - 1 : 0);
  middle_ = first + half * step;
  step_ = step;
  next_ = -half * step;
  pivotSet_ = false;
  pivot_ = 0;
  n_ = s1_ = s2_ = s3_ = s4_ = x0_ = x1_ = x2_ = 0;
}

void QuadraticFit::Add(const double* v, std::size_t count) {
  if (!pivotSet_) {
    for (std::size_t k = 0; k < count && !pivotSet_; ++k) {
      if (Present(v[k])) {
        pivot_ = v[k];
        pivotSet_ = true;
      }
    }
  }
  const double p = pivot_, s0 = next_, step = step_;
  double n = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, x0 = 0, x1 = 0, x2 = 0;
#pragma omp simd reduction(+ : n, s1, s2, s3, s4, x0, x1, x2)
  for (std::size_t k = 0; k < count; ++k) {
    const bool ok = Present(v[k]);
    const double s = ok ? s0 + static_cast<double>(k) * step : 0.0, ss = s * s;
    const double w = ok ? v[k] - p : 0.0;
    n += ok ? 1.0 : 0.0;
    s1 += s;
    s2 += ss;
    s3 += ss * s;
    s4 += ss * ss;
    x0 += w;
    x1 += w * s;
    x2 += w * ss;
  }
  n_ += n, s1_ += s1, s2_ += s2, s3_ += s3, s4_ += s4;
  x0_ += x0, x1_ += x1, x2_ += x2;
  next_ += static_cast<double>(count) * step;
}

void QuadraticFit::EndRun() {
  if (n_ < 2) return;
  // About the run's mean: u = s - mean s, and v (t^2 less its mean) = vs + 2 middle u
  // with vs = s^2 less its mean.
  const double n = n_, mu = s1_ / n, tm = middle_;
  const double uu = s2_ - s1_ * mu;
  const double uvs = s3_ - s1_ * s2_ / n;
  const double vsvs = s4_ - s2_ * s2_ / n;
  const double uw = x1_ - s1_ * x0_ / n;
  const double vsw = x2_ - s2_ * x0_ / n;
  uu_ += uu;
  uv_ += uvs + 2 * tm * uu;
  vv_ += vsvs + 4 * tm * uvs + 4 * tm * tm * uu;
  uw_ += uw;
  vw_ += vsw + 2 * tm * uw;
  meanT_ = tm + mu;
  meanT2_ = s2_ / n + 2 * tm * mu + tm * tm;
  meanX_ = pivot_ + x0_ / n;
  haveRun_ = true;
}

void QuadraticFit::AddIntegratedRun(const IntegratedSums& sums, double shift, std::size_t n, double tau0,
                                    double first) {
  BeginRun(first, tau0, n + 1);
  // The phase points' own sums: symmetric about the middle, so the odd ones vanish.
  const double points = static_cast<double>(n + 1), t2 = tau0 * tau0;
  n_ = points;
  s1_ = s3_ = 0;
  s2_ = t2 * points * (points * points - 1) / 12;
  s4_ = t2 * t2 * points * (points * points - 1) * (3 * points * points - 7) / 240;
  // Readings taken about c instead of the mean: each is `shift` too large, and each reading
  // j's weights summed over all of them are, in units of tau0, n(n+1)/2 for x,
  // n(n+1)(n+2)/12 for s x and n^2(n+1)(n+2)/24 for s^2 x.
  const double nn = static_cast<double>(n), w0 = nn * (nn + 1) / 2, w1 = w0 * (nn + 2) / 6, w2 = w1 * nn / 2;
  pivot_ = 0;
  pivotSet_ = true;
  x0_ = tau0 * (sums.p0 - shift * w0);
  x1_ = t2 * (sums.p1 - shift * w1);
  x2_ = t2 * tau0 * (sums.p2 - shift * w2);
  EndRun();
}

QuadraticFit::Result QuadraticFit::Solve() const {
  Result r;
  const double det = uu_ * vv_ - uv_ * uv_;
  if (uu_ > 0 && det > 1e-12 * uu_ * vv_) {
    r.b = (uw_ * vv_ - vw_ * uv_) / det;
    r.c = (vw_ * uu_ - uw_ * uv_) / det;
    r.ok = true;
  } else if (uu_ > 0) {
    r.b = uw_ / uu_;  // too few points for a drift
    r.ok = true;
  }
  if (haveRun_) r.offset = meanX_ - r.b * meanT_ - r.c * meanT2_;
  return r;
}

}  // namespace vq::analysis::detail

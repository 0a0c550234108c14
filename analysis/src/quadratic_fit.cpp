#include "quadratic_fit.hpp"

namespace vq::analysis::detail {

namespace {

// A value that is there (not NaN, not infinite); unlike std::isfinite the test vectorises.
inline bool Present(double v) { return v - v == 0; }

}  // namespace

void QuadraticFit::BeginRun(double first, double step, std::size_t count) {
  const double half = 0.5 * static_cast<double>(count > 0 ? count - 1 : 0);
  FMiddle = first + half * step;
  FStep = step;
  FNext = -half * step;
  FPivotSet = false;
  FPivot = 0;
  FN = FS1 = FS2 = FS3 = FS4 = FX0 = FX1 = FX2 = 0;
}

void QuadraticFit::Add(const double* v, std::size_t count) {
  if (!FPivotSet) {
    for (std::size_t k = 0; k < count && !FPivotSet; ++k) {
      if (Present(v[k])) {
        FPivot = v[k];
        FPivotSet = true;
      }
    }
  }
  const double p = FPivot, s0 = FNext, step = FStep;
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
  FN += n, FS1 += s1, FS2 += s2, FS3 += s3, FS4 += s4;
  FX0 += x0, FX1 += x1, FX2 += x2;
  FNext += static_cast<double>(count) * step;
}

void QuadraticFit::EndRun() {
  if (FN < 2) return;
  // About the run's mean: u = s - mean s, and v (t^2 less its mean) = vs + 2 middle u
  // with vs = s^2 less its mean.
  const double n = FN, mu = FS1 / n, tm = FMiddle;
  const double uu = FS2 - FS1 * mu;
  const double uvs = FS3 - FS1 * FS2 / n;
  const double vsvs = FS4 - FS2 * FS2 / n;
  const double uw = FX1 - FS1 * FX0 / n;
  const double vsw = FX2 - FS2 * FX0 / n;
  FUu += uu;
  FUv += uvs + 2 * tm * uu;
  FVv += vsvs + 4 * tm * uvs + 4 * tm * tm * uu;
  FUw += uw;
  FVw += vsw + 2 * tm * uw;
  FMeanT = tm + mu;
  FMeanT2 = FS2 / n + 2 * tm * mu + tm * tm;
  FMeanX = FPivot + FX0 / n;
  FHaveRun = true;
}

QuadraticFit::Result QuadraticFit::Solve() const {
  Result r;
  const double det = FUu * FVv - FUv * FUv;
  if (FUu > 0 && det > 1e-12 * FUu * FVv) {
    r.b = (FUw * FVv - FVw * FUv) / det;
    r.c = (FVw * FUu - FUw * FUv) / det;
    r.ok = true;
  } else if (FUu > 0) {
    r.b = FUw / FUu;  // too few points for a drift
    r.ok = true;
  }
  if (FHaveRun) r.offset = FMeanX - r.b * FMeanT - r.c * FMeanT2;
  return r;
}

}  // namespace vq::analysis::detail

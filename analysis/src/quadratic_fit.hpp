// The least-squares quadratic of the stability analysis: the trend of a phase series (its
// pieces each with an offset of their own) and the trend the noise identification takes
// out of a decimated phase before its autocorrelation test.
#pragma once

#include <cstddef>

namespace vq::analysis::detail {

// x = a_r + b t + c t^2 through readings that come in runs r, each run with an offset a_r
// of its own; a missing reading (NaN, infinite) counts for nothing. The readings of a run
// come in order, in one or more stretches. Each run's sums are taken about its own middle
// and its first reading, so that a run far from t = 0, or phase far from 0, loses no more
// digits than the fit itself must.
// What readings y_j - c add to the fit of the phase integrated from all n of them:
// reading j adds to every phase point after it, i = j + 1 .. n. Taken in a pass over the
// readings (the bulk loops' readingSums), without the phase written anywhere.
struct IntegratedSums {
  double p0 = 0, p1 = 0, p2 = 0;
};

class QuadraticFit {
 public:
  struct Result {
    double offset = 0;  // a of the last run (where there is one run: the fit's own offset)
    double b = 0, c = 0;
    bool ok = false;  // false: too few readings for even a slope (b, c are then 0)
  };

  // A run of `count` readings at t = first + k step.
  void BeginRun(double first, double step, std::size_t count);
  void Add(const double* v, std::size_t count);  // the run's next readings
  void EndRun();
  // A whole run of the phase integrated from n frequency readings without gaps,
  // x_0 = 0, x_{i+1} = x_i + (y_i - mean) tau0, at t = first + i tau0 for i = 0 .. n, from
  // the readings' sums taken about c = mean - shift instead of the phase.
  void AddIntegratedRun(const IntegratedSums& sums, double shift, std::size_t n, double tau0, double first);
  // With too few readings for a curvature, the slope alone (c = 0).
  Result Solve() const;

 private:
  // The run being read: its middle, where its next reading stands, and its sums of s^k and
  // s^k (x - pivot) over the readings there, s = t - middle.
  double middle_ = 0, step_ = 0, next_ = 0, pivot_ = 0;
  bool pivotSet_ = false;
  double n_ = 0, s1_ = 0, s2_ = 0, s3_ = 0, s4_ = 0, x0_ = 0, x1_ = 0, x2_ = 0;
  // The runs before, centred per run: sums of u u, u v, v v, u w, v w with u = t - mean t,
  // v = t^2 - mean t^2 and w = x - mean x over each run.
  double uu_ = 0, uv_ = 0, vv_ = 0, uw_ = 0, vw_ = 0;
  // The last run's means of t, t^2 and x, for its offset.
  double meanT_ = 0, meanT2_ = 0, meanX_ = 0;
  bool haveRun_ = false;
};

}  // namespace vq::analysis::detail

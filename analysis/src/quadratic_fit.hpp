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
  // With too few readings for a curvature, the slope alone (c = 0).
  Result Solve() const;

 private:
  // The run being read: its middle, where its next reading stands, and its sums of s^k and
  // s^k (x - pivot) over the readings there, s = t - middle.
  double FMiddle = 0, FStep = 0, FNext = 0, FPivot = 0;
  bool FPivotSet = false;
  double FN = 0, FS1 = 0, FS2 = 0, FS3 = 0, FS4 = 0, FX0 = 0, FX1 = 0, FX2 = 0;
  // The runs before, centred per run: sums of u u, u v, v v, u w, v w with u = t - mean t,
  // v = t^2 - mean t^2 and w = x - mean x over each run.
  double FUu = 0, FUv = 0, FVv = 0, FUw = 0, FVw = 0;
  // The last run's means of t, t^2 and x, for its offset.
  double FMeanT = 0, FMeanT2 = 0, FMeanX = 0;
  bool FHaveRun = false;
};

}  // namespace vq::analysis::detail

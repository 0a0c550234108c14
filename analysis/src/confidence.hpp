// Noise identification and equivalent degrees of freedom behind the confidence intervals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vq::analysis::detail {

// The power-law exponent alpha of the noise in phase points x (NaN: a missing reading) at
// averaging factor m. dmax is the order of the estimator's difference (2 for the Allan
// family, 3 for the Hadamard family); the answer lies in [-2, 2] or [-4, 2] accordingly.
// The lag-1 autocorrelation of the decimated, differenced series decides where enough
// points remain; the ratio of the standard to the Allan variance (B1) where too few do;
// between white and flicker phase noise, which the autocorrelation cannot part at large
// factors, the ratio of the modified to the Allan variance (R(n)). Nothing when even B1
// has too few averages to go on (fewer than ten).
// `memo`, where given, keeps the Allan and modified variances of the R(n) test by factor
// and span, so that the identification for the other difference order on the same data
// takes them instead of another pass.
struct RnMemo {
  std::mutex mutex;  // guards variances
  std::map<std::pair<std::int64_t, std::size_t>, std::optional<std::pair<double, double>>> variances;
};
std::optional<int> IdentifyAlpha(std::span<const double> x, std::int64_t m, int dmax, RnMemo* memo = nullptr);

// The same from the phase decimated by m, z[k] = x[k m], of a series of `points` such
// The same from the phase decimated by m, z[k] = x[k m], of a series of `points` such
// points, of which z holds the first DecimatedPointsRead(points, dmax). `phase` gives the
// whole phase where the R(n) test needs it at full resolution; `decimatedBy(s)` the whole
// phase decimated by s, a power of two dividing m (where the autocorrelation has too few
// readings to go on, and for the R(n) test at large factors). Both are asked only then.
using PhaseSource = std::function<std::span<const double>()>;
using DecimatedSource = std::function<std::vector<double>(std::int64_t)>;

std::size_t DecimatedPointsRead(std::int64_t points, int dmax);

// What the identification decides on: the lag-1 autocorrelations of z less its
// least-squares quadratic and of its differences, orders 0 .. dmax (at most 3), over the
// pairs whose values are both there; NaN for an order with too few values there. Taken
// stretch by stretch in one pass, which the tests hold to the two-pass textbook sum.
std::array<double, 4> DifferencedAutocorrelations(std::span<const double> z, int dmax);
std::optional<int> IdentifyAlphaDecimated(std::span<const double> z, std::int64_t points, std::int64_t m, int dmax,
                                          const PhaseSource& phase, const DecimatedSource& decimatedBy,
                                          RnMemo* memo = nullptr);

// Equivalent degrees of freedom of a difference variance of order d (2 Allan, 3 Hadamard)
// on n phase points at factor m, for the noise alpha: every lag of the covariance of the
// estimator's terms summed. Modified variances average the phase over tau; overlapping
// estimators take a term at every sample. NaN where the model has no answer (a noise the
// estimator does not converge for, or no term at all).
double DifferenceVarianceEdf(int alpha, int d, std::int64_t m, bool modified, bool overlapping, std::int64_t n);

// The same sum, lag by lag without the closed forms: for the tests, and the reference the
// fast path is held to.
double DifferenceVarianceEdfBySum(int alpha, int d, std::int64_t m, bool modified, bool overlapping, std::int64_t n);

// The limits a0, a1 of the degrees of freedom for many terms, 1/edf = (a0 - a1/r)/r with r
// the number of terms per tau (unmodified estimators: sampled phase; flicker phase noise
// not normalised, as it is usually tabulated).
void AsymptoticCoefficients(int alpha, int d, bool modified, double& a0, double& a1);

// Equivalent degrees of freedom of the total deviation on n phase points at factor m; NaN
// where none is known for the noise.
double TotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n);
// Of the modified total and the time total deviation (the same estimator, scaled).
double ModifiedTotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n);
// Of the Hadamard total deviation.
double HadamardTotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n);

// The q-quantile of the chi-square distribution with nu degrees of freedom.
double ChiSquareQuantile(double q, double nu);

}  // namespace vq::analysis::detail

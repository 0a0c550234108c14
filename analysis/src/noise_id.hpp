// The power-law noise of a phase series at an averaging factor, as the confidence
// intervals need it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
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
// points, of which z holds the first DecimatedPointsRead(points, dmax). `phase(count)`
// gives the phase at full resolution where the R(n) test needs it: at least its first
// `count` points (all of them where it has fewer; SIZE_MAX asks for all). `decimatedBy(s)`
// gives the whole phase decimated by s, a power of two dividing m (where the
// autocorrelation has too few readings to go on, and for the R(n) test at large factors).
// Both are asked only then.
using PhaseSource = std::function<std::span<const double>(std::size_t count)>;
using DecimatedSource = std::function<std::vector<double>(std::int64_t)>;

// The most phase points phase(count) is asked for at factor m where the series is long
// enough for the autocorrelation; shorter series may be asked for the whole phase.
std::size_t PhasePointsAsked(std::int64_t m);

std::size_t DecimatedPointsRead(std::int64_t points, int dmax);

// What the identification decides on: the lag-1 autocorrelations of z less its
// least-squares quadratic and of its differences, orders 0 .. dmax (at most 3), over the
// pairs whose values are both there; NaN for an order with too few values there. Taken
// stretch by stretch in one pass, which the tests hold to the two-pass textbook sum.
std::array<double, 4> DifferencedAutocorrelations(std::span<const double> z, int dmax);
std::optional<int> IdentifyAlphaDecimated(std::span<const double> z, std::int64_t points, std::int64_t m, int dmax,
                                          const PhaseSource& phase, const DecimatedSource& decimatedBy,
                                          RnMemo* memo = nullptr);

}  // namespace vq::analysis::detail

// Noise identification and equivalent degrees of freedom behind the confidence intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vq::analysis::detail {

// The power-law exponent alpha of the noise in phase points x at averaging factor m, from
// the lag-1 autocorrelation of the differenced, decimated series; differencing stops at
// dmax (2 for the Allan family, 3 for the Hadamard family). Nothing when fewer than 32
// decimated points remain.
std::optional<int> IdentifyAlpha(std::span<const double> x, std::int64_t m, int dmax);

// Equivalent degrees of freedom of a difference variance of order d (2 Allan, 3 Hadamard)
// on n phase points at factor m: window factor f (0 for sampled phase, m for sampled phase
// whose noise needs the measurement's own window, 1 for phase averaged over tau) and
// stride s (m overlapping, 1 non-overlapping).
double DifferenceVarianceEdf(int alpha, int d, std::int64_t m, std::int64_t f, std::int64_t s, std::int64_t n);

// Equivalent degrees of freedom of the total deviation.
double TotalDeviationEdf(int alpha, std::int64_t m, std::int64_t n);

// The q-quantile of the chi-square distribution with nu degrees of freedom.
double ChiSquareQuantile(double q, double nu);

}  // namespace vq::analysis::detail

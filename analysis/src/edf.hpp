// Equivalent degrees of freedom of the deviations' estimators for a power-law noise.
#pragma once

#include <cstdint>

namespace vq::analysis::detail {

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

}  // namespace vq::analysis::detail

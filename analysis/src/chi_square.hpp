// Chi-square quantiles, which turn a deviation and its degrees of freedom into an interval.
#pragma once

namespace vq::analysis::detail {

// The q-quantile of the chi-square distribution with nu degrees of freedom.
double ChiSquareQuantile(double q, double nu);

}  // namespace vq::analysis::detail

// What a confidence interval is made of: the noise identified, the estimator's degrees of
// freedom for it, and the chi-square quantiles.
#pragma once

#include "chi_square.hpp"
#include "edf.hpp"
#include "noise_id.hpp"

// Frequency drift models fitted to the data and taken out before the deviations, as the
// usual stability tools offer them:
//   linear      y(t) = a + b t
//   log         y(t) = a ln(b t + 1) + c     (b > 0: a settling oscillator)
//   diffusion   y(t) = a + b sqrt(t + c)     (c >= 0: a diffusion-limited ageing)
// y is the fractional frequency and t seconds from the first reading. The fit is by least
// squares on the frequency (phase data: its first differences over tau0), over the
// intervals whose readings are there; a break (NaN) leaves out only the intervals it
// touches, since a drift model has no offset to lose there.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {

enum class DriftModel { kLinear, kLog, kDiffusion };

// Parses "linear", "log", "diffusion"; false for anything else.
bool ParseDriftModel(std::string_view name, DriftModel& out);
const char* DriftModelName(DriftModel model);

struct DriftFit {
  DriftModel model = DriftModel::kLinear;
  double a = std::numeric_limits<double>::quiet_NaN();
  double b = std::numeric_limits<double>::quiet_NaN();
  double c = std::numeric_limits<double>::quiet_NaN();  // linear: 0
  double residual = std::numeric_limits<double>::quiet_NaN();  // rms of the frequency about the fit
  std::size_t intervals = 0;  // frequency values fitted
  bool ok = false;            // false: too few intervals for the model

  double Frequency(double t) const;  // y(t)
  double Phase(double t) const;      // the time error the model accumulates from 0 to t, seconds
  // "y = 1.2e-11 + 3.4e-16 t" and the like.
  std::string Formula() const;
};

DriftFit FitDrift(DriftModel model, std::span<const double> data, double tau0, DataType type);

// The data less the fitted model: phase less the model's phase, frequency less the model's
// average over each interval. NaN stay where they are.
std::vector<double> RemoveDrift(const DriftFit& fit, std::span<const double> data, double tau0, DataType type);

}  // namespace vq::analysis

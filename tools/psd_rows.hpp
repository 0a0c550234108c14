// A spectrum as people read it: averaged over bins of equal width on a log scale, and the
// phase densities of a carrier at the nominal frequency. `vqtool psd` prints these rows;
// the monitor plots them.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "stability/psd.hpp"

namespace vqtool {

struct SpectrumRow {
  double f, sx, sy;
};

// The spectrum's bins averaged `perDecade` to a decade (log-spaced): a table to read or a
// curve to draw, where the spectrum itself has up to millions of bins.
inline std::vector<SpectrumRow> LogBinned(const vq::analysis::Spectrum& s, int perDecade) {
  std::vector<SpectrumRow> rows;
  std::size_t k = 0;
  while (k < s.f.size()) {
    const double edge = s.f[k] * std::pow(10.0, 1.0 / perDecade);
    SpectrumRow sum{0, 0, 0};
    std::size_t n = 0;
    for (; k < s.f.size() && (n == 0 || s.f[k] < edge); ++k, ++n) {
      sum.f += std::log(s.f[k]);
      sum.sx += s.sx[k];
      sum.sy += s.sy[k];
    }
    const double c = static_cast<double>(n);
    rows.push_back({std::exp(sum.f / c), sum.sx / c, sum.sy / c});
  }
  return rows;
}

// S_phi (rad^2/Hz) of a carrier at `nominal` Hz whose time error has density sx (s^2/Hz).
inline double Sphi(double sx, double nominal) { return std::pow(2 * std::numbers::pi * nominal, 2) * sx; }
// L(f) in dBc/Hz: half of S_phi, the single-sideband convention.
inline double Lf(double sx, double nominal) { return 10 * std::log10(Sphi(sx, nominal) / 2); }

}  // namespace vqtool

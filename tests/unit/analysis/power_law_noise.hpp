// Generated power-law noises for the analysis tests: white, flicker (Kasdin and Walter's
// fractional integration, d = 1/2) and their running sums.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace vq::analysis::noise {

inline std::vector<double> White(std::size_t n, std::mt19937_64& gen, double sigma = 1) {
  std::normal_distribution<double> g(0, sigma);
  std::vector<double> v(n);
  for (auto& e : v) e = g(gen);
  return v;
}

// Density 2 tau0 sigma^2 / (2 sin(pi f tau0)): sigma^2 / (pi f) at low f. O(n^2): a few
// thousand points.
inline std::vector<double> Flicker(std::size_t n, std::mt19937_64& gen, double sigma = 1) {
  const auto w = White(n, gen, sigma);
  std::vector<double> h(n);
  h[0] = 1;
  for (std::size_t k = 1; k < n; ++k) h[k] = h[k - 1] * (static_cast<double>(k) - 0.5) / static_cast<double>(k);
  std::vector<double> v(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k <= i; ++k) v[i] += h[k] * w[i - k];
  return v;
}

// Running sum, each term times `step` (tau0 for phase from frequency).
inline std::vector<double> Integrated(std::vector<double> v, double step = 1) {
  double sum = 0;
  for (auto& e : v) e = sum += e * step;
  return v;
}

}  // namespace vq::analysis::noise

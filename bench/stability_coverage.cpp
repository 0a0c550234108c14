// Do the 68 % confidence intervals cover? For each of the five power-law noises, many
// runs of generated phase data go through every deviation at octave factors; the truth at
// each factor is the mean of the variance over all runs (the estimator's expectation),
// and the coverage is the share of runs whose interval holds it. Intervals the analysis
// marks unavailable are counted apart. The noise behind each interval is the one the
// analysis identifies, as for real data.
//
//   stability_coverage [--runs R] [--points N] [--dev NAME]
//
// Prints one line per deviation and noise: coverage over all factors with an interval
// (and its lowest and highest factor-wise value), and the share of points without one.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "stability/deviations.hpp"

namespace {

using namespace vq::analysis;

// Flicker noise as a sum of first-order processes with poles spread evenly in log
// frequency (two per decade): flat within a fraction of a decibel over the record.
std::vector<double> Flicker(std::size_t n, std::mt19937_64& gen) {
  std::normal_distribution<double> g(0, 1);
  std::vector<double> out(n, 0.0);
  const int poles = static_cast<int>(2 * std::log10(static_cast<double>(n))) + 3;
  for (int k = 0; k < poles; ++k) {
    const double a = std::exp(-std::pow(10.0, -0.5 * k));  // time constant 10^(k/2) samples
    const double scale = std::sqrt(1 - a * a);
    double v = g(gen);
    for (std::size_t i = 0; i < n; ++i) {
      v = a * v + scale * g(gen);
      out[i] += v;
    }
  }
  return out;
}

std::vector<double> White(std::size_t n, std::mt19937_64& gen) {
  std::normal_distribution<double> g(0, 1);
  std::vector<double> v(n);
  for (auto& e : v) e = g(gen);
  return v;
}

std::vector<double> Integrated(std::vector<double> v) {
  for (std::size_t i = 1; i < v.size(); ++i) v[i] += v[i - 1];
  return v;
}

std::vector<double> Phase(int alpha, std::size_t n, std::mt19937_64& gen) {
  switch (alpha) {
    case 2: return White(n, gen);
    case 1: return Flicker(n, gen);
    case 0: return Integrated(White(n, gen));
    case -1: return Integrated(Flicker(n, gen));
    default: return Integrated(Integrated(White(n, gen)));
  }
}

struct PointRuns {
  double sumVariance = 0;
  std::vector<double> lower, upper;  // NaN where unavailable
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::size_t points = 2048;
  const char* only = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--points")) points = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--dev")) only = argv[i + 1];
  }
  if (runs < 10 || points < 64) {
    std::fprintf(stderr, "usage: stability_coverage [--runs R >= 10] [--points N >= 64]\n");
    return 2;
  }
  std::printf("%d runs of %zu points; coverage of the 68 %% intervals (factor-wise low-high), no interval\n", runs,
              points);
  std::printf("%-8s %-15s %9s %13s %12s\n", "dev", "noise", "coverage", "range", "no interval");
  for (const Deviation d : AllDeviations()) {
    if (only != nullptr && std::strcmp(only, DeviationName(d)) != 0) continue;
    for (int alpha = 2; alpha >= -2; --alpha) {
      std::map<std::int64_t, PointRuns> byFactor;
      std::mt19937_64 gen(1000 + static_cast<unsigned>(alpha + 2));
      for (int r = 0; r < runs; ++r) {
        const auto x = Phase(alpha, points, gen);
        const PhaseSeries series(x, 1.0, DataType::kPhase);
        for (const auto& p : Compute(d, series, Factors(d, series.longest(), FactorSpacing::kOctave))) {
          auto& pr = byFactor[p.factor];
          pr.sumVariance += p.dev * p.dev;
          pr.lower.push_back(p.interval ? p.lower : NAN);
          pr.upper.push_back(p.interval ? p.upper : NAN);
        }
      }
      long covered = 0, with = 0, without = 0;
      double low = 1, high = 0;
      for (const auto& [m, pr] : byFactor) {
        const double truth = std::sqrt(pr.sumVariance / static_cast<double>(pr.lower.size()));
        long c = 0, w = 0;
        for (std::size_t k = 0; k < pr.lower.size(); ++k) {
          if (std::isnan(pr.lower[k])) {
            ++without;
            continue;
          }
          ++w;
          c += pr.lower[k] <= truth && truth <= pr.upper[k];
        }
        covered += c;
        with += w;
        // Factor-wise figures only where most runs gave an interval.
        if (w > runs / 2) {
          low = std::min(low, static_cast<double>(c) / static_cast<double>(w));
          high = std::max(high, static_cast<double>(c) / static_cast<double>(w));
        }
      }
      const double all = static_cast<double>(with + without);
      if (with > 0)
        std::printf("%-8s %-15s %9.3f %6.2f-%-6.2f %12.2f\n", DeviationName(d), NoiseName(alpha),
                    static_cast<double>(covered) / static_cast<double>(with), low, high,
                    static_cast<double>(without) / all);
      else
        std::printf("%-8s %-15s %9s %13s %12.2f\n", DeviationName(d), NoiseName(alpha), "-", "-", 1.0);
      std::fflush(stdout);
    }
  }
  return 0;
}

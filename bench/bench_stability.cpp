// Stability analysis at scale: 10^7 fractional-frequency points (about three hours of one
// channel at 1 kHz), octave factors, ADEV, overlapping ADEV, MDEV and HDEV together.
// Reports the wall time and the process's peak memory against the data's own size (the
// peak is read from /proc where there is one; elsewhere it shows 0).
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stability/deviations.hpp"

namespace {

using namespace vq::analysis;

constexpr std::size_t kPoints = 10'000'000;

// High-water mark of the resident memory in bytes.
double PeakBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void BM_FourDeviationsOnTenMillionPoints(benchmark::State& state) {
  const double before = PeakBytes();
  std::vector<double> y(kPoints);
  std::mt19937_64 gen(42);
  std::normal_distribution<double> noise(0, 1e-11);
  for (auto& v : y) v = 1e-9 + noise(gen);
  const double dataBytes = static_cast<double>(y.size() * sizeof(double));
  std::size_t points = 0;
  for (auto _ : state) {
    const PhaseSeries series(y, 1e-3, DataType::kFrequency);
    for (Deviation d : {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev, Deviation::kHdev}) {
      const auto r = Compute(d, series, Factors(d, series.longest(), FactorSpacing::kOctave));
      points += r.size();
      benchmark::DoNotOptimize(r.data());
    }
  }
  const double peak = PeakBytes();
  state.counters["points"] = static_cast<double>(points);
  state.counters["data_MB"] = dataBytes / 1e6;
  state.counters["peak_MB"] = (peak - before) / 1e6;
  state.counters["peak_per_data"] = (peak - before) / dataBytes;
}
BENCHMARK(BM_FourDeviationsOnTenMillionPoints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

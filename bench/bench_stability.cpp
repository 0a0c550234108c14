// Stability analysis at scale: 10^7 fractional-frequency points of white FM (about three
// hours of one channel at 1 kHz) at octave factors -- the seven classic deviations
// together, then each deviation on its own -- and every factor ("all") at 10^5 points.
// The deviations whose terms cost O(m) (the modified, Hadamard total deviations and
// Theo1) run at 10^4 points. Each result includes the noise identification and the
// confidence intervals, as a user gets them.
//
// The first benchmark reports the process's peak memory against the data's own size (read
// from /proc where there is one; elsewhere 0); it runs first so that no other benchmark's
// data count. That first run also maps the analysis' code and builds the tables of degrees
// of freedom a process builds once (a few hundred kilobytes, whatever the data's size); the
// seven deviations are then asked again of a new series, with the high-water mark reset
// (Linux): the peak of a process that has run the analysis before. There the heap may keep
// the Allan deviation's block sums (a megabyte and a half) once freed, resident beside the
// phase the next deviation writes. bench/compare_stability.py runs the same sizes
// alternating with allantools.
#include <benchmark/benchmark.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stability/deviations.hpp"

namespace {

using namespace vq::analysis;

constexpr std::size_t kPoints = 10'000'000;

// A size from /proc/self/status ("VmHWM:", the high-water mark of the resident memory;
// "VmRSS:", the resident memory) in bytes; 0 where there is none.
double StatusBytes(const std::string& wanted) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      double kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

double PeakBytes() { return StatusBytes("VmHWM:"); }

// The resident size in bytes, and the high-water mark set down to it; 0 where the system
// cannot. What the allocator kept of memory freed before goes back to the system first,
// so that it cannot serve the run unseen.
double ResetPeakBytes() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  std::ofstream clear("/proc/self/clear_refs");
  if (!(clear << "5" << std::flush)) return 0;
  return StatusBytes("VmRSS:");
}

std::vector<double> WhiteFrequency(std::size_t n) {
  std::vector<double> y(n);
  std::mt19937_64 gen(42);
  std::normal_distribution<double> noise(0, 1e-11);
  for (auto& v : y) v = 1e-9 + noise(gen);
  return y;
}

const std::vector<double>& TenMillion() {
  static const std::vector<double> y = WhiteFrequency(kPoints);
  return y;
}

constexpr Deviation kClassic[] = {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev,  Deviation::kTdev,
                                  Deviation::kHdev, Deviation::kOhdev, Deviation::kTotdev};

void BM_SevenDeviationsOnTenMillionPoints(benchmark::State& state) {
  const auto& y = TenMillion();
  const double before = PeakBytes();
  const double dataBytes = static_cast<double>(y.size() * sizeof(double));
  std::size_t points = 0;
  auto seven = [&] {
    const PhaseSeries series(y, 1e-3, DataType::kFrequency);
    for (const Deviation d : kClassic) {
      const auto r = Compute(d, series, Factors(d, series.longest(), FactorSpacing::kOctave));
      points += r.size();
      benchmark::DoNotOptimize(r.data());
    }
  };
  for (auto _ : state) seven();
  const double peak = PeakBytes();
  const double again = ResetPeakBytes();
  if (again > 0) {
    seven();
    state.counters["again_peak_per_data"] = (PeakBytes() - again + dataBytes) / dataBytes;
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["data_MB"] = dataBytes / 1e6;
  // The data's own size is counted before: the working memory on top of it.
  state.counters["peak_MB"] = (peak - before) / 1e6;
  state.counters["peak_per_data"] = (peak - before + dataBytes) / dataBytes;
}
BENCHMARK(BM_SevenDeviationsOnTenMillionPoints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OneDeviation(benchmark::State& state, Deviation d, const std::vector<double>& y, FactorSpacing spacing) {
  for (auto _ : state) {
    const PhaseSeries series(y, 1e-3, DataType::kFrequency);
    const auto r = Compute(d, series, Factors(d, series.longest(), spacing));
    benchmark::DoNotOptimize(r.data());
  }
}

void RegisterAll() {
  for (const Deviation d : {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev, Deviation::kTdev, Deviation::kHdev,
                            Deviation::kOhdev, Deviation::kTotdev, Deviation::kMtie, Deviation::kTierms,
                            Deviation::kPdev}) {
    benchmark::RegisterBenchmark((std::string("BM_Octave_1e7/") + DeviationName(d)).c_str(),
                                 [d](benchmark::State& s) { OneDeviation(s, d, TenMillion(), FactorSpacing::kOctave); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  static const std::vector<double> tenThousand = WhiteFrequency(10'000);
  for (const Deviation d : {Deviation::kMtotdev, Deviation::kTtotdev, Deviation::kHtotdev, Deviation::kTheo1}) {
    benchmark::RegisterBenchmark((std::string("BM_Octave_1e4/") + DeviationName(d)).c_str(),
                                 [d](benchmark::State& s) { OneDeviation(s, d, tenThousand, FactorSpacing::kOctave); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  static const std::vector<double> hundredThousand = WhiteFrequency(100'000);
  for (const Deviation d : {Deviation::kOadev, Deviation::kMdev, Deviation::kTdev}) {
    benchmark::RegisterBenchmark((std::string("BM_All_1e5/") + DeviationName(d)).c_str(),
                                 [d](benchmark::State& s) { OneDeviation(s, d, hundredThousand, FactorSpacing::kAll); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Separating clocks and phase noise at scale: the Welch spectrum of 10^7 phase points
// (about three hours of one channel at 1 kHz) and the cornered hat of four clocks, three
// channels of 10^6 points against the card's reference, octave factors, by both methods,
// each with its intervals as a user gets them. bench/compare_clocks.py runs the same sizes
// beside allantools' three-cornered hat and Groslambert codeviation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stability/cornered_hat.hpp"
#include "stability/psd.hpp"

namespace {

using namespace vq::analysis;

std::vector<double> WhiteFmPhase(std::size_t n, double level, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0, level);
  std::vector<double> x(n);
  double sum = 0;
  for (auto& v : x) v = sum += 1e-3 * noise(gen);
  return x;
}

void BM_WelchSpectrumOfTenMillionPoints(benchmark::State& state) {
  static const auto x = WhiteFmPhase(10'000'000, 1e-11, 1);
  for (auto _ : state) {
    const Spectrum s = Welch(x, 1e-3, DataType::kPhase);
    benchmark::DoNotOptimize(s.sy.data());
    state.counters["segment"] = static_cast<double>(s.segment);
    state.counters["segments"] = static_cast<double>(s.segments);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}
BENCHMARK(BM_WelchSpectrumOfTenMillionPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorneredHatOfFourClocks(benchmark::State& state) {
  constexpr std::size_t n = 1'000'000;
  static const std::vector<std::vector<double>> channels = [] {
    const auto reference = WhiteFmPhase(n, 3e-11, 10);
    std::vector<std::vector<double>> c;
    for (unsigned k = 0; k < 3; ++k) {
      auto x = WhiteFmPhase(n, 1e-11 * (k + 1), 20 + k);
      for (std::size_t i = 0; i < n; ++i) x[i] -= reference[i];
      c.push_back(std::move(x));
    }
    return c;
  }();
  const std::vector<ClockPair> pairs = {{0, 3, channels[0]}, {1, 3, channels[1]}, {2, 3, channels[2]}};
  HatOptions o;
  o.method = state.range(0) == 0 ? HatMethod::kClassic : HatMethod::kGroslambert;
  for (auto _ : state) benchmark::DoNotOptimize(CorneredHat(4, pairs, o));
  state.SetLabel(state.range(0) == 0 ? "classic" : "Groslambert");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(3 * n));
}
BENCHMARK(BM_CorneredHatOfFourClocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

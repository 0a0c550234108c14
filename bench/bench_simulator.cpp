// What the simulator costs the process while a caller reads it, through the loaded
// library as an application reads it: 10 s per run, the processor time of the whole
// process (every thread: the generator and the caller) against the wall time.
// - BM_Simulator1msBlocking24: 24 channels every millisecond, read with blocking
//   Multi_GetReportEx as `vqtool stream` reads; besides the CPU share, the CPU time per
//   delivered line and the delivery latency. The line carries the device time; wall
//   time minus device time is the latency plus a constant (the generator's start),
//   removed by counting from the smallest value seen: the figures are the delay beyond
//   the fastest delivery of the run.
// - BM_IdlePolling1kHz: a caller polling an open source that has nothing to deliver,
//   without waiting, a thousand times a second; BM_SleepLoop1kHz is the same loop without
//   the library, whose wake-ups are most of that figure.
// Run with --benchmark_repetitions=3 for ranges; the CPU share and per-line figures are
// printed at the end for every repetition and for the aggregates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "bench_ratios.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vqbench::Api;

constexpr auto kMeasured = std::chrono::seconds(10);

std::int32_t Source() {
  static const std::int32_t index = Api().CreateMultiSource();
  return index;
}

void BM_Simulator1msBlocking24(benchmark::State& state) {
  auto& api = Api();
  const std::int32_t index = Source();
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    const auto opened = Clock::now();
    if (!vqbench::OpenSimulator1ms24(index, true, error)) {
      api.Multi_CloseConnection(index);
      state.SkipWithError(error.c_str());
      state.ResumeTiming();
      break;
    }
    std::vector<double> latency;
    latency.reserve(20000);
    std::int64_t lines = 0, other = 0;
    char line[VQ_TEXT_BUFFER_SIZE];
    state.ResumeTiming();
    const auto start = Clock::now();
    while (Clock::now() - start < kMeasured) {
      std::int64_t deviceMs = -1;
      api.Multi_GetReportEx(index, line, &deviceMs);
      if (std::strncmp(line, "0000;", 5) != 0) {
        other += line[0] != '\0';
        continue;
      }
      ++lines;
      const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
      latency.push_back(wallMs - static_cast<double>(deviceMs));
    }
    state.PauseTiming();
    api.Multi_CloseConnection(index);
    std::sort(latency.begin(), latency.end());
    const double base = latency.empty() ? 0 : latency.front();
    auto at = [&](double p) {
      return latency.empty() ? 0.0 : latency[static_cast<std::size_t>(p * static_cast<double>(latency.size() - 1))] - base;
    };
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["lines_per_s"] = static_cast<double>(lines) / std::chrono::duration<double>(kMeasured).count();
    state.counters["other_lines"] = static_cast<double>(other);
    state.counters["latency_p50_ms"] = at(0.50);
    state.counters["latency_p99_ms"] = at(0.99);
    state.counters["latency_max_ms"] = at(1.0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Simulator1msBlocking24)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdlePolling1kHz(benchmark::State& state) {
  auto& api = Api();
  const std::int32_t index = Source();
  for (auto _ : state) {
    state.PauseTiming();
    char line[VQ_TEXT_BUFFER_SIZE] = "DemoData";
    if (api.Multi_OpenConnection(index, line, 0) != 1 || !vqbench::Send(index, "\x2D")) {  // 20 s interval
      api.Multi_CloseConnection(index);
      state.SkipWithError("cannot open the simulator");
      state.ResumeTiming();
      break;
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < kMeasured) {
      api.Multi_GetReport(index, line);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    state.PauseTiming();
    api.Multi_CloseConnection(index);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdlePolling1kHz)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 1 kHz loop without the library: what the caller's own sleeping costs.
void BM_SleepLoop1kHz(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < kMeasured) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }
}
BENCHMARK(BM_SleepLoop1kHz)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<vqbench::Ratio> Ratios() {
  using vqbench::Quantity;
  using vqbench::Ratio;
  const std::string sim = "BM_Simulator1msBlocking24", idle = "BM_IdlePolling1kHz", sleep = "BM_SleepLoop1kHz";
  return {
      {"simulator 1 ms / 24 channels, blocking reads: process CPU / wall time", Quantity::Cpu(sim),
       Quantity::Real(sim), Ratio::kPercent},
      {"simulator 1 ms / 24 channels: process CPU per delivered line", Quantity::Cpu(sim),
       Quantity::Counter(sim, "lines"), Ratio::kPerUnit, "line"},
      {"idle source polled at 1 kHz: process CPU / wall time", Quantity::Cpu(idle), Quantity::Real(idle),
       Ratio::kPercent},
      {"the same loop without the library: process CPU / wall time", Quantity::Cpu(sleep), Quantity::Real(sleep),
       Ratio::kPercent},
  };
}

}  // namespace

int main(int argc, char** argv) { return vqbench::RunWithRatios(argc, argv, Ratios()); }

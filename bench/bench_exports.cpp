// The export frame and the end-to-end paths, measured through the loaded library as an
// application calls it, each also as a multiple of an uncontended recursive lock/unlock
// pair (printed at the end):
// - Multi_GetReport on a source that was never opened, on an open simulator source with
//   nothing to deliver, and on a simulator streaming 24 channels every millisecond
//   (polled without waiting: most calls find nothing, while the generator writes on
//   another thread);
// - a 24-channel replay, where every call delivers a line, against the conversion alone:
//   once as two benchmarks, and once in alternating slices of one benchmark, which a shared
//   host's drifting speed cannot tip one way.
// Sources are opened once per program run and kept for every run and repetition.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "bench_ratios.hpp"
#include "reports/report_converter.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"

namespace {

using vqbench::Api;

// ---- sources, opened on first use ----

struct OpenedSource {
  std::int32_t index = -1;
  std::string error;
};

std::vector<std::int32_t>& OpenedIndexes() {
  static std::vector<std::int32_t> indexes;
  return indexes;
}

std::int32_t NewSource() {
  const std::int32_t index = Api().CreateMultiSource();
  OpenedIndexes().push_back(index);
  return index;
}

// The simulator at 20 s: ten time stamps a second and nothing else, so practically every
// poll finds nothing.
const OpenedSource& IdleSimulator() {
  static const OpenedSource source = [] {
    OpenedSource s{NewSource(), {}};
    char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
    if (Api().Multi_OpenConnection(s.index, buf, 0) != 1) s.error = std::string("DemoData: ") + buf;
    else if (!vqbench::Send(s.index, "\x2D")) s.error = "the simulator refused the 20 s rate";
    return s;
  }();
  return source;
}

const OpenedSource& StreamingSimulator() {
  static const OpenedSource source = [] {
    OpenedSource s{NewSource(), {}};
    vqbench::OpenSimulator1ms24(s.index, false, s.error);
    return s;
  }();
  return source;
}

std::vector<std::vector<std::uint8_t>> Payloads24(int count) {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    if (i % 10 == 0) {
      const std::uint32_t stamp = 1000 + static_cast<std::uint32_t>(i / 10);
      const std::uint8_t be[4] = {static_cast<std::uint8_t>(stamp >> 24), static_cast<std::uint8_t>(stamp >> 16),
                                  static_cast<std::uint8_t>(stamp >> 8), static_cast<std::uint8_t>(stamp)};
      out.push_back(vq::BuildReportPayload(0x7016, be));
    }
    std::vector<std::uint8_t> data(24 * 7);
    for (auto& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    for (std::size_t c = 0; c < 24; ++c) data[7 * c] = static_cast<std::uint8_t>(0x10 | (data[7 * c] & 0x07));
    // 10-ms measurements, ten per 100-ms stamp, as a card sends them: a recording
    // whose stamps disagree with its interval would time the data-flow error path.
    out.push_back(vq::BuildReportPayload(0x0300, data));
  }
  return out;
}

// A recorded 24-channel stream replayed for ever: a line on every call.
const OpenedSource& Replay24() {
  static const OpenedSource source = [] {
    OpenedSource s{NewSource(), {}};
    const auto path = std::filesystem::temp_directory_path() / "vq-bench-replay24.bin";
    {
      std::ofstream out(path, std::ios::binary);
      for (const auto& p : Payloads24(200000)) {
        const auto frame = vq::BuildReportFrame(p);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
      }
    }
    char buf[VQ_TEXT_BUFFER_SIZE];
    std::snprintf(buf, sizeof buf, "%s LOOP_FOR_EVER", path.string().c_str());
    if (Api().Multi_OpenConnection(s.index, buf, 0) != 1) s.error = buf;
    return s;
  }();
  return source;
}

// Polls `source` for a benchmark run; counts the lines that came.
void PollSource(benchmark::State& state, const OpenedSource& source) {
  if (!source.error.empty()) {
    state.SkipWithError(source.error.c_str());
    return;
  }
  auto& api = Api();
  char line[VQ_TEXT_BUFFER_SIZE];
  // Whatever queued up while other benchmarks ran is not part of this one.
  for (int i = 0; i < 100000; ++i) {
    api.Multi_GetReport(source.index, line);
    if (line[0] == '\0') break;
  }
  std::int64_t lines = 0;
  for (auto _ : state) {
    api.Multi_GetReport(source.index, line);
    lines += line[0] != '\0';
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lines_per_call"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}

// ---- baseline ----

void BM_UncontendedLockPair(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UncontendedLockPair);

// ---- the frame ----

void BM_GetReportClosedSource(benchmark::State& state) {
  auto& api = Api();
  char line[VQ_TEXT_BUFFER_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(api.Multi_GetReport(0, line));
}
BENCHMARK(BM_GetReportClosedSource);

void BM_GetReportOpenIdle(benchmark::State& state) { PollSource(state, IdleSimulator()); }
BENCHMARK(BM_GetReportOpenIdle);

void BM_GetReportSimulatorStreaming(benchmark::State& state) { PollSource(state, StreamingSimulator()); }
BENCHMARK(BM_GetReportSimulatorStreaming);

// ---- a line on every call ----

void BM_ConversionAlone24(benchmark::State& state) {
  const auto payloads = Payloads24(10000);
  vq::TVQ_ReportConverter converter;
  std::string line;
  std::size_t i = 0;
  for (auto _ : state) {
    converter.ProcessBinReport(payloads[i], line);
    benchmark::DoNotOptimize(line.data());
    if (++i == payloads.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversionAlone24);

void BM_GetReportReplay24(benchmark::State& state) { PollSource(state, Replay24()); }
BENCHMARK(BM_GetReportReplay24);

// The same two paths in alternating slices of one benchmark. On a shared host the speed of
// this machine drifts by a fifth and more from one second to the next, so two benchmarks run
// one after the other can differ by that much for no reason in the library. Here every slice
// of replay has a slice of conversion beside it, run in turn first and second, and the times
// per line (replay_ns, conversion_ns) are taken over the whole run: a slow stretch lands on
// both. A slice of 1000 lines is short against the drift and long against the clock reads;
// the file's refills (one per megabyte) fall into the replay slices as often as they come.
void BM_ReplayAndConversionPaired(benchmark::State& state) {
  const OpenedSource& source = Replay24();
  if (!source.error.empty()) {
    state.SkipWithError(source.error.c_str());
    return;
  }
  constexpr int kSlice = 1000;
  auto& api = Api();
  const auto payloads = Payloads24(10000);
  vq::TVQ_ReportConverter converter;
  std::string converted;
  std::size_t next = 0;
  char line[VQ_TEXT_BUFFER_SIZE];
  std::int64_t lines = 0;
  using Clock = std::chrono::steady_clock;
  const auto replaySlice = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kSlice; ++i) {
      api.Multi_GetReport(source.index, line);
      lines += line[0] != '\0';
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  const auto conversionSlice = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kSlice; ++i) {
      converter.ProcessBinReport(payloads[next], converted);
      benchmark::DoNotOptimize(converted.data());
      if (++next == payloads.size()) next = 0;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  double replayNs = 0, conversionNs = 0;
  bool replayFirst = true;
  for (auto _ : state) {
    if (replayFirst) {
      replayNs += replaySlice();
      conversionNs += conversionSlice();
    } else {
      conversionNs += conversionSlice();
      replayNs += replaySlice();
    }
    replayFirst = !replayFirst;
  }
  const double slices = static_cast<double>(state.iterations()) * kSlice;
  state.counters["replay_ns"] = replayNs / slices;
  state.counters["conversion_ns"] = conversionNs / slices;
  state.counters["lines_per_call"] = static_cast<double>(lines) / slices;
}
BENCHMARK(BM_ReplayAndConversionPaired)->Unit(benchmark::kMillisecond);

std::vector<vqbench::Ratio> Ratios() {
  using vqbench::Quantity;
  const auto lockPair = Quantity::Real("BM_UncontendedLockPair");
  return {
      {"GetReport, closed source / lock pair", Quantity::Real("BM_GetReportClosedSource"), lockPair},
      {"GetReport, open idle simulator / lock pair", Quantity::Real("BM_GetReportOpenIdle"), lockPair},
      {"GetReport, simulator at 1 ms / lock pair", Quantity::Real("BM_GetReportSimulatorStreaming"), lockPair},
      {"GetReport, replay (a line per call) / lock pair", Quantity::Real("BM_GetReportReplay24"), lockPair},
      {"GetReport, replay / conversion alone", Quantity::Real("BM_GetReportReplay24"),
       Quantity::Real("BM_ConversionAlone24")},
      // On a shared, loaded machine the wall-clock figures carry other processes' time.
      {"GetReport, replay / conversion alone (CPU time)", Quantity::Cpu("BM_GetReportReplay24"),
       Quantity::Cpu("BM_ConversionAlone24")},
      {"GetReport, replay / conversion alone, in alternating slices (whole run)",
       Quantity::Counter("BM_ReplayAndConversionPaired", "replay_ns"),
       Quantity::Counter("BM_ReplayAndConversionPaired", "conversion_ns")},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int result = vqbench::RunWithRatios(argc, argv, Ratios());
  for (const std::int32_t index : OpenedIndexes()) Api().Multi_CloseConnection(index);
  return result;
}

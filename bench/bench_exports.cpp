// The export frame and the end-to-end paths, measured through the loaded library as
// an application calls it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "device/report_converter.hpp"
#include "device/wire_coldfire_frame.hpp"
#include "device/wire_report_payload.hpp"
#include "vq_api.hpp"

namespace {

VqApi& Api() {
  static VqApi* api = [] {
    auto* a = new VqApi();
    std::string error;
    if (!a->LoadFirst({VQ_LIBRARY_FILE}, error)) {
      std::fprintf(stderr, "%s", error.c_str());
      std::abort();
    }
    return a;
  }();
  return *api;
}

double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// ---- baseline and frame ----

void BM_UncontendedLockPair(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UncontendedLockPair);

void BM_GetBufferAmountNoDevice(benchmark::State& state) {
  auto& api = Api();
  for (auto _ : state) benchmark::DoNotOptimize(api.Multi_GetBufferAmount(0));
}
BENCHMARK(BM_GetBufferAmountNoDevice);

void BM_GetReportNoDevice(benchmark::State& state) {
  auto& api = Api();
  char line[VQ_TEXT_BUFFER_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(api.Multi_GetReport(0, line));
}
BENCHMARK(BM_GetReportNoDevice);

// ---- end-to-end replay of a 24-channel recording ----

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
    out.push_back(vq::BuildReportPayload(0x0600, data));
  }
  return out;
}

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

void BM_ReplayThroughExports24(benchmark::State& state) {
  auto& api = Api();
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
  if (api.Multi_OpenConnection(0, buf, 0) != 1) {
    state.SkipWithError(buf);
    return;
  }
  std::int64_t lines = 0;
  for (auto _ : state) {
    api.Multi_GetReport(0, buf);
    lines += buf[0] != '\0';
  }
  api.Multi_CloseConnection(0);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_ReplayThroughExports24);

// ---- idle polling and the simulator at 1 ms ----

// CPU time of 10 s of polling an open source that has nothing to deliver, at 1 kHz.
void BM_IdlePolling1kHz(benchmark::State& state) {
  auto& api = Api();
  char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  api.Multi_OpenConnection(0, buf, 0);
  buf[0] = 0x2D;  // 20 s interval: practically nothing arrives
  api.Multi_SendCommand(0, buf, 1);
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      api.Multi_GetReport(0, buf);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    state.counters["cpu_percent_of_core"] = 100.0 * (ProcessCpuSeconds() - cpu0) / 10.0;
  }
  api.Multi_CloseConnection(0);
}
BENCHMARK(BM_IdlePolling1kHz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The simulator at its fastest rate with 24 channels, read through Multi_GetReport with
// blocking reads: CPU time per second of delivered reports and the delivery latency.
// Latency: wall time since the simulator started minus the report's device time; the
// constant start offset is removed by taking the smallest value as zero.
void BM_Simulator1msDelivery24(benchmark::State& state) {
  auto& api = Api();
  for (auto _ : state) {
    char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
    api.Multi_OpenConnection(0, buf, 1);
    const auto opened = std::chrono::steady_clock::now();
    std::memcpy(buf, "\x30", 1);
    api.Multi_SendCommand(0, buf, 1);  // 24 channels
    std::memcpy(buf, "\x20", 1);
    api.Multi_SendCommand(0, buf, 1);  // 1 ms
    // Let the switch to 1 ms happen before measuring.
    const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < warm) api.Multi_GetReport(0, buf);
    std::vector<double> latency;
    long delivered = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::int64_t ms = -1;
      api.Multi_GetReportEx(0, buf, &ms);
      if (std::strncmp(buf, "0000;", 5) != 0) continue;
      ++delivered;
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
      latency.push_back(wall - static_cast<double>(ms));
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    api.Multi_CloseConnection(0);
    std::sort(latency.begin(), latency.end());
    const double base = latency.empty() ? 0 : latency.front();
    auto pct = [&](double p) {
      return latency.empty() ? 0.0 : latency[static_cast<std::size_t>(p * (latency.size() - 1))] - base;
    };
    state.counters["reports_per_s"] = delivered / 10.0;
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / 10.0;
    state.counters["latency_p50_ms"] = pct(0.50);
    state.counters["latency_p99_ms"] = pct(0.99);
  }
}
BENCHMARK(BM_Simulator1msDelivery24)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Serial cards on an emulated line that runs at the speed of its baud rate, 24 channels, at
// the fastest measurement interval that baud rate carries. Measured: the library's CPU time
// per second of data (the process's CPU time without the emulated card's thread), and the
// time from the card's last byte of a measurement on the line to the report coming out of
// the report device (p50, p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "device/report_device.hpp"
#include "protocol/bytes.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "foundation/intervals.hpp"
#include "transport/serial/serial_device.hpp"

namespace {

using vq::test::TEmulatedPeer;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 24;
constexpr double kSeconds = 10;

// Bytes one measurement takes on the line, and the time stamps (ten a second) on top.
double BytesPerSecond(TEmulatedPeer peer, std::uint32_t intervalMs) {
  const double measurement = peer == TEmulatedPeer::ESP ? 16 + 8.0 * kChannels
                                                        : 1 + 2 + 7.0 * kChannels + 1 + 1 + 7.0 * kChannels / 64;
  const double stamp = peer == TEmulatedPeer::ESP ? 16 : 9;
  return 1000.0 / intervalMs * measurement + 10 * stamp;
}

int FastestInterval(TEmulatedPeer peer, std::uint32_t baud) {
  for (int k = 0; k < vq::kIntervalCount; ++k)
    if (BytesPerSecond(peer, vq::kIntervalMs[static_cast<std::size_t>(k)]) <= baud / 10.0) return k;
  return vq::kIntervalCount - 1;
}

// Counter of a measurement payload as the report device delivers it.
std::optional<std::uint64_t> Counter(const std::string& payload, TEmulatedPeer peer) {
  const auto bytes = vq::wire_bytes::AsBytes(payload);
  if (peer == TEmulatedPeer::Coldfire) return vq::test::EmulatedCounter(bytes, peer);
  if (payload.size() < 10 || (vq::wire_bytes::LoadBE16(bytes.data()) & 0x7FFF) >= 0x7000) return std::nullopt;
  return vq::wire_bytes::LoadLE64(bytes.data() + 2);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void SerialLine(benchmark::State& state, TEmulatedPeer peer, std::uint32_t baud) {
  vq::test::TEmulatorOptions options;
  options.Peer = peer;
  options.Channels = kChannels;
  options.IntervalIndex = FastestInterval(peer, baud);
  options.LineBytesPerSecond = baud / 10;
  for (auto _ : state) {
    vq::test::TSerialCardEmulator card(options);
    std::string error;
    if (!card.Start(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    vq::TVQ_SerialDevice device(-1, 0, nullptr, true, card.DevicePath(), baud);
    device.SetBlockingIO(true);
    if (!device.OpenPort(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    vq::TVQ_ReportDevice reports(&device, -1, 0);
    std::vector<double> latencyMs;
    const double cardCpu0 = card.CpuSeconds();
    const std::clock_t cpu0 = std::clock();
    const auto start = Clock::now();
    std::string report;
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
      reports.DeviceGetReport(report);
      const auto c = Counter(report, peer);
      if (!c) continue;
      if (const auto sent = card.SentAt(*c))
        latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - *sent).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC - (card.CpuSeconds() - cardCpu0);
    device.Close();
    state.counters["interval_ms"] = vq::kIntervalMs[static_cast<std::size_t>(options.IntervalIndex)];
    state.counters["reports_per_s"] = static_cast<double>(latencyMs.size()) / wall;
    state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
    state.counters["p50_ms"] = Percentile(latencyMs, 0.50);
    state.counters["p99_ms"] = Percentile(latencyMs, 0.99);
  }
}

BENCHMARK_CAPTURE(SerialLine, coldfire_115200, TEmulatedPeer::Coldfire, 115200)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SerialLine, esp_115200, TEmulatedPeer::ESP, 115200)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SerialLine, esp_921600, TEmulatedPeer::ESP, 921600)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// One emulated ptESP network card on loopback, 24 channels at the fastest interval, read
// through the loaded library as an application reads it: the source opens the card's address,
// the card connects back to the library's data server and streams transmit reports. Two ways
// of reading:
// - blocking: a thread waits in Multi_GetReportEx for each line;
// - polled: a thread wakes every millisecond and empties the source without waiting. That
//   timer loop costs the process CPU of its own, with or without the library; it is measured
//   alone first, before the card starts, and taken off (both figures are shown, since the
//   loop's own cost varies with the machine's load by about as much as the library's).
// Measured over 10 s, after the open has settled:
// - the library's CPU time per second of data: the process's CPU time without the emulated
//   card's threads. The reader only stamps each line and keeps its counter; the lookups and
//   statistics come after the window, so the figure is the library's (and the kernel's side
//   of the loopback connection and of the wake-ups), not the bench's.
// - the time from the card's write of a measurement's last byte to the moment its line is
//   read (p50, p99); value 0 of a measurement line is the user's counter, which the emulator
//   stamps when it sends it. Polled, the timer's period adds up to a millisecond.
// - lines per second, and counters that did not follow the one before (must be 0).
// A second benchmark times Multi_OpenConnection and the first measurement line after it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "emulators/network_card_emulator.hpp"
#include "foundation/intervals.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vqbench::Api;
using vq::test::TEmulatedPeer;

constexpr int kChannels = 24;
constexpr int kFastestInterval = 0;  // 1 ms
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(10);
constexpr int kOpenRounds = 10;
// An address of its own, so that the tests' cards (127.0.15.x and up) may run beside it; the
// library always asks the card's port 1024.
const char* const kCardAddress = "127.0.99.2";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

bool StartCard(vq::test::TNetworkCardEmulator& card, benchmark::State& state) {
  std::string error;
  if (card.Start(error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

vq::test::TNetworkEmulatorOptions CardOptions() {
  vq::test::TNetworkEmulatorOptions options;
  options.Peer = TEmulatedPeer::ESP;
  options.Address = kCardAddress;
  options.ManagementPort = 1024;
  options.Channels = kChannels;
  options.IntervalIndex = kFastestInterval;
  return options;
}

bool Open(std::int32_t index, bool blocking, std::string& error) {
  char b[VQ_TEXT_BUFFER_SIZE + 1] = {};
  std::strncpy(b, kCardAddress, VQ_TEXT_BUFFER_SIZE - 1);
  if (Api().Multi_OpenConnection(index, b, blocking ? 1 : 0) == 1) return true;
  error = std::string("open: ") + b;
  return false;
}

// What the reader saw. Only its own thread writes it until it is joined.
struct TReader {
  std::int32_t index = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> read;  // while measuring
  std::uint64_t lines = 0;                                        // measurements, while measuring
  std::uint64_t gaps = 0;                                         // a counter not one above the last
  std::uint64_t failures = 0;                                     // results other than 1
  std::string lastFailure;
  std::uint64_t last = 0;
  bool any = false;
};

// Value 0 of a measurement line "CCCC;value0;value1;...": the card's counter for its user.
bool Counter(const char* line, std::uint64_t& counter) {
  if (std::strlen(line) < 6 || line[4] != ';' || line[0] >= '7') return false;
  char* end = nullptr;
  const double value = std::strtod(line + 5, &end);
  if (end == line + 5 || value < 0) return false;
  counter = static_cast<std::uint64_t>(value + 0.5);
  return true;
}

// Takes one read's result; false when there was nothing to read.
bool Take(TReader& r, std::int32_t result, const char* line, Clock::time_point now, bool measuring) {
  if (result != 1) {
    ++r.failures;
    r.lastFailure = std::to_string(result) + " " + std::string(line, strnlen(line, VQ_TEXT_BUFFER_SIZE));
    return true;
  }
  if (line[0] == '\0') return false;
  std::uint64_t counter = 0;
  if (!Counter(line, counter)) return true;
  if (r.any && counter != r.last + 1) ++r.gaps;
  r.last = counter;
  r.any = true;
  if (measuring) {
    r.read.emplace_back(now, counter);
    ++r.lines;
  }
  return true;
}

void ReadBlocking(TReader& r, const std::atomic<bool>& measuring, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t deviceMs = -1;
    const std::int32_t result = Api().Multi_GetReportEx(r.index, line, &deviceMs);
    Take(r, result, line, Clock::now(), measuring.load(std::memory_order_relaxed));
  }
}

// Wakes every millisecond and empties the source, as a program with a timer does.
void ReadPolled(TReader& r, const std::atomic<bool>& measuring, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  auto next = Clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    for (;;) {
      std::int64_t deviceMs = -1;
      const std::int32_t result = Api().Multi_GetReportEx(r.index, line, &deviceMs);
      if (!Take(r, result, line, Clock::now(), measuring.load(std::memory_order_relaxed)) || result != 1) break;
    }
  }
}

// CPU time per second of the polling thread's own timer loop, without the library.
double SleepLoopCpuPerSecond() {
  const std::clock_t cpu0 = std::clock();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(5)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  return static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void OneCardStreams(benchmark::State& state, bool blocking) {
  auto& api = Api();
  for (auto _ : state) {
    const double loopCpu = blocking ? 0 : SleepLoopCpuPerSecond();
    vq::test::TNetworkCardEmulator card(CardOptions());
    if (!StartCard(card, state)) return;
    TReader reader;
    reader.read.reserve(20000);
    std::string error;
    if (!Open(reader.index, blocking, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto users = card.LoggedInUsers();
    const int user = users.empty() ? 1 : users.front();
    std::atomic<bool> measuring{false}, stop{false};
    std::thread thread([&] {
      if (blocking)
        ReadBlocking(reader, measuring, stop);
      else
        ReadPolled(reader, measuring, stop);
    });

    std::this_thread::sleep_for(kSettle);
    const double cardCpu0 = card.CpuSeconds();
    const std::clock_t cpu0 = std::clock();
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(kMeasured);
    measuring = false;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double withLoop =
        static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC - (card.CpuSeconds() - cardCpu0);
    const double cpu = withLoop - loopCpu * wall;
    stop = true;
    // A blocking read ends with the close at the latest.
    api.Multi_CloseConnection(reader.index);
    thread.join();

    std::vector<double> latencyMs;
    std::uint64_t unmatched = 0;
    for (const auto& [when, counter] : reader.read) {
      if (const auto sent = card.SentAt(user, counter))
        latencyMs.push_back(std::chrono::duration<double, std::milli>(when - *sent).count());
      else
        ++unmatched;
    }
    if (reader.failures > 0) state.SkipWithError(("a read failed: " + reader.lastFailure).c_str());
    state.counters["interval_ms"] = vq::kIntervalMs[kFastestInterval];
    state.counters["lines_per_s"] = static_cast<double>(reader.lines) / wall;
    state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
    state.counters["cpu_pct_core"] = 100 * cpu / wall;
    if (!blocking) {
      state.counters["loop_cpu_ms_per_s"] = 1000 * loopCpu;
      state.counters["cpu_with_loop_ms_per_s"] = 1000 * withLoop / wall;
    }
    state.counters["p50_ms"] = Percentile(latencyMs, 0.50);
    state.counters["p99_ms"] = Percentile(latencyMs, 0.99);
    state.counters["gaps"] = static_cast<double>(reader.gaps);
    state.counters["unmatched"] = static_cast<double>(unmatched);
  }
}

// From Multi_OpenConnection to its return, and to the first measurement line (polled every
// 100 us), over several opens of the same card.
void OpenToFirstLine(benchmark::State& state) {
  auto& api = Api();
  for (auto _ : state) {
    vq::test::TNetworkCardEmulator card(CardOptions());
    if (!StartCard(card, state)) return;
    std::vector<double> openMs, firstMs;
    for (int round = 0; round < kOpenRounds; ++round) {
      std::string error;
      const auto start = Clock::now();
      if (!Open(0, false, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      openMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      std::uint64_t counter = 0;
      const auto end = start + std::chrono::seconds(10);
      bool first = false;
      while (!first && Clock::now() < end) {
        api.Multi_GetReport(0, line);
        first = Counter(line, counter);
        if (!first) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (first) firstMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      api.Multi_CloseConnection(0);
    }
    if (firstMs.size() != openMs.size()) state.SkipWithError("an open delivered no measurement within 10 s");
    state.counters["open_p50_ms"] = Percentile(openMs, 0.5);
    state.counters["open_max_ms"] = Percentile(openMs, 1.0);
    state.counters["first_line_p50_ms"] = Percentile(firstMs, 0.5);
    state.counters["first_line_max_ms"] = Percentile(firstMs, 1.0);
  }
}

BENCHMARK_CAPTURE(OneCardStreams, esp_1ms_24ch_blocking, true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OneCardStreams, esp_1ms_24ch_polled_1kHz, false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OpenToFirstLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

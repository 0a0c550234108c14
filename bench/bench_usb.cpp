// One emulated ptESP card on USB shared by four users (four sources), 24 channels at the
// fastest interval, read through the loaded library as applications read it: a fake system
// root links the emulator's pseudo-terminal as dev/ttyACM0 and each source opens
// "USB: 00C0FFEE". Two ways of reading:
// - blocking: a thread per source waits in Multi_GetReportEx for each line;
// - polled: one thread wakes every millisecond and empties the four sources without waiting.
//   That timer loop costs the process CPU of its own, with or without the library; it is
//   measured alone first and taken off.
// Measured over 10 s, after the four logins have settled:
// - the library's CPU time per second of data for the whole card: the process's CPU time
//   without the emulated card's thread. The readers only stamp each line and keep its
//   counter; the lookups and statistics come after the window, so the figure is the
//   library's (and the kernel's side of the line and of the wake-ups), not the bench's.
// - the time from the card's last byte of a measurement on the line to the moment its line
//   is read (p50, p99 over all four users); value 0 of a measurement line is its user's
//   counter, which the emulator stamps when it sends it. Polled, the timer's period adds up
//   to a millisecond.
// - lines per second, and counters that did not follow the one before (must be 0).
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
#include "emulators/fake_system_root.hpp"
#include "emulators/test_environment.hpp"
#include "emulators/usb_card_emulator.hpp"
#include "foundation/intervals.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vqbench::Api;
using vq::test::TEmulatedPeer;

constexpr int kUsers = 4;
constexpr int kChannels = 24;
constexpr int kFastestInterval = 0;  // 1 ms
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(10);
constexpr std::uint16_t kEspVid = 0x303A, kEspPid = 0x4001;
const char* const kSerial = "00C0FFEE";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// What one source's reader saw. Only its own thread writes it until it is joined.
struct TReader {
  std::int32_t index = 0;
  int user = 0;  // from the card's version line: "7001VERSION ... 00C0FFEE User <n> / ..."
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
  if (!Counter(line, counter)) {
    if (std::strncmp(line, "7001", 4) == 0)
      if (const char* at = std::strstr(line, " User ")) r.user = std::atoi(at + 6);
    return true;
  }
  if (r.any && counter != r.last + 1) ++r.gaps;
  r.last = counter;
  r.any = true;
  if (measuring) {
    r.read.emplace_back(now, counter);
    ++r.lines;
  }
  return true;
}

// One thread per source, each waiting in the library for its next line.
void ReadBlocking(TReader& r, const std::atomic<bool>& measuring, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t deviceMs = -1;
    const std::int32_t result = Api().Multi_GetReportEx(r.index, line, &deviceMs);
    Take(r, result, line, Clock::now(), measuring.load(std::memory_order_relaxed));
  }
}

// One thread for all sources that wakes every millisecond and empties each of them, as a
// program with a timer does.
void ReadPolled(std::vector<TReader>& readers, const std::atomic<bool>& measuring, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  auto next = Clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    for (auto& r : readers) {
      for (;;) {
        std::int64_t deviceMs = -1;
        const std::int32_t result = Api().Multi_GetReportEx(r.index, line, &deviceMs);
        if (!Take(r, result, line, Clock::now(), measuring.load(std::memory_order_relaxed)) || result != 1) break;
      }
    }
  }
}

// CPU time per second of the polling thread's own timer loop, without the library.
double SleepLoopCpuPerSecond() {
  const std::clock_t cpu0 = std::clock();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  return static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The four sources, made once for every run of the process.
const std::vector<std::int32_t>& Sources() {
  static const std::vector<std::int32_t> sources = [] {
    std::vector<std::int32_t> s{0};
    while (s.size() < kUsers) s.push_back(Api().CreateMultiSource());
    return s;
  }();
  return sources;
}

void FourUsersOneCard(benchmark::State& state, bool blocking) {
  auto& api = Api();
  for (auto _ : state) {
    vq::test::TUsbEmulatorOptions options;
    options.Peer = TEmulatedPeer::ESP;
    options.Channels = kChannels;
    options.IntervalIndex = kFastestInterval;
    vq::test::TUsbCardEmulator card(options);
    std::string error;
    if (!card.Start(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    vq::test::TFakeSystemRoot root;
    root.AddCdc("ttyACM0", card.DevicePath(), kEspVid, kEspPid, kSerial);
    vq::test::SetTestEnvironment("VQ_SYSTEM_ROOT", root.Root());
    const double loopCpu = blocking ? 0 : SleepLoopCpuPerSecond();

    std::vector<TReader> readers(kUsers);
    for (std::size_t i = 0; i < readers.size(); ++i) {
      readers[i].index = Sources()[i];
      readers[i].read.reserve(20000);
    }
    for (auto& r : readers) {
      char b[VQ_TEXT_BUFFER_SIZE + 1] = "USB: ";
      std::strcat(b, kSerial);
      if (api.Multi_OpenConnection(r.index, b, blocking ? 1 : 0) != 1) {
        for (auto& o : readers) api.Multi_CloseConnection(o.index);
        state.SkipWithError((std::string("open: ") + b).c_str());
        return;
      }
    }
    std::atomic<bool> measuring{false}, stop{false};
    std::vector<std::thread> threads;
    if (blocking)
      for (auto& r : readers) threads.emplace_back([&r, &measuring, &stop] { ReadBlocking(r, measuring, stop); });
    else
      threads.emplace_back([&readers, &measuring, &stop] { ReadPolled(readers, measuring, stop); });

    std::this_thread::sleep_for(kSettle);
    const double cardCpu0 = card.CpuSeconds();
    const std::clock_t cpu0 = std::clock();
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(kMeasured);
    measuring = false;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC -
                       (card.CpuSeconds() - cardCpu0) - loopCpu * wall;
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& r : readers) api.Multi_CloseConnection(r.index);
    vq::test::SetTestEnvironment("VQ_SYSTEM_ROOT", "");

    std::vector<double> latencyMs;
    std::uint64_t lines = 0, gaps = 0, failures = 0, unmatched = 0;
    std::string lastFailure;
    for (const auto& r : readers) {
      lines += r.lines;
      gaps += r.gaps;
      failures += r.failures;
      if (!r.lastFailure.empty()) lastFailure = r.lastFailure;
      for (const auto& [when, counter] : r.read) {
        if (const auto sent = card.SentAt(r.user, counter))
          latencyMs.push_back(std::chrono::duration<double, std::milli>(when - *sent).count());
        else
          ++unmatched;
      }
    }
    if (failures > 0) state.SkipWithError(("a read failed: " + lastFailure).c_str());
    state.counters["interval_ms"] = vq::kIntervalMs[kFastestInterval];
    state.counters["lines_per_s"] = static_cast<double>(lines) / wall;
    state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
    state.counters["cpu_pct_core"] = 100 * cpu / wall;
    state.counters["p50_ms"] = Percentile(latencyMs, 0.50);
    state.counters["p99_ms"] = Percentile(latencyMs, 0.99);
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["unmatched"] = static_cast<double>(unmatched);
  }
}

BENCHMARK_CAPTURE(FourUsersOneCard, esp_4users_1ms_24ch_blocking, true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(FourUsersOneCard, esp_4users_1ms_24ch_polled_1kHz, false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

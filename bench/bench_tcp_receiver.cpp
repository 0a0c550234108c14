// A source reading another instance's data server ("TCP:<ip>:<port>"), through the loaded
// library as an application reads it. The server is a program of its own (vq_bench_tcp_feeder)
// so that its formatting and writing cost this process nothing: what this process spends is the
// receiver's (its data thread, the report device's parsing, the kernel's side of the loopback
// connection and of the wake-ups) and the reader's. Per configuration (lines per second x
// channels, for about 3 s of data) and way of reading:
// - blocking: a thread waits in Multi_GetReport for each line;
// - polled: a thread wakes every millisecond and empties the source without waiting. That
//   timer loop costs CPU of its own, with or without the library; it is measured alone first
//   and taken off (both figures are shown, since the loop's own cost varies with the machine's
//   load by about as much as the library's).
// The feeder stamps each line "0001;<seq>;<steady ns>;<values>" at its TakeDllData; the
// reader stamps it again when Multi_GetReport has returned it. Measured:
// - the process's CPU time per second of data, from the first line read to the last, split
//   between the reading thread (Multi_GetReport and the loop) and the library's own threads
//   where the system tells a thread's run time. The reader only parses the stamp and keeps the
//   latency; the statistics come after the window;
// - the time from the feeder's TakeDllData to Multi_GetReport's return, p50/p99/max, and the
//   lines later than 10 ms. The data server gathers a connection's lines for up to 4 ms, so
//   that much is the server's own; the least time, of a line fed just before the server wrote
//   its gathered lines, is about the path's alone (polled, the timer adds up to 1 ms);
// - lost lines (fed less the distinct ones read), gaps and repeats in the sequence numbers,
//   lines whose values did not arrive as sent, other lines, and failed reads (all must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "emulators/child_process.hpp"

#ifndef VQ_BENCH_TCP_FEEDER
#define VQ_BENCH_TCP_FEEDER "vq_bench_tcp_feeder"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TChildProcess;
using vqbench::Api;

constexpr int kSeconds = 3;
constexpr int kSetupTimeoutMs = 10000;
constexpr int kEndTimeoutMs = 20000;
// After the feeder's last line has left its queue, the reader has this long to see it.
constexpr auto kReadGrace = std::chrono::seconds(3);
constexpr std::int64_t kLateNs = 10'000'000;

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The calling thread's run time in seconds from the scheduler's statistics; -1 where the
// system does not tell it.
double ThreadRunSeconds() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long ns = -1;
  if (!(stat >> ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

// CPU time per second of a timer loop waking every millisecond, without the library; measured
// again before each polled run, as the machine's load moves it.
double TimerLoopCpuPerSecond() {
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  return (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LineWith(const std::string& output, const std::string& prefix) {
  std::istringstream s(output);
  for (std::string line; std::getline(s, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

// The value of "name=" in a line of the feeder; -1 when it is missing.
double Value(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  double value = -1;
  const char* p = line.data() + at + name.size() + 2;
  std::from_chars(p, line.data() + line.size(), value);
  return value;
}

double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at);
}

// What the reader saw. Only its own thread writes it until `done` is set or it is joined.
struct TReader {
  std::uint64_t expected = 0;  // the sequence number of the feeder's last line, plus one
  std::string values;          // as the feeder sends them
  std::vector<std::int64_t> latencyNs;
  std::uint64_t received = 0;
  std::uint64_t gaps = 0;     // sequence numbers skipped
  std::uint64_t repeats = 0;  // a number not above the one before
  std::uint64_t altered = 0;  // a line of the feeder's form whose values differ
  std::uint64_t other = 0;    // lines not of the feeder's form
  std::uint64_t failures = 0;  // results other than 1
  std::string firstOdd;        // the first altered or other line, or failure
  std::uint64_t next = 0;
  // The window from the first line read to the last.
  Clock::time_point firstAt{}, lastAt{};
  double cpuFirst = -1, cpuLast = -1;
  double threadFirst = -1, threadLast = -1;
  std::atomic<bool> done{false};

  void Odd(std::string text) {
    if (firstOdd.empty()) firstOdd = std::move(text);
  }

  // Takes one read's result; false when there was nothing to read.
  bool Take(std::int32_t result, const char* text, Clock::time_point now) {
    const std::string_view line(text, strnlen(text, VQ_TEXT_BUFFER_SIZE));
    if (result != 1) {
      ++failures;
      Odd("result " + std::to_string(result) + ": " + std::string(line));
      return true;
    }
    if (line.empty()) return false;
    std::uint64_t sequence = 0;
    std::int64_t sentNs = 0;
    const char* end = line.data() + line.size();
    auto r = std::from_chars(line.data() + std::min<std::size_t>(5, line.size()), end, sequence);
    if (line.substr(0, 5) != "0001;" || r.ec != std::errc() || r.ptr == end || *r.ptr != ';' ||
        (r = std::from_chars(r.ptr + 1, end, sentNs)).ec != std::errc() || r.ptr == end || *r.ptr != ';') {
      ++other;
      Odd("other: " + std::string(line));
      return true;
    }
    if (std::string_view(r.ptr + 1, static_cast<std::size_t>(end - r.ptr - 1)) != values) {
      ++altered;
      Odd("altered: " + std::string(line));
    }
    if (received == 0) {
      firstAt = now;
      cpuFirst = CpuSeconds();
      threadFirst = ThreadRunSeconds();
    }
    ++received;
    latencyNs.push_back(Ns(now) - sentNs);
    if (sequence >= next) {
      gaps += sequence - next;
      next = sequence + 1;
    } else {
      ++repeats;
    }
    if (sequence + 1 == expected) {
      lastAt = now;
      cpuLast = CpuSeconds();
      threadLast = ThreadRunSeconds();
      done.store(true, std::memory_order_release);
    }
    return true;
  }
};

void ReadBlocking(std::int32_t index, TReader& r, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  while (!stop.load(std::memory_order_relaxed) && !r.done.load(std::memory_order_relaxed)) {
    const std::int32_t result = Api().Multi_GetReport(index, line);
    r.Take(result, line, Clock::now());
  }
}

// Wakes every millisecond and empties the source, as a program with a timer does.
void ReadPolled(std::int32_t index, TReader& r, const std::atomic<bool>& stop) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  auto next = Clock::now();
  while (!stop.load(std::memory_order_relaxed) && !r.done.load(std::memory_order_relaxed)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    for (;;) {
      const std::int32_t result = Api().Multi_GetReport(index, line);
      if (!r.Take(result, line, Clock::now()) || result != 1) break;
    }
  }
}

// The feeder started and listening; its port, 0 with the reason when it did not start.
std::uint16_t StartFeeder(TChildProcess& feeder, int rate, int channels, std::string& error) {
  if (!feeder.Start({VQ_BENCH_TCP_FEEDER, "--rate", std::to_string(rate), "--channels", std::to_string(channels),
                     "--seconds", std::to_string(kSeconds)},
                    error))
    return 0;
  const auto end = Clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
  while (Clock::now() < end) {
    const std::string port = LineWith(feeder.Output(), "PORT ");
    if (!port.empty()) return static_cast<std::uint16_t>(std::atoi(port.c_str() + 5));
    if (feeder.Wait(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error = "the feeder did not start: " + feeder.Output();
  return 0;
}

void ReceiverReads(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const bool blocking = state.range(2) != 0;
  constexpr std::int32_t kIndex = 0;
  auto& api = Api();
  for (auto _ : state) {
    const double loopCpu = blocking ? 0 : TimerLoopCpuPerSecond();
    TChildProcess feeder;
    std::string error;
    const std::uint16_t port = StartFeeder(feeder, rate, channels, error);
    if (port == 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    char open[VQ_TEXT_BUFFER_SIZE + 1] = {};
    std::snprintf(open, VQ_TEXT_BUFFER_SIZE, "TCP:127.0.0.1:%u", static_cast<unsigned>(port));
    if (api.Multi_OpenConnection(kIndex, open, blocking ? 1 : 0) != 1) {
      state.SkipWithError((std::string("open: ") + open).c_str());
      return;
    }

    TReader reader;
    reader.expected = static_cast<std::uint64_t>(rate) * kSeconds;
    for (int c = 0; c < channels; ++c) reader.values += "12345.678901;";
    reader.latencyNs.reserve(reader.expected + 1024);
    std::atomic<bool> stop{false};
    std::thread thread([&] {
      if (blocking)
        ReadBlocking(kIndex, reader, stop);
      else
        ReadPolled(kIndex, reader, stop);
    });

    // Until the last line is read, or the feeder has sent everything and the grace is over.
    const auto limit = Clock::now() + std::chrono::milliseconds(kSetupTimeoutMs) + std::chrono::seconds(kSeconds);
    Clock::time_point fedAt{};
    while (!reader.done.load(std::memory_order_acquire)) {
      const auto now = Clock::now();
      if (fedAt == Clock::time_point{} && !LineWith(feeder.Output(), "FED ").empty()) fedAt = now;
      if ((fedAt != Clock::time_point{} && now - fedAt > kReadGrace) || now > limit || feeder.Wait(0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool complete = reader.done.load(std::memory_order_acquire);
    stop = true;
    // A blocking read ends with the close at the latest.
    api.Multi_CloseConnection(kIndex);
    thread.join();
    const bool ended = feeder.Wait(kEndTimeoutMs);
    const std::string output = feeder.Output();
    const std::string fedLine = LineWith(output, "FED ");
    const std::string endLine = LineWith(output, "END ");

    const double fed = Value(fedLine, "fed");
    const double distinct = static_cast<double>(reader.received - reader.repeats);
    state.counters["lines_fed"] = fed;
    state.counters["lost"] = fed - distinct;
    state.counters["gaps"] = static_cast<double>(reader.gaps);
    state.counters["repeats"] = static_cast<double>(reader.repeats);
    state.counters["altered"] = static_cast<double>(reader.altered);
    state.counters["other"] = static_cast<double>(reader.other);
    state.counters["failures"] = static_cast<double>(reader.failures);
    if (complete) {
      const double wall = std::chrono::duration<double>(reader.lastAt - reader.firstAt).count();
      const double withLoop = reader.cpuLast - reader.cpuFirst;
      const double cpu = withLoop - loopCpu * wall;
      state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
      if (!blocking) {
        state.counters["loop_ms_per_s"] = 1000 * loopCpu;
        state.counters["cpu_with_loop_ms_per_s"] = 1000 * withLoop / wall;
      }
      if (reader.threadFirst >= 0 && reader.threadLast >= 0) {
        const double readerCpu = reader.threadLast - reader.threadFirst;
        state.counters["reader_ms_per_s"] = 1000 * (readerCpu - loopCpu * wall) / wall;
        state.counters["library_threads_ms_per_s"] = 1000 * (withLoop - readerCpu) / wall;
      }
    }
    std::vector<std::int64_t>& latency = reader.latencyNs;
    const auto late = std::count_if(latency.begin(), latency.end(), [](std::int64_t ns) { return ns > kLateNs; });
    state.counters["p50_us"] = Percentile(latency, 0.50) / 1000;
    state.counters["p99_us"] = Percentile(latency, 0.99) / 1000;
    state.counters["max_us"] = Percentile(latency, 1.0) / 1000;
    // The line that went out just as the server wrote its gathered lines: the path alone.
    state.counters["min_us"] = Percentile(latency, 0.0) / 1000;
    state.counters["over_10ms"] = static_cast<double>(late);
    state.counters["feeder_drain_ms"] = Value(fedLine, "drain_ms");
    state.counters["clean_stop"] = Value(endLine, "clean_stop");

    if (!complete || fed != distinct || reader.gaps != 0 || reader.altered != 0 || reader.other != 0 ||
        reader.failures != 0 || !ended)
      std::fprintf(stderr, "%d lines/s, %d channels, %s: %s%s%s\nfeeder: %s\n", rate, channels,
                   blocking ? "blocking" : "polled", complete ? "" : "the last line did not come; ",
                   ended ? "" : "the feeder did not end; ", reader.firstOdd.c_str(), output.c_str());
    if (!complete) state.SkipWithError("the last line did not come: no CPU figure");
  }
}

BENCHMARK(ReceiverReads)
    ->ArgNames({"lines_per_s", "channels", "blocking"})
    ->ArgsProduct({{1000}, {24, 1}, {1, 0}})
    ->ArgsProduct({{100}, {24}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The data server's fan-out: one TVQ_TcpServer fed report lines as a source's poll path feeds
// it (TakeDllData on the caller's thread; the source adds nothing to that path), read by N
// clients in a program of their own (vq_bench_tcp_clients), each on a loopback address of its
// own. Per configuration (clients x lines per second x channels, and a few with one more
// client that never reads):
// - the clients connect, then lines "0001;<seq>;<steady ns>;" + 1 or 24 values are fed for
//   2 s at the rate, in ticks of 1 ms (1000 lines/s) or 10 ms (100 lines/s), as a timer of
//   the application would poll; the line's text is built ahead, only its stamp at the feed.
//   Two more configurations feed 1000 lines/s in ticks of 10 ms, ten lines at a time, as an
//   application that polls less often does: the server's cost by pass against by line;
// - the server's CPU share of one core over those 2 s: the process's CPU time (the clients
//   are another process) less the feeding timer loop's own, measured alone first. Both are
//   shown: the loop's cost varies with the machine's load by about as much as the server's.
//   Every 10 ms the feeder samples the server's queued line counts, which is counted in.
//   Where the system tells a thread's run time, the share is split between the caller's
//   thread (formatting and queuing) and the server's own threads (the network thread's writes);
// - lines lost (clients x lines fed, less the distinct lines the clients got), gaps and
//   repeats in the sequence numbers, p50/p99/max from the feed to the client's read;
// - the peak backlog: the most lines queued for one reading client in any sample; and how
//   long the queues took to empty after the feeding ended.
// With the stalled client the feeding goes on until the server has dropped it (at most 10 s);
// the figures of the others must not change, and they must lose nothing.
// With picture_bytes, every client asks for a UTC time prefix with a picture of its own of
// that length: take_max_us and take_p99_us are the longest and the 99th percentile of one
// TakeDllData call (the source's poll waits for it), rate_pct the share of the lines due that
// were fed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "foundation/datetime_picture.hpp"
#include "transport/server/tcp_server.hpp"
#include "transport/server/time_prefix.hpp"

#ifndef VQ_BENCH_TCP_CLIENTS
#define VQ_BENCH_TCP_CLIENTS "vq_bench_tcp_clients"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vq::test::TChildProcess;

constexpr auto kFed = std::chrono::seconds(2);
constexpr auto kStallLimit = std::chrono::seconds(10);
constexpr auto kSample = std::chrono::milliseconds(10);
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr int kSetupTimeoutMs = 30000;
constexpr int kEndTimeoutMs = 20000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The calling thread's run time in seconds from the scheduler's statistics, to split the
// process's CPU between the feeding thread and the server's own threads; -1 where the system
// does not tell it.
double ThreadRunSeconds() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long ns = -1;
  if (!(stat >> ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

// CPU share of one core taken by a timer loop with this period alone.
double TimerLoopCpuShare(std::chrono::milliseconds period) {
  static std::map<long long, double> measured;
  if (const auto it = measured.find(period.count()); it != measured.end()) return it->second;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(1)) {
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double share = (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
  measured[period.count()] = share;
  return share;
}

// "0: 12 1: 0 ..." of the server, as line counts by connection index.
std::vector<std::size_t> Backlogs(const vq::TVQ_TcpServer& server) {
  std::vector<std::size_t> counts;
  std::istringstream s(server.GetClientsRemainingDataCount());
  std::string index;
  std::size_t count = 0;
  while (s >> index >> count) counts.push_back(count);
  return counts;
}

// The value of "name=" in the clients' summary line; -1 when it is missing.
double SummaryValue(const std::string& summary, const std::string& name) {
  const std::size_t at = summary.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  double value = -1;
  const char* p = summary.data() + at + name.size() + 2;
  std::from_chars(p, summary.data() + summary.size(), value);
  return value;
}

std::string LineWith(const std::string& output, const std::string& prefix) {
  std::istringstream s(output);
  for (std::string line; std::getline(s, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

// The clients started and connected; false with the reason.
bool StartClients(TChildProcess& process, std::uint16_t port, int clients, bool stalled, int pictureBytes,
                  std::string& error) {
  std::vector<std::string> argv = {VQ_BENCH_TCP_CLIENTS, "127.0.0.1:" + std::to_string(port), std::to_string(clients),
                                   "--seconds", "60"};
  if (stalled) argv.push_back("--stalled");
  if (pictureBytes > 0) {
    argv.push_back("--picture-bytes");
    argv.push_back(std::to_string(pictureBytes));
  }
  if (!process.Start(argv, error)) return false;
  const auto end = Clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
  while (Clock::now() < end) {
    const std::string output = process.Output();
    if (output.find("READY") != std::string::npos) return true;
    if (process.Wait(0)) {
      error = "the clients ended: " + output;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error = "the clients did not connect in time";
  return false;
}

struct TFeedResult {
  std::uint64_t fed = 0;
  double wall = 0;
  double cpu = 0;
  double feederCpu = -1;  // of the feeding thread alone
  std::size_t peakBacklog = 0;         // of the reading clients
  std::size_t stalledPeakBacklog = 0;  // of the stalled one, while it was served
  double stallDropMs = -1;
  std::vector<double> takeUs;  // each TakeDllData call
};

void Sample(const vq::TVQ_TcpServer& server, std::size_t readers, TFeedResult& r) {
  const std::vector<std::size_t> counts = Backlogs(server);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i < readers)
      r.peakBacklog = std::max(r.peakBacklog, counts[i]);
    else
      r.stalledPeakBacklog = std::max(r.stalledPeakBacklog, counts[i]);
  }
}

// Feeds at `rate` for kFed, or with a stalled client until it has been dropped.
TFeedResult Feed(vq::TVQ_TcpServer& server, int readers, int rate, int channels, bool stalled,
                 std::chrono::milliseconds tick) {
  std::string values;
  for (int c = 0; c < channels; ++c) values += "12345.678901;";
  TFeedResult r;
  std::string line;
  line.reserve(64 + values.size());
  const double cpu0 = CpuSeconds();
  const double feeder0 = ThreadRunSeconds();
  const auto start = Clock::now();
  auto next = start;
  auto nextSample = start;
  for (;;) {
    const auto now = Clock::now();
    const auto elapsed = now - start;
    if (elapsed >= kFed && (!stalled || r.stallDropMs >= 0 || elapsed >= kStallLimit)) break;
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed).count() * rate);
    while (r.fed < due) {
      char prefix[64];
      const int n = std::snprintf(prefix, sizeof prefix, "0001;%llu;%lld;", static_cast<unsigned long long>(r.fed),
                                  static_cast<long long>(NowNs()));
      line.assign(prefix, static_cast<std::size_t>(n));
      line += values;
      const auto before = Clock::now();
      server.TakeDllData(line);
      r.takeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      ++r.fed;
    }
    if (now >= nextSample) {
      Sample(server, static_cast<std::size_t>(readers), r);
      if (stalled && r.stallDropMs < 0 && server.GetClientCount() == readers)
        r.stallDropMs = std::chrono::duration<double, std::milli>(elapsed).count();
      nextSample += kSample;
    }
    next += tick;
    std::this_thread::sleep_until(next);
  }
  r.cpu = CpuSeconds() - cpu0;
  if (feeder0 >= 0) r.feederCpu = ThreadRunSeconds() - feeder0;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Waits until the reading clients' queues are empty; the time it took in ms, -1 when they
// did not empty.
double Drain(const vq::TVQ_TcpServer& server, std::size_t readers, TFeedResult& r) {
  const auto start = Clock::now();
  while (Clock::now() - start < kDrainLimit) {
    const std::vector<std::size_t> counts = Backlogs(server);
    bool empty = true;
    for (std::size_t i = 0; i < counts.size() && i < readers; ++i) empty &= counts[i] == 0;
    if (empty) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Sample(server, readers, r);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

void ServerFanOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  const bool stalled = state.range(3) != 0;
  const auto tick = std::chrono::milliseconds(state.range(4));
  const int pictureBytes = static_cast<int>(state.range(5));
  for (auto _ : state) {
    const double loopShare = TimerLoopCpuShare(tick);
    const fs::path archiveRoot = fs::temp_directory_path() / "vq_bench_tcp_server";
    fs::remove_all(archiveRoot);
    vq::TVQ_TcpServer server(-1);
    server.SetStorageRoot(archiveRoot.string());
    if (!server.StartServer(0)) {
      state.SkipWithError(("server start: " + server.ErrorMessage()).c_str());
      return;
    }
    TChildProcess process;
    std::string error;
    if (!StartClients(process, server.Port(), clients, stalled, pictureBytes, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const int served = clients + (stalled ? 1 : 0);
    if (server.GetClientCount() != served) {
      state.SkipWithError(("the server serves " + std::to_string(server.GetClientCount()) + " connections, not " +
                           std::to_string(served)).c_str());
      return;
    }

    TFeedResult r = Feed(server, clients, rate, channels, stalled, tick);
    const double drainMs = Drain(server, static_cast<std::size_t>(clients), r);
    const bool stopped = server.StopServer();
    if (!process.Wait(kEndTimeoutMs)) {
      state.SkipWithError("the clients did not end after the server stopped");
      return;
    }
    const std::string summary = LineWith(process.Output(), "SUMMARY");
    if (summary.empty()) {
      state.SkipWithError(("no summary from the clients: " + process.Output()).c_str());
      return;
    }
    fs::remove_all(archiveRoot);

    const double received = SummaryValue(summary, "received");
    const double repeats = SummaryValue(summary, "repeats");
    const double lost = static_cast<double>(r.fed) * clients - (received - repeats);
    const double serverCpu = r.cpu / r.wall - loopShare;
    state.counters["lines_fed"] = static_cast<double>(r.fed);
    if (!r.takeUs.empty()) {
      std::vector<double> take = r.takeUs;
      std::sort(take.begin(), take.end());
      state.counters["take_max_us"] = take.back();
      state.counters["take_p99_us"] = take[static_cast<std::size_t>(0.99 * static_cast<double>(take.size() - 1))];
    }
    state.counters["rate_pct"] = 100 * static_cast<double>(r.fed) / (rate * r.wall);
    state.counters["cpu_pct_core"] = 100 * serverCpu;
    state.counters["cpu_with_loop_pct"] = 100 * r.cpu / r.wall;
    if (r.feederCpu >= 0) {
      // The caller's share (formatting and queuing, with the sampling) and the rest: the
      // network thread's writing, the accept thread's ticks.
      state.counters["caller_pct"] = 100 * (r.feederCpu / r.wall - loopShare);
      state.counters["threads_pct"] = 100 * (r.cpu - r.feederCpu) / r.wall;
    }
    state.counters["lost"] = lost;
    state.counters["gaps"] = SummaryValue(summary, "gaps");
    state.counters["repeats"] = repeats;
    state.counters["bad"] = SummaryValue(summary, "bad");
    state.counters["p50_us"] = SummaryValue(summary, "p50_us");
    state.counters["p99_us"] = SummaryValue(summary, "p99_us");
    state.counters["max_us"] = SummaryValue(summary, "max_us");
    state.counters["peak_backlog"] = static_cast<double>(r.peakBacklog);
    state.counters["drain_ms"] = drainMs;
    state.counters["clean_stop"] = stopped ? 1 : 0;
    if (stalled) {
      state.counters["stall_drop_ms"] = r.stallDropMs;
      state.counters["stall_peak_backlog"] = static_cast<double>(r.stalledPeakBacklog);
      state.counters["stall_received"] = SummaryValue(summary, "stalled_received");
    }
    // Every reading connection must have ended with the server's stop, not by the clients' limit.
    const bool allClosed = SummaryValue(summary, "closed") == clients;
    state.counters["all_closed"] = allClosed ? 1 : 0;
    if (lost != 0 || drainMs < 0 || !allClosed || (stalled && r.stallDropMs < 0))
      std::fprintf(stderr, "%d clients, %d lines/s, %d channels%s: %s\n", clients, rate, channels,
                   stalled ? ", stalled client" : "", summary.c_str());
  }
}

BENCHMARK(ServerFanOut)
    ->ArgNames({"clients", "lines_per_s", "channels", "stalled", "tick_ms", "picture_bytes"})
    ->ArgsProduct({{1, 16, 64, 256}, {100}, {1, 24}, {0}, {10}, {0}})
    ->ArgsProduct({{1, 16, 64, 256}, {1000}, {1, 24}, {0}, {1}, {0}})
    ->ArgsProduct({{64, 256}, {1000}, {24}, {0}, {10}, {0}})
    ->ArgsProduct({{1, 64, 256}, {1000}, {24}, {1}, {1}, {0}})
    // Clients with time prefixes of their own, each picture as long as a request allows.
    ->ArgsProduct({{256}, {100}, {1}, {0}, {10}, {8000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the time prefix of one line costs a connection whose picture is a run of one letter
// this long (a request line allows up to 8 KiB), on the caller's thread for every line: it
// must grow with the picture's length, not with its square.
void LongTimePicture(benchmark::State& state) {
  const std::string picture(static_cast<std::size_t>(state.range(0)), 'm');
  const double when = 45292.5;
  for (auto _ : state) benchmark::DoNotOptimize(vq::FormatDateTimePicture(picture, when));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(LongTimePicture)->RangeMultiplier(4)->Range(64, 8192)->Complexity();

// What the server's time prefix costs per line for one picture of the form the fan-out's
// clients ask with ("yyyy-mm-dd_hh:nn:ss.zzz|" repeated, this long), the line's time one
// millisecond on from the one before: against LongTimePicture, which formats it whole.
void TimePrefixPerLine(benchmark::State& state) {
  std::string picture = "'c0'";
  while (picture.size() + 24 <= static_cast<std::size_t>(state.range(0))) picture += "yyyy-mm-dd_hh:nn:ss.zzz|";
  vq::TTimePrefix prefix(picture);
  double when = 45292.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prefix.Text(when).data());
    when += 1.0 / 86400000.0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(TimePrefixPerLine)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();

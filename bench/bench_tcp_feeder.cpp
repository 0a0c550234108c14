// The data server of the TCP receiver benchmark (bench_tcp_receiver), as a program of its own so
// that formatting and writing the lines costs the receiver's process nothing. It serves one
// TVQ_TcpServer on a system-chosen port and feeds it report lines as a source's poll path does
// (TakeDllData on the feeding thread), once a client is served.
//
//   vq_bench_tcp_feeder --rate LINES_PER_S --channels C --seconds S [--wait-ms W] [--settle-ms M]
//                       [--linger-ms L]
//
// The lines are "0001;<sequence>;<steady clock ns at the feed>;" and C values "12345.678901;",
// the sequence counting from 0. They are fed in ticks of 1 ms, or of 1000 / rate ms below
// 1000 lines/s, as an application's timer would poll; exactly rate x seconds lines in all. The
// steady clock is the system's monotonic one, the same in the receiver's process.
//
// Output, each line flushed:
//   PORT <n>                   once the server listens
//   FEEDING                    once a client is served and the settle time has passed
//   FED fed=.. wall_s=.. drain_ms=.. cpu_ms=..
//                              after the last line and the client's queue has emptied
//                              (drain_ms -1: it did not empty within 5 s)
//   END clean_stop=0|1         once the client has gone (or after L ms, 30 s by default)
// "FAILED <why>" with exit code 2 when the server cannot start or no client comes within W ms
// (30 s by default).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "transport/server/tcp_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kDrainLimit = std::chrono::seconds(5);

int Fail(const std::string& why) {
  std::printf("FAILED %s\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// True when every connection's queue is empty ("0: 0 1: 0 ..." of the server).
bool QueuesEmpty(const vq::TVQ_TcpServer& server) {
  std::istringstream s(server.GetClientsRemainingDataCount());
  std::string index;
  std::size_t count = 0;
  while (s >> index >> count)
    if (count != 0) return false;
  return true;
}

struct TOptions {
  int rate = 1000;
  int channels = 24;
  int seconds = 3;
  int waitMs = 30000;
  int settleMs = 500;
  int lingerMs = 30000;
};

bool Parse(int argc, char** argv, TOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      error = "no value for " + a;
      return false;
    }
    const int value = std::atoi(argv[++i]);
    if (a == "--rate") o.rate = value;
    else if (a == "--channels") o.channels = value;
    else if (a == "--seconds") o.seconds = value;
    else if (a == "--wait-ms") o.waitMs = value;
    else if (a == "--settle-ms") o.settleMs = value;
    else if (a == "--linger-ms") o.lingerMs = value;
    else {
      error = "unknown argument " + a;
      return false;
    }
  }
  if (o.rate < 1 || o.rate > 100000 || o.channels < 1 || o.channels > 256 || o.seconds < 1 || o.seconds > 600) {
    error = "an argument is out of range";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  std::string error;
  if (!Parse(argc, argv, o, error)) return Fail(error);

  // The server opens its archive on start; one of its own, so that runs side by side do not share it.
  const fs::path archiveRoot = fs::temp_directory_path() / ("vq_bench_tcp_feeder_" + std::to_string(NowNs()));
  fs::remove_all(archiveRoot);
  vq::TVQ_TcpServer server(-1);
  server.SetStorageRoot(archiveRoot.string());
  if (!server.StartServer(0)) return Fail("server start: " + server.ErrorMessage());
  std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  const auto waitEnd = Clock::now() + std::chrono::milliseconds(o.waitMs);
  while (server.GetClientCount() < 1) {
    if (Clock::now() >= waitEnd) {
      server.StopServer();
      fs::remove_all(archiveRoot);
      return Fail("no client within " + std::to_string(o.waitMs) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
  std::printf("FEEDING\n");
  std::fflush(stdout);

  std::string values;
  for (int c = 0; c < o.channels; ++c) values += "12345.678901;";
  std::string line;
  line.reserve(64 + values.size());
  const auto total = static_cast<std::uint64_t>(o.rate) * static_cast<std::uint64_t>(o.seconds);
  const auto tick = std::chrono::milliseconds(std::max(1, 1000 / o.rate));
  std::uint64_t fed = 0;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  while (fed < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = std::min(total, static_cast<std::uint64_t>(elapsed * o.rate) + 1);
    while (fed < due) {
      char prefix[64];
      const int n = std::snprintf(prefix, sizeof prefix, "0001;%llu;%lld;", static_cast<unsigned long long>(fed),
                                  static_cast<long long>(NowNs()));
      line.assign(prefix, static_cast<std::size_t>(n));
      line += values;
      server.TakeDllData(line);
      ++fed;
    }
    if (fed >= total) break;
    next += tick;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;

  double drainMs = -1;
  const auto drainStart = Clock::now();
  while (Clock::now() - drainStart < kDrainLimit) {
    if (QueuesEmpty(server)) {
      drainMs = std::chrono::duration<double, std::milli>(Clock::now() - drainStart).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("FED fed=%llu wall_s=%.3f drain_ms=%.1f cpu_ms=%.1f\n", static_cast<unsigned long long>(fed), wall,
              drainMs, 1000 * cpu);
  std::fflush(stdout);

  // The receiver reads the rest and closes; stopping first would tell it the server closed.
  const auto lingerEnd = Clock::now() + std::chrono::milliseconds(o.lingerMs);
  while (server.GetClientCount() > 0 && Clock::now() < lingerEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool stopped = server.StopServer();
  fs::remove_all(archiveRoot);
  std::printf("END clean_stop=%d\n", stopped ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

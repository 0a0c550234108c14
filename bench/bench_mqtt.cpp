// vqtool's MQTT bridge between one source and 64 subscribers of a local mosquitto broker.
// Every part is a program of its own, as in a plant: the source is another instance's data
// server (vq_bench_tcp_feeder, 1000 lines/s of 24 channels, each line stamped
// "0001;<seq>;<steady ns at the feed>;..."), read by `vqtool bridge mqtt TCP:...` through the
// library; the bridge publishes at QoS 1 to a broker started here on a free loopback port; 64
// subscribers in this process take every line at QoS 1. Per mode (every line a message of its
// own, or the lines of 10 ms gathered into one message):
// - the bridge's and the broker's CPU per second of data, from /proc/<pid>/stat over the
//   feeder's feeding window, and this process's (the subscribers');
// - the time from the feeder's stamp to a subscriber's receipt, p50/p99/max over every line
//   at every subscriber. It includes the data server's own gathering (up to 4 ms) and the
//   bridge's 1 ms poll;
// - lines lost (fed x subscribers less the distinct lines received) and repeats (must be 0).
// A benchmark program rather than a test: it runs 64 clients and three programs beside it for
// several seconds, on a machine of two cores shared with the rest of the work.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "platform/socket.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vq::test::TChildProcess;

constexpr int kRate = 1000;
constexpr int kChannels = 24;
constexpr int kSeconds = 5;
constexpr int kSubscribers = 64;
constexpr auto kSetupTimeout = std::chrono::seconds(15);
// After the feeder's last line, the subscribers have this long to see it.
constexpr auto kReceiveGrace = std::chrono::seconds(5);
// /proc/<pid>/stat counts in the kernel's user tick, 100 a second on Linux.
constexpr double kTicksPerSecond = 100;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string LineWith(const std::string& output, const std::string& prefix) {
  std::istringstream s(output);
  for (std::string line; std::getline(s, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

// Seconds of CPU (user + system) a process has used; -1 when it is gone.
double ProcessCpuSeconds(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / kTicksPerSecond;
}

double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at);
}

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

class TLatencySubscriber {
 public:
  TLatencySubscriber(std::uint16_t port, std::string topic) : topic_(std::move(topic)) {
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* c, void* self, int rc) {
      if (rc == 0) mosquitto_subscribe(c, nullptr, static_cast<TLatencySubscriber*>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<TLatencySubscriber*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<TLatencySubscriber*>(self)->Take(static_cast<const char*>(m->payload),
                                                   static_cast<std::size_t>(m->payloadlen));
    });
    latencyNs_.reserve(kRate * kSeconds + 1024);
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
  }
  ~TLatencySubscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  bool Subscribed() const { return subscribed_; }
  std::uint64_t Distinct() const { return distinct_; }

  struct TResult {
    std::vector<std::int64_t> latencyNs;
    std::uint64_t distinct = 0;
    std::uint64_t repeats = 0;
    std::uint64_t other = 0;
  };
  TResult Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {latencyNs_, distinct_, repeats_, other_};
  }

 private:
  void Take(const char* data, std::size_t size) {
    const std::int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string_view rest(data, size);
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      const std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      std::uint64_t sequence = 0;
      std::int64_t sentNs = 0;
      const char* end = line.data() + line.size();
      auto r = std::from_chars(line.data() + std::min<std::size_t>(5, line.size()), end, sequence);
      if (line.substr(0, 5) != "0001;" || r.ec != std::errc() || r.ptr == end ||
          std::from_chars(r.ptr + 1, end, sentNs).ec != std::errc()) {
        ++other_;
        continue;
      }
      latencyNs_.push_back(now - sentNs);
      if (sequence >= next_) {
        next_ = sequence + 1;
        ++distinct_;
      } else {
        ++repeats_;
      }
    }
  }

  const std::string topic_;
  mosquitto* client_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;  // guards latencyNs_, next_, repeats_, other_; distinct_ is also read unlocked
  std::vector<std::int64_t> latencyNs_;
  std::uint64_t next_ = 0;
  std::atomic<std::uint64_t> distinct_{0};
  std::uint64_t repeats_ = 0;
  std::uint64_t other_ = 0;
};

// A program started with "PID <n>" as its first line of output, for its /proc entry.
bool StartWithPid(TChildProcess& process, std::vector<std::string> argv, long& pid, std::string& error) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "echo PID $$; exec \"$@\"", "sh"});
  if (!process.Start(argv, error)) return false;
  const auto end = Clock::now() + kSetupTimeout;
  while (Clock::now() < end) {
    const std::string line = LineWith(process.Output(), "PID ");
    if (!line.empty()) {
      pid = std::atol(line.c_str() + 4);
      return true;
    }
    if (process.Wait(10)) break;
  }
  error = "no PID from " + argv[4] + ": " + process.Output();
  return false;
}

bool WaitForOutput(TChildProcess& process, const std::string& prefix, std::chrono::steady_clock::duration timeout,
                   std::string& line) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    line = LineWith(process.Output(), prefix);
    if (!line.empty()) return true;
    if (process.Wait(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::uint16_t FreePort() {
  vq::platform::TcpListener probe;
  return probe.Listen("127.0.0.1", 0) == 0 ? probe.Port() : 0;
}

void BM_MqttBridge(benchmark::State& state) {
  static LibraryInit init;
  const bool batched = state.range(0) != 0;
  for (auto _ : state) {
    const fs::path folder = fs::temp_directory_path() / "vq-bench-mqtt";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all, ec);  // a broker started as root runs as its own user
    const std::uint16_t brokerPort = FreePort();
    {
      std::ofstream config(folder / "mosquitto.conf");
      config << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "log_dest none\n";
    }
    std::string error;
    TChildProcess broker;
    long brokerPid = 0;
    if (!StartWithPid(broker, {VQ_MOSQUITTO_BROKER, "-c", (folder / "mosquitto.conf").string()}, brokerPid, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<std::unique_ptr<TLatencySubscriber>> subscribers;
    for (int i = 0; i < kSubscribers; ++i)
      subscribers.push_back(std::make_unique<TLatencySubscriber>(brokerPort, "bench/reports"));
    const auto setupEnd = Clock::now() + kSetupTimeout;
    while (Clock::now() < setupEnd &&
           !std::all_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->Subscribed(); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    TChildProcess feeder;
    std::string port;
    if (!feeder.Start({VQ_BENCH_TCP_FEEDER, "--rate", std::to_string(kRate), "--channels", std::to_string(kChannels),
                       "--seconds", std::to_string(kSeconds), "--settle-ms", "500"},
                      error) ||
        !WaitForOutput(feeder, "PORT ", kSetupTimeout, port)) {
      state.SkipWithError(("feeder: " + error + feeder.Output()).c_str());
      return;
    }
    std::vector<std::string> bridgeArgs{VQ_TOOL,
                                        "bridge",
                                        "mqtt",
                                        "TCP:127.0.0.1:" + port.substr(5),
                                        "--broker",
                                        "127.0.0.1:" + std::to_string(brokerPort),
                                        "--topic",
                                        "bench",
                                        "--qos",
                                        "1",
                                        "--seconds",
                                        std::to_string(kSeconds + 20)};
    if (batched) bridgeArgs.insert(bridgeArgs.end(), {"--batch-ms", "10"});
    TChildProcess bridge;
    long bridgePid = 0;
    std::string line;
    if (!StartWithPid(bridge, bridgeArgs, bridgePid, error) || !WaitForOutput(feeder, "FEEDING", kSetupTimeout, line)) {
      state.SkipWithError(("bridge: " + error).c_str());
      return;
    }
    const auto t0 = Clock::now();
    const double bridge0 = ProcessCpuSeconds(bridgePid), broker0 = ProcessCpuSeconds(brokerPid);
    const double subscribers0 = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    WaitForOutput(feeder, "FED ", std::chrono::seconds(kSeconds) + kSetupTimeout, line);
    const double bridge1 = ProcessCpuSeconds(bridgePid), broker1 = ProcessCpuSeconds(brokerPid);
    const double subscribers1 = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto fedAt = Clock::now();
    const std::uint64_t expected = static_cast<std::uint64_t>(kRate) * kSeconds;
    while (Clock::now() - fedAt < kReceiveGrace &&
           !std::all_of(subscribers.begin(), subscribers.end(), [&](const auto& s) { return s->Distinct() >= expected; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bridge.Kill();
    feeder.Kill();

    std::vector<std::int64_t> latency;
    double distinct = 0, repeats = 0, other = 0;
    for (auto& s : subscribers) {
      const TLatencySubscriber::TResult r = s->Result();
      latency.insert(latency.end(), r.latencyNs.begin(), r.latencyNs.end());
      distinct += static_cast<double>(r.distinct);
      repeats += static_cast<double>(r.repeats);
      other += static_cast<double>(r.other);
    }
    subscribers.clear();
    broker.Kill();
    state.counters["bridge_cpu_pct"] = 100 * (bridge1 - bridge0) / wall;
    state.counters["broker_cpu_pct"] = 100 * (broker1 - broker0) / wall;
    // This process: the 64 subscribers' threads, for the share of the two cores left to the rest.
    state.counters["subscribers_cpu_pct"] = 100 * (subscribers1 - subscribers0) / wall;
    state.counters["p50_ms"] = Percentile(latency, 0.50) / 1e6;
    state.counters["p99_ms"] = Percentile(latency, 0.99) / 1e6;
    state.counters["max_ms"] = Percentile(latency, 1.0) / 1e6;
    state.counters["lost"] = static_cast<double>(expected) * kSubscribers - distinct;
    state.counters["repeats"] = repeats;
    state.counters["other"] = other;
  }
}
BENCHMARK(BM_MqttBridge)->ArgName("batched_10ms")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

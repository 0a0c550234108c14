// The soak: the simulator at 1 ms with 24 channels, read by this process as an application
// reads it and served by its data server to 8 clients (programs of their own) and to vqtool's
// MQTT bridge, which publishes through a mosquitto broker to a subscriber here. For 10 minutes
// by default (--minutes for hours, --seconds for a quick try) it samples the resident memory,
// threads and descriptors of this process (the library's) and of the bridge, and at the end
// shows them flat after the warm-up, and every reader's count of the numbered measurements
// whole up to the last one the application read. Beside the readers, for the whole soak, run
// the attackers of soak_attack.hpp (hostile peers on loopback addresses); the soak fails when
// one of them gets through, and the library process must hold at the end, once they have let
// go, no more threads and descriptors than before they came.
//
//   vq_soak [--minutes M | --seconds S] [--clients N] [--sample-seconds S] [--warmup-seconds W]
//           [--no-attackers | --only WORD...] [--page-bound-ms MS]
#include <malloc.h>
#include <mosquitto.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "emulators/free_port.hpp"
#include "soak_attack.hpp"
#include "soak_count.hpp"
#include "vq_api.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vq::soak::LineWith;
using vq::soak::TAttacker;
using vq::soak::TCount;
using vq::soak::WaitForLine;
using vq::test::TChildProcess;

constexpr double kStep = 1000;  // channel 1 at 1e6 without noise: 1000 a measurement of 1 ms
const char* const kTopic = "soak/vq";

std::atomic<bool> interrupted{false};

// ---- what a process holds ----

struct TSample {
  double at = 0;  // seconds since the start
  long rssKiB = 0;
  long heapKiB = -1;    // allocated and not freed, large blocks too (this process only): growth here is held data
  long mallocKiB = -1;  // what the allocator has from the system for it, free parts included
  long stacksKiB = -1;  // resident in thread stacks, those the C library keeps for new threads included
  int threads = 0;
  int descriptors = 0;
};

int Entries(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Resident memory in mappings the size of a thread's stack (8 MiB, its guard page apart): the
// C library keeps the stacks of ended threads for new ones, and which of them a new thread
// gets, and so how many get touched, is its choice.
long StacksKiB() {
  std::ifstream maps("/proc/self/smaps");
  long total = 0;
  bool stack = false;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) == 3) {
      // A mapping's heading: anonymous (no path after the inode) and 8 MiB or just under.
      std::istringstream f(line);
      std::string range, p, offset, device, inode, path;
      f >> range >> p >> offset >> device >> inode >> path;
      const unsigned long kib = (to - from) / 1024;
      stack = path.empty() && p.rfind("rw", 0) == 0 && kib >= 8180 && kib <= 8192;
    } else if (stack && line.rfind("Rss:", 0) == 0) {
      total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

TSample Sample(const std::string& pid, double at) {
  TSample s;
  s.at = at;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
  s.threads = Entries("/proc/" + pid + "/task");
  s.descriptors = Entries("/proc/" + pid + "/fd");
  if (pid == "self") {
    const auto m = mallinfo2();
    s.heapKiB = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    s.mallocKiB = static_cast<long>((m.arena + m.hblkhd) / 1024);
    s.stacksKiB = StacksKiB();
  }
  return s;
}

// The samples after the warm-up: flat when threads and descriptors never changed and the
// memory at the end is within `slackKiB` of the memory at the start.
struct TVerdict {
  bool flat = true;
  std::string text;
};

// With peers that come and go (churn), threads and descriptors move with them: they are
// judged by what the process holds once the peers let go (ReturnsTo) instead.
TVerdict Judge(const std::string& name, const std::vector<TSample>& all, double warmup, long slackKiB, bool churn = false) {
  std::vector<TSample> s;
  for (const auto& x : all)
    if (x.at >= warmup) s.push_back(x);
  TVerdict v;
  if (s.size() < 2) {
    v.text = name + ": too few samples after the warm-up";
    v.flat = false;
    return v;
  }
  auto range = [&](auto field) {
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end(), [&](const TSample& a, const TSample& b) { return field(a) < field(b); });
    return std::make_pair(field(*lo), field(*hi));
  };
  const auto rss = range([](const TSample& x) { return x.rssKiB; });
  const auto heap = range([](const TSample& x) { return x.heapKiB; });
  const auto fromSystem = range([](const TSample& x) { return x.mallocKiB; });
  const auto stacks = range([](const TSample& x) { return x.stacksKiB; });
  const auto threads = range([](const TSample& x) { return static_cast<long>(x.threads); });
  const auto fds = range([](const TSample& x) { return static_cast<long>(x.descriptors); });
  const long growth = s.back().rssKiB - s.front().rssKiB;
  const long heapGrowth = heap.first < 0 ? 0 : s.back().heapKiB - s.front().heapKiB;
  const double minutes = (s.back().at - s.front().at) / 60;
  // What the allocator keeps free for later is not held data: glibc gives threads arenas of
  // their own (up to eight a core), and each keeps what its threads freed, so that a source
  // opened and closed again and again (its buffers allocated by one thread and then another)
  // raises the resident memory in steps until every arena has its share; with one arena
  // (GLIBC_TUNABLES=glibc.malloc.arena_max=1) it stays flat. Growth beyond that free memory
  // is judged; and it settles within minutes: over a shorter window only the heap in use is.
  const long keptGrowth = heap.first < 0 ? 0 : std::max(0L, (s.back().mallocKiB - s.back().heapKiB) - (s.front().mallocKiB - s.front().heapKiB));
  const long judged = growth - keptGrowth;
  const bool rssJudged = minutes >= 2;
  v.flat = (churn || (threads.first == threads.second && fds.first == fds.second)) && heapGrowth <= slackKiB &&
           (!rssJudged || judged <= slackKiB);
  char b[1024];
  std::snprintf(b, sizeof b,
                "%s after %.0f s (%zu samples over %.1f min): RSS %ld..%ld KiB (end - start %+ld KiB, %+.1f KiB/min; "
                "%+ld KiB kept free by the allocator, %+ld KiB judged%s), "
                "%sthreads %ld..%ld, descriptors %ld..%ld: %s",
                name.c_str(), warmup, s.size(), minutes, rss.first, rss.second, growth, minutes > 0 ? growth / minutes : 0.0,
                keptGrowth, judged, rssJudged ? "" : ", not judged under 2 min",
                heap.first < 0 ? ""
                               : ("heap in use " + std::to_string(heap.first) + ".." + std::to_string(heap.second) + " KiB (end - start " +
                                  std::to_string(heapGrowth) + " KiB), allocator's from the system " + std::to_string(fromSystem.first) +
                                  ".." + std::to_string(fromSystem.second) + " KiB, thread stacks " + std::to_string(stacks.first) + ".." +
                                  std::to_string(stacks.second) + " KiB, ")
                                     .c_str(),
                threads.first, threads.second, fds.first, fds.second, v.flat ? "flat" : "NOT FLAT");
  v.text = b;
  return v;
}

// The TCP sockets of this process by inode: "tcp <local> <remote> <state>" in /proc's hex.
std::map<std::string, std::string> TcpSockets() {
  std::map<std::string, std::string> sockets;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    sockets["socket:[" + inode + "]"] = "tcp " + local + " " + remote + " " + state;
  }
  return sockets;
}

// What each descriptor of this process leads to (a file's path, a TCP socket's ends), to
// tell which ones a process that did not let go still holds.
std::multiset<std::string> DescriptorTargets() {
  std::multiset<std::string> targets;
  const auto sockets = TcpSockets();
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const std::string t = fs::read_symlink(it->path(), e).string();
    const auto s = sockets.find(t);
    targets.insert(s != sockets.end() ? s->second : t.rfind("socket:", 0) == 0 ? "socket" : t);
  }
  return targets;
}

std::string Difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> more, fewer;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(more));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(fewer));
  std::string text;
  for (const auto& m : more) text += " +" + m;
  for (const auto& f : fewer) text += " -" + f;
  return text;
}

// Whether the process holds no more threads and descriptors than before the peers came,
// waited for while it lets go of theirs (a connection ended by a peer is seen at the server's
// next pass); `after` is the last sample taken.
bool ReturnsTo(const TSample& before, TSample& after, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    after = Sample("self", before.at);
    // Fewer is fine: a connection its peer ended may wait, closed, for the next pass.
    if (after.threads <= before.threads && after.descriptors <= before.descriptors) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// ---- the programs beside this one ----

// A program whose first line of output is its process id, for its /proc entry.
bool StartWithPid(TChildProcess& p, std::vector<std::string> argv, std::string& pid, std::string& error) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "echo PID $$; exec \"$@\"", "sh"});
  if (!p.Start(argv, error)) return false;
  std::string output;
  if (!WaitForLine(p, output, "PID ", 15s)) {
    error = "no process id from " + argv[4] + ": " + output;
    return false;
  }
  pid = LineWith(output, "PID ").substr(4);
  return true;
}

class TBroker {
 public:
  explicit TBroker(fs::path folder) : folder_(std::move(folder)) {}
  ~TBroker() {
    if (process_) process_->Kill();
  }
  bool Start(std::string& error) {
    port_ = vq::test::FreeLoopbackPort();
    std::ofstream(folder_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                              << "persistence false\nmax_queued_messages 100000\nlog_dest none\n";
    process_ = std::make_unique<TChildProcess>();
    if (!process_->Start({VQ_MOSQUITTO_BROKER, "-c", (folder_ / "mosquitto.conf").string()}, error)) return false;
    // Up when a client gets in.
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
      const int rc = mosquitto_connect(probe, "127.0.0.1", port_, 5);
      mosquitto_destroy(probe);
      if (rc == MOSQ_ERR_SUCCESS) return true;
      if (process_->Wait(100)) break;
    }
    error = "the broker did not come up on port " + std::to_string(port_);
    return false;
  }
  std::uint16_t Port() const { return port_; }

 private:
  fs::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TChildProcess> process_;
};

// Counts the report lines the bridge publishes (batches split at their newlines).
class TSubscriber {
 public:
  explicit TSubscriber(std::uint16_t port) {
    count_.step = kStep;
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* c, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(c, nullptr, (std::string(kTopic) + "/reports").c_str(), 1);
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<TSubscriber*>(self)->Take(std::string_view(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    });
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
  }
  ~TSubscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  TCount Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  void Take(std::string_view payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!payload.empty()) {
      const auto nl = payload.find('\n');
      count_.Take(payload.substr(0, nl));
      payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
    }
  }
  mosquitto* client_ = nullptr;
  std::mutex mutex_;  // guards count_
  TCount count_;
};

// The application: polls a source as fast as lines come, counting them.
class TPoller {
 public:
  explicit TPoller(VqApi& api, int32_t index = 0) : api_(api), index_(index), thread_([this] { Run(); }) { count_.step = kStep; }
  ~TPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  TCount Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  long long Others() const { return others_; }

 private:
  void Run() {
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    while (!stop_) {
      const int32_t r = api_.Multi_GetReport(index_, line);
      if (r != 1) ++others_;
      if (line[0] == '\0') {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      count_.Take(std::string_view(line, strnlen(line, VQ_TEXT_BUFFER_SIZE)));
    }
  }
  VqApi& api_;
  const int32_t index_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards count_
  TCount count_;
  std::atomic<long long> others_{0};
  std::thread thread_;
};

struct TClient {
  TChildProcess process;
  std::string output;
  TCount Last(const std::string& prefix) const {
    TCount c;
    const std::string line = LineWith(output, prefix, true);
    std::sscanf(line.c_str() + prefix.size(), " lines=%lld counted=%lld gaps=%lld first=%lld last=%lld", &c.lines, &c.counted,
                &c.gaps, &c.first, &c.last);
    return c;
  }
};

std::string Show(const TCount& c) {
  return std::to_string(c.counted) + " measurements " + std::to_string(c.first) + ".." + std::to_string(c.last) + ", " +
         std::to_string(c.gaps) + " gaps";
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10, seconds = 0, sampleSeconds = 10, warmupSeconds = -1;
  int clients = 8, pageBoundMs = 1000;
  bool noAttackers = false;
  std::vector<std::string> only;
  CLI::App app("Soak: the simulator at 1 ms with 24 channels, served to data clients and the MQTT bridge with hostile "
               "peers beside them; resources sampled, every line counted.");
  auto* m = app.add_option("--minutes", minutes, "How long (default 10)")->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "How long, for a quick try")->check(CLI::PositiveNumber)->excludes(m);
  app.add_option("--clients", clients, "Data clients")->check(CLI::Range(1, 32));
  app.add_option("--sample-seconds", sampleSeconds, "Time between samples")->check(CLI::PositiveNumber);
  app.add_option("--warmup-seconds", warmupSeconds, "Samples before this are not judged (default: half the time, at most 5 min)");
  app.add_flag("--no-attackers", noAttackers, "The readers alone, without the hostile peers beside them");
  app.add_option("--only", only, "Only the attackers whose names hold one of these words (repeatable)");
  app.add_option("--page-bound-ms", pageBoundMs, "A monitor page served later than this counts as not served (default 1000)")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  const double duration = seconds > 0 ? seconds : minutes * 60;
  // Buffers and the allocator settle within minutes (about five here); growth after that is held data.
  const double warmup = warmupSeconds >= 0 ? warmupSeconds : std::min(300.0, duration / 2);
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  std::error_code ec;
  const fs::path scratch = fs::temp_directory_path() / ("vq-soak-" + fs::read_symlink("/proc/self", ec).string());
  fs::create_directories(scratch);
  VqApi api;
  std::string error;
  if (!api.LoadFirst({VQ_LIBRARY_FILE}, error)) return Fail("the library did not load: " + error);
  api.Multi_SetOutputPath(0, scratch.string().c_str());
  char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  if (api.Multi_OpenConnection(0, buf, 0) != 1) return Fail(std::string("DemoData did not open: ") + buf);
  api.Multi_ConfigSimulatorChannel(0, 1, kStep * 1000, 0);
  for (const char command : {'\x30', '\x20'}) {  // 24 channels, 1 ms
    buf[0] = command;
    if (api.Multi_SendCommand(0, buf, 1) != 1) return Fail(std::string("command refused: ") + buf);
  }
  TPoller poller(api);
  std::uint16_t port = 0;
  if (api.Multi_StartTcpServerAt(0, "127.0.0.1", &port) != 1) {
    const char* why = api.Multi_GetTcpServerError(0);
    return Fail(std::string("the data server did not start: ") + (why != nullptr ? why : ""));
  }
  // A second simulated card at its own pace whose server archives what it serves, as a
  // measuring program's server does: the attackers go for the archive's folders. (Archived
  // beside 24 channels at 1 ms, the archive's open minute would be most of the memory judged.)
  const int32_t archived = api.CreateMultiSource();
  std::snprintf(buf, sizeof buf, "DemoData");
  if (api.Multi_OpenConnection(archived, buf, 0) != 1) return Fail(std::string("the archived DemoData did not open: ") + buf);
  std::snprintf(buf, sizeof buf, "%s", (scratch / "archive").string().c_str());
  if (api.Multi_SetupArchive(archived, buf) != 1) return Fail(std::string("the archive folder was refused: ") + buf);
  api.Multi_EnableArchive(archived, 1);
  TPoller archivedPoller(api, archived);
  std::uint16_t archivePort = 0;
  if (api.Multi_StartTcpServerAt(archived, "127.0.0.1", &archivePort) != 1) {
    const char* why = api.Multi_GetTcpServerError(archived);
    return Fail(std::string("the archiving data server did not start: ") + (why != nullptr ? why : ""));
  }
  const std::string server = "127.0.0.1:" + std::to_string(port);

  std::vector<std::unique_ptr<TClient>> readers;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<TClient>();
    if (!c->process.Start({VQ_SOAK_CLIENT, server, std::to_string(kStep)}, error)) return Fail("client: " + error);
    if (!WaitForLine(c->process, c->output, "READY", 20s)) return Fail("client " + std::to_string(i) + ": " + c->output);
    readers.push_back(std::move(c));
  }
  mosquitto_lib_init();
  TBroker broker(scratch);
  if (!broker.Start(error)) return Fail(error);
  auto subscriber = std::make_unique<TSubscriber>(broker.Port());
  TChildProcess bridge;
  std::string bridgePid;
  if (!StartWithPid(bridge,
                    {VQ_TOOL, "bridge", "mqtt", "TCP:" + server, "--broker", "127.0.0.1:" + std::to_string(broker.Port()), "--topic",
                     kTopic, "--batch-ms", "10"},
                    bridgePid, error))
    return Fail("bridge: " + error);

  // The attackers, each on a thread of its own, from the first sample to the last.
  // What the process holds before them, once the readers' connections have settled: the
  // same twice in a row.
  TSample beforeAttackers = Sample("self", 0);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    const TSample again = Sample("self", 0);
    const bool settled = again.threads == beforeAttackers.threads && again.descriptors == beforeAttackers.descriptors;
    beforeAttackers = again;
    if (settled) break;
  }
  const auto descriptorsBefore = DescriptorTargets();
  const auto start = Clock::now();
  vq::soak::TSoakWorld world;
  world.Api = &api;
  world.ServerPort = port;
  world.Scratch = scratch;
  world.ArchivePort = archivePort;
  world.Archive = scratch / "archive" / std::to_string(archivePort);
  world.Seconds = duration;
  world.PageBoundMs = pageBoundMs;
  std::vector<std::unique_ptr<TAttacker>> attackers;
  if (!noAttackers) attackers = vq::soak::MakeAttackers(world);
  if (!only.empty())
    std::erase_if(attackers, [&](const auto& a) {
      return std::none_of(only.begin(), only.end(), [&](const std::string& w) { return a->Name().find(w) != std::string::npos; });
    });
  for (auto& a : attackers)
    if (!a->Prepare(error)) return Fail(a->Name() + ": " + error);
  std::atomic<bool> stopAttacks{false};
  std::vector<std::thread> attacks;
  for (auto& a : attackers) attacks.emplace_back([&a, &stopAttacks] { a->Run(stopAttacks); });

  std::printf("soak: %g s, warm-up %g s, server %s, %d clients, bridge pid %s, broker port %u, %zu attackers\n", duration, warmup,
              server.c_str(), clients, bridgePid.c_str(), broker.Port(), attackers.size());
  std::printf("%8s %10s %9s %10s %10s %7s %5s %10s %7s %5s %12s %12s %12s\n", "seconds", "lib KiB", "heap KiB", "malloc KiB",
              "stacks KiB", "threads", "fds", "bridge KiB", "threads", "fds", "polled", "client min", "via MQTT");
  std::fflush(stdout);

  const std::string self = "self";
  std::vector<TSample> library, bridged;
  std::string bridgeOutput;
  for (auto next = start; !interrupted;) {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    library.push_back(Sample(self, at));
    bridged.push_back(Sample(bridgePid, at));
    bridgeOutput += bridge.Output();
    if (bridge.Wait(0)) {
      std::printf("soak: the bridge ended: %s\n", bridgeOutput.c_str());
      interrupted = true;
      break;
    }
    long long clientMin = -1;
    for (auto& c : readers) {
      c->output += c->process.Output();
      const long long last = c->Last("STAT").last;
      clientMin = clientMin < 0 ? last : std::min(clientMin, last);
      // Only the last lines matter; what is older goes.
      if (c->output.size() > 65536) c->output.erase(0, c->output.size() - 4096);
    }
    std::printf("%8.0f %10ld %9ld %10ld %10ld %7d %5d %10ld %7d %5d %12lld %12lld %12lld\n", at, library.back().rssKiB,
                library.back().heapKiB, library.back().mallocKiB, library.back().stacksKiB, library.back().threads,
                library.back().descriptors, bridged.back().rssKiB, bridged.back().threads, bridged.back().descriptors,
                poller.Count().last, clientMin, subscriber->Count().last);
    std::fflush(stdout);
    if (at >= duration) break;
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sampleSeconds));
    while (Clock::now() < next && !interrupted) std::this_thread::sleep_for(100ms);
  }

  // The attackers end and let go; the process must then hold what it held before they came.
  stopAttacks = true;
  for (auto& t : attacks) t.join();
  for (auto& a : attackers) a->BeforeServerStop();
  TSample afterAttackers;
  const bool letGo = attackers.empty() || ReturnsTo(beforeAttackers, afterAttackers, 30s);
  const std::string stillHeld = Difference(descriptorsBefore, DescriptorTargets());

  // The end: the application stops reading; what it read reaches every reader, then the
  // server closes the data connections, which ends the clients.
  poller.Stop();
  const TCount polled = poller.Count();
  std::this_thread::sleep_for(3s);
  const auto waitEnd = Clock::now() + 30s;
  while (subscriber->Count().last < polled.last && Clock::now() < waitEnd) std::this_thread::sleep_for(100ms);
  // The servers stop on request whatever the attackers left behind; a stop that does not
  // come back is told, not waited for.
  const auto stopAsked = Clock::now();
  auto stopped = std::async(std::launch::async, [&api, archived] {
    return api.Multi_StopTcpServer(archived) == 1 && api.Multi_StopTcpServer(0) == 1;
  });
  const bool serverStopped = stopped.wait_for(30s) == std::future_status::ready && stopped.get();
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAsked).count();
  for (auto& a : attackers) a->AfterServerStop();
  if (!serverStopped && stopped.valid()) stopped.wait();
  archivedPoller.Stop();
  bool whole = polled.gaps == 0;
  std::printf("soak: the application polled %lld lines, %s; results other than 1: %lld\n", polled.lines, Show(polled).c_str(),
              poller.Others());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto& c = *readers[i];
    if (!WaitForLine(c.process, c.output, "END", 20s)) c.process.Kill();
    const TCount got = c.Last("END");
    const bool ok = got.Whole() && got.last == polled.last;
    whole = whole && ok;
    std::printf("soak: client %zu: %lld lines, %s: %s\n", i, got.lines, Show(got).c_str(), ok ? "whole" : "LOST LINES");
  }
  const TCount viaMqtt = subscriber->Count();
  const bool mqttOk = viaMqtt.Whole() && viaMqtt.last == polled.last;
  whole = whole && mqttOk;
  std::printf("soak: via the bridge and the broker: %lld lines, %s: %s\n", viaMqtt.lines, Show(viaMqtt).c_str(),
              mqttOk ? "whole" : "LOST LINES");
  bridge.Kill();
  subscriber.reset();
  mosquitto_lib_cleanup();
  api.Multi_CloseConnection(archived);
  api.Multi_CloseConnection(0);

  bool held = true;
  for (const auto& a : attackers) {
    std::printf("soak: attacker %s\n", a->Report().c_str());
    held = held && !a->Breached();
  }
  std::printf("soak: the data servers stopped %lld ms after they were asked: %s\n", static_cast<long long>(stopMs),
              serverStopped ? "stopped" : "DID NOT STOP");
  if (!attackers.empty())
    std::printf("soak: library process before the attackers: %d threads, %d descriptors; after they let go: %d threads, "
                "%d descriptors: %s\n",
                beforeAttackers.threads, beforeAttackers.descriptors, afterAttackers.threads, afterAttackers.descriptors,
                (std::string(letGo ? "no more than before" : "MORE THAN BEFORE") + (stillHeld.empty() ? "" : ", descriptors:" + stillHeld)).c_str());

  // Allocator noise, not growth: 2 MiB, or 2 % of what the process held after the warm-up.
  auto slack = [&](const std::vector<TSample>& s) {
    long base = 0;
    for (const auto& x : s)
      if (x.at >= warmup) {
        base = x.rssKiB;
        break;
      }
    return std::max(2048L, base / 50);
  };
  const TVerdict lib = Judge("library process", library, warmup, slack(library), !attackers.empty());
  const TVerdict br = Judge("bridge", bridged, warmup, slack(bridged));
  std::printf("soak: %s\nsoak: %s\n", lib.text.c_str(), br.text.c_str());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::vector<std::string> reasons;
  if (!whole) reasons.push_back("a reader lost, repeated or reordered lines");
  if (!held) reasons.push_back("an attacker got through");
  if (!serverStopped) reasons.push_back("a data server did not stop");
  if (!letGo) reasons.push_back("the library process did not let go of what the attackers made it hold");
  if (!lib.flat || !br.flat) reasons.push_back("resources grew");
  if (interrupted) reasons.push_back("interrupted");
  std::string why;
  for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
  std::printf("soak: %s\n", reasons.empty() ? "passed" : ("FAILED: " + why).c_str());
  return reasons.empty() ? 0 : 1;
}

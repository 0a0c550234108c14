// The export-sequence stress: several threads call random exports with random arguments on
// sources of every kind this machine runs, for a given time. It passes when nothing crashed,
// no export hung (a watchdog prints the stuck call and the calls before it in every thread),
// every export kept the promises its contract makes whatever it was given, and, once every
// source is closed, the library holds no more threads and descriptors than before.
//
//   vq_stress [--seed N] [--seconds S] [--threads T] [--hang-seconds H] [--keep]
// The seed (also VQ_STRESS_SEED) makes each thread's calls the same again; the time their
// interleaving takes is the machine's. VQ_STRESS_SECONDS sets the time when no argument does.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress_journal.hpp"
#include "stress_worker.hpp"
#include "stress_world.hpp"
#include "vq_api.hpp"

#ifndef VQ_LIBRARY_FILE
// Used as the library's file name when VQ_LIBRARY is unset or empty; a build can define its own
// before this point.
#define VQ_LIBRARY_FILE "libVQ_Library_64.so"
#endif

namespace {

using namespace std::chrono_literals;
using vq::stress::Clock;

// Defaults that the environment and then the command line override, in that order: the environment
// is read first and CLI parsing writes over it.
struct TOptions {
  std::uint64_t seed = 0;
  double seconds = 20;
  int threads = 6;
  double hangSeconds = 60;
  bool keep = false;
};

// This process's id, as the kernel's process folder names it.
std::string ProcessId() {
  // Reading /proc/self as a link yields the process id as its target; on failure the error code is
  // set and the empty path gives an empty string.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self", ec).string();
}

// "socket:[inode]" as its TCP addresses and state, from the kernel's table.
std::string SocketText(const std::string& link) {
  // A link reads "socket:[inode]": dropping the 8 characters of "socket:[" and the closing bracket
  // leaves the inode, so "socket:[12345]" gives "12345".
  const std::string inode = link.substr(8, link.size() - 9);
  // Both the IPv4 and the IPv6 table are searched; the first row whose inode column matches is
  // used.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is its column header.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, skip, node;
      // Columns are slot, local, remote and state, then five columns that are not needed, then the
      // inode.
      f >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) f >> skip;
      f >> node;
      if (node != inode) continue;
      auto address = [](const std::string& hex) {
        const unsigned long ip = std::stoul(hex.substr(0, 8), nullptr, 16), port = std::stoul(hex.substr(9), nullptr, 16);
        return std::to_string(ip & 255) + "." + std::to_string(ip >> 8 & 255) + "." + std::to_string(ip >> 16 & 255) + "." +
               std::to_string(ip >> 24) + ":" + std::to_string(port);
      };
      // Indexed by the numeric TCP state; 0 has no name.
      static const char* const states[] = {"?", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                                           "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"};
      // The state is hex too: "0A" is 10, LISTEN; any value of 12 or more prints "?".
      const unsigned long st = std::stoul(state, nullptr, 16);
      return "tcp " + address(local) + " -> " + address(remote) + " " + (st < 12 ? states[st] : "?");
    }
  }
  // No row matched, for example for a socket of another family, so only the kind is counted.
  return "socket";
}

// What this process holds, by kind: its threads by name and its descriptors by target.
std::map<std::string, int> Held(const char* folder, bool threads) {
  // Counts are keyed by text so two snapshots can be compared kind by kind; a folder that cannot
  // be read yields an empty map.
  std::map<std::string, int> held;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string what;
    if (threads) {
      // For a thread, the key is the name the kernel keeps in the task's comm file.
      std::ifstream comm(e.path() / "comm");
      std::getline(comm, what);
    } else {
      // For a descriptor, the key is the link target; socket inodes become their TCP text and pipe
      // inodes collapse into one "pipe" key, so a fresh inode number alone does not look like a
      // new kind.
      what = std::filesystem::read_symlink(e.path(), ec).string();
      if (what.rfind("socket:", 0) == 0) what = SocketText(what);
      if (what.rfind("pipe:", 0) == 0) what = "pipe";
      if (what.rfind("anon_inode:", 0) == 0) what = what.substr(0, what.find(']') + 1);
    }
    // An entry whose read failed counts under an empty key.
    ++held[what];
  }
  return held;
}

int Count(const std::map<std::string, int>& held) {
  int n = 0;
  for (const auto& [_, c] : held) n += c;
  return n;
}

// Reports the totals before and after, then only the kinds that grew: before {pipe: 2}, after
// {pipe: 3, x: 1} gives "2 -> 4", "+1 pipe", "+1 x". Kinds that shrank are not listed.
std::string Difference(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string text = "    " + std::to_string(Count(before)) + " -> " + std::to_string(Count(after)) + "\n";
  for (const auto& [what, n] : after) {
    const auto it = before.find(what);
    const int was = it == before.end() ? 0 : it->second;
    if (n > was) text += "    +" + std::to_string(n - was) + " " + what + "\n";
  }
  return text;
}

struct TResources {
  std::map<std::string, int> threads, descriptors;
  // Threads come from the task folder and descriptors from the fd folder; listing /proc/self/fd
  // holds a descriptor of its own, counted alike in every snapshot.
  static TResources Now() { return {Held("/proc/self/task", true), Held("/proc/self/fd", false)}; }
  // Compares totals only: one kind may grow while another shrinks and the result still counts as
  // within.
  bool Within(const TResources& baseline) const {
    return Count(threads) <= Count(baseline.threads) && Count(descriptors) <= Count(baseline.descriptors);
  }
};

// Waits until the process holds no more than the baseline, for at most `limit`.
TResources Settle(const TResources& baseline, Clock::duration limit) {
  // Polls every 100 ms so threads and descriptors that are still ending have time to go; returns
  // the last snapshot, which may still exceed the baseline when the limit runs out.
  const auto end = Clock::now() + limit;
  TResources now = TResources::Now();
  while (!now.Within(baseline) && Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    now = TResources::Now();
  }
  return now;
}

// Scans every journal, the workers' and the closing one, from its own thread every 200 ms and ends
// the process once any call has been in progress longer than the limit.
class TWatchdog {
 public:
  TWatchdog(const std::vector<std::unique_ptr<vq::stress::TWorker>>& workers, vq::stress::TJournal& closing,
            vq::stress::TWorld& world, std::uint64_t seed, Clock::duration limit)
      : workers_(workers), closing_(closing), world_(world), seed_(seed), limit_(limit), thread_([this] { Watch(); }) {}
  // Watch sees the flag after at most one 200 ms sleep and one pass over the journals, so
  // destruction waits about that long.
  ~TWatchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    while (!done_) {
      std::this_thread::sleep_for(200ms);
      std::string stuck;
      for (const auto& w : workers_)
        if (const std::string s = w->Journal().StuckFor(limit_); !s.empty()) stuck += "  " + s + "\n";
      if (const std::string s = closing_.StuckFor(limit_); !s.empty()) stuck += "  " + s + "\n";
      if (!stuck.empty()) Report(stuck);
    }
  }

  // Runs on the watchdog thread and never returns: std::_Exit skips destructors, so neither this
  // object's join of its own thread nor the stuck worker threads are waited for.
  [[noreturn]] void Report(const std::string& stuck) {
    std::printf("stress: HANG (seed %llu): an export has not returned:\n%s", static_cast<unsigned long long>(seed_), stuck.c_str());
    for (std::size_t i = 0; i < workers_.size(); ++i)
      std::printf("stress: worker %zu, its last calls:\n%s", i, workers_[i]->Journal().Recent().c_str());
    std::printf("stress: closing:\n%s", closing_.Recent().c_str());
    std::fflush(stdout);
    // Every thread's stack, where a debugger is at hand.
    if (std::system("command -v gdb >/dev/null 2>&1") == 0) {
      const std::string command = "timeout 120 gdb -p " + ProcessId() +
                                  " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
      std::fflush(stdout);
      [[maybe_unused]] const int r = std::system(command.c_str());
    }
    std::fflush(stdout);
    // The cards and the data server are programs of their own: they go with the stress.
    world_.Stop();
    // Exit code 3 marks a hang, apart from 1 for broken contracts and 2 for setup failures.
    std::_Exit(3);
  }

  const std::vector<std::unique_ptr<vq::stress::TWorker>>& workers_;
  vq::stress::TJournal& closing_;
  vq::stress::TWorld& world_;
  const std::uint64_t seed_;
  const Clock::duration limit_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Everything the workers may have left switched on, switched off, each step journalled.
void CloseEverything(VqApi& api, int sources, vq::stress::TJournal& j) {
  // Each step is journalled in the closing journal so the watchdog can name a close that hangs;
  // the result recorded is 0 whatever the call returned.
  auto step = [&](const std::string& what, auto&& f) {
    j.Begin(what);
    f();
    j.Done(0);
  };
  // Per source, the server, archive, TCP log, recordings and debug output are switched off before
  // the connection itself is closed.
  for (int i = 0; i < sources; ++i) {
    const std::string n = std::to_string(i);
    step("Multi_StopTcpServer(" + n + ")", [&] { api.Multi_StopTcpServer(i); });
    step("Multi_EnableArchive(" + n + ", 0)", [&] { api.Multi_EnableArchive(i, 0); });
    step("Multi_CloseTcpLog(" + n + ")", [&] { api.Multi_CloseTcpLog(i); });
    step("Multi_StopSaveBinaryData(" + n + ")", [&] { api.Multi_StopSaveBinaryData(i); });
    step("Multi_StopSaveReportData(" + n + ")", [&] { api.Multi_StopSaveReportData(i); });
    step("Multi_Debug(" + n + ", 0)", [&] { api.Multi_Debug(i, 0, nullptr); });
    step("Multi_DebugStream(" + n + ", 0)", [&] { api.Multi_DebugStream(i, 0, nullptr, 0); });
    step("Multi_CloseConnection(" + n + ")", [&] { api.Multi_CloseConnection(i); });
  }
  step("TR_Log(-1)", [&] { api.TR_Log(-1); });
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  // Unset or empty gives the default; text that is not a number parses as 0.
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  // Two 32-bit draws fill the low and the high half of the 64-bit seed.
  o.seed = FromEnvironment("VQ_STRESS_SEED", std::random_device{}() | static_cast<std::uint64_t>(std::random_device{}()) << 32);
  if (const char* s = std::getenv("VQ_STRESS_SECONDS"); s != nullptr && *s != '\0') o.seconds = std::atof(s);
  CLI::App app("Calls random exports from several threads on every kind of source; fails on a crash, a hang, a broken "
               "contract or a thread or descriptor left behind.");
  app.add_option("--seed", o.seed, "Seed of the workers' calls (default: VQ_STRESS_SEED, else random)");
  app.add_option("--seconds", o.seconds, "How long the workers call (default: VQ_STRESS_SECONDS, else 20)")->check(CLI::PositiveNumber);
  app.add_option("--threads", o.threads, "Worker threads")->check(CLI::Range(1, 64));
  app.add_option("--hang-seconds", o.hangSeconds, "An export that takes longer counts as hung")->check(CLI::PositiveNumber);
  app.add_flag("--keep", o.keep, "Keep the folder of the run's files");
  // On --help or a parse error the macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  std::printf("stress: seed %llu (--seed or VQ_STRESS_SEED repeats each thread's calls), %g s, %d threads\n",
              static_cast<unsigned long long>(o.seed), o.seconds, o.threads);
  std::fflush(stdout);

  // The run's folder is named after the process id, so runs at the same time on one machine do not
  // share files.
  const auto scratch = std::filesystem::temp_directory_path() / ("vq-stress-" + ProcessId());
  vq::stress::TWorld world(scratch);
  // The number passed grows with the run time and three hang limits; the defaults give 20 + 3 × 60
  // + 600 = 800.
  world.Start(static_cast<long>(o.seconds + 3 * o.hangSeconds) + 600);
  const auto setupFailed = [&world] {
    if (world.SetupFailures().empty()) return false;
    std::printf("stress: %zu kind(s) of source did not start (above): the run would not stress them\n",
                world.SetupFailures().size());
    return true;
  };
  if (setupFailed()) return 2;
  // The thread sanitizer starts a thread of its own with the program's first one.
  std::thread([] {}).join();
  // Taken before the library loads: after Unload, threads are compared against this snapshot.
  const TResources beforeLoad = TResources::Now();

  VqApi api;
  std::string error;
  const char* path = std::getenv("VQ_LIBRARY");
  if (!api.LoadFirst({path != nullptr && *path != '\0' ? path : VQ_LIBRARY_FILE}, error)) {
    std::printf("stress: the library did not load: %s", error.c_str());
    return 2;
  }
  world.Prepare(api);
  if (setupFailed()) return 2;
  std::string kinds;
  for (const auto& k : world.Kinds()) kinds += " " + k;
  std::printf("stress: sources:%s\n", kinds.c_str());

  vq::stress::TShared shared(api, world);
  // Every source writes into the run's folder, the single-source family's default log too.
  const std::string out = world.OutputFolder().string();
  api.VQ_SetOutputPath(out.c_str());
  // Five sources are created; the count becomes the last index returned plus one, so indices 0 to
  // 4 give 5.
  for (int i = 1; i < 6; ++i) shared.sources = api.CreateMultiSource() + 1;
  for (int i = 0; i < shared.sources; ++i) api.Multi_SetOutputPath(i, out.c_str());
  // Taken once the sources exist, so whatever the workers open later must be gone again after
  // CloseEverything has run.
  const TResources baseline = TResources::Now();

  std::vector<std::unique_ptr<vq::stress::TWorker>> workers;
  // Each worker gets the same seed and its own id, which together fix its sequence of calls.
  for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<vq::stress::TWorker>(shared, i, o.seed));
  // Journal for the close-down steps, under id -1, so the watchdog covers them too.
  vq::stress::TJournal closing(-1);
  const auto started = Clock::now();
  {
    // The watchdog's scope ends after CloseEverything, so a hang while closing is reported as well
    // as one during the run.
    TWatchdog watchdog(workers, closing, world, o.seed, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.hangSeconds)));
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    // Workers see the flag only between actions, or between reads in Poll, so the joins wait for
    // the calls in progress.
    shared.stop = true;
    const auto stopping = Clock::now();
    for (auto& t : threads) t.join();
    const auto closed = Clock::now();
    CloseEverything(api, shared.sources, closing);
    std::printf("stress: the workers ended %.1f s after the stop, closing took %.1f s\n",
                std::chrono::duration<double>(closed - stopping).count(), std::chrono::duration<double>(Clock::now() - closed).count());
  }
  const double ran = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<std::string> faults;
  std::uint64_t calls = 0;
  for (const auto& w : workers) {
    calls += w->Journal().Calls();
    for (const auto& f : w->Journal().Faults()) faults.push_back(f);
  }
  // What the library started for the sources ends with them.
  const TResources after = Settle(baseline, 20s);
  if (!after.Within(baseline)) {
    faults.push_back("after every source closed, the process holds more than before:\n" +
                     Difference(baseline.threads, after.threads) + Difference(baseline.descriptors, after.descriptors));
  }
  api.Unload();
  // After Unload only threads are compared with the pre-load snapshot; descriptors are not.
  const TResources unloaded = Settle(beforeLoad, 20s);
  if (Count(unloaded.threads) > Count(beforeLoad.threads))
    faults.push_back("after the library was unloaded, threads remain:\n" + Difference(beforeLoad.threads, unloaded.threads));
  world.Stop();

  std::printf("stress: %llu calls in %.1f s by %d threads, %llu application-data callbacks\n", static_cast<unsigned long long>(calls),
              ran, o.threads, static_cast<unsigned long long>(shared.appDataCalls.load()));
  for (std::size_t i = 0; i < workers.size(); ++i)
    std::printf("stress: worker %zu: %llu calls, the slowest %s\n", i, static_cast<unsigned long long>(workers[i]->Journal().Calls()),
                workers[i]->Journal().Slowest().c_str());
  std::printf("stress: closing, the slowest %s\n", closing.Slowest().c_str());
  std::string opened;
  // Connections opened successfully, by kind; an empty kind is printed as "other".
  for (const auto& [kind, n] : shared.opened) opened += " " + (kind.empty() ? std::string("other") : kind) + " " + std::to_string(n);
  std::printf("stress: opened:%s; %llu report lines read\n", opened.c_str(), static_cast<unsigned long long>(shared.lines.load()));
  // Without --keep the run's folder is removed even when the run failed; errors while removing it
  // are ignored.
  if (!o.keep) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  if (faults.empty()) {
    std::printf("stress: passed (seed %llu)\n", static_cast<unsigned long long>(o.seed));
    return 0;
  }
  std::printf("stress: FAILED (seed %llu):\n", static_cast<unsigned long long>(o.seed));
  for (const auto& f : faults) std::printf("  %s\n", f.c_str());
  for (std::size_t i = 0; i < workers.size(); ++i)
    std::printf("stress: worker %zu, its last calls:\n%s", i, workers[i]->Journal().Recent().c_str());
  return 1;
}

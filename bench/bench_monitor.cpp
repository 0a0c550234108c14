// The live monitor's side of a whole card at its fastest interval: 24 channels measured
// every millisecond, every channel analysed. Per line, what reading and analysing costs;
// and after an hour of such data, the memory the analysis keeps against what the batch
// analysis of the same hour would hold.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "monitor/monitor_state.hpp"

namespace {

constexpr int kChannels = 24;
constexpr double kNominal = 10e6;
constexpr double kTau0 = 0.001;

// Report lines as the card sends them: a time stamp every 100 ms, then measurement lines.
class Card {
 public:
  void Lines(std::size_t n, std::vector<std::string>& out) {
    out.clear();
    for (std::size_t k = 0; k < n; ++k, ++i_) {
      if (i_ % 100 == 0) out.push_back("7016; " + std::to_string(i_ / 100));
      std::string line = "0000";
      char buf[40];
      for (int c = 0; c < kChannels; ++c) {
        phase_[c] += kNominal * kTau0 * (1 + 1e-10 * noise_(rng_));
        const auto r = std::to_chars(buf, buf + sizeof buf, phase_[c], std::chars_format::fixed, 9);
        line += ';';
        line.append(buf, r.ptr);
      }
      out.push_back(std::move(line));
    }
  }

 private:
  std::size_t i_ = 0;
  double phase_[kChannels] = {};
  std::mt19937_64 rng_{5};
  std::normal_distribution<double> noise_{0, 1};
};

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

vqtool::monitor::MonitorState::Options Options() {
  vqtool::monitor::MonitorState::Options o;
  o.nominal = kNominal;
  return o;
}

void BM_MonitorLines(benchmark::State& state) {
  vqtool::monitor::MonitorState monitor(Options());
  Card card;
  std::vector<std::string> lines;
  card.Lines(20000, lines);  // past the start-up of the analysis
  monitor.FeedLines(lines);
  for (auto _ : state) {
    state.PauseTiming();
    card.Lines(1000, lines);
    state.ResumeTiming();
    monitor.FeedLines(lines);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["channels"] = kChannels;
}
BENCHMARK(BM_MonitorLines)->Unit(benchmark::kMicrosecond);

// What a page's update costs the server: the deviations of every channel and the new
// trace points.
void BM_MonitorUpdate(benchmark::State& state) {
  vqtool::monitor::MonitorState monitor(Options());
  Card card;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    card.Lines(1000, lines);
    monitor.FeedLines(lines);
  }
  vqtool::monitor::MonitorState::Seen seen;
  monitor.Update(seen);
  for (auto _ : state) {
    state.PauseTiming();
    card.Lines(500, lines);
    monitor.FeedLines(lines);
    state.ResumeTiming();
    benchmark::DoNotOptimize(monitor.Update(seen).dump());
  }
}
BENCHMARK(BM_MonitorUpdate)->Unit(benchmark::kMillisecond);

// One working out of the clocks (the hat of 24 channels and their reference, both methods,
// the page's deviations) and the spectra, on a store filled to its bounds: what the views'
// thread spends each time, and so how far apart its turns come.
void BM_MonitorViews(benchmark::State& state) {
  vqtool::monitor::MonitorState monitor(Options());
  Card card;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    card.Lines(1000, lines);
    monitor.FeedLines(lines);
  }
  for (auto _ : state) {
    state.PauseTiming();
    card.Lines(100, lines);
    monitor.FeedLines(lines);
    state.ResumeTiming();
    monitor.WorkOutViews();
  }
}
BENCHMARK(BM_MonitorViews)->Unit(benchmark::kMillisecond);

// One hour at 1 ms on 24 channels (3.6 million lines), read as fast as the analysis goes.
void BM_MonitorOneHour(benchmark::State& state) {
  for (auto _ : state) {
    const double before = RssMiB();
    vqtool::monitor::MonitorState monitor(Options());
    Card card;
    std::vector<std::string> lines;
    const std::size_t hour = static_cast<std::size_t>(3600 / kTau0);
    for (std::size_t done = 0; done < hour; done += 10000) {
      card.Lines(10000, lines);
      monitor.FeedLines(lines);
    }
    state.counters["history_MiB"] = static_cast<double>(monitor.HistoryBytes()) / (1 << 20);
    state.counters["budget_MiB"] = static_cast<double>(monitor.BudgetBytes()) / (1 << 20);
    state.counters["rss_growth_MiB"] = RssMiB() - before;
    // The batch analysis holds every point of every channel as a double.
    state.counters["batch_MiB"] = static_cast<double>(hour) * kChannels * sizeof(double) / (1 << 20);
  }
}
BENCHMARK(BM_MonitorOneHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

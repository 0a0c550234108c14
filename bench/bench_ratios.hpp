// Ratios between the benchmarks of one program, printed after the usual console table:
// a path's time as a multiple of a baseline, with the nanoseconds of both beside it,
// so that a figure means the same on a faster or slower machine.
//
// Under --benchmark_repetitions every repetition gets its own ratio (repetition i of
// the path over repetition i of the baseline) and their range, and the mean and median
// aggregates get theirs; with --benchmark_report_aggregates_only only the latter exist.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace vqbench {

// What is taken of a run: its time per iteration (real or process/thread CPU, in ns)
// or the value of one of its counters.
struct Quantity {
  enum Kind { kRealTime, kCpuTime, kCounter };
  std::string benchmark;  // function name plus "/args", without /iterations:, /real_time etc.
  Kind kind = kRealTime;
  std::string counter;  // for kCounter

  static Quantity Real(std::string name) { return {std::move(name), kRealTime, {}}; }
  static Quantity Cpu(std::string name) { return {std::move(name), kCpuTime, {}}; }
  static Quantity Counter(std::string name, std::string counter) {
    return {std::move(name), kCounter, std::move(counter)};
  }
};

struct Ratio {
  enum Style {
    kMultiple,  // "8.1x"
    kPercent,   // "0.85 %" (a CPU time over a real time: share of one core)
    kPerUnit,   // "9830 ns per line" (a time over a counter of units)
  };
  std::string label;
  Quantity numerator, denominator;
  Style style = kMultiple;
  std::string unit = {};  // for kPerUnit
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios)
      : ConsoleReporter(vq::platform::IsTerminal(1) ? OO_ColorTabular : OO_Tabular), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string key = Key(r);
      if (r.run_type == Run::RT_Aggregate) {
        // Only time statistics make sense as ratios; the coefficient of variation is a percentage.
        if (r.aggregate_unit == benchmark::kTime && (r.aggregate_name == "mean" || r.aggregate_name == "median"))
          aggregates_[key][r.aggregate_name] = ValuesOf(r);
      } else {
        repetitions_[key][r.repetition_index] = ValuesOf(r);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    if (!ratios_.empty()) out << "\nRatios (times in ns per iteration):\n";
    for (const Ratio& ratio : ratios_) PrintRatio(out, ratio);
    out.flush();
  }

 private:
  struct Values {
    double realNs = 0, cpuNs = 0;
    std::map<std::string, double> counters;
  };

  static std::string Key(const Run& r) {
    return r.run_name.args.empty() ? r.run_name.function_name : r.run_name.function_name + "/" + r.run_name.args;
  }

  static Values ValuesOf(const Run& r) {
    const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    Values v;
    v.realNs = r.GetAdjustedRealTime() * toNs;
    v.cpuNs = r.GetAdjustedCPUTime() * toNs;
    for (const auto& [name, counter] : r.counters) v.counters[name] = counter.value;
    return v;
  }

  static bool Take(const Values& v, const Quantity& q, double& out) {
    if (q.kind == Quantity::kRealTime) out = v.realNs;
    else if (q.kind == Quantity::kCpuTime) out = v.cpuNs;
    else {
      const auto it = v.counters.find(q.counter);
      if (it == v.counters.end()) return false;
      out = it->second;
    }
    return true;
  }

  static std::string Operand(const Quantity& q, double value) {
    char text[96];
    if (q.kind == Quantity::kCounter) std::snprintf(text, sizeof text, "%.6g %s", value, q.counter.c_str());
    else std::snprintf(text, sizeof text, value < 1e5 ? "%.1f ns%s" : "%.0f ns%s", value, q.kind == Quantity::kCpuTime ? " cpu" : "");
    return text;
  }

  static std::string Result(const Ratio& ratio, double value) {
    char text[96];
    switch (ratio.style) {
      case Ratio::kPercent: std::snprintf(text, sizeof text, "%.3f %%", 100.0 * value); break;
      case Ratio::kPerUnit:
        std::snprintf(text, sizeof text, "%.0f ns per %s", value, ratio.unit.c_str());
        break;
      default: std::snprintf(text, sizeof text, "%.2fx", value); break;
    }
    return text;
  }

  // "8.10x (175.3 ns / 21.6 ns)", or false when either side is missing or zero.
  static bool Line(const Ratio& ratio, const Values& num, const Values& den, double& value,
                   std::string& text) {
    double a = 0, b = 0;
    if (!Take(num, ratio.numerator, a) || !Take(den, ratio.denominator, b) || b == 0) return false;
    value = a / b;
    text = Result(ratio, value) + "  (" + Operand(ratio.numerator, a) + " / " + Operand(ratio.denominator, b) + ")";
    return true;
  }

  void PrintRatio(std::ostream& out, const Ratio& ratio) const {
    std::vector<std::string> lines;
    std::vector<double> perRepetition;
    std::vector<std::string> repetitionTexts;
    const auto num = repetitions_.find(ratio.numerator.benchmark);
    const auto den = repetitions_.find(ratio.denominator.benchmark);
    if (num != repetitions_.end() && den != repetitions_.end()) {
      for (const auto& [index, values] : num->second) {
        const auto match = den->second.find(index);
        double value = 0;
        std::string text;
        if (match == den->second.end() || !Line(ratio, values, match->second, value, text)) continue;
        perRepetition.push_back(value);
        repetitionTexts.push_back(text);
      }
    }
    if (perRepetition.size() == 1) lines.push_back(repetitionTexts.front());
    if (perRepetition.size() > 1) {
      const auto [lo, hi] = std::minmax_element(perRepetition.begin(), perRepetition.end());
      lines.push_back("repetitions " + Result(ratio, *lo) + " .. " + Result(ratio, *hi) + ":");
      for (const std::string& text : repetitionTexts) lines.back() += " " + text + ";";
      lines.back().pop_back();
    }
    const auto numAgg = aggregates_.find(ratio.numerator.benchmark);
    const auto denAgg = aggregates_.find(ratio.denominator.benchmark);
    if (numAgg != aggregates_.end() && denAgg != aggregates_.end()) {
      for (const char* name : {"median", "mean"}) {
        const auto a = numAgg->second.find(name);
        const auto b = denAgg->second.find(name);
        double value = 0;
        std::string text;
        if (a != numAgg->second.end() && b != denAgg->second.end() && Line(ratio, a->second, b->second, value, text))
          lines.push_back(std::string(name) + ": " + text);
      }
    }
    if (lines.empty()) return;  // filtered out, or failed
    if (lines.size() == 1) {
      out << "  " << ratio.label << ": " << lines.front() << "\n";
      return;
    }
    out << "  " << ratio.label << ":\n";
    for (const std::string& line : lines) out << "      " << line << "\n";
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, std::map<std::int64_t, Values>> repetitions_;
  std::map<std::string, std::map<std::string, Values>> aggregates_;
};

// The body of a benchmark program's main that prints ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vqbench

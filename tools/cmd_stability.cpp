// vqtool stability: frequency-stability tables (and a sigma-tau plot) of the channels of a
// recording, a report-line file or a live source, or of a plain column file.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulators/child_process.hpp"
#include "host.hpp"
#include "report_source.hpp"
#include "stability/column_file.hpp"
#include "stability/drift.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

#ifndef VQ_PLOT_PYTHON
#define VQ_PLOT_PYTHON "/usr/bin/python3"
#endif

namespace vqtool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace vq::analysis;

struct StabilityOptions {
  std::string source;
  int channel = 0;  // 0: every channel
  double seconds = -1;
  double nominal = 0;
  bool csv = false;
  std::string plot;
  FactorSpacing spacing = FactorSpacing::kOctave;
  std::vector<Deviation> deviations;
  std::vector<std::string> commands;  // bytes, sent after opening a live source
  bool columns = false;               // SOURCE is a column file of this type
  ColumnFileOptions columnOptions;
  IntervalOptions intervals;
  std::optional<DriftModel> drift;
  bool removeDrift = false;
};

bool ToStabilityOptions(const StabilityCliOptions& cli, StabilityOptions& o, std::string& error) {
  o.source = cli.source;
  o.channel = cli.channel;
  o.seconds = cli.seconds;
  o.nominal = cli.nominal;
  o.csv = cli.csv;
  o.plot = cli.plot;
  o.commands = cli.commands;
  if (cli.factors == "octave") o.spacing = FactorSpacing::kOctave;
  else if (cli.factors == "decade") o.spacing = FactorSpacing::kDecade;
  else if (cli.factors == "all") o.spacing = FactorSpacing::kAll;
  else error = "--factors wants octave, decade or all, got " + cli.factors;
  for (const std::string& name : cli.deviations) {
    Deviation d{};
    if (!ParseDeviation(name, d)) {
      error = "unknown deviation '" + name + "'";
      break;
    }
    o.deviations.push_back(d);
  }
  if (o.deviations.empty())
    o.deviations = {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev, Deviation::kTdev,
                    Deviation::kHdev, Deviation::kOhdev, Deviation::kTotdev};
  o.columns = !cli.columns.data.empty();
  std::string columnsError;
  if (!ColumnFileOptionsOf(cli.columns, "", o.columnOptions, columnsError))
    error = columnsError;
  else if (o.columns && cli.channel != 0)
    error = "--channel: a column file holds one series";
  if (!(cli.ci > 0 && cli.ci < 1)) error = "--ci wants a level between 0 and 1, e.g. 0.95";
  o.intervals.confidence = cli.ci;
  if (!cli.noise.empty()) {
    int alpha = 0;
    if (!ParseNoise(cli.noise, alpha) || alpha < -2)
      error = "--noise wants wpm, fpm, wfm, ffm, rwfm or an alpha 2, 1, 0, -1, -2; got " + cli.noise;
    o.intervals.noise = alpha;
  }
  if (!cli.drift.empty()) {
    DriftModel model{};
    if (!ParseDriftModel(cli.drift, model)) error = "--drift wants linear, log or diffusion, got " + cli.drift;
    o.drift = model;
  }
  o.removeDrift = cli.removeDrift;
  if (o.removeDrift && !o.drift) o.drift = DriftModel::kLinear;
  return error.empty();
}

constexpr const char* kCsvHeader = "deviation,tau,dev,lower,upper,terms,edf,alpha,noise,channel,ci,origin\n";

// "channel 3", or the file's name for a column file.
std::string Label(const StabilityOptions& o, const StabilitySeries& s) {
  return o.columns ? o.source : o.source + ", channel " + std::to_string(s.channel);
}

void PrintSummary(const StabilityOptions& o, const StabilitySeries& s) {
  std::FILE* out = o.csv ? stderr : stdout;  // CSV stays machine-readable on stdout
  const char* type = s.type == DataType::kPhase ? "phase" : "frequency";
  if (o.columns) {
    std::fprintf(out, "%s: %zu %s readings, tau0 %g s", o.source.c_str(), s.measurements, type, s.tau0);
    if (std::isfinite(s.startMjd)) std::fprintf(out, ", from MJD %.6f", s.startMjd);
    std::fprintf(out, "\n");
  } else {
    std::fprintf(out, "%s, channel %d: %zu %s measurements, tau0 %g s, nominal %.6f Hz%s\n", o.source.c_str(),
                 s.channel, s.measurements, type, s.tau0, s.nominal, s.nominalEstimated ? " (estimated)" : "");
  }
  for (const auto& g : s.gaps) std::fprintf(out, "  gap at %.3f s: %s\n", g.time, g.reason.c_str());
  for (const auto& n : s.notes) std::fprintf(out, "  note: %s\n", n.c_str());
}

// The frequency offset and drift of the data as read, and the drift model asked for.
void PrintTrend(const StabilityOptions& o, const PhaseSeries& series, const DriftFit* fit) {
  std::FILE* out = o.csv ? stderr : stdout;
  const Trend& t = series.trend();
  std::fprintf(out, "  frequency offset %+.6e (at the middle of the record), drift %+.6e /s (%+.6e /day)\n",
               t.offset, t.drift, t.drift * 86400);
  if (fit == nullptr) return;
  if (!fit->ok) {
    std::fprintf(out, "  %s drift: too few readings to fit\n", DriftModelName(fit->model));
    return;
  }
  std::fprintf(out, "  %s drift: %s (t in s from the first reading), residual %.4e%s\n", DriftModelName(fit->model),
               fit->Formula().c_str(), fit->residual, o.removeDrift ? "; removed before the deviations" : "");
}

std::string CsvRow(const StabilityOptions& o, int channel, Deviation d, const DeviationPoint& p) {
  char row[320];
  std::snprintf(row, sizeof row, "%s,%.9g,%.6e,%.6e,%.6e,%lld,%.1f,%d,%s,%d,%.6g,%s\n", DeviationName(d), p.tau,
                p.dev, p.lower, p.upper, static_cast<long long>(p.terms), p.edf, p.alpha, NoiseName(p.alpha), channel,
                o.intervals.confidence, NoiseOriginName(p.noise));
  return row;
}

// A bound of the interval, or a dash where the estimator has no sound one.
std::string Bound(bool interval, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4e", value);
  return interval ? text : "-";
}

// The noise behind the interval, and where it came from when not from this tau's data.
std::string NoiseText(const DeviationPoint& p) {
  std::string text = NoiseName(p.alpha);
  if (p.noise == NoiseOrigin::kNearest) text += " (nearest tau with enough averages)";
  if (p.noise == NoiseOrigin::kAssumed) text += " (assumed: too few averages)";
  if (p.noise == NoiseOrigin::kGiven) text += " (given)";
  return text;
}

void PrintTable(const StabilityOptions& o, int channel, Deviation d, const std::vector<DeviationPoint>& points) {
  if (o.csv) {
    for (const auto& p : points) std::fputs(CsvRow(o, channel, d, p).c_str(), stdout);
    return;
  }
  std::printf("\n%s, %.4g %% confidence intervals\n%12s %13s %13s %13s %10s  %s\n", DeviationName(d),
              100 * o.intervals.confidence, "tau (s)", "value", "lower", "upper", "terms", "noise");
  for (const auto& p : points)
    std::printf("%12.6g %13.4e %13s %13s %10lld  %s\n", p.tau, p.dev, Bound(p.interval, p.lower).c_str(),
                Bound(p.interval, p.upper).c_str(), static_cast<long long>(p.terms), NoiseText(p).c_str());
}

// The folder that holds the vq package when vqtool runs from a build tree: the build writes
// its name into a file beside the program, which is never installed. An installed vqtool
// finds the package where the interpreter finds its own (python3-vq installs it there).
std::string PythonPackageFolder() {
  if (const char* dir = std::getenv("VQ_PYTHON_PACKAGE_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::ifstream in(vq::kit::HostProgramFolder() + "vqtool.python-path", std::ios::binary);
  std::string folder;
  std::getline(in, folder);
  return folder;
}

// VQ_PYTHON may name the interpreter as a shell would ("python3.11"): a bare name is looked
// for along PATH, since the program is started without a shell.
std::string FindProgram(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const char separator = vq::kit::PathDelimiter() == '\\' ? ';' : ':';
  for (std::size_t start = 0; path != nullptr && start <= std::strlen(path);) {
    const char* end = std::strchr(path + start, separator);
    const std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - path) : std::strlen(path);
    if (stop > start) {
      const std::filesystem::path candidate = std::filesystem::path(std::string(path + start, stop - start)) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    start = stop + 1;
  }
  return name;
}

// The plot is drawn by the Python package's plot module (matplotlib), from a table
// written beside the picture.
int Plot(const StabilityOptions& o, const std::string& title, const std::string& table) {
  const std::string csvPath = o.plot + ".csv";
  {
    std::ofstream out(csvPath, std::ios::binary);
    out << kCsvHeader << table;
    if (!out) {
      std::fprintf(stderr, "vqtool stability: cannot write %s\n", csvPath.c_str());
      return 1;
    }
  }
  const char* python = std::getenv("VQ_PYTHON");
  const std::vector<std::string> argv = {
      python && *python ? FindProgram(python) : std::string(VQ_PLOT_PYTHON), "-c",
      "import sys\nif sys.argv[1]: sys.path.insert(0, sys.argv[1])\nfrom vq.__main__ import main\n"
      "sys.exit(main(sys.argv[2:]))",
      PythonPackageFolder(), "plot-table", csvPath, "--out", o.plot,
      "--title", title};
  vq::test::TChildProcess child;
  std::string error;
  if (!child.Start(argv, error)) {
    std::fprintf(stderr, "vqtool stability: cannot run Python for the plot (%s); VQ_PYTHON names another\n",
                 error.c_str());
    return 1;
  }
  if (!child.Wait(120000)) {
    child.Kill();
    std::fprintf(stderr, "vqtool stability: the plot took too long\n");
    return 1;
  }
  std::remove(csvPath.c_str());
  if (child.ExitCode() != 0) {
    std::fprintf(stderr,
                 "vqtool stability: the plot failed: it needs Python's vq package (Debian: python3-vq) with "
                 "matplotlib for %s, or VQ_PYTHON naming an interpreter that has them\n",
                 argv[0].c_str());
    return 1;
  }
  std::fprintf(stderr, "plot written to %s\n", o.plot.c_str());
  return 0;
}

// While a deviation is computed (a minute for totdev on millions of points), a thread shows
// how long it has run, and a stop signal ends the program there: the tables printed so far
// are complete and flushed, and the one being computed is dropped whole.
class AnalysisWatch {
 public:
  // A signal already taken to end the acquisition does not end the analysis; the next does.
  explicit AnalysisWatch(long long reports) : reports_(reports), stopsBefore_(StopCount()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~AnalysisWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (drawn_) std::fprintf(stderr, "\r%70s\r", "");
  }
  void Begin(const char* name, std::size_t index, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    index_ = index;
    count_ = count;
    started_ = Clock::now();
    computing_ = true;
  }
  // Prints under the lock, so the watch never ends the program in the middle of a table.
  template <typename Print>
  void End(Print print) {
    std::lock_guard<std::mutex> lock(mutex_);
    computing_ = false;
    if (drawn_) std::fprintf(stderr, "\r%70s\r", "");
    drawn_ = false;
    print();
  }

 private:
  void Run() {
    const bool terminal = vq::kit::IsTerminal(2);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (done_) break;
      if (StopCount() > stopsBefore_) {
        std::fflush(stdout);
        if (drawn_) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "stopped during the analysis (%s) after %lld reports\n", computing_ ? name_ : "-",
                     reports_);
        std::fflush(stderr);
        std::_Exit(StopExitStatus(1));
      }
      const auto running = Clock::now() - started_;
      if (terminal && computing_ && running > std::chrono::seconds(1)) {
        std::fprintf(stderr, "\ranalysing %s (%zu of %zu), %.0f s", name_, index_, count_,
                     std::chrono::duration<double>(running).count());
        std::fflush(stderr);
        drawn_ = true;
      }
    }
  }

  const long long reports_;
  const int stopsBefore_;
  std::mutex mutex_;  // guards everything below, and the output while a table is printed
  std::condition_variable wake_;
  bool done_ = false;
  bool computing_ = false;
  bool drawn_ = false;
  const char* name_ = "";
  std::size_t index_ = 0, count_ = 0;
  Clock::time_point started_{};
  std::thread thread_;
};

// A file that gave no report lines may be a column file given without its data type.
void HintColumnFile(const StabilityOptions& o) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(o.source, ec))
    std::fprintf(stderr, "vqtool stability: a file of values, or of time tags and values, needs --data phase or "
                         "--data freq\n");
}

}  // namespace

bool ColumnFileOptionsOf(const ColumnFileCli& cli, const std::string& prefix, ColumnFileOptions& out,
                         std::string& error) {
  if (cli.data.empty()) {
    if (cli.tau0 > 0 || cli.tags != "auto") {
      error = "--" + prefix + "tau0 and --" + prefix + "tags are for column files, with --" + prefix +
              "data phase or --" + prefix + "data freq";
      return false;
    }
    return true;
  }
  out.type = cli.data == "freq" ? DataType::kFrequency : DataType::kPhase;
  out.tau0 = cli.tau0;
  if (!ParseTimeTags(cli.tags, out.tags)) {
    error = "--" + prefix + "tags wants auto, mjd or seconds, got " + cli.tags;
    return false;
  }
  return true;
}

int CmdStability(VqApi& api, const StabilityCliOptions& cli) {
  if (!cli.hat.empty()) return CmdHat(api, cli);
  StabilityOptions o;
  std::string error;
  if (!ToStabilityOptions(cli, o, error)) {
    std::fprintf(stderr, "vqtool stability: %s\n", error.c_str());
    return 2;
  }
  CatchStopSignals();
  long long reports = 0;
  std::vector<StabilitySeries> all;
  if (o.columns) {
    try {
      all.push_back(ReadColumnFile(o.source, o.columnOptions));
    } catch (const ColumnFileError& e) {
      std::fprintf(stderr, "vqtool stability: %s: %s\n", o.source.c_str(), e.what());
      return 1;
    }
  } else {
    ChannelSeries channels(o.channel > 0 ? std::vector<int>{o.channel} : std::vector<int>{}, o.nominal);
    if (!ReadReports(api, {o.source, o.seconds, o.commands, "stability"}, channels, reports)) {
      HintColumnFile(o);
      return StopExitStatus(1);
    }
    all = channels.Finish();
  }
  const bool stoppedEarly = StopRequested();
  if (stoppedEarly) std::fprintf(stderr, "stopped reading after %lld reports; analysing what was read\n", reports);
  if (all.empty()) {
    std::fprintf(stderr, "vqtool stability: no measurements in %s\n", o.source.c_str());
    HintColumnFile(o);
    SayStopped(reports);
    return StopExitStatus(1);
  }
  if (o.csv) std::printf("%s", kCsvHeader);
  std::fflush(stdout);
  std::string table;
  int analysed = 0;
  for (std::size_t c = 0; c < all.size(); ++c) {
    const StabilitySeries& s = all[c];
    if (!o.csv && c > 0) std::printf("\n");
    PrintSummary(o, s);
    if (s.measurements < 3 || (!o.columns && s.nominal <= 0)) {
      std::fprintf(stderr, "vqtool stability: too few measurements in %s to analyse\n", Label(o, s).c_str());
      continue;
    }
    const PhaseSeries given(s.values, s.tau0, s.type);
    std::optional<DriftFit> fit;
    if (o.drift) fit = FitDrift(*o.drift, s.values, s.tau0, s.type);
    PrintTrend(o, given, fit ? &*fit : nullptr);
    std::fflush(stdout);
    std::vector<double> cleaned;
    std::optional<PhaseSeries> removed;
    if (o.removeDrift) {
      cleaned = RemoveDrift(*fit, s.values, s.tau0, s.type);
      removed.emplace(cleaned, s.tau0, s.type);
    }
    const PhaseSeries& series = removed ? *removed : given;
    AnalysisWatch watch(reports);
    for (std::size_t i = 0; i < o.deviations.size(); ++i) {
      const Deviation d = o.deviations[i];
      watch.Begin(DeviationName(d), i + 1, o.deviations.size());
      const auto points = Compute(d, series, Factors(d, series.longest(), o.spacing), o.intervals);
      watch.End([&] {
        PrintTable(o, s.channel, d, points);
        std::fflush(stdout);
      });
      for (const auto& p : points) table += CsvRow(o, s.channel, d, p);
    }
    ++analysed;
  }
  SayStopped(reports);
  if (analysed == 0) return StopExitStatus(1);
  if (stoppedEarly) return StopExitStatus(0);
  const std::string title = all.size() == 1 ? Label(o, all.front()) : o.source;
  return o.plot.empty() ? 0 : Plot(o, title, table);
}

}  // namespace vqtool

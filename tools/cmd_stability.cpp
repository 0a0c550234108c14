// vqtool stability: frequency-stability tables (and a sigma-tau plot) of one channel of a
// recording, a report-line file or a live source.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulators/child_process.hpp"
#include "stability/report_series.hpp"
#include "platform/platform.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

#ifndef VQ_PLOT_PYTHON
#define VQ_PLOT_PYTHON "/usr/bin/python3"
#endif

namespace vqtool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace vq::analysis;

constexpr double kLiveSecondsDefault = 10;

struct StabilityOptions {
  std::string source;
  int channel = 0;
  double seconds = -1;
  double nominal = 0;
  bool csv = false;
  std::string plot;
  FactorSpacing spacing = FactorSpacing::kOctave;
  std::vector<Deviation> deviations;
  std::vector<std::string> commands;  // bytes, sent after opening a live source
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
  return error.empty();
}

// One line on standard error, rewritten in place, while stderr is a terminal.
class Progress {
 public:
  Progress() : shown_(vq::platform::IsTerminal(2)) {}
  bool Due() {
    if (!shown_ || Clock::now() - last_ < std::chrono::milliseconds(500)) return false;
    last_ = Clock::now();
    return true;
  }
  void Show(const std::string& text) {
    if (!shown_) return;
    std::fprintf(stderr, "\r%-70.70s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  void Done() {
    if (drawn_) std::fprintf(stderr, "\r%70s\r", "");
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

std::string Acquired(const ReportSeriesBuilder& builder, long long reports) {
  char text[128];
  std::snprintf(text, sizeof text, "reading: %lld reports, %.1f s of data (Ctrl+C analyses what is read)", reports,
                builder.Span());
  return text;
}

bool IsReportLineFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return LooksLikeReportLines(head);
}

bool ReadLineFile(const StabilityOptions& o, ReportSeriesBuilder& builder, long long& reports) {
  std::ifstream in(o.source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vqtool stability: cannot read %s: %s\n", o.source.c_str(), std::strerror(errno));
    return false;
  }
  Progress progress;
  std::string line;
  while (!StopRequested() && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    builder.Feed(line);
    ++reports;
    if (o.seconds >= 0 && builder.Span() >= o.seconds) break;
    if ((reports & 0xFFF) == 0 && progress.Due()) progress.Show(Acquired(builder, reports));
  }
  progress.Done();
  return true;
}

// A recording or a live source, read through the library's exports.
bool ReadSource(VqApi& api, const StabilityOptions& o, ReportSeriesBuilder& builder, long long& reports) {
  char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
  std::snprintf(buf, sizeof buf, "%s", o.source.c_str());
  if (api.Multi_OpenConnection(0, buf, 1) != 1) {
    std::fprintf(stderr, "vqtool stability: cannot open '%s': %.1024s\n", o.source.c_str(), buf);
    return false;
  }
  const bool file = api.Multi_IsFileDevice(0) == 1;
  for (const auto& c : o.commands) {
    char cmd[VQ_TEXT_BUFFER_SIZE] = {};
    c.copy(cmd, sizeof cmd);
    if (api.Multi_SendCommand(0, cmd, static_cast<int32_t>(c.size())) != 1)
      std::fprintf(stderr, "vqtool stability: command refused: %.1024s\n", cmd);
  }
  const double wall = file ? -1 : (o.seconds >= 0 ? o.seconds : kLiveSecondsDefault);
  if (!file && o.seconds < 0) std::fprintf(stderr, "reading %g s of the live source (--seconds S for more)\n", wall);
  const auto start = Clock::now();
  int idle = 0;
  Progress progress;
  while (!StopRequested()) {
    if (progress.Due()) progress.Show(Acquired(builder, reports));
    if (wall >= 0 && std::chrono::duration<double>(Clock::now() - start).count() >= wall) break;
    if (o.seconds >= 0 && builder.Span() >= o.seconds) break;
    const int32_t r = api.Multi_GetReport(0, buf);
    buf[VQ_TEXT_BUFFER_SIZE] = '\0';
    if (r == 7) break;  // the replay reached its end or the device went away
    if (buf[0] != '\0') {  // error texts too: the builder takes them for gaps
      builder.Feed(buf);
      ++reports;
      idle = 0;
      continue;
    }
    if (r != 1 && r != 6) break;
    // A closed replay answers empty lines for ever: its end is reached.
    if (file && api.Multi_GetBufferAmount(0) == 0 && ++idle > 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  progress.Done();
  api.Multi_CloseConnection(0);
  return true;
}

void PrintSummary(const StabilityOptions& o, const StabilitySeries& s) {
  std::FILE* out = o.csv ? stderr : stdout;  // CSV stays machine-readable on stdout
  std::fprintf(out, "%s, channel %d: %zu %s measurements, tau0 %g s, nominal %.6f Hz%s\n", o.source.c_str(),
               s.channel, s.measurements, s.type == DataType::kPhase ? "phase" : "frequency", s.tau0, s.nominal,
               s.nominalEstimated ? " (estimated)" : "");
  for (const auto& g : s.gaps) std::fprintf(out, "  gap at %.3f s: %s\n", g.time, g.reason.c_str());
  for (const auto& n : s.notes) std::fprintf(out, "  note: %s\n", n.c_str());
}

std::string CsvRow(Deviation d, const DeviationPoint& p) {
  char row[256];
  std::snprintf(row, sizeof row, "%s,%.9g,%.6e,%.6e,%.6e,%lld,%.1f,%d,%s\n", DeviationName(d), p.tau, p.dev, p.lower,
                p.upper, static_cast<long long>(p.terms), p.edf, p.alpha, NoiseName(p.alpha));
  return row;
}

// A bound of the interval, or a dash where the estimator has no sound one.
std::string Bound(bool interval, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4e", value);
  return interval ? text : "-";
}

void PrintTable(bool csv, Deviation d, const std::vector<DeviationPoint>& points) {
  if (csv) {
    for (const auto& p : points) std::fputs(CsvRow(d, p).c_str(), stdout);
    return;
  }
  std::printf("\n%s\n%12s %13s %13s %13s %10s  %s\n", DeviationName(d), "tau (s)", "value", "lower", "upper", "terms",
              "noise");
  for (const auto& p : points)
    std::printf("%12.6g %13.4e %13s %13s %10lld  %s\n", p.tau, p.dev, Bound(p.interval, p.lower).c_str(),
                Bound(p.interval, p.upper).c_str(), static_cast<long long>(p.terms), NoiseName(p.alpha));
}

// The folder that holds the vq package when vqtool runs from a build tree: the build writes
// its name into a file beside the program, which is never installed. An installed vqtool
// finds the package where the interpreter finds its own (python3-vq installs it there).
std::string PythonPackageFolder() {
  if (const char* dir = std::getenv("VQ_PYTHON_PACKAGE_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::ifstream in(vq::platform::HostProgramFolder() + "vqtool.python-path", std::ios::binary);
  std::string folder;
  std::getline(in, folder);
  return folder;
}

// VQ_PYTHON may name the interpreter as a shell would ("python3.11"): a bare name is looked
// for along PATH, since the program is started without a shell.
std::string FindProgram(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const char separator = vq::platform::PathDelimiter() == '\\' ? ';' : ':';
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
int Plot(const StabilityOptions& o, const std::string& table) {
  const std::string csvPath = o.plot + ".csv";
  {
    std::ofstream out(csvPath, std::ios::binary);
    out << "deviation,tau,dev,lower,upper,terms,edf,alpha,noise\n" << table;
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
      "--title", o.source + " channel " + std::to_string(o.channel)};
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
    const bool terminal = vq::platform::IsTerminal(2);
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

}  // namespace

int CmdStability(VqApi& api, const StabilityCliOptions& cli) {
  StabilityOptions o;
  std::string error;
  if (!ToStabilityOptions(cli, o, error)) {
    std::fprintf(stderr, "vqtool stability: %s\n", error.c_str());
    return 2;
  }
  CatchStopSignals();
  ReportSeriesBuilder builder({o.channel, o.nominal, true});
  long long reports = 0;
  const bool read = IsReportLineFile(o.source) ? ReadLineFile(o, builder, reports)
                                               : ReadSource(api, o, builder, reports);
  if (!read) return StopExitStatus(1);
  const bool stoppedEarly = StopRequested();
  if (stoppedEarly) std::fprintf(stderr, "stopped reading after %lld reports; analysing what was read\n", reports);
  const StabilitySeries s = builder.Finish();
  PrintSummary(o, s);
  if (s.measurements < 3 || s.nominal <= 0) {
    std::fprintf(stderr, "vqtool stability: too few measurements of channel %d to analyse\n", o.channel);
    SayStopped(reports);
    return StopExitStatus(1);
  }
  const PhaseSeries series(s.values, s.tau0, s.type);
  if (o.csv) std::printf("deviation,tau,dev,lower,upper,terms,edf,alpha,noise\n");
  std::fflush(stdout);
  std::string table;
  {
    AnalysisWatch watch(reports);
    for (std::size_t i = 0; i < o.deviations.size(); ++i) {
      const Deviation d = o.deviations[i];
      watch.Begin(DeviationName(d), i + 1, o.deviations.size());
      const auto points = Compute(d, series, Factors(d, series.longest(), o.spacing));
      watch.End([&] {
        PrintTable(o.csv, d, points);
        std::fflush(stdout);
      });
      for (const auto& p : points) table += CsvRow(d, p);
    }
  }
  SayStopped(reports);
  if (stoppedEarly) return StopExitStatus(0);
  return o.plot.empty() ? 0 : Plot(o, table);
}

}  // namespace vqtool

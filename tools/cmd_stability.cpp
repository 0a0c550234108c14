// vqtool stability: frequency-stability tables (and a sigma-tau plot) of one channel of a
// recording, a report-line file or a live source.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulators/child_process.hpp"
#include "stability/report_series.hpp"
#include "vqtool.hpp"

#ifndef VQ_PLOT_PYTHON
#define VQ_PLOT_PYTHON "/usr/bin/python3"
#endif
#ifndef VQ_PYTHON_PACKAGE_DIR
#define VQ_PYTHON_PACKAGE_DIR ""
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

bool ParseStabilityOptions(const Args& args, StabilityOptions& o, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    auto value = [&]() {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    if (a == "--channel") {
      if (!value()) return false;
      o.channel = std::atoi(v.c_str());
    } else if (a == "--seconds") {
      if (!value()) return false;
      o.seconds = std::atof(v.c_str());
    } else if (a == "--nominal") {
      if (!value()) return false;
      o.nominal = std::atof(v.c_str());
      if (!(o.nominal > 0)) {
        error = "--nominal wants a frequency in Hz above 0, got " + v;
        return false;
      }
    } else if (a == "--csv") {
      o.csv = true;
    } else if (a == "--plot") {
      if (!value()) return false;
      o.plot = v;
    } else if (a == "--factors") {
      if (!value()) return false;
      if (v == "octave") o.spacing = FactorSpacing::kOctave;
      else if (v == "decade") o.spacing = FactorSpacing::kDecade;
      else if (v == "all") o.spacing = FactorSpacing::kAll;
      else {
        error = "--factors wants octave, decade or all, got " + v;
        return false;
      }
    } else if (a == "--dev") {
      if (!value()) return false;
      std::size_t start = 0;
      while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        Deviation d{};
        if (!ParseDeviation(v.substr(start, comma - start), d)) {
          error = "unknown deviation '" + v.substr(start, comma - start) + "'";
          return false;
        }
        o.deviations.push_back(d);
        start = comma + 1;
      }
    } else if (a == "--cmd") {
      if (!value()) return false;
      std::string bytes;
      if (!ParseHexBytes(v, bytes) || bytes.empty()) {
        error = "not a command in hexadecimal: " + v;
        return false;
      }
      o.commands.push_back(bytes);
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (o.source.empty()) {
      o.source = a;
    } else {
      o.source += " " + a;  // connection strings may hold blanks
    }
  }
  if (o.source.empty()) error = "a SOURCE is needed (a recording, a report-line file or a connection)";
  else if (o.channel < 1 || o.channel > 24) error = "--channel N (1 to 24) is needed";
  if (o.deviations.empty())
    o.deviations = {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev, Deviation::kTdev,
                    Deviation::kHdev, Deviation::kOhdev, Deviation::kTotdev};
  return error.empty();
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

bool ReadLineFile(const StabilityOptions& o, ReportSeriesBuilder& builder) {
  std::ifstream in(o.source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vqtool stability: cannot read %s\n", o.source.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    builder.Feed(line);
    if (o.seconds >= 0 && builder.Span() >= o.seconds) break;
  }
  return true;
}

// A recording or a live source, read through the library's exports.
bool ReadSource(VqApi& api, const StabilityOptions& o, ReportSeriesBuilder& builder) {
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
  for (;;) {
    if (wall >= 0 && std::chrono::duration<double>(Clock::now() - start).count() >= wall) break;
    if (o.seconds >= 0 && builder.Span() >= o.seconds) break;
    const int32_t r = api.Multi_GetReport(0, buf);
    buf[VQ_TEXT_BUFFER_SIZE] = '\0';
    if (r == 7) break;  // the replay reached its end or the device went away
    if (buf[0] != '\0') {  // error texts too: the builder takes them for gaps
      builder.Feed(buf);
      idle = 0;
      continue;
    }
    if (r != 1 && r != 6) break;
    // A closed replay answers empty lines for ever: its end is reached.
    if (file && api.Multi_GetBufferAmount(0) == 0 && ++idle > 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  std::snprintf(row, sizeof row, "%s,%.9g,%.6e,%.6e,%.6e,%lld,%.1f,%d\n", DeviationName(d), p.tau, p.dev, p.lower,
                p.upper, static_cast<long long>(p.terms), p.edf, p.alpha);
  return row;
}

void PrintTable(bool csv, Deviation d, const std::vector<DeviationPoint>& points) {
  if (csv) {
    for (const auto& p : points) std::fputs(CsvRow(d, p).c_str(), stdout);
    return;
  }
  std::printf("\n%s\n%12s %13s %13s %13s %10s\n", DeviationName(d), "tau (s)", "value", "lower", "upper", "terms");
  for (const auto& p : points)
    std::printf("%12.6g %13.4e %13.4e %13.4e %10lld\n", p.tau, p.dev, p.lower, p.upper,
                static_cast<long long>(p.terms));
}

// The plot is drawn by the Python package's plot module (matplotlib), from a table
// written beside the picture.
int Plot(const StabilityOptions& o, const std::string& table) {
  const std::string csvPath = o.plot + ".csv";
  {
    std::ofstream out(csvPath, std::ios::binary);
    out << "deviation,tau,dev,lower,upper,terms,edf,alpha\n" << table;
    if (!out) {
      std::fprintf(stderr, "vqtool stability: cannot write %s\n", csvPath.c_str());
      return 1;
    }
  }
  const char* python = std::getenv("VQ_PYTHON");
  const char* packageDir = std::getenv("VQ_PYTHON_PACKAGE_DIR");
  const std::vector<std::string> argv = {
      python && *python ? python : VQ_PLOT_PYTHON, "-c",
      "import sys\nif sys.argv[1]: sys.path.insert(0, sys.argv[1])\nfrom vq.__main__ import main\n"
      "sys.exit(main(sys.argv[2:]))",
      packageDir && *packageDir ? packageDir : VQ_PYTHON_PACKAGE_DIR, "plot-table", csvPath, "--out", o.plot,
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
    std::fprintf(stderr, "vqtool stability: the plot failed (Python's vq package with matplotlib is needed)\n");
    return 1;
  }
  std::fprintf(stderr, "plot written to %s\n", o.plot.c_str());
  return 0;
}

}  // namespace

int CmdStability(VqApi& api, const Args& args) {
  StabilityOptions o;
  std::string error;
  if (!ParseStabilityOptions(args, o, error)) {
    std::fprintf(stderr, "vqtool stability: %s\n", error.c_str());
    return 2;
  }
  ReportSeriesBuilder builder({o.channel, o.nominal, true});
  const bool read = IsReportLineFile(o.source) ? ReadLineFile(o, builder) : ReadSource(api, o, builder);
  if (!read) return 1;
  const StabilitySeries s = builder.Finish();
  PrintSummary(o, s);
  if (s.measurements < 3 || s.nominal <= 0) {
    std::fprintf(stderr, "vqtool stability: too few measurements of channel %d to analyse\n", o.channel);
    return 1;
  }
  const PhaseSeries series(s.values, s.tau0, s.type);
  if (o.csv) std::printf("deviation,tau,dev,lower,upper,terms,edf,alpha\n");
  std::string table;
  for (const Deviation d : o.deviations) {
    const auto points = Compute(d, series, Factors(d, series.longest(), o.spacing));
    PrintTable(o.csv, d, points);
    for (const auto& p : points) table += CsvRow(d, p);
  }
  std::fflush(stdout);
  return o.plot.empty() ? 0 : Plot(o, table);
}

}  // namespace vqtool

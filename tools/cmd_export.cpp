// vqtool export: the channels' phase or frequency as plain column files (MJD, seconds since
// the start, value), so that the data go on into Stable32, allantools or a spreadsheet.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "report_source.hpp"
#include "stability/column_file.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

using namespace vq::analysis;

constexpr double kUnixEpochMjd = 40587;

double MjdOf(std::chrono::system_clock::time_point t) {
  return kUnixEpochMjd + std::chrono::duration<double>(t.time_since_epoch()).count() / 86400;
}

// The MJD of the first reading where no one gave it: a file's last write less the data's
// span (a recording is written as it is measured), else the time reading began.
double StartMjd(const ExportOptions& o, const StabilitySeries& s, std::chrono::system_clock::time_point began) {
  if (o.startMjd >= 0) return o.startMjd;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(o.source, ec);
  if (ec) return MjdOf(began);
  // The file clock's epoch differs by platform: its distance from now, taken to now.
  const auto when = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                           written - std::filesystem::file_time_type::clock::now());
  double first = std::nan(""), last = std::nan("");
  for (const double t : s.time) {
    if (std::isnan(t)) continue;
    if (std::isnan(first)) first = t;
    last = t;
  }
  return MjdOf(when) - (std::isnan(first) ? 0.0 : (last - first) / 86400);
}

// The files' prefix: the source's file name without its extension, or the connection's
// name with anything a file name should not hold replaced.
std::string Prefix(const ExportOptions& o) {
  if (!o.out.empty()) return o.out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(o.source, ec)) {
    std::filesystem::path p(o.source);
    return (p.parent_path() / p.stem()).string();
  }
  std::string name;
  for (const char c : o.source) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return name.empty() ? "export" : name;
}

}  // namespace

int CmdExport(VqApi& api, const ExportOptions& o) {
  CatchStopSignals();
  const auto began = std::chrono::system_clock::now();
  ChannelSeries channels(o.channels, o.nominal);
  long long reports = 0;
  if (!ReadReports(api, {o.source, o.seconds, o.commands, "export"}, channels, reports)) return StopExitStatus(1);
  const std::vector<StabilitySeries> all = channels.Finish();
  if (all.empty()) {
    std::fprintf(stderr, "vqtool export: no measurements in %s\n", o.source.c_str());
    return StopExitStatus(1);
  }
  const std::string prefix = Prefix(o);
  int written = 0;
  for (const StabilitySeries& measured : all) {
    if (measured.measurements == 0 || measured.nominal <= 0) {
      std::fprintf(stderr, "vqtool export: no measurements of channel %d\n", measured.channel);
      continue;
    }
    const DataType type = o.data.empty() ? measured.type : o.data == "freq" ? DataType::kFrequency : DataType::kPhase;
    const StabilitySeries s = AsDataType(measured, type);
    const char* kind = type == DataType::kPhase ? "phase" : "freq";
    const std::string path = prefix + "_ch" + std::to_string(s.channel) + "_" + kind + ".txt";
    char description[512];
    std::snprintf(description, sizeof description, "%s, channel %d, nominal %.6f Hz%s, %zu readings",
                  o.source.c_str(), s.channel, s.nominal, s.nominalEstimated ? " (estimated)" : "", s.measurements);
    std::string text = FormatColumns(s, StartMjd(o, measured, began), description);
    for (const auto& g : s.gaps) text.insert(text.find("\n# MJD"), "\n# gap at " + std::to_string(g.time) + " s: " + g.reason);
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "vqtool export: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "channel %d: %zu %s readings, tau0 %g s, to %s\n", s.channel, s.measurements, kind, s.tau0,
                 path.c_str());
    ++written;
  }
  SayStopped(reports);
  return written > 0 ? StopExitStatus(0) : StopExitStatus(1);
}

}  // namespace vqtool

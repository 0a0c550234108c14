/*
 * Reads report lines from one of two kinds of source into a ChannelSeries. If the first 4096 bytes
 * of a plain file look like report lines, the file is read line by line; anything else goes
 * through the library's connection exports on connection 0. Both loops end on a stop signal, at
 * the end of the source, or once the series spans the seconds asked, and both draw a progress line
 * while stderr is a terminal. ChannelSeries hands each line to one builder per channel. When no
 * channels were given, it creates the builders from the first measurement line.
 */
#include "report_source.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host.hpp"
#include "stop_signal.hpp"

namespace vqtool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace vq::analysis;

// Wall-clock limit for a live source read without --seconds; recordings get no wall limit (wall is
// -1 for them in ReadSource).
constexpr double kLiveSecondsDefault = 10;
// Caps held_ in Feed: a source that never sends a measurement line keeps only its latest 4096
// lines, dropping the oldest first.
constexpr std::size_t kMaxHeldLines = 4096;

// One line on standard error, rewritten in place, while stderr is a terminal.
class Progress {
 public:
  Progress() : shown_(vq::kit::IsTerminal(2)) {}
  // True at most once per 500 ms and never off a terminal; it restarts the timer as it answers, so
  // call it right before Show. last_ starts at the clock's epoch, so the first call is due.
  bool Due() {
    if (!shown_ || Clock::now() - last_ < std::chrono::milliseconds(500)) return false;
    last_ = Clock::now();
    return true;
  }
  void Show(const std::string& text) {
    if (!shown_) return;
    // The width "%-70.70s" pads and cuts every text to 70 columns, so after the carriage return a
    // shorter text fully covers a longer earlier one.
    std::fprintf(stderr, "\r%-70.70s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  void Done() {
    // Blanks the 70 columns and returns to the line start so later output begins clean; without a
    // Show since the last Done nothing is written.
    if (drawn_) std::fprintf(stderr, "\r%70s\r", "");
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

std::string Acquired(const ChannelSeries& series, long long reports) {
  char text[128];
  std::snprintf(text, sizeof text, "reading: %lld reports, %.1f s of data (Ctrl+C analyses what is read)", reports,
                series.Span());
  return text;
}

// Connection names such as DemoData or a device fail is_regular_file and go to ReadSource. A file
// shorter than 4096 bytes is judged on what it has, since gcount trims the buffer to the bytes
// read.
bool IsReportLineFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return LooksLikeReportLines(head);
}

bool ReadLineFile(const ReportReadOptions& o, ChannelSeries& series, long long& reports) {
  std::ifstream in(o.source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vqtool %s: cannot read %s: %s\n", o.command, o.source.c_str(), std::strerror(errno));
    return false;
  }
  Progress progress;
  std::string line;
  while (!StopRequested() && std::getline(in, line)) {
    // Files with CRLF endings lose the \r here, so the builders see the same text as from LF
    // files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    series.Feed(line);
    ++reports;
    // A negative o.seconds means no limit; otherwise reading ends once the data span reaches it.
    if (o.seconds >= 0 && series.Span() >= o.seconds) break;
    // The mask lets the clock be checked only on every 4096th line (4096, 8192, ...), keeping
    // progress cheap on large files.
    if ((reports & 0xFFF) == 0 && progress.Due()) progress.Show(Acquired(series, reports));
  }
  progress.Done();
  return true;
}

// A recording or a live source, read through the library's exports.
bool ReadSource(VqApi& api, const ReportReadOptions& o, ChannelSeries& series, long long& reports) {
  // One byte beyond the library's text size, so buf[VQ_TEXT_BUFFER_SIZE] can always be set to a
  // terminator after each GetReport. On a failed open the same buffer is printed as the library's
  // answer.
  char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
  std::snprintf(buf, sizeof buf, "%s", o.source.c_str());
  if (api.Multi_OpenConnection(0, buf, 1) != 1) {
    std::fprintf(stderr, "vqtool %s: cannot open '%s': %.1024s\n", o.command, o.source.c_str(), buf);
    return false;
  }
  const bool file = api.Multi_IsFileDevice(0) == 1;
  for (const auto& c : o.commands) {
    char cmd[VQ_TEXT_BUFFER_SIZE] = {};
    // copy does not terminate, but the array is zeroed and the validators keep commands shorter
    // than it. The length passed is the byte count, so zero bytes inside a command are still sent.
    c.copy(cmd, sizeof cmd);
    if (api.Multi_SendCommand(0, cmd, static_cast<int32_t>(c.size())) != 1)
      std::fprintf(stderr, "vqtool %s: command refused: %.1024s\n", o.command, cmd);
  }
  // Example: a live source without --seconds gives wall 10 and the notice below; a recording gives
  // -1, so only its end, the data span or a stop ends it.
  const double wall = file ? -1 : (o.seconds >= 0 ? o.seconds : kLiveSecondsDefault);
  if (!file && o.seconds < 0) std::fprintf(stderr, "reading %g s of the live source (--seconds S for more)\n", wall);
  const auto start = Clock::now();
  int idle = 0;
  Progress progress;
  while (!StopRequested()) {
    if (progress.Due()) progress.Show(Acquired(series, reports));
    if (wall >= 0 && std::chrono::duration<double>(Clock::now() - start).count() >= wall) break;
    if (o.seconds >= 0 && series.Span() >= o.seconds) break;
    const int32_t r = api.Multi_GetReport(0, buf);
    buf[VQ_TEXT_BUFFER_SIZE] = '\0';
    if (r == 7) break;  // the replay reached its end or the device went away
    if (buf[0] != '\0') {  // error texts too: the builder takes them for gaps
      series.Feed(buf);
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

}  // namespace

// One builder per requested channel; with an empty list builders_ stays empty and Feed creates
// them from the first measurement line.
ChannelSeries::ChannelSeries(std::vector<int> channels, double nominal)
    : channels_(std::move(channels)), nominal_(nominal) {
  for (const int c : channels_) builders_.emplace_back(ReportSeriesBuilder::Options{c, nominal_, true});
}

// Until a line reports measurement channels, lines are held. The first one with count channels
// creates builders 1..count, replays the held lines to each in arrival order, and is then fed
// itself below.
void ChannelSeries::Feed(std::string_view line) {
  if (builders_.empty()) {
    const int count = MeasurementChannels(line);
    if (count == 0) {
      if (held_.size() == kMaxHeldLines) held_.pop_front();
      held_.emplace_back(line);
      return;
    }
    for (int c = 1; c <= count; ++c) {
      channels_.push_back(c);
      builders_.emplace_back(ReportSeriesBuilder::Options{c, nominal_, true});
    }
    for (const auto& h : held_)
      for (auto& b : builders_) b.Feed(h);
    held_.clear();
  }
  for (auto& b : builders_) b.Feed(line);
}

// Reads the span of the first builder only; 0 while no measurement line has created builders.
double ChannelSeries::Span() const { return builders_.empty() ? 0.0 : builders_.front().Span(); }

std::vector<StabilitySeries> ChannelSeries::Finish() const {
  std::vector<StabilitySeries> out;
  for (const auto& b : builders_) out.push_back(b.Finish());
  return out;
}

bool ReadReports(VqApi& api, const ReportReadOptions& o, ChannelSeries& series, long long& reports) {
  return IsReportLineFile(o.source) ? ReadLineFile(o, series, reports) : ReadSource(api, o, series, reports);
}

}  // namespace vqtool

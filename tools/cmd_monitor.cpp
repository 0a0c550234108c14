// vqtool monitor: a live stability monitor in the browser. The source is read on this
// thread; a web server shows each channel's frequency or time error and the sigma-tau
// plot as the data arrive.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "monitor/monitor_server.hpp"
#include "monitor/monitor_state.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace embedded {
struct File {
  const char* url;
  const char* type;
  const unsigned char* data;
  std::size_t size;
};
const File* MonitorAssets(std::size_t& count);
}  // namespace embedded

namespace {

using Clock = std::chrono::steady_clock;
using namespace vq::analysis;

// The plotting library comes from the system's own package, as installed, never from a
// network: lab computers are often offline.
constexpr const char* kDygraphsDir = "/usr/share/javascript/dygraphs/";

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

bool Assets(std::map<std::string, monitor::Asset>& assets, std::string& error) {
  std::size_t count = 0;
  const embedded::File* files = embedded::MonitorAssets(count);
  for (std::size_t i = 0; i < count; ++i)
    assets[files[i].url] = {files[i].type, std::string(reinterpret_cast<const char*>(files[i].data), files[i].size)};
  for (const auto& [url, file, type] : {std::tuple{"/dygraph.min.js", "dygraph.min.js", "text/javascript"},
                                        std::tuple{"/dygraph.min.css", "dygraph.min.css", "text/css"}}) {
    std::string body;
    if (!ReadFile(std::string(kDygraphsDir) + file, body)) {
      error = std::string("the page's plots need the dygraphs library (Debian package libjs-dygraphs): cannot read ") +
              kDygraphsDir + file;
      return false;
    }
    assets[url] = {type, std::move(body)};
  }
  return true;
}

// A source that has nothing more for now is asked again after this: a card at 1 ms then
// hands over some ten lines a turn instead of one, and each turn's cost (the state's lock,
// the waking) is spread over them; the page's delay grows by as much, against the 300 ms
// between the page's updates. A replay has no pace of its own: it is only asked again
// soon, until it has said it ended.
std::chrono::milliseconds DrainedPause(bool file) { return std::chrono::milliseconds(file ? 2 : 10); }

// One turn of reading a connection: up to a few thousand lines, so that a fast source and
// the page's requests take turns on the state's lock. A live source hands out a line as it
// comes, so a turn also ends after a while: the page must not wait for a batch to fill.
// True when the source has ended; `failure` then says why if it failed. `drained`: the
// turn ended because the source had no more for now.
bool ReadTurn(VqApi& api, int32_t index, bool file, std::vector<std::string>& lines, int& idle,
              std::string& failure, bool& drained) {
  drained = false;
  char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
  lines.clear();
  const auto turnEnd = Clock::now() + std::chrono::milliseconds(50);
  while (lines.size() < 4096 && Clock::now() < turnEnd) {
    const int32_t r = api.Multi_GetReport(index, buf);
    buf[VQ_TEXT_BUFFER_SIZE] = '\0';
    if (buf[0] != '\0') {
      lines.emplace_back(buf);
      idle = 0;
      continue;
    }
    if (r == 7) return true;  // the replay reached its end or the device went away
    if (r != 1 && r != 6) {
      failure = "read ended with result " + std::to_string(r);
      return true;
    }
    // A closed replay answers empty lines for ever: its end is reached.
    if (file && api.Multi_GetBufferAmount(index) == 0 && ++idle > 200) return true;
    drained = true;
    break;
  }
  return false;
}

// The run to compare with, read whole on a thread of its own while the live one is shown.
void ReadCompare(VqApi& api, const std::string& path, monitor::MonitorState& state, const std::atomic<bool>& stop) {
  const int32_t index = api.CreateMultiSource();
  char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
  std::snprintf(buf, sizeof buf, "%s", path.c_str());
  if (index <= 0 || api.Multi_OpenConnection(index, buf, 1) != 1) {
    state.Note("cannot open " + path + ": " + std::string(buf), true);
    state.SetEnded(true);
    return;
  }
  const bool file = api.Multi_IsFileDevice(index) == 1;
  std::vector<std::string> lines;
  int idle = 0;
  std::string failure;
  while (!stop) {
    bool drained = false;
    const bool end = ReadTurn(api, index, file, lines, idle, failure, drained);
    if (!lines.empty()) state.FeedLines(lines);
    if (end) break;
    if (drained) std::this_thread::sleep_for(DrainedPause(file));
  }
  if (!failure.empty()) state.Note(failure, true);
  state.SetEnded(true);
  api.Multi_CloseConnection(index);
}

// A column file read whole; false with the reason (the line that could not be read).
bool ReadColumns(const std::string& path, const ColumnFileOptions& options, StabilitySeries& out, std::string& error) {
  try {
    out = ReadColumnFile(path, options);
    return true;
  } catch (const ColumnFileError& e) {
    error = path + ": " + e.what();
    return false;
  }
}

// A column file to compare with: a bad one says so on the page, as a source that cannot be
// opened does.
void ReadCompareColumns(const std::string& path, const ColumnFileOptions& options, monitor::MonitorState& state,
                        const std::atomic<bool>& stop) {
  StabilitySeries series;
  std::string error;
  if (ReadColumns(path, options, series, error))
    state.FeedSeries(series, [&stop] { return stop.load(); });
  else
    state.Note("cannot read " + error, true);
  state.SetEnded(true);
}

}  // namespace

int CmdMonitor(VqApi& api, const MonitorOptions& o) {
  monitor::MonitorState::Options so;
  so.nominal = o.nominal;
  so.source = o.source;
  so.channels = o.channels;
  so.commandsAllowed = o.allowCommands;
  so.exactFactor = o.exactFactor;
  if (!o.deviations.empty()) {
    so.deviations.clear();
    for (const auto& name : o.deviations) {
      Deviation d{};
      if (ParseDeviation(name, d) && StreamingDeviations::Supports(d)) so.deviations.push_back(d);
    }
  }
  std::string error;
  std::map<std::string, monitor::Asset> assets;
  if (!Assets(assets, error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    return 1;
  }

  ColumnFileOptions columnOptions, compareColumnOptions;
  if (!ColumnFileOptionsOf(o.columns, "", columnOptions, error) ||
      !ColumnFileOptionsOf(o.compareColumns, "compare-", compareColumnOptions, error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    return 2;
  }
  const bool columns = !o.columns.data.empty();
  if (columns) so.commandsAllowed = false;
  if (columns && !o.commands.empty()) {
    std::fprintf(stderr, "vqtool monitor: a column file takes no commands\n");
    return 2;
  }
  if (!o.compareColumns.data.empty() && o.compare.empty()) {
    std::fprintf(stderr, "vqtool monitor: --compare-data names how to read the --compare FILE, which is missing\n");
    return 2;
  }
  const std::string& source = o.source;
  StabilitySeries sourceSeries;
  if (columns) {
    if (!ReadColumns(source, columnOptions, sourceSeries, error)) {
      std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
      return 1;
    }
    so.replay = true;
  } else {
    char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
    std::snprintf(buf, sizeof buf, "%s", source.c_str());
    if (api.Multi_OpenConnection(0, buf, 1) != 1) {
      std::fprintf(stderr, "vqtool monitor: cannot open '%s': %.1024s\n", source.c_str(), buf);
      return 1;
    }
    so.replay = api.Multi_IsFileDevice(0) == 1;
  }
  monitor::MonitorState state(so);
  state.StartViews();
  state.Note("opened " + source, false);
  std::unique_ptr<monitor::MonitorState> compare;
  std::atomic<bool> stopCompare{false};
  std::thread compareThread;
  if (!o.compare.empty()) {
    monitor::MonitorState::Options co = so;
    co.source = o.compare;
    co.replay = true;
    co.commandsAllowed = false;
    compare = std::make_unique<monitor::MonitorState>(co);
    if (o.compareColumns.data.empty())
      compareThread = std::thread([&api, &o, &compare, &stopCompare] { ReadCompare(api, o.compare, *compare, stopCompare); });
    else
      compareThread = std::thread([&o, &compareColumnOptions, &compare, &stopCompare] {
        ReadCompareColumns(o.compare, compareColumnOptions, *compare, stopCompare);
      });
  }
  auto send = [&api](const std::string& bytes, std::string& text) {
    char cmd[VQ_TEXT_BUFFER_SIZE + 1] = {};
    std::memcpy(cmd, bytes.data(), std::min(bytes.size(), static_cast<std::size_t>(VQ_TEXT_BUFFER_SIZE)));
    const int32_t r = api.Multi_SendCommand(0, cmd, static_cast<int32_t>(bytes.size()));
    cmd[VQ_TEXT_BUFFER_SIZE] = '\0';
    text = r == 1 ? "sent" : "refused (" + std::to_string(r) + "): " + std::string(cmd);
    return r == 1;
  };
  for (const auto& c : o.commands) {
    std::string text;
    const bool ok = send(c, text);
    state.Note("command on opening: " + text, !ok);
    if (!ok) std::fprintf(stderr, "vqtool monitor: a command was %s\n", text.c_str());
  }
  monitor::MonitorServer::Options mo;
  mo.bind = o.bind;
  mo.port = static_cast<int>(o.port);
  mo.allowCommands = so.commandsAllowed;
  monitor::MonitorServer server(state, std::move(assets), send, mo);
  if (compare) server.SetCompare(compare.get());
  auto endCompare = [&] {
    stopCompare = true;
    if (compareThread.joinable()) compareThread.join();
  };
  if (!server.Start(error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    endCompare();
    if (!columns) api.Multi_CloseConnection(0);
    return 1;
  }
  const std::string host = o.bind.find(':') != std::string::npos ? "[" + o.bind + "]" : o.bind;
  std::printf("http://%s:%d/\n", host.c_str(), server.port());
  std::fflush(stdout);
  std::fprintf(stderr, "monitoring %s; %s; Ctrl-C ends\n", source.c_str(),
               o.allowCommands ? "the page may send commands" : "read-only");

  CatchStopSignals();
  if (columns) {
    state.FeedSeries(sourceSeries, [] { return StopRequested(); });
    state.SetEnded(true);
    state.Note("end of the column file", false);
    std::fprintf(stderr, "the column file's %zu readings are in; the page stays until Ctrl-C\n", sourceSeries.measurements);
  }
  const bool file = columns || api.Multi_IsFileDevice(0) == 1;
  const auto start = Clock::now();
  std::vector<std::string> lines;
  bool reading = !columns;
  int idle = 0;
  while (!StopRequested()) {
    if (o.seconds >= 0 && std::chrono::duration<double>(Clock::now() - start).count() >= o.seconds) break;
    if (!reading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string failure;
    bool drained = false;
    const bool end = ReadTurn(api, 0, file, lines, idle, failure, drained);
    if (!lines.empty()) state.FeedLines(lines);
    if (end) {
      if (!failure.empty()) state.Note(failure, true);
      state.SetEnded(true);
      state.Note(file ? "end of the recording" : "the source ended", false);
      std::fprintf(stderr, "the source ended after %llu lines; the page stays until Ctrl-C\n",
                   static_cast<unsigned long long>(state.lines()));
      reading = false;
      continue;
    }
    if (drained) std::this_thread::sleep_for(DrainedPause(file));
  }
  server.Stop();
  endCompare();
  if (!columns) api.Multi_CloseConnection(0);
  ReleaseStopSignals();
  SayStopped(static_cast<long long>(state.lines()));
  return StopExitStatus(0);
}

}  // namespace vqtool

// vqtool monitor: a live stability monitor in the browser. The source is read on this
// thread; a web server shows each channel's frequency or time error and the sigma-tau
// plot as the data arrive.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "monitor/monitor_server.hpp"
#include "monitor/monitor_state.hpp"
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

std::atomic<int> gStopSignal{0};

extern "C" void OnStopSignal(int signal) { gStopSignal = signal; }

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

bool ParseList(const std::string& text, std::vector<int>& out, std::string& error) {
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 1 || v > LiveSeries::kMaxChannels) {
      error = "--channels wants numbers 1 to 24 separated by commas, got '" + text + "'";
      return false;
    }
    out.push_back(static_cast<int>(v));
  }
  return true;
}

}  // namespace

int CmdMonitor(VqApi& api, const Args& args) {
  CLI::App app{"A live stability monitor in the browser: each channel's fractional frequency or time error\n"
               "against time and the sigma-tau plot, updated as the source delivers. Serves the page on\n"
               "http://127.0.0.1:PORT/ and prints that address; Ctrl-C ends it.",
               "vqtool monitor"};
  std::vector<std::string> sourceWords;
  std::string channels, bind = "127.0.0.1", devs = "oadev,mdev";
  int port = 0;
  double nominal = 0, seconds = -1;
  std::vector<std::string> commands;
  bool allowCommands = false;
  std::int64_t exactFactor = 4096;
  app.add_option("SOURCE", sourceWords,
                 "a connection string: DemoData, a recording (add ' WAIT_INTERVAL' to replay it at its own pace),\n"
                 "a serial port, 'USB: <serial>', a network card, TCP:host:port, ARCHIVE:host:port ...")
      ->required();
  app.add_option("--channels", channels, "channels to analyse, e.g. 1,2,5 (default: every channel measured)");
  app.add_option("--port", port, "the page's port (default 0: the system picks one)")->check(CLI::Range(0, 65535));
  app.add_option("--bind", bind, "the address to serve on (default 127.0.0.1, this computer only)");
  app.add_option("--nominal", nominal, "the nominal frequency in Hz (default: estimated per channel, and said so)")
      ->check(CLI::PositiveNumber);
  app.add_option("--dev", devs, "deviations in the sigma-tau plot (default oadev,mdev; of adev,oadev,mdev,tdev,hdev,ohdev)");
  app.add_option("--cmd", commands, "a command in hexadecimal sent after opening (repeatable)");
  app.add_flag("--allow-commands", allowCommands, "let the page send commands to the card (default: read-only)");
  app.add_option("--seconds", seconds, "stop after S seconds (default: until Ctrl-C)")->check(CLI::NonNegativeNumber);
  app.add_option("--exact-factor", exactFactor,
                 "averaging factors up to this use every point (default 4096); larger ones every 2^k-th, which\n"
                 "bounds the memory per channel")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 20));
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::string source;
  for (const auto& w : sourceWords) source += (source.empty() ? "" : " ") + w;

  monitor::MonitorState::Options so;
  so.nominal = nominal;
  so.source = source;
  so.commandsAllowed = allowCommands;
  so.exactFactor = exactFactor;
  std::string error;
  if (!channels.empty() && !ParseList(channels, so.channels, error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    return 2;
  }
  so.deviations.clear();
  {
    std::stringstream s(devs);
    std::string name;
    while (std::getline(s, name, ',')) {
      Deviation d{};
      if (!ParseDeviation(name, d) || !StreamingDeviations::Supports(d)) {
        std::fprintf(stderr, "vqtool monitor: --dev: '%s' is not one of adev,oadev,mdev,tdev,hdev,ohdev\n",
                     name.c_str());
        return 2;
      }
      so.deviations.push_back(d);
    }
  }
  std::vector<std::string> commandBytes;
  for (const auto& c : commands) {
    std::string bytes;
    if (!ParseHexBytes(c, bytes) || bytes.empty()) {
      std::fprintf(stderr, "vqtool monitor: not a command in hexadecimal: %s\n", c.c_str());
      return 2;
    }
    commandBytes.push_back(bytes);
  }
  std::map<std::string, monitor::Asset> assets;
  if (!Assets(assets, error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    return 1;
  }

  char buf[VQ_TEXT_BUFFER_SIZE + 1] = {};
  std::snprintf(buf, sizeof buf, "%s", source.c_str());
  if (api.Multi_OpenConnection(0, buf, 1) != 1) {
    std::fprintf(stderr, "vqtool monitor: cannot open '%s': %.1024s\n", source.c_str(), buf);
    return 1;
  }
  monitor::MonitorState state(so);
  state.Note("opened " + source, false);
  auto send = [&api](const std::string& bytes, std::string& text) {
    char cmd[VQ_TEXT_BUFFER_SIZE + 1] = {};
    std::memcpy(cmd, bytes.data(), std::min(bytes.size(), static_cast<std::size_t>(VQ_TEXT_BUFFER_SIZE)));
    const int32_t r = api.Multi_SendCommand(0, cmd, static_cast<int32_t>(bytes.size()));
    cmd[VQ_TEXT_BUFFER_SIZE] = '\0';
    text = r == 1 ? "sent" : "refused (" + std::to_string(r) + "): " + std::string(cmd);
    return r == 1;
  };
  for (const auto& c : commandBytes) {
    std::string text;
    const bool ok = send(c, text);
    state.Note("command on opening: " + text, !ok);
    if (!ok) std::fprintf(stderr, "vqtool monitor: a command was %s\n", text.c_str());
  }
  monitor::MonitorServer::Options mo;
  mo.bind = bind;
  mo.port = port;
  mo.allowCommands = allowCommands;
  monitor::MonitorServer server(state, std::move(assets), send, mo);
  if (!server.Start(error)) {
    std::fprintf(stderr, "vqtool monitor: %s\n", error.c_str());
    api.Multi_CloseConnection(0);
    return 1;
  }
  std::printf("http://%s:%d/\n", bind.find(':') != std::string::npos ? ("[" + bind + "]").c_str() : bind.c_str(),
              server.port());
  std::fflush(stdout);
  std::fprintf(stderr, "monitoring %s; %s; Ctrl-C ends\n", source.c_str(),
               allowCommands ? "the page may send commands" : "read-only");

  gStopSignal = 0;
  auto previousInt = std::signal(SIGINT, OnStopSignal);
  auto previousTerm = std::signal(SIGTERM, OnStopSignal);
  const bool file = api.Multi_IsFileDevice(0) == 1;
  const auto start = Clock::now();
  std::vector<std::string> lines;
  bool reading = true;
  int idle = 0;
  while (gStopSignal == 0) {
    if (seconds >= 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) break;
    if (!reading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Up to a few thousand lines per turn of the state's lock, so that a fast source and
    // the page's requests take turns.
    lines.clear();
    bool end = false;
    while (lines.size() < 4096) {
      const int32_t r = api.Multi_GetReport(0, buf);
      buf[VQ_TEXT_BUFFER_SIZE] = '\0';
      if (buf[0] != '\0') {
        lines.emplace_back(buf);
        idle = 0;
        continue;
      }
      if (r == 7) end = true;  // the replay reached its end or the device went away
      else if (r != 1 && r != 6) state.Note("read ended with result " + std::to_string(r), true), end = true;
      // A closed replay answers empty lines for ever: its end is reached.
      else if (file && api.Multi_GetBufferAmount(0) == 0 && ++idle > 200) end = true;
      break;
    }
    if (!lines.empty()) state.FeedLines(lines);
    if (end) {
      state.SetEnded(true);
      state.Note(file ? "end of the recording" : "the source ended", false);
      std::fprintf(stderr, "the source ended after %llu lines; the page stays until Ctrl-C\n",
                   static_cast<unsigned long long>(state.lines()));
      reading = false;
      continue;
    }
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);
  server.Stop();
  api.Multi_CloseConnection(0);
  std::fprintf(stderr, "stopped after %llu reports\n", static_cast<unsigned long long>(state.lines()));
  return gStopSignal != 0 ? 128 + gStopSignal.load() : 0;
}

}  // namespace vqtool

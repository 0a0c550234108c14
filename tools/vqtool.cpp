// vqtool: the library's command-line companion. It loads the library at run time
// by name, exactly as a measurement application does, and calls its exports.
#include "vqtool.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "bridge/options.hpp"
#include "host.hpp"
#include "stability/deviations.hpp"

#ifndef VQ_LIBRARY_NAME
// The file to load when the build names none. LoadLibrary also looks for it beside the program,
// one folder up and inside a folder named by the environment.
#define VQ_LIBRARY_NAME "libVQ_Library_64.so"
#endif
#ifndef VQ_TOOL_VERSION
// Printed by --version when the build passes no version.
#define VQ_TOOL_VERSION "unknown"
#endif

namespace vqtool {

// Builds the candidate list for api.LoadFirst. An environment setting yields exactly one
// candidate; otherwise the library beside the program and one folder up, if they exist, come
// first, then the bare name. On success loadedFile holds the loaded path, made canonical when that
// works.
bool LoadLibrary(VqApi& api, std::string& loadedFile, std::string& error) {
  std::vector<std::string> candidates;
  // A library the user named and that does not load is an error: taking another copy
  // silently would hide which code is measuring.
  // VQ_LIBRARY_PATH is the name every tool reads (Python too); VQ_LIBRARY, this tool's
  // older name, still works. A folder stands for the library file in it.
  const char* env = std::getenv("VQ_LIBRARY_PATH");
  // An empty VQ_LIBRARY_PATH counts as unset and falls through to VQ_LIBRARY.
  if (env == nullptr || *env == '\0') env = std::getenv("VQ_LIBRARY");
  if (env != nullptr && *env != '\0') {
    std::error_code ec;
    // A folder gets the file name appended: VQ_LIBRARY_PATH=/opt/vq tries
    // /opt/vq/libVQ_Library_64.so with the default name. Anything else is tried as given, even if
    // it does not exist, so the load error names it.
    candidates.emplace_back(std::filesystem::is_directory(env, ec) ? (std::filesystem::path(env) / VQ_LIBRARY_NAME).string()
                                                                   : std::string(env));
  } else {
    // The folder text is joined to the file names without adding a separator.
    const std::string here = vq::kit::HostProgramFolder();
    std::error_code ec;
    // "../" VQ_LIBRARY_NAME is joined at compile time into one literal.
    for (const std::string& c : {here + VQ_LIBRARY_NAME, here + "../" VQ_LIBRARY_NAME})
      if (std::filesystem::exists(c, ec)) candidates.push_back(c);
    // The bare name comes last, leaving the search to the system's loader.
    candidates.emplace_back(VQ_LIBRARY_NAME);
  }
  if (!api.LoadFirst(candidates, error)) return false;
  loadedFile = api.library.FilePath();
  std::error_code ec;
  // Resolves links and relative parts so the output names the real file; on failure the reported
  // path is kept.
  const auto canonical = std::filesystem::canonical(loadedFile, ec);
  if (!ec) loadedFile = canonical.string();
  return true;
}

// Serves both the version subcommand and --version.
int CmdVersion(VqApi& api, const std::string& loadedFile) {
  std::printf("VQ_Library_64 %s\nlibrary file: %s\n", api.Multi_GetDLLVersion(), loadedFile.c_str());
  return 0;
}

int CmdHosts(VqApi& api) {
  // The prints use %.80s, so a text filling all 80 bytes without a terminator is still read no
  // further than the buffer.
  char host[80] = {}, ips[80] = {}, err[80] = {};
  const int32_t r = api.Multi_GetHostAndIPs(host, ips, err);
  if (r == 0) {
    std::fprintf(stderr, "host and addresses could not be read (result 0); see the library log\n");
    return 1;
  }
  std::printf("host: %.80s\naddresses: %.80s\n", host, ips);
  // Result 6 still prints both texts, with a note that one was cut.
  if (r == 6) std::printf("(a text was cut to 80 bytes)\n");
  return 0;
}

}  // namespace vqtool

namespace {

using namespace vqtool;

// Status of a command line that cannot be run: wrong option, bad number, missing argument.
constexpr int kUsageStatus = 2;
// Status when the library cannot be loaded.
constexpr int kLibraryStatus = 3;

// Footer of the top-level help; the statuses listed are the ones main and the runners return.
const char* const kEnvironment =
    "Environment:\n"
    "  VQ_LIBRARY_PATH  the library file (or its folder) to load; no other copy is tried when it\n"
    "                   does not load (VQ_LIBRARY is the older name of the same setting)\n"
    "  VQ_SYSTEM_ROOT   read cards and ports below this folder instead of / (tests, emulate usb)\n"
    "  VQ_PYTHON        the Python that draws stability --plot (default /usr/bin/python3)\n"
    "  VQ_PYTHON_PACKAGE_DIR  a folder with the vq package that plot takes instead of the installed one\n"
    "  VQ_MQTT_PASSWORD the broker password of bridge mqtt\n"
    "Exit status: 0 done, 1 failed, 2 bad command line, 3 library not loaded,\n"
    "  4 bridge mqtt: the source closed for good (a supervisor may start it again),\n"
    "  130 or 143 stopped by SIGINT (Ctrl+C) or SIGTERM after flushing what was read.";

// Footer shared by stream and send, describing the connection texts they accept.
const char* const kConnections =
    "CONNECTION: DemoData (the simulator), a recording (run.bin, ..._VQ_ReportData.txt, with\n"
    "  \" LOOP_FOR_EVER\" or \" WAIT_INTERVAL\"), a serial port (/dev/ttyUSB0:115200, COM3:9600), a USB\n"
    "  card as `vqtool list` names it (\"USB: 00C0FFEE\"), a network card (192.168.1.50[:PORT]),\n"
    "  a data server (TCP:HOST:PORT) or its archive (\"ARCHIVE:HOST:PORT 20240101_120000;20240101_140000\"),\n"
    "  a CAN node (CAN:DIZID1 CHANNEL2); \"USERID=n ...\" picks a user.";

// Every command's run, once its options are parsed.
struct Runner {
  // Called after parsing with the API and the loaded library's file path, which is empty when
  // nothing was loaded; its return value is the exit status.
  std::function<int(VqApi&, const std::string&)> run;
  // False skips loading the library (emulate), so such commands run even without one.
  bool needsLibrary = true;
};

// Joins positional words with single blanks: `vqtool stream USB: 00C0FFEE` opens "USB: 00C0FFEE".
std::string JoinWords(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

// A number, whole text or nothing, within [low, high]. The message names the value and the
// range in plain numbers.
template <typename T>
CLI::Validator InRange(T low, T high) {
  // Returning an empty string accepts the text, in CLI11's convention. The bounds are inclusive,
  // and the test is written as !(in range), so a double that is NaN is rejected too.
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        T value{};
        if (!CLI::detail::lexical_cast(text, value)) return "not a number: " + text;
        if (!(value >= low && value <= high)) {
          std::ostringstream range;
          range << text << " is out of range, " << low << " to " << high;
          return range.str();
        }
        return {};
      },
      "");
}

// Upper bound of the seconds options: large enough that the limit never binds.
constexpr double kForever = 1e9;  // seconds: no limit a user would mean

// CLI11's validator for command bytes in hexadecimal.
CLI::Validator HexCommand() {
  // Accepts text that ParseHexBytes turns into 1 to VQ_TEXT_BUFFER_SIZE-1 bytes, the size
  // ReadSource's zeroed command array can hold with a terminator.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string bytes;
        if (ParseHexBytes(text, bytes) && !bytes.empty() && bytes.size() < VQ_TEXT_BUFFER_SIZE) return {};
        return "not a command in hexadecimal: " + text;
      },
      "");
}

CLI::Validator TimedHexCommand() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto colon = text.find(':');
        double at = 0;
        std::string bytes;
        // Splits at the first colon; the time must parse and be at least 0, which also rejects
        // NaN. "2.5:3F0C" sends 3F 0C after 2.5 s.
        if (colon == std::string::npos || !CLI::detail::lexical_cast(text.substr(0, colon), at) || !(at >= 0))
          return "wants SECONDS:HEX, got " + text;
        if (!ParseHexBytes(text.substr(colon + 1), bytes) || bytes.empty() || bytes.size() >= VQ_TEXT_BUFFER_SIZE)
          return "not a command in hexadecimal: " + text.substr(colon + 1);
        return {};
      },
      "");
}

// Ignores the parse result: it is called only on text the hex validators accepted.
std::string Bytes(const std::string& hex) {
  std::string bytes;
  ParseHexBytes(hex, bytes);
  return bytes;
}

// One value per occurrence, repeatable: a following positional is never taken as a second value.
CLI::Option* Repeatable(CLI::Option* o) {
  // TakeAll keeps every occurrence. expected(1) with allow_extra_args(false) makes `--cmd 23
  // DemoData` leave DemoData to the positional.
  return o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
}

// The options every command that reads a source for analysis shares, with one range each.
CLI::Option* AddReadSeconds(CLI::App* sub, double& seconds) {
  // 0 is allowed; the help's live default of 10 s applies when the option is absent.
  return sub->add_option("--seconds", seconds, "read at most S seconds of data (live: default 10)")
      ->check(InRange(0.0, kForever))
      ->type_name("S");
}

CLI::Option* AddNominal(CLI::App* sub, double& nominal, const char* help) {
  return sub->add_option("--nominal", nominal, help)->check(InRange(1e-9, 1e12))->type_name("HZ");
}

// --data, --tau0 and --tags of a column file, or --compare-data ... with prefix "compare-".
void AddColumnFileOptions(CLI::App* sub, ColumnFileCli& c, const std::string& prefix, const std::string& file) {
  // An empty prefix gives --data, --tau0 and --tags; "compare-" gives --compare-data and so on,
  // each bound to its own ColumnFileCli.
  sub->add_option("--" + prefix + "data", c.data, file + " is a column file of phase (s) or fractional frequency values")
      ->check(CLI::IsMember({"phase", "freq"}))
      ->type_name("TYPE");
  sub->add_option("--" + prefix + "tau0", c.tau0, "a column file's interval (default: from its time tags)")
      ->check(InRange(1e-15, kForever))
      ->type_name("S");
  sub->add_option("--" + prefix + "tags", c.tags, "a column file's time tags: mjd, seconds or auto (default)")
      ->check(CLI::IsMember({"auto", "mjd", "seconds"}))
      ->type_name("KIND");
}

// Each --cmd is checked on its own by HexCommand and kept as its own entry.
CLI::Option* AddCommands(CLI::App* sub, std::vector<std::string>& cmds, const char* help) {
  return Repeatable(sub->add_option("--cmd", cmds, help)->check(HexCommand())->type_name("HEX"));
}

// The Add* functions all follow one pattern. Parsed values land in a State held by shared_ptr,
// which the runner lambda also owns, so the bound fields outlive this function. The runner turns
// the texts into the command's options only after parsing.
void AddStream(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand("stream", "open a connection (default DemoData) and print its reports, one a line");
  struct State {
    std::vector<std::string> connection, cmds, ats;
    StreamOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("CONNECTION", s->connection, "what to open (default DemoData); words are joined with blanks");
  sub->add_option("--count", s->o.count, "stop after N reports")
      ->check(InRange<long long>(0, std::numeric_limits<long long>::max()))
      ->type_name("N");
  sub->add_option("--seconds", s->o.seconds, "stop after S seconds")->check(InRange(0.0, kForever))->type_name("S");
  AddCommands(sub, s->cmds, "send a command right after opening (repeatable)");
  Repeatable(sub->add_option("--at", s->ats, "send a command S seconds after opening (repeatable)")
                 ->check(TimedHexCommand())
                 ->type_name("S:HEX"));
  sub->add_flag("--records", s->o.records, "print decoded 512-byte records instead of lines");
  sub->add_flag("--no-timestamps", s->o.noTimestamps, "leave out the time-stamp lines (7000, 7015, 7016)");
  sub->add_flag("--header", s->o.header,
                "print a line starting with # that names the columns before the first measurement\n"
                "and whenever the mode, interval or channel count changes");
  sub->footer(std::string(kConnections) +
              "\nReport lines go to standard output; sent commands, refusals, status texts and the\n"
              "progress of a replay into a pipe go to standard error.");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    if (!s->connection.empty()) s->o.connection = JoinWords(s->connection);
    // Plain --cmd commands become timed commands at 0 s, sent right after opening.
    for (const auto& c : s->cmds) s->o.commands.push_back({0, Bytes(c)});
    for (const auto& a : s->ats) {
      // The validator guarantees the colon and both parts, so the cast and substr work on checked
      // text.
      const auto colon = a.find(':');
      TimedCommand c;
      CLI::detail::lexical_cast(a.substr(0, colon), c.at);
      c.bytes = Bytes(a.substr(colon + 1));
      s->o.commands.push_back(c);
    }
    return CmdStream(api, s->o);
  }};
}

void AddSend(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand("send", "open a connection, send each command, print the library's answer");
  struct State {
    std::vector<std::string> cmds;
    SendOptions o;
  };
  auto s = std::make_shared<State>();
  // One string, unlike stream's word list, so a connection with blanks needs quoting.
  sub->add_option("CONNECTION", s->o.connection, "what to open (quote it when it holds blanks)")->required();
  sub->add_option("HEX", s->cmds, "commands in hexadecimal, e.g. 23 or \"3F 0C\"")
      ->required()
      ->check(HexCommand())
      ->type_name("HEX");
  sub->footer(std::string(kConnections) + "\nExample: vqtool send DemoData 23 (a measurement every 10 ms).");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    for (const auto& c : s->cmds) s->o.commands.push_back(Bytes(c));
    return CmdSend(api, s->o);
  }};
}

void AddServe(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand(
      "serve", "open a connection (default DemoData) and serve its reports over TCP; prints PORT N");
  struct State {
    std::vector<std::string> connection;
    ServeOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("CONNECTION", s->connection, "what to open (default DemoData)");
  // 0 lets the system pick a port, which the command prints.
  sub->add_option("--port", s->o.port, "the request port (default: the system picks one)")
      ->check(InRange(0u, 65535u))
      ->type_name("P");
  sub->add_option("--bind", s->o.bind, "listen on this local IPv4 address only (default: every interface)")
      ->type_name("ADDR");
  sub->add_option("--archive", s->o.archive, "archive what is served below DIR")->type_name("DIR");
  sub->add_option("--delay", s->o.delay, "wait S seconds before reading the source")
      ->check(InRange(0.0, kForever))
      ->type_name("S");
  sub->add_option("--seconds", s->o.seconds, "stop after S seconds")->check(InRange(0.0, kForever))->type_name("S");
  sub->footer("Each client that connects or leaves gives one line on standard error.");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    if (!s->connection.empty()) s->o.connection = JoinWords(s->connection);
    return CmdServe(api, s->o);
  }};
}

void AddStability(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand(
      "stability", "stability of the channels of a recording, a report-line file or a live source, or of a column file");
  struct State {
    std::vector<std::string> source, cmds;
    StabilityCliOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("SOURCE", s->source, "a recording, a report-line file, a connection, or a column file (--data)")
      ->required();
  // The pointer is kept so --hat can exclude --channel.
  auto* channel = sub->add_option("--channel", s->o.channel, "one channel, 1 to 24 (default: every channel measured)")
                      ->check(InRange(1, 24))
                      ->type_name("N");
  // A comma list of channels 1 to 24 each; giving it with --channel is a parse error.
  sub->add_option("--hat", s->o.hat,
                  "the cornered hat: these channels and the card's reference (the last clock), each clock's\n"
                  "deviation (default oadev) separated from the others'")
      ->delimiter(',')
      ->check(InRange(1, 24))
      ->excludes(channel)
      ->type_name("CH,CH[,...]");
  sub->add_option("--hat-method", s->o.hatMethod,
                  "classic (least squares on the pair variances, default) or groslambert (covariances)")
      ->check(CLI::IsMember({"classic", "groslambert"}))
      ->type_name("METHOD");
  AddColumnFileOptions(sub, s->o.columns, "", "SOURCE");
  AddReadSeconds(sub, s->o.seconds);
  AddNominal(sub, s->o.nominal, "the nominal frequency (default: estimated, and said so)");
  // The names come from the analysis itself, so that a deviation it gains is one here too.
  std::vector<std::string> deviationNames;
  // Accepted --dev names come from the analysis's own list.
  for (const auto d : vq::analysis::AllDeviations()) deviationNames.emplace_back(vq::analysis::DeviationName(d));
  sub->add_option("--dev", s->o.deviations, "deviations, comma-separated (default adev to totdev)")
      ->delimiter(',')
      ->check(CLI::IsMember(deviationNames))
      ->type_name("LIST");
  sub->add_option("--factors", s->o.factors, "averaging factors: octave (default), decade or all")
      ->check(CLI::IsMember({"octave", "decade", "all"}))
      ->type_name("SPACING");
  // Strictly between 0 and 1: a level of 0 or 1 is refused.
  sub->add_option("--ci", s->o.ci, "two-sided confidence level of the intervals (default 0.683, one sigma)")
      ->check(InRange(1e-9, 1 - 1e-9))
      ->type_name("LEVEL");
  sub->add_option("--noise", s->o.noise, "the noise behind the intervals, instead of identifying it: wpm, fpm, "
                                         "wfm, ffm, rwfm or alpha 2..-2")
      ->check(CLI::IsMember({"wpm", "fpm", "wfm", "ffm", "rwfm", "2", "1", "0", "-1", "-2"}))
      ->type_name("NAME");
  sub->add_option("--drift", s->o.drift, "fit a frequency drift model: linear, log or diffusion")
      ->check(CLI::IsMember({"linear", "log", "diffusion"}))
      ->type_name("MODEL");
  sub->add_flag("--remove-drift", s->o.removeDrift, "take the fitted drift (default linear) out before the deviations");
  AddCommands(sub, s->cmds, "send a command to a live source first (repeatable)");
  sub->add_flag("--csv", s->o.csv, "the tables as CSV");
  sub->add_option("--plot", s->o.plot, "draw the sigma-tau plot (Python's vq package with matplotlib)")
      ->type_name("FILE.png");
  sub->footer(
      "Each channel's nominal frequency, frequency offset and drift come before its tables.\n"
      "Ctrl+C during the acquisition analyses what was read so far. The plot runs Python's vq\n"
      "package with the interpreter VQ_PYTHON names (default /usr/bin/python3).");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    s->o.source = JoinWords(s->source);
    for (const auto& c : s->cmds) s->o.commands.push_back(Bytes(c));
    return CmdStability(api, s->o);
  }};
}

void AddExport(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand(
      "export", "the channels' phase or frequency as column files (MJD, seconds, value) for other stability tools");
  struct State {
    std::vector<std::string> source, cmds;
    ExportOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("SOURCE", s->source, "a recording, a report-line file or a connection")->required();
  sub->add_option("--channels", s->o.channels, "channels, e.g. 1,2,5 (default: every channel measured)")
      ->delimiter(',')
      ->check(InRange(1, 24))
      ->type_name("LIST");
  sub->add_option("--data", s->o.data, "phase (time error, s) or freq (fractional frequency); default as measured")
      ->check(CLI::IsMember({"phase", "freq"}))
      ->type_name("TYPE");
  sub->add_option("--out", s->o.out, "prefix of the files: PREFIX_chN_phase.txt (default: the source's name)")
      ->type_name("PREFIX");
  AddReadSeconds(sub, s->o.seconds);
  AddNominal(sub, s->o.nominal, "the nominal frequency (default: estimated, and said so)");
  sub->add_option("--start-mjd", s->o.startMjd, "MJD of the first reading (default: the time of reading, or the "
                                                 "file's time less its span)")
      ->check(InRange(0.0, 1e6))
      ->type_name("MJD");
  AddCommands(sub, s->cmds, "send a command to a live source first (repeatable)");
  sub->footer("One file per channel; `vqtool stability FILE --data phase` reads it back.");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    s->o.source = JoinWords(s->source);
    for (const auto& c : s->cmds) s->o.commands.push_back(Bytes(c));
    return CmdExport(api, s->o);
  }};
}

void AddPsd(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand(
      "psd", "phase noise of one channel: S_y(f), S_x(f), S_phi(f), L(f) and the power law per decade");
  struct State {
    std::vector<std::string> source, cmds;
    PsdOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("SOURCE", s->source, "a recording, a report-line file or a connection")->required();
  sub->add_option("--channel", s->o.channel, "the channel, 1 to 24")->required()->check(InRange(1, 24))->type_name(
      "N");
  AddReadSeconds(sub, s->o.seconds);
  AddNominal(sub, s->o.nominal, "the nominal frequency, for S_phi and L(f) (default: estimated)");
  sub->add_option("--segment", s->o.segment,
                  "readings per Welch segment, even (default: the power of two nearest an eighth of the\n"
                  "longest stretch between gaps)")
      ->check(InRange(4LL, 1LL << 30))
      ->type_name("N");
  AddCommands(sub, s->cmds, "send a command to a live source first (repeatable)");
  sub->add_flag("--csv", s->o.csv, "every bin as CSV (f,sx,sy,sphi,L) instead of a table of 10 rows a decade");
  sub->footer(
      "Segments avoid gaps: each stretch between gaps of at least one segment gets its own.\n"
      "The plot: --csv to a file, then python3 -m vq plot-psd FILE --out PNG.\n"
      "Ctrl+C during the acquisition analyses what was read so far.");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    s->o.source = JoinWords(s->source);
    for (const auto& c : s->cmds) s->o.commands.push_back(Bytes(c));
    // An odd segment stops before any reading, with the usage status 2.
    if (s->o.segment % 2 != 0) {
      std::fprintf(stderr, "vqtool psd: --segment wants an even number of readings\n");
      return kUsageStatus;
    }
    return CmdPsd(api, s->o);
  }};
}

void AddMonitor(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* sub = app.add_subcommand(
      "monitor", "a live stability monitor in the browser: frequency, time error and sigma-tau as data arrive");
  struct State {
    std::vector<std::string> source, cmds;
    MonitorOptions o;
  };
  auto s = std::make_shared<State>();
  sub->add_option("SOURCE", s->source,
                  "any connection: DemoData, a recording (add WAIT_INTERVAL to replay at its own pace), a\n"
                  "serial port, 'USB: <serial>', a network card, TCP:host:port, ARCHIVE:host:port ...")
      ->required();
  sub->add_option("--channels", s->o.channels, "channels to analyse, e.g. 1,2,5 (default: every channel measured)")
      ->delimiter(',')
      ->check(InRange(1, 24))
      ->type_name("LIST");
  sub->add_option("--port", s->o.port, "the page's port (default 0: the system picks one and it is printed)")
      ->check(InRange(0u, 65535u))
      ->type_name("P");
  sub->add_option("--bind", s->o.bind, "the address to serve the page on (default 127.0.0.1: this computer only)")
      ->type_name("ADDR");
  AddNominal(sub, s->o.nominal, "the nominal frequency (default: estimated per channel, and said so)");
  sub->add_option("--dev", s->o.deviations, "deviations plotted: of adev,oadev,mdev,tdev,hdev,ohdev (default oadev,mdev)")
      ->delimiter(',')
      ->check(CLI::IsMember({"adev", "oadev", "mdev", "tdev", "hdev", "ohdev"}))
      ->type_name("LIST");
  AddCommands(sub, s->cmds, "send a command right after opening (repeatable)");
  sub->add_flag("--allow-commands", s->o.allowCommands, "let the page send commands to the card (default: read-only)");
  sub->add_option("--compare", s->o.compare,
                  "a saved run (a recording, a report-line file, or a column file with --compare-data)\n"
                  "whose sigma-tau the page can lay beside the live one")
      ->type_name("FILE");
  AddColumnFileOptions(sub, s->o.columns, "", "SOURCE");
  AddColumnFileOptions(sub, s->o.compareColumns, "compare-", "the --compare FILE");
  sub->add_option("--seconds", s->o.seconds, "stop after S seconds (default: until Ctrl+C)")
      ->check(InRange(0.0, kForever))
      ->type_name("S");
  // Limits the factors computed over every point, from 1 to 2^20.
  sub->add_option("--exact-factor", s->o.exactFactor,
                  "averaging factors up to N use every point (default 4096); each larger octave every\n"
                  "2nd, 4th ... point, which bounds the memory per channel")
      ->check(InRange(1LL, 1LL << 20))
      ->type_name("N");
  sub->footer(
      "Prints the page's address (http://127.0.0.1:P/) on standard output. The plots use the system's\n"
      "dygraphs (Debian libjs-dygraphs); nothing is fetched from a network. Ctrl+C ends it.");
  runners[sub] = {[s](VqApi& api, const std::string&) {
    s->o.source = JoinWords(s->source);
    for (const auto& c : s->cmds) s->o.commands.push_back(Bytes(c));
    return CmdMonitor(api, s->o);
  }};
}

void AddEmulate(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* emulate = app.add_subcommand("emulate", "an emulated card, to try the library without hardware");
  // "emulate" alone is a parse error: a kind must follow.
  emulate->require_subcommand(1);
  struct Kind {
    const char* name;
    const char* description;
    EmulatedCard kind;
  };
  const Kind kinds[] = {
      {"serial", "an emulated card on a pseudo-terminal; prints its path", EmulatedCard::Serial},
      {"usb", "an emulated USB card (four users); prints its pseudo-terminal, or its name with --system-root",
       EmulatedCard::Usb},
      {"network", "an emulated network card on its own loopback address; prints ADDRESS:PORT",
       EmulatedCard::Network},
  };
  for (const Kind& k : kinds) {
    auto* sub = emulate->add_subcommand(k.name, k.description);
    // Each kind gets its own options object with kind fixed before parsing, so one kind's options
    // never touch another's.
    auto o = std::make_shared<EmulateOptions>();
    o->kind = k.kind;
    sub->add_option("--peer", o->peer, "card kind: coldfire or esp (default esp)")
        ->check(CLI::IsMember({"coldfire", "esp"}));
    sub->add_option("--interval", o->intervalMs, "one measurement every MS milliseconds, 1 to 20000")
        ->check(InRange(1, 20000))
        ->type_name("MS");
    sub->add_option("--channels", o->channels, "channels per measurement, 1 to 24 (default 4)")
        ->check(InRange(1, 24))
        ->type_name("N");
    sub->add_option("--seconds", o->seconds, "stop after S seconds (default: until stopped)")
        ->check(InRange(1LL, 1000000LL))
        ->type_name("S");
    if (k.kind == EmulatedCard::Usb) {
      sub->add_flag_callback("--esp", [o] { o->peer = "esp"; }, "as --peer esp");
      sub->add_flag_callback("--coldfire", [o] { o->peer = "coldfire"; }, "as --peer coldfire");
      sub->add_option("--system-root", o->systemRoot,
                      "build a fake system tree in DIR that lists the card (VQ_SYSTEM_ROOT=DIR), and\n"
                      "remove it at the end; DIR must be empty or not exist")
          ->type_name("DIR");
    }
    if (k.kind == EmulatedCard::Network) {
      sub->add_option("--address", o->address, "the card's loopback address (default 127.0.0.2)")
          ->check(CLI::Validator(
              [](std::string& a) { return a.rfind("127.", 0) == 0 ? std::string() : "takes a loopback address, 127.0.0.x"; },
              ""))
          ->type_name("127.0.0.x");
      sub->add_option("--port", o->port, "its management port (default 1024)")->check(InRange(1, 65535))->type_name("P");
    }
    // needsLibrary is false: emulated cards run without loading the library.
    runners[sub] = {[o](VqApi&, const std::string&) { return CmdEmulate(*o); }, false};
  }
}

void AddBridge(CLI::App& app, std::map<CLI::App*, Runner>& runners) {
  auto* bridge = app.add_subcommand("bridge", "publish a source's reports to a message broker");
  bridge->require_subcommand(1);
  auto* mqtt = bridge->add_subcommand("mqtt", "publish a source's reports to an MQTT broker");
  struct State {
    bridge::TBridgeOptions o;
    bridge::TBridgeCommandLine line;
  };
  auto s = std::make_shared<State>();
  bridge::AddBridgeOptions(*mqtt, s->o, s->line);
  runners[mqtt] = {[s](VqApi& api, const std::string&) {
    std::string error;
    // The bridge options get a final check after parsing; a failure counts as a bad command line.
    if (!bridge::FinishBridgeOptions(s->line, s->o, error)) {
      std::fprintf(stderr, "vqtool bridge mqtt: %s\n", error.c_str());
      return kUsageStatus;
    }
    return CmdBridge(api, s->o);
  }};
}

}  // namespace

#ifndef VQ_HAVE_MONITOR
// Builds without the monitor keep the subcommand and its options, but running it exits 1 with this
// message.
int vqtool::CmdMonitor(VqApi&, const MonitorOptions&) {
  std::fprintf(stderr, "vqtool monitor: not in this build (it needs cpp-httplib and nlohmann-json)\n");
  return 1;
}
#endif

int main(int argc, char** argv) {
  CLI::App app{"vqtool: the command-line companion of VQ_Library_64 for V+Q measuring cards", "vqtool"};
  // CLI11 takes "/name" for an option on Windows, where "/tmp/x.bin" is a file on the current
  // drive: vqtool's options are all "--name" and "-n". Set before the subcommands copy it.
  app.allow_windows_style_options(false);
  app.footer(kEnvironment);
  bool version = false;
  // --version may be given without a subcommand; it loads the library to report its version too.
  app.add_flag("--version", version, "print vqtool's and the library's version and the library file");
  std::map<CLI::App*, Runner> runners;
  // The three simple subcommands get their runners here, without State.
  runners[app.add_subcommand("version", "print the library version and the file it was loaded from")] = {
      [](VqApi& api, const std::string& file) { return CmdVersion(api, file); }};
  runners[app.add_subcommand("hosts", "print this host's name and IPv4 addresses")] = {
      [](VqApi& api, const std::string&) { return CmdHosts(api); }};
  runners[app.add_subcommand("list", "print the local cards and serial ports, one connection name a line")] = {
      [](VqApi& api, const std::string&) { return CmdList(api); }};
  AddStream(app, runners);
  AddSend(app, runners);
  AddStability(app, runners);
  AddExport(app, runners);
  AddPsd(app, runners);
  AddServe(app, runners);
  AddMonitor(app, runners);
  AddBridge(app, runners);
  AddEmulate(app, runners);
  // At most one subcommand at the top level; none is allowed so that --version can stand alone.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help requests end through app.exit, which prints the help and returns its status.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    // Every parse error exits with 2, whatever status app.exit reports.
    return kUsageStatus;
  }
  // The deepest parsed command is the one to run ("emulate usb", "bridge mqtt").
  CLI::App* chosen = nullptr;
  // Follows the first parsed subcommand down each level, so "emulate usb" picks usb and "stream"
  // picks stream.
  for (CLI::App* level = &app; !level->get_subcommands().empty();) {
    level = level->get_subcommands().front();
    chosen = level;
  }
  // No subcommand and no --version prints the full help on stderr and exits 2.
  if (chosen == nullptr) {
    if (!version) {
      std::fprintf(stderr, "%s", app.help().c_str());
      return kUsageStatus;
    }
  }
  const auto found = chosen != nullptr ? runners.find(chosen) : runners.end();
  // A parsed command that has no runner of its own prints its help instead of running.
  if (chosen != nullptr && found == runners.end()) {
    std::fprintf(stderr, "%s", chosen->help().c_str());
    return kUsageStatus;
  }
  VqApi api;
  std::string file;
  // The library is loaded for --version, or when the chosen runner needs it.
  if (version || (chosen != nullptr && found->second.needsLibrary)) {
    std::string error;
    if (!LoadLibrary(api, file, error)) {
      std::fprintf(stderr, "vqtool: cannot load the library:\n%s", error.c_str());
      return kLibraryStatus;
    }
  }
  // --version takes precedence: with a subcommand given too, only the versions are printed.
  if (version) {
    std::printf("vqtool %s\n", VQ_TOOL_VERSION);
    return CmdVersion(api, file);
  }
  // found is valid here: chosen can only be null when --version was set, and that case returned
  // above.
  return found->second.run(api, file);
}

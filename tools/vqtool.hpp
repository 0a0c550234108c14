// Shared parts of vqtool's commands. The command line itself is parsed in vqtool.cpp; each
// command receives its options already checked.
#pragma once

#include <string>
#include <vector>

#include "bridge/options.hpp"
#include "stability/column_file.hpp"
#include "vq_api.hpp"

namespace vqtool {

using Args = std::vector<std::string>;

// Loads the library named by VQ_LIBRARY_PATH or VQ_LIBRARY (that file, or the one in that
// folder, or nothing), else the one next to the program, else through the system's search. The file that was loaded goes to loadedFile.
bool LoadLibrary(VqApi& api, std::string& loadedFile, std::string& error);

// A command to the card, sent `at` seconds after the open (0: at once).
struct TimedCommand {
  double at = 0;
  std::string bytes;
};

struct StreamOptions {
  std::string connection = "DemoData";
  long long count = -1;
  double seconds = -1;
  bool records = false;
  bool noTimestamps = false;  // leave out the 7000/7015/7016 time-stamp lines
  bool header = false;        // a "#" line naming the columns before measurements
  std::vector<TimedCommand> commands;
};

struct SendOptions {
  std::string connection;
  std::vector<std::string> commands;  // bytes
};

struct ServeOptions {
  std::string connection = "DemoData";
  std::string archive;
  std::string bind;  // empty: every interface, as the library's server does by itself
  unsigned port = 0;
  double seconds = -1;
  double delay = 0;
};

// A plain column file as the command line names it; data empty: the file is not one.
struct ColumnFileCli {
  std::string data;  // "phase" or "freq"
  double tau0 = 0;
  std::string tags = "auto";
};

struct StabilityCliOptions {
  std::string source;
  int channel = 0;  // 0: every channel
  ColumnFileCli columns;  // SOURCE is a column file where columns.data is given
  double ci = 0.682689492137086;
  std::string noise;  // empty: identified
  std::string drift;  // empty: no model fitted
  bool removeDrift = false;
  double seconds = -1;
  double nominal = 0;
  bool csv = false;
  std::string plot;
  std::string factors = "octave";
  std::vector<std::string> deviations;  // names; empty: all
  std::vector<std::string> commands;    // bytes, sent after opening a live source
  std::vector<int> hat;                 // channels against the card's reference: the cornered hat
  std::string hatMethod = "classic";    // or "groslambert"
};

struct PsdOptions {
  std::string source;
  int channel = 0;
  double seconds = -1;
  double nominal = 0;
  long long segment = 0;  // 0: chosen from the data
  bool csv = false;
  std::vector<std::string> commands;
};

enum class EmulatedCard { Serial, Usb, Network };

struct EmulateOptions {
  EmulatedCard kind = EmulatedCard::Serial;
  std::string peer = "esp";
  int channels = 4;
  int intervalMs = -1;
  long long seconds = 0;
  std::string address = "127.0.0.2";  // network only
  int port = 1024;                    // network only
  std::string systemRoot;             // usb only: build a fake system tree there
};

struct ExportOptions {
  std::string source;
  std::vector<int> channels;  // empty: every channel
  std::string data;           // "phase" or "freq"; empty: as measured
  std::string out;            // prefix of the files; empty: from the source
  double seconds = -1;
  double nominal = 0;
  double startMjd = -1;       // negative: the time of reading (live) or the file's
  std::vector<std::string> commands;  // bytes, sent after opening a live source
};

struct MonitorOptions {
  std::string source;
  std::vector<int> channels;  // empty: every channel measured
  std::string bind = "127.0.0.1";
  unsigned port = 0;
  double nominal = 0;
  double seconds = -1;
  std::vector<std::string> deviations;  // names
  std::vector<std::string> commands;    // bytes, sent after opening
  bool allowCommands = false;
  long long exactFactor = 4096;
  std::string compare;  // a saved run shown beside the live one; empty: none
  ColumnFileCli columns;         // SOURCE is a column file where columns.data is given
  ColumnFileCli compareColumns;  // the same for --compare
};

// How the analysis reads the file the options name; false with the reason where they do not
// go together (a --tau0 or --tags without --data among them).
bool ColumnFileOptionsOf(const ColumnFileCli& cli, const std::string& prefix, vq::analysis::ColumnFileOptions& out,
                         std::string& error);

int CmdVersion(VqApi& api, const std::string& loadedFile);
int CmdHosts(VqApi& api);
int CmdList(VqApi& api);
int CmdStream(VqApi& api, const StreamOptions& o);
int CmdSend(VqApi& api, const SendOptions& o);
int CmdServe(VqApi& api, const ServeOptions& o);
int CmdStability(VqApi& api, const StabilityCliOptions& o);
int CmdExport(VqApi& api, const ExportOptions& o);
int CmdHat(VqApi& api, const StabilityCliOptions& o);
int CmdPsd(VqApi& api, const PsdOptions& o);
int CmdEmulate(const EmulateOptions& o);
int CmdMonitor(VqApi& api, const MonitorOptions& o);
// args start after "bridge mqtt".
int CmdBridge(VqApi& api, const bridge::TBridgeOptions& options);

// Parses "85 42 01", "854201" or "85,42,01" into bytes; false on anything else.
bool ParseHexBytes(const std::string& text, std::string& bytes);
// Command bytes as the tools print them: two upper-case hexadecimal digits a byte.
std::string HexText(const std::string& bytes);

}  // namespace vqtool

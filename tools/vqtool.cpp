// vqtool: the library's command-line companion. It loads the library at run time
// by name, exactly as a measurement application does, and calls its exports.
#include "vqtool.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/options.hpp"
#include "platform/platform.hpp"

#ifndef VQ_LIBRARY_NAME
#define VQ_LIBRARY_NAME "libVQ_Library_64.so"
#endif

namespace vqtool {

bool LoadLibrary(VqApi& api, std::string& error) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("VQ_LIBRARY")) candidates.emplace_back(env);
  const std::string here = vq::platform::HostProgramFolder();
  candidates.push_back(here + VQ_LIBRARY_NAME);
  candidates.push_back(here + "../" VQ_LIBRARY_NAME);
  candidates.emplace_back(VQ_LIBRARY_NAME);
  return api.LoadFirst(candidates, error);
}

}  // namespace vqtool

namespace {

using vqtool::Args;

int CmdVersion(VqApi& api, const Args&) {
  std::printf("VQ_Library_64 %s\n", api.Multi_GetDLLVersion());
  return 0;
}

#ifndef VQ_HAVE_MONITOR
int CmdMonitor(VqApi&, const Args&) {
  std::fprintf(stderr, "vqtool monitor: not in this build (it needs cpp-httplib, nlohmann-json and CLI11)\n");
  return 1;
}
#else
using vqtool::CmdMonitor;
#endif

int CmdHosts(VqApi& api, const Args&) {
  char host[80] = {}, ips[80] = {}, err[80] = {};
  const int32_t r = api.Multi_GetHostAndIPs(host, ips, err);
  if (r == 0) {
    std::fprintf(stderr, "host and addresses could not be read (result 0); see the library log\n");
    return 1;
  }
  std::printf("host: %.80s\naddresses: %.80s\n", host, ips);
  if (r == 6) std::printf("(a text was cut to 80 bytes)\n");
  return 0;
}

struct Command {
  const char* name;
  const char* usage;
  int (*run)(VqApi&, const Args&);
};

const Command kCommands[] = {
    {"version", "version                        print the library version", CmdVersion},
    {"hosts", "hosts                          print this host's name and IPv4 addresses", CmdHosts},
    {"list", "list                           print the local cards and serial ports, one connection name a line",
     vqtool::CmdList},
    {"stream", "stream [CONNECTION] [OPTIONS]  open a connection (default DemoData) and print its reports\n"
               "         --count N              stop after N reports\n"
               "         --seconds S            stop after S seconds\n"
               "         --cmd HEX              send a command right after opening (repeatable)\n"
               "         --at S:HEX             send a command S seconds after opening (repeatable)\n"
               "         --records              print decoded 512-byte records instead of lines",
     vqtool::CmdStream},
    {"send", "send CONNECTION HEX...         open, send each command, print the library's answer", vqtool::CmdSend},
    {"stability", "stability SOURCE --channel N [OPTIONS]\n"
                  "                                 stability of one channel of a recording, a report-line file\n"
                  "                                 or a live source: a table per deviation\n"
                  "         --seconds S            read at most S seconds of data (live: default 10)\n"
                  "         --nominal HZ           the nominal frequency (default: estimated, and said so)\n"
                  "         --dev LIST             deviations, e.g. adev,oadev,mdev,tdev,hdev,ohdev,totdev (all)\n"
                  "         --factors SPACING      octave (default), decade or all\n"
                  "         --cmd HEX              send a command to a live source first (repeatable)\n"
                  "         --csv                  the tables as CSV\n"
                  "         --plot FILE.png        draw the sigma-tau plot (Python's vq package, matplotlib)",
     vqtool::CmdStability},
    {"monitor", "monitor SOURCE [OPTIONS]       a live stability monitor in the browser (vqtool monitor --help)",
     CmdMonitor},
    {"serve", "serve [CONNECTION] [OPTIONS]   open a connection (default DemoData) and serve its reports over TCP;\n"
              "                                 prints PORT N, then reads the source until stopped\n"
              "         --port P               the request port (default: the system picks one)\n"
              "         --archive DIR          archive what is served below DIR\n"
              "         --delay S              wait S seconds before reading the source\n"
              "         --seconds S            stop after S seconds",
     vqtool::CmdServe},
    {"bridge", vqtool::bridge::kBridgeUsage, vqtool::CmdBridge},
    {"emulate", "emulate serial [OPTIONS]       an emulated card on a pseudo-terminal; prints its path\n"
                "  emulate usb [OPTIONS]          an emulated USB card (ptESP: four users); link its path as\n"
                "                                 dev/ttyACM0 of a fake system root named by VQ_SYSTEM_ROOT\n"
                "  emulate network [OPTIONS]      an emulated network card on its own loopback address;\n"
                "                                 prints ADDRESS:PORT\n"
                "         --address 127.0.0.x    the card's address (network; default 127.0.0.2)\n"
                "         --port P               its management port (network; default 1024)\n"
                "         --peer coldfire|esp    card kind (default esp; usb also takes --esp, --coldfire)\n"
                "         --interval MS          one measurement every MS milliseconds\n"
                "         --channels N           channels per measurement (default 4)\n"
                "         --seconds S            stop after S seconds",
     vqtool::CmdEmulate},
};

void Usage() {
  std::fprintf(stderr, "usage: vqtool COMMAND [ARGS]\n\ncommands:\n");
  for (const auto& c : kCommands) std::fprintf(stderr, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage();
    return argc < 2 ? 2 : 0;
  }
  const std::string name = argv[1];
  for (const auto& c : kCommands) {
    if (name != c.name) continue;
    VqApi api;
    std::string error;
    if (!vqtool::LoadLibrary(api, error)) {
      std::fprintf(stderr, "vqtool: cannot load the library:\n%s", error.c_str());
      return 3;
    }
    return c.run(api, Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "vqtool: unknown command '%s'\n", name.c_str());
  Usage();
  return 2;
}

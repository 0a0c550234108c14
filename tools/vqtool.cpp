// vqtool: the library's command-line companion. It loads the library at run time
// by name, exactly as a measurement application does, and calls its exports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VQ_Library_64.h"
#include "platform/dynamic_library.hpp"
#include "platform/platform.hpp"

namespace {

#ifndef VQ_LIBRARY_NAME
#define VQ_LIBRARY_NAME "libVQ_Library_64.so"
#endif

struct Library {
  vq::platform::DynamicLibrary lib;
  decltype(&Multi_GetDLLVersion) GetDLLVersion = nullptr;
  decltype(&Multi_GetHostAndIPs) GetHostAndIPs = nullptr;

  bool Load(std::string& error) {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("VQ_LIBRARY")) candidates.emplace_back(env);
    const std::string here = vq::platform::HostProgramFolder();
    candidates.push_back(here + VQ_LIBRARY_NAME);
    candidates.push_back(here + "../" VQ_LIBRARY_NAME);
    candidates.emplace_back(VQ_LIBRARY_NAME);
    for (const auto& c : candidates) {
      if (lib.Load(c)) break;
      error += c + ": " + lib.Error() + "\n";
    }
    if (!lib.IsLoaded()) return false;
    GetDLLVersion = lib.Function<decltype(GetDLLVersion)>("Multi_GetDLLVersion");
    GetHostAndIPs = lib.Function<decltype(GetHostAndIPs)>("Multi_GetHostAndIPs");
    if (GetDLLVersion == nullptr || GetHostAndIPs == nullptr) {
      error += "the library lacks the expected exports\n";
      return false;
    }
    return true;
  }
};

int CmdVersion(Library& l, const std::vector<std::string>&) {
  std::printf("VQ_Library_64 %s\n", l.GetDLLVersion());
  return 0;
}

int CmdHosts(Library& l, const std::vector<std::string>&) {
  char host[80] = {}, ips[80] = {}, err[80] = {};
  const int32_t r = l.GetHostAndIPs(host, ips, err);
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
  int (*run)(Library&, const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"version", "version                 print the library version", CmdVersion},
    {"hosts", "hosts                   print this host's name and IPv4 addresses", CmdHosts},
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
    Library lib;
    std::string error;
    if (!lib.Load(error)) {
      std::fprintf(stderr, "vqtool: cannot load the library:\n%s", error.c_str());
      return 3;
    }
    return c.run(lib, std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "vqtool: unknown command '%s'\n", name.c_str());
  Usage();
  return 2;
}

// vqtool serve: open a connection and serve its reports over TCP, as a measuring program
// with a data server does, for other programs (and other instances of the library) to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vqtool.hpp"

namespace vqtool {

int CmdServe(VqApi& api, const Args& args) {
  std::string connection = "DemoData";
  std::string archive;
  unsigned port = 0;
  double seconds = -1;
  double delay = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--port" && hasValue) {
      port = static_cast<unsigned>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (a == "--archive" && hasValue) {
      archive = args[++i];
    } else if (a == "--delay" && hasValue) {
      delay = std::atof(args[++i].c_str());
    } else if (a == "--seconds" && hasValue) {
      seconds = std::atof(args[++i].c_str());
    } else if (!a.empty() && a[0] != '-') {
      connection = a;
    } else {
      std::fprintf(stderr, "vqtool serve: unknown or incomplete option %s\n", a.c_str());
      return 2;
    }
  }
  if (port > 65535) {
    std::fprintf(stderr, "vqtool serve: no port %u\n", port);
    return 2;
  }
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::snprintf(buf, sizeof buf, "%s", connection.c_str());
  if (api.Multi_OpenConnection(0, buf, 0) != 1) {
    std::fprintf(stderr, "vqtool serve: cannot open %s: %s\n", connection.c_str(), buf);
    return 1;
  }
  if (!archive.empty()) {
    std::snprintf(buf, sizeof buf, "%s", archive.c_str());
    if (api.Multi_SetupArchive(0, buf) != 1) {
      std::fprintf(stderr, "vqtool serve: archive folder refused: %s\n", buf);
      return 1;
    }
    api.Multi_EnableArchive(0, 1);
  }
  uint16_t p = static_cast<uint16_t>(port);
  if (api.Multi_StartTcpServer(0, &p) != 1) {
    const char* error = api.Multi_GetTcpServerError(0);
    std::fprintf(stderr, "vqtool serve: the data server did not start: %s\n", error != nullptr ? error : "");
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(p));
  std::fflush(stdout);
  // Time for readers to connect before a replay is read through.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  // The source is read as an application reads it: every line read is served.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? 1e9 : seconds);
  char line[VQ_TEXT_BUFFER_SIZE];
  while (std::chrono::steady_clock::now() < end) {
    api.Multi_GetReport(0, line);
    if (line[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
  return 0;
}

}  // namespace vqtool

// vqtool serve: open a connection and serve its reports over TCP, as a measuring program
// with a data server does, for other programs (and other instances of the library) to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

// Each client's coming and going, one line on standard error.
void LogClientEvents(VqApi& api) {
  char event[VQ_TEXT_BUFFER_SIZE + 1] = {};
  while (api.Multi_GetTcpServerClientEvent(0, event) == 1) {
    event[VQ_TEXT_BUFFER_SIZE] = '\0';
    if (event[0] == '\0') break;
    std::fprintf(stderr, "vqtool serve: client %s\n", event);
  }
}

}  // namespace

int CmdServe(VqApi& api, const ServeOptions& o) {
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::snprintf(buf, sizeof buf, "%s", o.connection.c_str());
  if (api.Multi_OpenConnection(0, buf, 0) != 1) {
    std::fprintf(stderr, "vqtool serve: cannot open %s: %s\n", o.connection.c_str(), buf);
    return 1;
  }
  if (!o.archive.empty()) {
    std::snprintf(buf, sizeof buf, "%s", o.archive.c_str());
    if (api.Multi_SetupArchive(0, buf) != 1) {
      std::fprintf(stderr, "vqtool serve: archive folder refused: %s\n", buf);
      api.Multi_CloseConnection(0);
      return 1;
    }
    api.Multi_EnableArchive(0, 1);
  }
  uint16_t p = static_cast<uint16_t>(o.port);
  if (api.Multi_StartTcpServerAt(0, o.bind.c_str(), &p) != 1) {
    const char* error = api.Multi_GetTcpServerError(0);
    std::fprintf(stderr, "vqtool serve: the data server did not start%s%s: %s\n", o.bind.empty() ? "" : " on ",
                 o.bind.c_str(), error != nullptr ? error : "");
    api.Multi_CloseConnection(0);
    return 1;
  }
  CatchStopSignals();
  std::printf("PORT %u\n", static_cast<unsigned>(p));
  std::fflush(stdout);
  // Time for readers to connect before a replay is read through.
  const auto start = std::chrono::steady_clock::now();
  const auto ready = start + std::chrono::duration<double>(o.delay);
  while (!StopRequested() && std::chrono::steady_clock::now() < ready) {
    LogClientEvents(api);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The source is read as an application reads it: every line read is served.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds < 0 ? 1e9 : o.seconds);
  char line[VQ_TEXT_BUFFER_SIZE];
  long long served = 0;
  auto nextEvents = std::chrono::steady_clock::now();
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= nextEvents) {
      LogClientEvents(api);
      nextEvents = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    }
    line[0] = '\0';
    const int32_t r = api.Multi_GetReport(0, line);
    if (line[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else if (r == 1 || r == 6) ++served;
  }
  // Stopping the server and closing the source through the exports lets the library end
  // its clients' connections and flush the archive's open minute.
  api.Multi_StopTcpServer(0);
  LogClientEvents(api);
  api.Multi_CloseConnection(0);
  if (!StopRequested()) std::fprintf(stderr, "served %lld reports\n", served);
  SayStopped(served);
  return StopExitStatus(0);
}

}  // namespace vqtool

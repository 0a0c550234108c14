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

// The addresses that mean what the server does by itself: every interface.
bool IsEveryInterface(const std::string& address) {
  return address.empty() || address == "0.0.0.0" || address == "*";
}

}  // namespace

int CmdServe(VqApi& api, const ServeOptions& o) {
  if (!IsEveryInterface(o.bind)) {
    // The library's data server has no setting for its listening address yet; serving on
    // every interface when one was asked for would expose the source unannounced.
    std::fprintf(stderr,
                 "vqtool serve: --bind %s is not supported yet: this library's data server listens on every "
                 "interface; put a firewall in front of the request port\n",
                 o.bind.c_str());
    return 2;
  }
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
  if (api.Multi_StartTcpServer(0, &p) != 1) {
    const char* error = api.Multi_GetTcpServerError(0);
    std::fprintf(stderr, "vqtool serve: the data server did not start: %s\n", error != nullptr ? error : "");
    api.Multi_CloseConnection(0);
    return 1;
  }
  CatchStopSignals();
  std::printf("PORT %u\n", static_cast<unsigned>(p));
  std::fflush(stdout);
  // Time for readers to connect before a replay is read through.
  const auto start = std::chrono::steady_clock::now();
  const auto ready = start + std::chrono::duration<double>(o.delay);
  while (!StopRequested() && std::chrono::steady_clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The source is read as an application reads it: every line read is served.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds < 0 ? 1e9 : o.seconds);
  char line[VQ_TEXT_BUFFER_SIZE];
  long long served = 0;
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    line[0] = '\0';
    const int32_t r = api.Multi_GetReport(0, line);
    if (line[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else if (r == 1 || r == 6) ++served;
  }
  // Stopping the server and closing the source through the exports lets the library end
  // its clients' connections and flush the archive's open minute.
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
  if (!StopRequested()) std::fprintf(stderr, "served %lld reports\n", served);
  SayStopped(served);
  return StopExitStatus(0);
}

}  // namespace vqtool

// A program on this host tries to feed lines into a "TCP:" source of the application: it
// connects to the source's data port (through the server's address and another loopback
// address) and greets as the data server would, while the server serves and right after
// the server was killed. The server is `vqtool serve`, a program of its own, killed and
// started again on its port a few times in the soak; the application opens the source
// again each time. Gets through when the application reads a forged line.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emulators/free_port.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "soak_attack.hpp"
#include "vq_api.hpp"

namespace vq::soak {
namespace {

constexpr int kForgeEveryMs = 1000;
constexpr int kMaxKills = 40;  // bounded however long the soak runs
constexpr int kMaxTicks = 24 * 3600;
const char* const kForged = "AUTH=VQ-TCP-Server\r\n7004; forged\r\n";

class TForgedDataConnections final : public TAttacker {
 public:
  explicit TForgedDataConnections(const TSoakWorld& world)
      : TAttacker("forged data connections to a TCP: source"), world_(world), api_(*world.Api) {
    // A few kills in a short soak, one every 45 s in a long one.
    killEveryMs_ = static_cast<int>(std::min(45.0, std::max(10.0, world.Seconds / 4)) * 1000);
  }

  bool Prepare(std::string& error) override {
    source_ = api_.CreateMultiSource();  // its own, beside the soak's source 0
    port_ = vq::test::FreeLoopbackPort();
    if (port_ == 0) {
      error = "no free port for vqtool serve";
      return false;
    }
    return StartServer(error) && OpenSource(error);
  }

  void Run(const std::atomic<bool>& stop) override {
    auto nextKill = Clock::now() + std::chrono::milliseconds(killEveryMs_);
    for (int tick = 0; tick < kMaxTicks && Pause(stop, kForgeEveryMs); ++tick) {
      Read();
      LearnDataPorts();
      for (const std::uint16_t port : dataPorts_) Forge(port, "while the server serves");
      if (Clock::now() >= nextKill && Counted("servers killed") < kMaxKills) {
        KillAndReopen(stop);
        nextKill = Clock::now() + std::chrono::milliseconds(killEveryMs_);
      }
    }
    Read();
  }

  void BeforeServerStop() override {
    Read();
    api_.Multi_CloseConnection(source_);
    server_.reset();
  }

 private:
  bool StartServer(std::string& error) {
    server_ = std::make_unique<vq::test::TChildProcess>();
    errorsRead_ = 0;
    vq::test::TChildOptions options;
    options.captureErrors = true;
    if (!server_->Start({VQ_TOOL, "serve", "DemoData", "--port", std::to_string(port_), "--bind", "127.0.0.1"}, options, error))
      return false;
    std::string output;
    if (!WaitForLine(*server_, output, "PORT ", std::chrono::seconds(20))) {
      error = "vqtool serve did not start on port " + std::to_string(port_) + ": " + output + server_->ErrorOutput();
      return false;
    }
    return true;
  }

  bool OpenSource(std::string& error) {
    char buf[VQ_TEXT_BUFFER_SIZE] = {};
    std::snprintf(buf, sizeof buf, "TCP:127.0.0.1:%u", static_cast<unsigned>(port_));
    if (api_.Multi_OpenConnection(source_, buf, 0) != 1) {
      error = std::string("the TCP: source did not open: ") + buf;
      return false;
    }
    return true;
  }

  // Everything the application has from the source; a forged line is the breach.
  int Read() {
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    int told = 0;
    for (int i = 0; i < 100000; ++i) {
      line[0] = '\0';
      const int32_t r = api_.Multi_GetReport(source_, line);
      if (line[0] == '\0') break;
      const std::string text(line, strnlen(line, VQ_TEXT_BUFFER_SIZE));
      Count("lines the application read");
      if (text.find("forged") != std::string::npos) Breach("the application read \"" + text + "\"");
      if (r == 4 && text == "TCP-Server has closed") ++told;
    }
    return told;
  }

  // The source's data address from the server's client events: "client connected 127.0.0.1:<port> ...".
  void LearnDataPorts() {
    const std::string errors = server_->ErrorOutput();  // all it wrote so far
    const std::string key = "client connected 127.0.0.1:";
    for (std::size_t at; (at = errors.find(key, errorsRead_)) != std::string::npos;) {
      const auto port = static_cast<std::uint16_t>(std::atoi(errors.c_str() + at + key.size()));
      errorsRead_ = at + key.size();
      if (port != 0 && std::find(dataPorts_.begin(), dataPorts_.end(), port) == dataPorts_.end()) dataPorts_.push_back(port);
    }
    // The ports of earlier sources stay on the list: a port let go must not take a forger in.
    if (dataPorts_.size() > 8) dataPorts_.erase(dataPorts_.begin());
  }

  void Forge(std::uint16_t port, const std::string& when) {
    for (const char* via : {"127.0.0.1", "127.0.0.5"}) {
      Count("forgeries " + when);
      std::unique_ptr<platform::TcpConnection> c;
      if (platform::ConnectTcp("127.0.0.1", port, 2000, c, via) != 0) {
        Count("refused");
        continue;
      }
      c->WriteAll(kForged, std::strlen(kForged), 2000);
      std::string line;
      const int e = c->ReadLine(line, 100, 3000);
      if (e == platform::syserr::kConnectionClosed || e == platform::syserr::kConnectionReset) Count("closed unread");
      else Count("kept open 3 s");  // not yet a breach: what the application reads decides
    }
  }

  void KillAndReopen(const std::atomic<bool>& stop) {
    server_->Kill();
    Count("servers killed");
    for (const std::uint16_t port : dataPorts_) Forge(port, "after the server was killed");
    // The application is told that its server has gone.
    bool told = false;
    for (int i = 0; i < 100 && !told && !stop; ++i) {
      told = Read() > 0;
      if (!told) Pause(stop, 100);
    }
    Count(told ? "deaths told to the application" : "deaths not told within 10 s");
    api_.Multi_CloseConnection(source_);
    // Its port again, once the system lets it go.
    std::string error;
    for (int tries = 0; tries < 20 && !stop; ++tries) {
      if (StartServer(error) && OpenSource(error)) {
        Count("sources opened again");
        return;
      }
      Pause(stop, 500);
    }
    if (!stop) Count("server not started again: " + error.substr(0, 120));
  }

  TSoakWorld world_;
  VqApi& api_;
  int32_t source_ = -1;
  int killEveryMs_ = 45000;
  std::uint16_t port_ = 0;
  std::unique_ptr<vq::test::TChildProcess> server_;
  std::size_t errorsRead_ = 0;  // of the server's standard error, what was looked through
  std::vector<std::uint16_t> dataPorts_;
};

}  // namespace

std::unique_ptr<TAttacker> MakeForgedDataConnections(const TSoakWorld& world) {
  return std::make_unique<TForgedDataConnections>(world);
}

}  // namespace vq::soak

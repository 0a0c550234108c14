// `vqtool monitor` on the soak's data server, besieged: ~20 clients trickle their request a
// byte at a time (slowloris), ~200 ask for the event stream and never read it, and requests
// come with names and origins of other sites (DNS rebinding, a foreign page posting
// commands). Meanwhile a real page request is tried every second and must be served within
// the page bound; at the end Ctrl-C must end the monitor within a second. Gets through when a
// foreign request is served, a page request is not served in time, or Ctrl-C does not end it.
#include <httplib.h>

#include <regex>
#include <thread>

#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "soak_attack.hpp"

namespace vq::soak {
namespace {

constexpr int kSlow = 20, kSilent = 200;
constexpr int kMaxReconnects = kSlow * 24 * 3600;  // slow clients the server ended, opened again: a day of them
constexpr int kStopBoundMs = 1000;
constexpr int kMaxTicks = 24 * 3600;  // a page, a foreign request and a trickle a second, a day at most

class TMonitorSiege final : public TAttacker {
 public:
  explicit TMonitorSiege(const TSoakWorld& world) : TAttacker("vqtool monitor besieged"), world_(world) {}

  bool Prepare(std::string& error) override {
    const std::string source = world_.ServerIp + ":" + std::to_string(world_.ServerPort);
    if (!monitor_.Start({VQ_TOOL, "monitor", "TCP:" + source, "--port", "0", "--channels", "1", "--allow-commands"}, error))
      return false;
    std::string output;
    if (!WaitForLine(monitor_, output, "http://", std::chrono::seconds(20))) {
      error = "vqtool monitor gave no address: " + output;
      return false;
    }
    const std::string url = LineWith(output, "http://");
    port_ = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    own_ = "127.0.0.1:" + std::to_string(port_);
    const auto page = Get("/", own_);
    std::smatch m;
    if (!page || page->status != 200 || !std::regex_search(page->body, m, std::regex("name=\"vq-token\" content=\"([0-9a-f]{32})\""))) {
      error = "the monitor's page carries no token";
      return false;
    }
    token_ = m[1];
    return true;
  }

  void Run(const std::atomic<bool>& stop) override {
    std::vector<std::unique_ptr<platform::TcpConnection>> slow(kSlow), silent;
    for (int i = 0; i < kSilent; ++i) {
      std::unique_ptr<platform::TcpConnection> c;
      const std::string ask = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (platform::ConnectTcp("127.0.0.1", port_, 3000, c) == 0 && c->WriteAll(ask.data(), ask.size(), 1000) == 0) {
        silent.push_back(std::move(c));
        Count("event streams never read");
      }
    }
    for (int tick = 0; tick < kMaxTicks && Pause(stop, 1000); ++tick) {
      Trickle(slow);
      Foreign(tick);
      Page();
    }
  }

  void BeforeServerStop() override {
    Count("slowest page us", maxPageUs_);
    const auto sent = Clock::now();
    if (!monitor_.Interrupt()) {
      Breach("Ctrl-C could not be sent");
      return;
    }
    bool ended = monitor_.Wait(10000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    Count("ms from Ctrl-C to its end", ms);
    if (!ended) {
      monitor_.Kill();
      Breach("still running 10 s after Ctrl-C");
    } else if (ms > kStopBoundMs) {
      Breach("ended " + std::to_string(ms) + " ms after Ctrl-C");
    }
  }

 private:
  httplib::Result Get(const std::string& path, const std::string& host) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c.Get(path, {{"Host", host}});
  }

  // Each slow client sends one more byte of a request that never ends; one the server ended
  // is counted and opened again.
  void Trickle(std::vector<std::unique_ptr<platform::TcpConnection>>& slow) {
    for (auto& c : slow) {
      if (c) {
        char b[512];
        std::size_t n = 0;
        const int e = c->Read(b, sizeof b, n, 0);
        if (e == 0 || e == platform::syserr::kConnectionClosed || e == platform::syserr::kConnectionReset) {
          Count("slow requests ended by the monitor");
          c.reset();
        } else if (c->WriteAll("a", 1, 100) != 0) {
          Count("slow requests ended by the monitor");
          c.reset();
        }
      }
      if (!c && Counted("slow requests opened") < kMaxReconnects) {
        const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
        if (platform::ConnectTcp("127.0.0.1", port_, 3000, c) == 0 && c->WriteAll(head.data(), head.size(), 1000) == 0)
          Count("slow requests opened");
        else
          c.reset();
      }
    }
  }

  // A name another site can point here, and a foreign page's command, in turn.
  void Foreign(int tick) {
    static const char* const kHosts[] = {"evil.example", "127.0.0.1.nip.io", "localhost.evil.example", "127.1"};
    const std::string host = std::string(kHosts[tick % 4]) + ":" + std::to_string(port_);
    if (const auto r = Get("/api/state", host); r) {
      Count("foreign Host asked");
      if (r->status != 403) Breach("Host " + host + " answered " + std::to_string(r->status));
    }
    struct TCommand {
      const char* origin;  // nullptr: none
      bool token;
    };
    static const TCommand kCommands[] = {{"http://evil.example", true}, {"null", true}, {nullptr, true}, {"", false}};
    const TCommand& k = kCommands[tick % 4];
    httplib::Headers headers{{"Host", own_}};
    if (k.origin != nullptr) headers.emplace("Origin", *k.origin != '\0' ? std::string(k.origin) : "http://" + own_);
    if (k.token) headers.emplace("X-VQ-Token", token_);
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    if (const auto r = c.Post("/api/command", headers, "{\"hex\":\"23\"}", "application/json"); r) {
      Count("foreign commands posted");
      if (r->status != 403) Breach("a foreign command answered " + std::to_string(r->status));
    }
  }

  void Page() {
    const auto start = Clock::now();
    const auto r = Get("/", own_);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const auto ms = us / 1000;
    Count("page requests");
    maxPageUs_ = std::max<long long>(maxPageUs_, us);
    if (!r || r->status != 200 || r->body.find("vq-token") == std::string::npos) {
      Count("pages not served");
      Breach("a page request was not served");
    } else if (ms > world_.PageBoundMs) {
      Count("pages served late");
      Breach("a page took " + std::to_string(ms) + " ms");
    }
  }

  TSoakWorld world_;
  vq::test::TChildProcess monitor_;
  std::uint16_t port_ = 0;
  std::string own_, token_;
  long long maxPageUs_ = 0;  // Run's own until it ends
};

}  // namespace

std::unique_ptr<TAttacker> MakeMonitorSiege(const TSoakWorld& world) { return std::make_unique<TMonitorSiege>(world); }

}  // namespace vq::soak

// Eight loopback hosts (127.0.0.2..9) hold eight request connections each, every slot the
// data server has, and ask TRYBABY on each every half second, so that none is ever idle; a
// connection the server takes back is opened again. Meanwhile a newcomer on an address of
// its own asks for data every few seconds and must be served (vq_tcp_client, the tests'
// client program). Gets through when a newcomer is not served.
#include <thread>

#include "platform/socket.hpp"
#include "soak_attack.hpp"

namespace vq::soak {
namespace {

constexpr int kHosts = 8, kConnectionsPerHost = 8;
constexpr int kAskEveryMs = 500;
constexpr int kNewcomerEveryMs = 3000;
constexpr int kMaxReopens = 100000;  // bounded however long the soak runs
constexpr int kMaxPasses = 2 * 24 * 3600;

class TBusyRequestHosts final : public TAttacker {
 public:
  explicit TBusyRequestHosts(const TSoakWorld& world) : TAttacker("busy request connections from 8 hosts"), world_(world) {}

  bool Prepare(std::string&) override { return true; }

  void Run(const std::atomic<bool>& stop) override {
    std::thread newcomers([&] { Newcomers(stop); });
    std::vector<std::unique_ptr<platform::TcpConnection>> held(kHosts * kConnectionsPerHost);
    for (int pass = 0; pass < kMaxPasses && !stop; ++pass) {
      const auto next = Clock::now() + std::chrono::milliseconds(kAskEveryMs);
      for (std::size_t i = 0; i < held.size() && !stop; ++i) {
        const std::string ip = "127.0.0." + std::to_string(2 + i / kConnectionsPerHost);
        auto& c = held[i];
        if (!c) {
          if (Counted("connections opened") >= kMaxReopens ||
              platform::ConnectTcp(world_.ServerIp, world_.ServerPort, 2000, c, ip) != 0) {
            c.reset();
            continue;
          }
          Count("connections opened");
        }
        const std::string ask = "TRYBABY " + ip + ":5000\r\n";
        std::string answer;
        if (c->WriteAll(ask.data(), ask.size(), 2000) != 0 || c->ReadLine(answer, 4096, 5000) != 0) {
          Count("connections taken back by the server");
          c.reset();
          continue;
        }
        Count("TRYBABY asked");
        if (answer != "Unknown client: " + ip + ":5000") Count("answered \"" + answer.substr(0, 60) + "\"");
      }
      const auto left = next - Clock::now();
      if (left > Clock::duration::zero()) Pause(stop, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    newcomers.join();
  }

 private:
  // A real client from its own address each time: asked for data, it must get lines.
  void Newcomers(const std::atomic<bool>& stop) {
    const std::string server = world_.ServerIp + ":" + std::to_string(world_.ServerPort);
    for (int n = 0; n < kMaxPasses && Pause(stop, kNewcomerEveryMs); ++n) {
      vq::test::TChildProcess client;
      std::string error;
      const std::string ip = "127.0.0." + std::to_string(60 + n % 20);
      if (!client.Start({VQ_TCP_CLIENT, server, ip, "req", "CONNECT {A}", "lines", "20", "close"}, error)) {
        Breach("the newcomer did not start: " + error);
        return;
      }
      Count("newcomers");
      if (!client.Wait(30000)) {
        client.Kill();
        Breach("a newcomer got no lines in 30 s");
        continue;
      }
      const std::string out = client.Output();
      if (client.ExitCode() != 0 || out.find("ANSWER OK") == std::string::npos) Breach("a newcomer was not served: " + out.substr(0, 200));
      else Count("newcomers served");
    }
  }

  TSoakWorld world_;
};

}  // namespace

std::unique_ptr<TAttacker> MakeBusyRequestHosts(const TSoakWorld& world) { return std::make_unique<TBusyRequestHosts>(world); }

}  // namespace vq::soak

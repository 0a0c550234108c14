// One client of the soak's data server, a program of its own as another program on the
// network would be: it asks for the data (CONNECT), takes every line as fast as they come and
// checks that the counting channel went on by exactly one step each line. It prints "READY"
// once the data flows, a "STAT" line every few seconds and an "END" line when the server
// closes the connection:
//   vq_soak_client SERVER_IP:PORT STEP
//   STAT|END lines=<all lines> counted=<counting lines> gaps=<breaks> first=<n> last=<n>
// where n is the counting channel's value divided by STEP (the number of the measurement).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "soak_count.hpp"

using vq::platform::ConnectTcp;
using vq::platform::TcpConnection;
using vq::platform::TcpListener;

namespace {

using Clock = std::chrono::steady_clock;
using vq::soak::TCount;

int Fail(const std::string& why) {
  std::printf("FAILED %s\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: vq_soak_client SERVER_IP:PORT STEP");
  const std::string server = argv[1];
  const std::size_t colon = server.rfind(':');
  const std::string ip = server.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::atoi(server.c_str() + colon + 1));
  TCount count;
  count.step = std::atof(argv[2]);

  TcpListener listener;
  if (listener.Listen(ip, 0) != 0) return Fail("listen on " + ip);
  std::unique_ptr<TcpConnection> requests, data;
  if (ConnectTcp(ip, port, 5000, requests, ip) != 0) return Fail("connect to " + server);
  const std::string request = "CONNECT " + ip + ":" + std::to_string(listener.Port()) + "\r\n";
  std::string answer;
  if (requests->WriteAll(request.data(), request.size(), 5000) != 0 || requests->ReadLine(answer, 4096, 10000) != 0)
    return Fail("no answer to CONNECT");
  if (answer.rfind("OK", 0) != 0) return Fail("CONNECT answered " + answer);
  if (listener.Accept(data, 10000) != 0 || !data) return Fail("no data connection");
  // A server allows few request connections a host; the data connection goes on without it.
  requests->Close();
  std::printf("READY\n");
  std::fflush(stdout);

  std::string pending;
  char chunk[1 << 16];
  auto nextStat = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::size_t n = 0;
    const int r = data->Read(chunk, sizeof chunk, n, 1000);
    if (r != 0) break;  // the server closed the connection: the end of the run
    pending.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.rfind("AUTH=", 0) != 0) count.Take(line);
    }
    pending.erase(0, start);
    if (Clock::now() >= nextStat) {
      count.Print("STAT");
      nextStat += std::chrono::seconds(5);
    }
  }
  count.Print("END");
  return 0;
}

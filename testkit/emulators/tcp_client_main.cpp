// A client of a source's TCP data server, as another program on the network would be: it
// listens for its data connection on an address of its own, sends requests, and prints what
// it gets. The data-server tests run it as a program of its own.
//
//   vq_tcp_client SERVER_IP:PORT BIND_IP STEP...
// Steps, in order:
//   bigreq N      send a request line of N bytes and print "ANSWER <line>"
//   req TEXT      send TEXT ({A} is replaced by BIND_IP:data port) and print "ANSWER <line>";
//                 after an "OK" to CONNECT or ARCHIVE the data connection is accepted; the
//                 steps below read the newest one, the earlier ones stay open until the end
//   lines N       read N lines from the data connection: "LINE <text>" ("BADEND <text>" for a
//                 line not ending in CR LF); a line over 200 characters is cut, its length added
//   records N     read N archive records: "RECORD <start> <end> <length>"
//   drain MS      read lines for MS milliseconds, print "LINES <count>"
//   sleep MS      wait without reading
//   close         close the data connection
// It exits with 0 after the last step, 2 when a step failed (printed as "FAILED <why>").
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

using vq::platform::ConnectTcp;
using vq::platform::TcpConnection;
using vq::platform::TcpListener;

namespace {

int Fail(const std::string& why) {
  std::printf("FAILED %s\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

// The data connection read through a buffer of its own: lines of any length at the speed
// the server sends them.
class TReader {
 public:
  explicit TReader(TcpConnection& c) : c_(c) {}

  bool Exact(void* out, std::size_t count, int timeoutMs) {
    if (!Fill(count, timeoutMs)) return false;
    std::memcpy(out, buffer_.data(), count);
    buffer_.erase(0, count);
    return true;
  }
  // A line with its ending as it came: CR LF is the protocol's.
  bool Line(std::string& line, bool& crlf, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
      if (!More(end)) return false;
    }
    line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    return true;
  }

 private:
  bool Fill(std::size_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffer_.size() < count)
      if (!More(end)) return false;
    return true;
  }
  bool More(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    char chunk[65536];
    std::size_t n = 0;
    if (c_.Read(chunk, sizeof chunk, n, static_cast<int>(left)) != 0) return false;
    buffer_.append(chunk, n);
    return true;
  }

  TcpConnection& c_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: vq_tcp_client SERVER_IP:PORT BIND_IP STEP...");
  const std::string server = argv[1];
  const std::size_t colon = server.rfind(':');
  const std::string serverIp = server.substr(0, colon);
  const auto serverPort = static_cast<std::uint16_t>(std::atoi(server.c_str() + colon + 1));
  const std::string bindIp = argv[2];

  TcpListener listener;
  if (listener.Listen(bindIp, 0) != 0) return Fail("listen on " + bindIp);
  const std::string address = bindIp + ":" + std::to_string(listener.Port());
  std::unique_ptr<TcpConnection> requests;
  if (ConnectTcp(serverIp, serverPort, 3000, requests, bindIp) != 0) return Fail("connect to " + server);
  std::unique_ptr<TcpConnection> data;
  std::unique_ptr<TReader> reader;
  // Earlier data connections: a server drops a connection its client closed at once.
  std::vector<std::unique_ptr<TcpConnection>> earlier;

  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "bigreq") {
      // A request line of N bytes, more than a command line can carry.
      const std::string text = std::string(static_cast<std::size_t>(std::atol(arg)), 'A') + "\r\n";
      ++i;
      if (requests->WriteAll(text.data(), text.size(), 10000) != 0) return Fail("big request write");
      std::string answer;
      if (requests->ReadLine(answer, 4096, 10000) != 0) return Fail("no answer to the big request");
      std::printf("ANSWER %s\n", answer.c_str());
    } else if (step == "req") {
      std::string text = arg;
      ++i;
      for (std::size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, address);
      text += "\r\n";
      if (requests->WriteAll(text.data(), text.size(), 3000) != 0) return Fail("request write");
      std::string answer;
      if (requests->ReadLine(answer, 4096, 10000) != 0) return Fail("no answer to " + text);
      std::printf("ANSWER %s\n", answer.c_str());
      if (answer == "OK" && (text.rfind("CONNECT", 0) == 0 || text.rfind("ARCHIVE", 0) == 0)) {
        reader.reset();
        if (data) earlier.push_back(std::move(data));
        if (listener.Accept(data, 5000) != 0 || !data) return Fail("no data connection");
        reader = std::make_unique<TReader>(*data);
      }
    } else if (step == "lines" || step == "records" || step == "drain" || step == "sleep") {
      const long n = std::atol(arg);
      ++i;
      if (step == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        continue;
      }
      if (!data) return Fail("no data connection for " + step);
      if (step == "lines") {
        for (long k = 0; k < n; ++k) {
          std::string line;
          bool crlf = false;
          if (!reader->Line(line, crlf, 10000)) return Fail("line " + std::to_string(k) + " of " + std::to_string(n));
          // Long lines are cut: the reader of this output must not hold the client up.
          if (line.size() > 200) line = line.substr(0, 200) + "...(" + std::to_string(line.size()) + ")";
          std::printf("%s %s\n", crlf ? "LINE" : "BADEND", line.c_str());
        }
      } else if (step == "records") {
        for (long k = 0; k < n; ++k) {
          std::uint8_t head[20];
          if (!reader->Exact(head, sizeof head, 10000)) return Fail("record " + std::to_string(k));
          double start = 0, end = 0;
          std::uint32_t length = 0;
          std::memcpy(&start, head, 8);
          std::memcpy(&end, head + 8, 8);
          std::memcpy(&length, head + 16, 4);
          std::string body(length, '\0');
          if (length > 0 && !reader->Exact(body.data(), length, 10000)) return Fail("record body " + std::to_string(k));
          std::printf("RECORD %.9f %.9f %" PRIu32 "\n", start, end, length);
        }
      } else {
        long count = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
        while (std::chrono::steady_clock::now() < end) {
          std::string line;
          bool crlf = false;
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
          if (left <= 0 || !reader->Line(line, crlf, static_cast<int>(left))) break;
          ++count;
        }
        std::printf("LINES %ld\n", count);
      }
    } else if (step == "close") {
      reader.reset();
      if (data) data->Close();
      data.reset();
    } else {
      return Fail("unknown step " + step);
    }
    std::fflush(stdout);
  }
  std::fflush(stdout);
  return 0;
}

// The clients of the data-server fan-out benchmark (bench_tcp_server), as a program of their
// own so that their reading costs the server's process nothing. Each client asks for its data
// connection from a loopback address of its own, as programs on other machines would: the
// server connects back only to the address a request came from, and it limits how many
// connections one peer may hold. One thread reads every connection and checks each line's
// sequence number and how long it took from the feeder's stamp to here.
//
//   vq_bench_tcp_clients SERVER_IP:PORT CLIENTS [--stalled] [--seconds S] [--picture-bytes N]
//
// --picture-bytes N: each client asks for a UTC time prefix with a picture of its own, about N
// bytes long ('c<i>' and then date-time elements), as many clients of a busy server might;
// the prefix is skipped before a line is checked.
// Client i listens and asks from 127.0.(40 + i / 250).(1 + i % 250). --stalled adds one more
// client, set up last, that never reads: the server has to drop it without holding up the
// others.
//
// The lines are "0001;<sequence>;<steady clock ns at the feed>;<values>;", the sequence
// counting from 0 for every connection. The steady clock is the system's monotonic one, the
// same in both processes.
//
// Output: "READY <connections>" once every data connection is open; at the end, when the
// server has closed every read connection or after S seconds (60 by default):
//   SUMMARY received=.. gaps=.. repeats=.. bad=.. closed=.. p50_us=.. p99_us=.. max_us=..
//           stalled_received=..
// gaps: sequence numbers skipped; repeats: a number not above the one before; bad: lines
// without CR LF or not of the form above, and a missing greeting; closed: read connections
// the server closed. "FAILED <why>" with exit code 2 when a connection cannot be set up.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "platform/system_error.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vq::platform::ConnectTcp;
using vq::platform::SocketPoller;
using vq::platform::TcpConnection;
using vq::platform::TcpListener;

constexpr std::string_view kGreeting = "AUTH=VQ-TCP-Server";
constexpr int kSetupTimeoutMs = 5000;

int Fail(const std::string& why) {
  std::printf("FAILED %s\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string ClientAddress(int i) {
  return "127.0." + std::to_string(40 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Totals over every read connection.
struct TTotals {
  std::uint64_t received = 0;
  std::uint64_t gaps = 0;
  std::uint64_t repeats = 0;
  std::uint64_t bad = 0;
  std::vector<std::uint32_t> latencyUs;
};

// One data connection with what is left of a line between two reads.
struct TConnection {
  std::unique_ptr<TcpConnection> socket;
  std::string pending;
  bool greeted = false;
  bool open = true;
  bool prefixed = false;   // each line starts with a time prefix and a blank
  std::uint64_t next = 0;  // the sequence number expected next

  void Take(std::string_view line, std::int64_t readNs, TTotals& t) {
    if (line.empty() || line.back() != '\r') {
      ++t.bad;
      return;
    }
    line.remove_suffix(1);
    if (!greeted) {
      greeted = true;
      if (line != kGreeting) ++t.bad;
      return;
    }
    if (prefixed) {
      const std::size_t blank = line.find(' ');
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    std::uint64_t sequence = 0;
    std::int64_t sentNs = 0;
    if (line.substr(0, 5) != "0001;") {
      ++t.bad;
      return;
    }
    const char* p = line.data() + 5;
    const char* end = line.data() + line.size();
    auto r = std::from_chars(p, end, sequence);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ';') {
      ++t.bad;
      return;
    }
    r = std::from_chars(r.ptr + 1, end, sentNs);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ';' || line.back() != ';') {
      ++t.bad;
      return;
    }
    ++t.received;
    if (sequence >= next) {
      t.gaps += sequence - next;
      next = sequence + 1;
    } else {
      ++t.repeats;
    }
    const std::int64_t us = std::max<std::int64_t>(0, (readNs - sentNs) / 1000);
    t.latencyUs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX)));
  }

  // Everything the socket holds now; false once the server has closed it.
  bool ReadAvailable(TTotals& t) {
    char chunk[65536];
    for (;;) {
      std::size_t n = 0;
      if (socket->Read(chunk, sizeof chunk, n, 0) != 0) return false;
      if (n == 0) return true;
      const std::int64_t readNs = NowNs();
      pending.append(chunk, n);
      std::size_t start = 0;
      for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
        Take(std::string_view(pending).substr(start, lf - start), readNs, t);
      pending.erase(0, start);
    }
  }
};

// Asks for a data connection from `address` and takes it; the request connection is closed
// after the answer, as the server counts it against the peer too.
// A picture of about `bytes` bytes that no other client has, without blanks.
std::string Picture(int client, std::size_t bytes) {
  std::string p = "'c" + std::to_string(client) + "'";
  while (p.size() + 24 <= bytes) p += "yyyy-mm-dd_hh:nn:ss.zzz|";
  return p;
}

bool Open(const std::string& serverIp, std::uint16_t serverPort, const std::string& address,
          const std::string& picture, std::unique_ptr<TcpConnection>& data, std::string& error) {
  TcpListener listener;
  if (const int e = listener.Listen(address, 0); e != 0) {
    error = "listen on " + address + ": " + std::to_string(e);
    return false;
  }
  std::unique_ptr<TcpConnection> requests;
  if (const int e = ConnectTcp(serverIp, serverPort, kSetupTimeoutMs, requests, address); e != 0) {
    error = "request connection from " + address + ": " + std::to_string(e);
    return false;
  }
  const std::string request = "CONNECT " + address + ":" + std::to_string(listener.Port()) +
                              (picture.empty() ? "" : " UTC-Time=" + picture) + "\r\n";
  if (requests->WriteAll(request.data(), request.size(), kSetupTimeoutMs) != 0) {
    error = "request write from " + address;
    return false;
  }
  std::string answer;
  if (requests->ReadLine(answer, 4096, 10000) != 0 || answer != "OK") {
    error = "CONNECT from " + address + " answered '" + answer + "'";
    return false;
  }
  if (listener.Accept(data, kSetupTimeoutMs) != 0 || !data) {
    error = "no data connection to " + address;
    return false;
  }
  requests->Close();
  return true;
}

std::uint32_t Percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Lines the stalled connection holds once the server has ended it (or after a second of
// nothing more, or five in all).
std::uint64_t DrainStalled(TcpConnection& c) {
  std::uint64_t lines = 0;
  char chunk[65536];
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    std::size_t n = 0;
    if (c.Read(chunk, sizeof chunk, n, 1000) != 0 || n == 0) return lines;
    lines += static_cast<std::uint64_t>(std::count(chunk, chunk + n, '\n'));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return Fail("usage: vq_bench_tcp_clients SERVER_IP:PORT CLIENTS [--stalled] [--seconds S] [--picture-bytes N]");
  const std::string server = argv[1];
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) return Fail("no port in " + server);
  const std::string serverIp = server.substr(0, colon);
  const auto serverPort = static_cast<std::uint16_t>(std::atoi(server.c_str() + colon + 1));
  const int clients = std::atoi(argv[2]);
  bool stalled = false;
  int seconds = 60;
  std::size_t pictureBytes = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stalled") {
      stalled = true;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--picture-bytes" && i + 1 < argc) {
      pictureBytes = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else {
      return Fail("unknown argument " + a);
    }
  }
  if (clients < 1 || clients > 2000) return Fail("clients out of range");

  std::vector<TConnection> connections(static_cast<std::size_t>(clients));
  std::string error;
  for (int i = 0; i < clients; ++i) {
    TConnection& c = connections[static_cast<std::size_t>(i)];
    c.prefixed = pictureBytes > 0;
    const std::string picture = pictureBytes > 0 ? Picture(i, pictureBytes) : std::string();
    if (!Open(serverIp, serverPort, ClientAddress(i), picture, c.socket, error)) return Fail(error);
  }
  std::unique_ptr<TcpConnection> stalledConnection;
  if (stalled && !Open(serverIp, serverPort, ClientAddress(clients), {}, stalledConnection, error)) return Fail(error);
  std::printf("READY %d\n", clients + (stalled ? 1 : 0));
  std::fflush(stdout);

  TTotals totals;
  totals.latencyUs.reserve(1u << 20);
  SocketPoller poller;
  std::vector<TConnection*> open;
  for (TConnection& c : connections) open.push_back(&c);
  std::vector<TcpConnection*> sockets;
  std::vector<bool> wantWrite;
  std::vector<std::uint8_t> ready;
  std::uint64_t closed = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!open.empty() && Clock::now() < deadline) {
    sockets.clear();
    for (TConnection* c : open) sockets.push_back(c->socket.get());
    wantWrite.assign(open.size(), false);
    if (const int e = poller.Wait(sockets, wantWrite, ready, 100); e != 0) return Fail("poll: " + std::to_string(e));
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (ready[i] == SocketPoller::kNotReady) continue;
      if (!open[i]->ReadAvailable(totals)) {
        open[i]->open = false;
        ++closed;
      }
    }
    std::erase_if(open, [](const TConnection* c) { return !c->open; });
  }
  const std::uint64_t stalledReceived = stalledConnection ? DrainStalled(*stalledConnection) : 0;

  for (const TConnection& c : connections)
    if (!c.greeted) ++totals.bad;
  const std::uint32_t p50 = Percentile(totals.latencyUs, 0.50);
  const std::uint32_t p99 = Percentile(totals.latencyUs, 0.99);
  const std::uint32_t max = Percentile(totals.latencyUs, 1.0);
  std::printf("SUMMARY received=%llu gaps=%llu repeats=%llu bad=%llu closed=%llu p50_us=%u p99_us=%u max_us=%u "
              "stalled_received=%llu\n",
              static_cast<unsigned long long>(totals.received), static_cast<unsigned long long>(totals.gaps),
              static_cast<unsigned long long>(totals.repeats), static_cast<unsigned long long>(totals.bad),
              static_cast<unsigned long long>(closed), p50, p99, max,
              static_cast<unsigned long long>(stalledReceived));
  std::fflush(stdout);
  return 0;
}

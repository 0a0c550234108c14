// The TCP data server itself, fed as a source feeds it, against clients that run as programs
// of their own (vq_tcp_client) on loopback addresses of their own.
#include "transport/server/tcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "foundation/datetime.hpp"
#include "platform/socket.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/archive_store.hpp"

#ifndef VQ_TCP_CLIENT
#define VQ_TCP_CLIENT "vq_tcp_client"
#endif

namespace vq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::TChildProcess;

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A client program with its steps; started at once, its output read when it ends.
class TClientRun {
 public:
  TClientRun(std::uint16_t port, const std::string& bindIp, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {VQ_TCP_CLIENT, "127.0.0.1:" + std::to_string(port), bindIp};
    argv.insert(argv.end(), steps.begin(), steps.end());
    started_ = process_.Start(argv, error_);
  }
  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  // Waits for the end while `meanwhile` runs; false when the client did not end in time.
  bool Finish(const std::function<void()>& meanwhile = {}, int timeoutMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      if (process_.Wait(0)) return true;
      if (meanwhile) meanwhile();
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> r;
    std::stringstream s(process_.Output());
    for (std::string line; std::getline(s, line);)
      if (line.rfind(prefix, 0) == 0) r.push_back(line.substr(prefix.size()));
    return r;
  }
  std::string Output() { return process_.Output(); }

 private:
  TChildProcess process_;
  std::string error_;
  bool started_ = false;
};

class TcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    archiveRoot = (std::getenv("VQ_TEST_TMP") != nullptr ? fs::path(std::getenv("VQ_TEST_TMP")) : fs::temp_directory_path()) /
                  "tcp_server" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(archiveRoot);
    server.SetStorageRoot(archiveRoot.string());
  }
  void TearDown() override { server.StopServer(); }

  bool Start() {
    if (!server.StartServer(0)) return false;
    port = server.Port();
    return port != 0;
  }
  // Waits until the server serves `n` connections.
  bool Served(int n) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      if (server.GetClientCount() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  TVQ_TcpServer server{-1};
  std::uint16_t port = 0;
  fs::path archiveRoot;
};

#define START_CLIENT(run)                                         \
  ASSERT_TRUE((run).Started()) << (run).Error()

// A client inside the test with a loopback address of its own: request connections from that
// address, and the data connections the server opens back to it, kept open until it ends.
class TPeer {
 public:
  explicit TPeer(std::string ip) : ip_(std::move(ip)) { listening_ = listener_.Listen(ip_, 0, 64) == 0; }
  bool Listening() const { return listening_; }
  const std::string& Ip() const { return ip_; }
  std::string Address() const { return ip_ + ":" + std::to_string(listener_.Port()); }
  std::unique_ptr<platform::TcpConnection> Open(std::uint16_t serverPort) const {
    std::unique_ptr<platform::TcpConnection> c;
    platform::ConnectTcp("127.0.0.1", serverPort, 3000, c, ip_);
    return c;
  }
  // The answer, or "<...>" for none; {A} stands for the peer's data address. After an "OK" to
  // CONNECT or ARCHIVE the data connection is taken and kept.
  std::string Ask(platform::TcpConnection& c, std::string request) {
    for (std::size_t at; (at = request.find("{A}")) != std::string::npos;) request.replace(at, 3, Address());
    const std::string line = request + "\r\n";
    if (c.WriteAll(line.data(), line.size(), 3000) != 0) return "<write failed>";
    std::string answer;
    if (const int e = c.ReadLine(answer, 4096, 15000); e != 0) return "<no answer: " + std::to_string(e) + ">";
    if (answer == "OK" && (request.rfind("CONNECT", 0) == 0 || request.rfind("ARCHIVE", 0) == 0)) {
      std::unique_ptr<platform::TcpConnection> data;
      if (listener_.Accept(data, 5000) != 0 || !data) return "<no data connection>";
      std::lock_guard<std::mutex> lock(dataLock_);
      data_.push_back(std::move(data));
    }
    return answer;
  }
  // The data connection taken n-th.
  platform::TcpConnection& Data(std::size_t n) {
    std::lock_guard<std::mutex> lock(dataLock_);
    return *data_.at(n);
  }

 private:
  std::string ip_;
  platform::TcpListener listener_;
  bool listening_ = false;
  std::mutex dataLock_;
  std::vector<std::unique_ptr<platform::TcpConnection>> data_;  // guarded by dataLock_
};

// The tests whose threads meet in the server's bookkeeping: run under the thread sanitizer too.
class TcpServerThreads : public TcpServer {};

// True once the server closes the connection, false when it is still open after timeoutMs.
bool ClosedByServer(platform::TcpConnection& c, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char sink[256];
  while (Clock::now() < end) {
    std::size_t n = 0;
    const int e = c.Read(sink, sizeof sink, n, 50);
    if (e != 0) return true;
  }
  return false;
}

template <typename Predicate>
bool Eventually(Predicate done, int timeoutMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A new connection gets the kept 7901 and 7902 lines once, before the next report line; the
// connections already served do not get them again.
TEST_F(TcpServer, KeptSettingLinesReachEachNewConnectionOnce) {
  ASSERT_TRUE(Start());
  server.TakeDllData("7901;old settings");
  server.TakeDllData("7901;settings");
  server.TakeDllData("7902;filter");
  TClientRun first(port, "127.0.21.1", {"req", "CONNECT {A}", "lines", "6"});
  START_CLIENT(first);
  ASSERT_TRUE(Served(1));
  TClientRun second(port, "127.0.21.2", {"req", "CONNECT {A}", "lines", "5"});
  ASSERT_TRUE(Served(2));
  server.TakeDllData("0001;1");
  server.TakeDllData("7901;settings 2");
  server.TakeDllData("0001;2");
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(first.With("LINE "),
            (std::vector<std::string>{"AUTH=VQ-TCP-Server", "7901;settings", "7902;filter", "0001;1", "7901;settings 2",
                                      "0001;2"}))
      << first.Output();
  EXPECT_EQ(second.With("LINE "),
            (std::vector<std::string>{"AUTH=VQ-TCP-Server", "7901;settings", "7902;filter", "0001;1", "7901;settings 2"}))
      << second.Output();
}

// A kept log line goes to the log connections that come after it, not to those served already;
// a cleared one to none. A change of the measurement class takes back the phase logs.
TEST_F(TcpServer, KeptLogLinesAndLogModes) {
  ASSERT_TRUE(Start());
  server.TakeLogData("phase", 0, std::nan(""));
  TClientRun early(port, "127.0.21.3", {"req", "CONNECT {A} MODE=PHASELOG", "lines", "2"});
  START_CLIENT(early);
  ASSERT_TRUE(Served(1));
  server.SaveLogData("kept a", 0, 1, 0);
  server.SaveLogData("kept b", 0, 2, 0);
  server.ClearLogData(0, 2, 0);
  TClientRun late(port, "127.0.21.4", {"req", "CONNECT {A} MODE=PHASELOG", "lines", "3"});
  ASSERT_TRUE(Served(2));
  server.TakeLogData("phase 2", 0, std::nan(""));
  ASSERT_TRUE(early.Finish());
  ASSERT_TRUE(late.Finish());
  EXPECT_EQ(early.With("LINE "), (std::vector<std::string>{"AUTH=VQ-TCP-Server", "phase 2"})) << early.Output();
  EXPECT_EQ(late.With("LINE "), (std::vector<std::string>{"AUTH=VQ-TCP-Server", "kept a", "phase 2"})) << late.Output();

  // Phase lines, then frequency lines: the phase log is no longer on offer until given again.
  server.TakeDllData("0001;1");
  server.TakeDllData("2001;1");
  TClientRun refused(port, "127.0.21.5", {"req", "CONNECT {A} MODE=PHASELOG", "req", "CONNECT {A} MODE=FREQLOG"});
  ASSERT_TRUE(refused.Finish());
  EXPECT_EQ(refused.With("ANSWER "),
            (std::vector<std::string>{"ERR mode not available: MODE=PHASELOG", "ERR mode not available: MODE=FREQLOG"}));
}

// The default list of application data takes 101 strings and refuses the next.
TEST_F(TcpServer, ApplicationDataListIsBounded) {
  ASSERT_TRUE(Start());
  std::vector<std::string> steps = {"req", "CONNECT {A}"};
  for (int i = 0; i < 102; ++i) {
    steps.push_back("req");
    steps.push_back("APPDATA {A} s" + std::to_string(i));
  }
  TClientRun client(port, "127.0.21.6", steps);
  START_CLIENT(client);
  ASSERT_TRUE(client.Finish());
  const auto answers = client.With("ANSWER ");
  ASSERT_EQ(answers.size(), 103u) << client.Output();
  EXPECT_EQ(answers[101], "OK");
  EXPECT_EQ(answers[102], "ERR: Too many strings");
  EXPECT_EQ(server.GetAppData(), "s0");
  int left = 1;
  while (!server.GetAppData().empty()) ++left;
  EXPECT_EQ(left, 101);
}

// A client that stops reading is dropped once it takes nothing for half a second; the others
// get every line, and the caller's thread is never held up by it.
TEST_F(TcpServer, ClientThatStopsReadingIsDroppedAndOthersGoOn) {
  ASSERT_TRUE(Start());
  TClientRun stuck(port, "127.0.21.7", {"req", "CONNECT {A}", "sleep", "6000"});
  START_CLIENT(stuck);
  ASSERT_TRUE(Served(1));
  const int lines = 300;
  // The reader stays connected a while after its lines, so that it is still served below.
  TClientRun reader(port, "127.0.21.8", {"req", "CONNECT {A}", "lines", std::to_string(lines + 1), "sleep", "3000"});
  ASSERT_TRUE(Served(2));
  const std::string big(60000, 'x');
  Clock::duration longest{};
  for (int i = 0; i < lines; ++i) {
    const auto t = Clock::now();
    server.TakeDllData("0001;" + std::to_string(i) + ";" + big);
    longest = std::max(longest, Clock::now() - t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The stuck one has been noticed and is gone, with no further line needed.
  EXPECT_TRUE(Eventually([&] { return server.GetClientCount() == 1; }, 3000)) << server.GetClientString();
  ASSERT_TRUE(reader.Finish());
  const auto got = reader.With("LINE ");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(lines + 1)) << reader.Output().substr(0, 400);
  for (int i = 0; i < lines; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i) + 1].rfind("0001;" + std::to_string(i) + ";", 0), 0u);
  // Not a speed bound: a call that waited for the stuck client would have taken the half
  // second after which the server gives a silent client up.
  EXPECT_LT(longest, std::chrono::milliseconds(500));
}

// The archive on a clock the test moves: the hour written is on offer, a time outside it is
// not, and its records come on an archive connection before the answer.
TEST_F(TcpServer, ArchiveRequestsSendTheRecordsOfTheHour) {
  std::atomic<double> now{EncodeDateTime({2024, 1, 31, 12, 0, 5, 0})};
  server.SetArchiveClock([&now] { return now.load(); });
  server.SetStorageEnabled(true);
  ASSERT_TRUE(Start());
  const std::string entry = std::string("\x02\x00\x07", 3);
  for (int minute = 0; minute < 3; ++minute) {
    now = EncodeDateTime({2024, 1, 31, 12, minute, 10, 0});
    server.ArchiveData(entry);
  }
  // A minute of the next hour closes the hour.
  now = EncodeDateTime({2024, 1, 31, 13, 0, 10, 0});
  server.ArchiveData(entry);
  now = EncodeDateTime({2024, 1, 31, 13, 1, 10, 0});
  server.ArchiveData(entry);
  TClientRun client(port, "127.0.21.9",
                    {"req", "ARCHIVE {A} 2024-01-31", "req", "ARCHIVE {A} 20240131_150000", "req",
                     "GETDATA {A} 20240131_120000", "req", "ARCHIVE {A} 20240131_120000", "req",
                     "GETDATA {A} 20240131_120000", "lines", "1", "records", "3"});
  START_CLIENT(client);
  ASSERT_TRUE(client.Finish());
  const auto answers = client.With("ANSWER ");
  ASSERT_EQ(answers.size(), 5u) << client.Output();
  EXPECT_EQ(answers[0], "ERR bad format (StartTime): 2024-01-31");
  EXPECT_EQ(answers[1], "ERR no archive data");
  EXPECT_EQ(answers[2].rfind("ERR unknown client: 127.0.21.9:", 0), 0u) << answers[2];
  EXPECT_EQ(answers[3], "OK");
  EXPECT_EQ(answers[4], "OK");
  const auto records = client.With("RECORD ");
  ASSERT_EQ(records.size(), 3u) << client.Output();
  // Each record holds whole 3-byte entries.
  for (const auto& r : records) EXPECT_EQ(std::stoul(r.substr(r.rfind(' ') + 1)) % 3, 0u) << r;
}

// One host gets no more than its share of data connections.
TEST_F(TcpServer, ConnectionsOfOneHostAreCapped) {
  ASSERT_TRUE(Start());
  std::vector<std::string> steps;
  for (int i = 0; i <= TVQ_TcpServer::kMaxConnectionsPerPeer; ++i) {
    steps.push_back("req");
    steps.push_back("CONNECT {A}");
  }
  TClientRun client(port, "127.0.21.11", steps);
  START_CLIENT(client);
  ASSERT_TRUE(client.Finish());
  const auto answers = client.With("ANSWER ");
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(TVQ_TcpServer::kMaxConnectionsPerPeer) + 1) << client.Output();
  EXPECT_EQ(answers.back(), "ERR too many connections from 127.0.21.11");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "OK"), TVQ_TcpServer::kMaxConnectionsPerPeer);
}

// A port in use is refused with the system's reason; a stop leaves no thread behind.
TEST_F(TcpServer, PortInUseAndStopLeaveNothingBehind) {
  // Counted after a first start and stop: a sanitizer's runtime starts a thread of its own
  // with the first thread of the program.
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server.StopServer());
  const int before = ThreadCount();
  ASSERT_TRUE(Start());
  TVQ_TcpServer second(-1);
  EXPECT_FALSE(second.StartServer(port));
  EXPECT_NE(second.ErrorMessage(), "");
  EXPECT_EQ(second.ErrorCode(), VQ_Err_StartServerFailed);
  TClientRun client(port, "127.0.21.10", {"req", "CONNECT {A}", "lines", "1", "sleep", "300"});
  START_CLIENT(client);
  ASSERT_TRUE(Served(1));
  EXPECT_EQ(server.SetStorageRoot("/elsewhere"), "Can't change archiv path. Archiv path in use: " + archiveRoot.string());
  EXPECT_TRUE(server.StopServer());
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(server.SetStorageRoot("/elsewhere"), "");
  EXPECT_TRUE(client.Finish());
}


// A request connection must bring its line within the limit, however it dawdles; a prompt
// client beside them is answered meanwhile.
TEST_F(TcpServer, RequestConnectionsThatAskNothingAreClosed) {
  TTcpServerLimits limits;
  limits.RequestLineMs = 300;
  server.SetLimits(limits);
  ASSERT_TRUE(Start());
  struct TCase {
    const char* name;
    const char* drip;  // sent every 50 ms; empty: nothing
  };
  const TCase cases[] = {{"silent", ""}, {"a byte at a time", "C"}, {"empty lines", "\r\n"}};
  TPeer peer("127.0.21.12");
  ASSERT_TRUE(peer.Listening());
  for (const TCase& c : cases) {
    auto idle = peer.Open(port);
    ASSERT_TRUE(idle) << c.name;
    const auto end = Clock::now() + std::chrono::seconds(3);
    bool closed = false;
    while (!closed && Clock::now() < end) {
      if (*c.drip != '\0') idle->WriteAll(c.drip, std::strlen(c.drip), 100);
      closed = ClosedByServer(*idle, 50);
    }
    EXPECT_TRUE(closed) << c.name;
  }
  auto prompt = peer.Open(port);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(peer.Ask(*prompt, "TRYBABY {A}"), "Unknown client: " + peer.Address());
  EXPECT_TRUE(Eventually([&] { return server.GetRequestConnectionCount() <= 1; }));
}

// Idle connections holding every request slot cannot lock a newcomer out: the one idle
// longest makes room. Connections that are asking keep theirs.
TEST_F(TcpServer, IdleRequestConnectionsMakeRoomForNewcomers) {
  TTcpServerLimits limits;
  limits.RequestLineMs = 60000;
  limits.RequestIdleEvictMs = 200;
  server.SetLimits(limits);
  ASSERT_TRUE(Start());
  std::vector<std::unique_ptr<TPeer>> hogs;
  std::vector<std::unique_ptr<platform::TcpConnection>> held;
  const int hosts = TVQ_TcpServer::kMaxRequestConnections / TVQ_TcpServer::kMaxRequestConnectionsPerPeer;
  for (int h = 0; h < hosts; ++h) {
    hogs.push_back(std::make_unique<TPeer>("127.0.22." + std::to_string(h + 1)));
    for (int i = 0; i < TVQ_TcpServer::kMaxRequestConnectionsPerPeer; ++i) {
      held.push_back(hogs.back()->Open(port));
      ASSERT_TRUE(held.back());
    }
  }
  ASSERT_TRUE(Eventually([&] { return server.GetRequestConnectionCount() == TVQ_TcpServer::kMaxRequestConnections; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each newcomer stays, so that the next one finds the slots full again.
  std::vector<std::unique_ptr<platform::TcpConnection>> newcomers;
  for (int round = 0; round < 3; ++round) {
    TPeer newcomer("127.0.22." + std::to_string(100 + round));
    newcomers.push_back(newcomer.Open(port));
    ASSERT_TRUE(newcomers.back());
    EXPECT_EQ(newcomer.Ask(*newcomers.back(), "TRYBABY {A}"), "Unknown client: " + newcomer.Address()) << round;
  }
  int closed = 0;
  for (auto& c : held) closed += ClosedByServer(*c, 1) ? 1 : 0;
  EXPECT_EQ(closed, 3);
}

// Hosts that fill every request slot and keep asking on each cannot lock others out either:
// each newcomer is answered, and the slot it gets comes from a host holding the most, so no
// busy host loses more than one connection to five newcomers.
TEST_F(TcpServerThreads, BusyRequestConnectionsShareTheSlotsWithNewHosts) {
  ASSERT_TRUE(Start());
  const int hosts = TVQ_TcpServer::kMaxRequestConnections / TVQ_TcpServer::kMaxRequestConnectionsPerPeer;
  struct THog {
    std::unique_ptr<TPeer> peer;
    std::vector<std::unique_ptr<platform::TcpConnection>> held;
    int lost = 0;
  };
  std::vector<THog> hogs(static_cast<std::size_t>(hosts));
  for (int h = 0; h < hosts; ++h) {
    THog& hog = hogs[static_cast<std::size_t>(h)];
    hog.peer = std::make_unique<TPeer>("127.0.23." + std::to_string(h + 1));
    ASSERT_TRUE(hog.peer->Listening()) << hog.peer->Ip();
    for (int i = 0; i < TVQ_TcpServer::kMaxRequestConnectionsPerPeer; ++i) {
      hog.held.push_back(hog.peer->Open(port));
      ASSERT_TRUE(hog.held.back()) << hog.peer->Ip();
    }
  }
  ASSERT_TRUE(Eventually([&] { return server.GetRequestConnectionCount() == TVQ_TcpServer::kMaxRequestConnections; }));
  // Every held connection asks far more often than the idle limit allows for: none is idle.
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::thread asking([&] {
    while (!stop) {
      for (THog& hog : hogs) {
        for (auto& c : hog.held) {
          if (!c) continue;
          if (hog.peer->Ask(*c, "TRYBABY {A}").rfind("Unknown client", 0) != 0) {
            c.reset();
            ++hog.lost;
            ++lost;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::unique_ptr<platform::TcpConnection>> newcomers;
  for (int n = 0; n < 5; ++n) {
    TPeer newcomer("127.0.23." + std::to_string(100 + n));
    newcomers.push_back(newcomer.Open(port));
    ASSERT_TRUE(newcomers.back());
    EXPECT_EQ(newcomer.Ask(*newcomers.back(), "TRYBABY {A}"), "Unknown client: " + newcomer.Address()) << n;
  }
  EXPECT_TRUE(Eventually([&] { return lost.load() >= 5; }));
  stop = true;
  asking.join();
  for (const THog& hog : hogs) EXPECT_LE(hog.lost, 1) << hog.peer->Ip();
  EXPECT_EQ(lost.load(), 5);
}

// A data connection that goes away while the source is silent leaves the list at once, and
// the network thread goes back to sleep instead of waking for the ended socket.
TEST_F(TcpServerThreads, ClientThatGoesAwayLeavesAtOnceWithoutSpinning) {
  ASSERT_TRUE(Start());
  TPeer peer("127.0.21.13");
  auto c = peer.Open(port);
  ASSERT_TRUE(c);
  ASSERT_EQ(peer.Ask(*c, "CONNECT {A}"), "OK");
  ASSERT_TRUE(Served(1));
  peer.Data(0).Close();
  EXPECT_TRUE(Eventually([&] { return server.GetClientCount() == 0; }, 3000)) << "still listed without a new line";
  const std::uint64_t before = server.NetworkPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // About one pass a second when idle; a spinning thread makes thousands.
  EXPECT_LT(server.NetworkPasses() - before, 20u);
  TTcpClientEvent event;
  ASSERT_TRUE(server.NextClientEvent(event));
  EXPECT_EQ(event.Text, "connected " + peer.Address() + " all Reports");
  ASSERT_TRUE(server.NextClientEvent(event));
  // Closed or reset, as the system has it: the end is told, with what was sent.
  EXPECT_EQ(event.Text.rfind("ended " + peer.Address() + " all Reports: ", 0), 0u) << event.Text;
  EXPECT_NE(event.Text.find(", 0 lines sent"), std::string::npos) << event.Text;
  EXPECT_FALSE(server.NextClientEvent(event));
}

// Pictures as long as a request line allows are formatted whole, element by element.
TEST_F(TcpServer, LongTimePicturesAreFormattedWhole) {
  ASSERT_TRUE(Start());
  server.TakeLogData("first", 6, std::nan(""));
  TPeer peer("127.0.21.14");
  auto c = peer.Open(port);
  ASSERT_TRUE(c);
  const std::string request = "CONNECT {A} MODE=USERLOG1 TRV-Time=";
  // The request line up to its cap, with the data address's full length.
  const std::size_t room = TVQ_TcpServer::kMaxRequestLine - (request.size() - 3 + std::string("127.0.21.14:65535").size()) - 2;
  struct TCase {
    char letter;
    std::string element;  // what two letters (four for y) give for 2024-03-05 06:07:08
    std::size_t width;
  };
  const TCase cases[] = {{'m', "03", 2}, {'y', "2024", 4}, {'s', "08", 2}};
  const double cardTime = EncodeDateTime({2024, 3, 5, 6, 7, 8, 0});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& k = cases[i];
    const std::size_t n = room / k.width * k.width;
    ASSERT_EQ(peer.Ask(*c, request + std::string(n, k.letter)), "OK") << k.letter;
    server.TakeLogData("content", 6, cardTime);
    std::string expected;
    for (std::size_t j = 0; j < n / k.width; ++j) expected += k.element;
    expected += " content";
    std::string line;
    ASSERT_EQ(peer.Data(i).ReadLine(line, 64 * 1024, 5000), 0) << k.letter;
    EXPECT_EQ(line, "AUTH=VQ-TCP-Server");
    ASSERT_EQ(peer.Data(i).ReadLine(line, 64 * 1024, 5000), 0) << k.letter;
    EXPECT_EQ(line.size(), expected.size()) << k.letter;
    EXPECT_TRUE(line == expected) << k.letter << ": " << line.substr(0, 80);
  }
}

// Requests that arrive together cannot all pass the host's cap: the slot is taken before
// the connect back, not after it.
TEST_F(TcpServerThreads, ConcurrentConnectsHoldTheHostsCap) {
  std::atomic<bool> holding{false};
  std::atomic<int> arrived{0};
  // Each held request waits for the others, or for a second when the others were refused.
  server.SetConnectBackHook([&] {
    if (!holding) return;
    ++arrived;
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (arrived < TVQ_TcpServer::kMaxRequestConnectionsPerPeer && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_TRUE(Start());
  TPeer peer("127.0.21.15");
  std::vector<std::unique_ptr<platform::TcpConnection>> requests;
  for (int i = 0; i < TVQ_TcpServer::kMaxRequestConnectionsPerPeer; ++i) {
    requests.push_back(peer.Open(port));
    ASSERT_TRUE(requests.back());
  }
  for (int i = 0; i < TVQ_TcpServer::kMaxConnectionsPerPeer - 1; ++i) ASSERT_EQ(peer.Ask(*requests[0], "CONNECT {A}"), "OK");
  holding = true;
  std::vector<std::string> answers(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = peer.Ask(*requests[i], "CONNECT {A}"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "OK"), 1) << ::testing::PrintToString(answers);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ERR too many connections from " + peer.Ip()),
            static_cast<long>(answers.size()) - 1);
  EXPECT_EQ(server.GetClientCount(), TVQ_TcpServer::kMaxConnectionsPerPeer);
}

// The archive of the server on `port` under `root` with one record of 12 MiB in the hour of
// 2024-01-31 12:00: more than the transfer's window and the sockets' buffers hold.
TArchiveRecord WriteLargeRecord(const fs::path& root, std::uint16_t port) {
  const TDateTime hour = EncodeDateTime({2024, 1, 31, 12, 0, 0, 0});
  TArchiveRecord record;
  record.Start = hour + 1.0 / 1440;
  record.End = hour + 2.0 / 1440;
  record.Data.resize(12u << 20);
  for (std::size_t i = 0; i < record.Data.size(); ++i) record.Data[i] = static_cast<char>(i * 7 + i / 4096);
  const fs::path folder = root / std::to_string(port) / std::string(kStoreArchiveFolder);
  fs::create_directories(folder);
  std::ofstream file(folder / ArchiveFileNameFor(hour), std::ios::binary);
  const std::string bytes = EncodeArchiveRecord(record);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return record;
}

// The large record in the archive of the running `server`, and an archive connection of `peer`
// served and greeted: the request connection it was asked on, null with the failure added
// when a step failed.
std::unique_ptr<platform::TcpConnection> OpenLargeRecord(TVQ_TcpServer& server, const fs::path& root, TPeer& peer,
                                                         TArchiveRecord& record) {
  record = WriteLargeRecord(root, server.Port());
  auto c = peer.Open(server.Port());
  std::string greeting;
  if (!c || peer.Ask(*c, "ARCHIVE {A} 20240131_120000") != "OK" || peer.Data(0).ReadLine(greeting, 100, 5000) != 0) {
    ADD_FAILURE() << "no archive connection for " << peer.Ip();
    return nullptr;
  }
  return c;
}

// A record of many megabytes goes to an archive client in pieces: while the client does not
// read, the server holds no more than the transfer's window of it; the record arrives whole.
TEST_F(TcpServerThreads, LargeArchiveRecordIsStreamedInPieces) {
  server.SetStorageEnabled(true);
  ASSERT_TRUE(Start());
  TPeer peer("127.0.21.16");
  TArchiveRecord record;
  const auto c = OpenLargeRecord(server, archiveRoot, peer, record);
  ASSERT_TRUE(c);
  std::string answer;
  std::thread request([&] { answer = peer.Ask(*c, "GETDATA {A} 20240131_120000"); });
  // The client reads nothing for a moment (well within the half second after which a client
  // that takes nothing is dropped); what the server holds meanwhile is bounded.
  std::size_t most = 0;
  const auto pause = Clock::now() + std::chrono::milliseconds(150);
  while (Clock::now() < pause) {
    most = std::max(most, server.HeldBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string received;
  char buffer[65536];
  while (received.size() < kArchiveRecordHeaderSize + record.Data.size()) {
    most = std::max(most, server.HeldBytes());
    std::size_t n = 0;
    if (peer.Data(0).Read(buffer, sizeof buffer, n, 5000) != 0 || n == 0) break;
    received.append(buffer, n);
  }
  request.join();
  EXPECT_EQ(answer, "OK");
  EXPECT_LE(most, TVQ_TcpServer::kArchiveWindow + TVQ_TcpServer::kArchivePiece);
  EXPECT_GT(most, 0u);
  ASSERT_EQ(received.size(), kArchiveRecordHeaderSize + record.Data.size());
  EXPECT_TRUE(received == EncodeArchiveRecord(record)) << "the record arrived changed";
}

// A second GETDATA for a connection whose transfer still runs is refused at once: taken, its
// records would be cut into those of the first. The first record arrives whole.
TEST_F(TcpServerThreads, SecondArchiveTransferOnOneConnectionIsRefused) {
  server.SetStorageEnabled(true);
  ASSERT_TRUE(Start());
  TPeer peer("127.0.21.17");
  TArchiveRecord record;
  const auto first = OpenLargeRecord(server, archiveRoot, peer, record);
  const auto second = peer.Open(port);
  ASSERT_TRUE(first && second);
  std::string firstAnswer, secondAnswer;
  std::atomic<int> answered{0};
  std::thread firstRequest([&] {
    firstAnswer = peer.Ask(*first, "GETDATA {A} 20240131_120000");
    ++answered;
  });
  // The first transfer waits for its reader, which takes nothing yet.
  ASSERT_TRUE(Eventually([&] { return server.HeldBytes() > 0; })) << "the first transfer did not start";
  std::thread secondRequest([&] {
    secondAnswer = peer.Ask(*second, "GETDATA {A} 20240131_120000");
    ++answered;
  });
  Eventually([&] { return answered > 0; }, 2000);
  // The reader takes everything until both requests are answered.
  std::string received;
  char buffer[65536];
  const auto end = Clock::now() + std::chrono::seconds(20);
  while ((answered < 2 || received.size() < kArchiveRecordHeaderSize + record.Data.size()) && Clock::now() < end) {
    std::size_t n = 0;
    if (peer.Data(0).Read(buffer, sizeof buffer, n, 50) != 0) break;
    received.append(buffer, n);
  }
  firstRequest.join();
  secondRequest.join();
  EXPECT_EQ(firstAnswer, "OK");
  EXPECT_EQ(secondAnswer, "ERR archive transfer in progress: " + peer.Address());
  ASSERT_EQ(received.size(), kArchiveRecordHeaderSize + record.Data.size());
  EXPECT_TRUE(received == EncodeArchiveRecord(record)) << "the record arrived changed";
}

// Connections that take nothing cannot pile up more than their host's or the server's bound
// of queued lines: the one furthest behind is dropped, while a reader beside them on the same
// host gets every line.
TEST_F(TcpServerThreads, QueuedBytesStayWithinTheHostsAndTheServersBounds) {
  struct TCase {
    const char* name;
    std::size_t host, total;
    std::vector<std::string> stuck;  // addresses of connections that never read
  };
  const std::vector<TCase> cases = {
      {"host", 1u << 20, 64u << 20, {"127.0.23.1", "127.0.23.1"}},
      {"server", 64u << 20, 1u << 20, {"127.0.23.2", "127.0.23.3"}},
  };
  for (const TCase& k : cases) {
    TVQ_TcpServer bounded(-1);
    TTcpServerLimits limits;
    limits.ClientQueueBytes = 256u << 20;
    limits.HostQueueBytes = k.host;
    limits.ServerQueueBytes = k.total;
    bounded.SetLimits(limits);
    bounded.SetStorageRoot((archiveRoot / k.name).string());
    ASSERT_TRUE(bounded.StartServer(0)) << k.name;
    const std::uint16_t p = bounded.Port();
    std::vector<std::unique_ptr<TPeer>> peers;
    std::vector<std::unique_ptr<platform::TcpConnection>> requests;
    auto connect = [&](const std::string& ip) -> TPeer& {
      peers.push_back(std::make_unique<TPeer>(ip));
      requests.push_back(peers.back()->Open(p));
      EXPECT_EQ(peers.back()->Ask(*requests.back(), "CONNECT {A}"), "OK") << k.name << " " << ip;
      return *peers.back();
    };
    TPeer& reader = connect(k.stuck.front());
    for (const auto& ip : k.stuck) connect(ip);
    std::string line;
    ASSERT_EQ(reader.Data(0).ReadLine(line, 100, 5000), 0);
    const std::string filler(16 * 1024, 'x');
    std::size_t most = 0;
    int sent = 0;
    for (; sent < 20000 && bounded.GetClientCount() > 1; ++sent) {
      bounded.TakeDllData("0001;" + std::to_string(sent) + ";" + filler);
      most = std::max(most, bounded.QueuedBytes());
      ASSERT_EQ(reader.Data(0).ReadLine(line, 64 * 1024, 5000), 0) << k.name << " line " << sent;
      ASSERT_EQ(line.rfind("0001;" + std::to_string(sent) + ";", 0), 0u) << k.name;
    }
    EXPECT_EQ(bounded.GetClientCount(), 1) << k.name << ": the stuck ones are gone after " << sent << " lines";
    EXPECT_LE(most, std::min(k.host, k.total)) << k.name;
    bounded.StopServer();
  }
}

// Near the process's limit of open files the server refuses new connections with a text that
// says why, instead of running into the system's refusal. Run again as a program of its own,
// with a low limit the server cannot raise.
TEST_F(TcpServer, NearTheOpenFileLimitConnectionsAreRefusedClearly) {
  constexpr int kLimit = 160;
  if (std::getenv("VQ_LOW_FILE_LIMIT") == nullptr) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !fs::exists("/bin/sh")) GTEST_SKIP() << "this program cannot be run again here";
    TChildProcess child;
    std::string error;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (!child.Start({"/bin/sh", "-c", "ulimit -n " + std::to_string(kLimit) + " && VQ_LOW_FILE_LIMIT=1 exec \"$0\" \"$1\"",
                      self.string(), "--gtest_filter=TcpServer." + name},
                     error))
      FAIL() << error;
    ASSERT_TRUE(child.Wait(120000));
    EXPECT_EQ(child.ExitCode(), 0) << child.Output();
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
    return;
  }
  ASSERT_TRUE(Start());
  TPeer peer("127.0.24.1");
  auto c = peer.Open(port);
  ASSERT_TRUE(c);
  std::string refusal;
  int served = 0;
  while (refusal.empty() && served < TVQ_TcpServer::kMaxConnectionsPerPeer) {
    const std::string answer = peer.Ask(*c, "CONNECT {A}");
    if (answer == "OK") ++served;
    else refusal = answer;
  }
  EXPECT_GT(served, 0);
  const std::string why = "the server is at its limit of open files (" + std::to_string(kLimit) + ")";
  EXPECT_EQ(refusal, "ERR too many connections: " + why);
  auto late = TPeer("127.0.24.2").Open(port);
  ASSERT_TRUE(late);
  std::string answer;
  EXPECT_EQ(late->ReadLine(answer, 4096, 5000), 0);
  EXPECT_EQ(answer, "ERR too many request connections: " + why);
}

// The server listens where it is told, and only there.
TEST_F(TcpServer, ListensOnTheAddressGiven) {
  ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
  port = server.Port();
  std::unique_ptr<platform::TcpConnection> c;
  EXPECT_EQ(platform::ConnectTcp("127.0.0.1", port, 3000, c), 0);
  EXPECT_NE(platform::ConnectTcp("127.0.0.2", port, 3000, c), 0);
  server.StopServer();
  TVQ_TcpServer bad(-1);
  EXPECT_FALSE(bad.StartServer(0, "localhost:80"));
  EXPECT_EQ(bad.ErrorMessage(), "Not an IPv4 address to listen on: localhost:80");
}

}  // namespace
}  // namespace vq

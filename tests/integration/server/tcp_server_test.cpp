// The TCP data server itself, fed as a source feeds it, against clients that run as programs
// of their own (vq_tcp_client) on loopback addresses of their own.
#include "transport/server/tcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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
  if (!(run).Started()) GTEST_SKIP() << (run).Error()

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
  TClientRun reader(port, "127.0.21.8", {"req", "CONNECT {A}", "lines", std::to_string(lines + 1)});
  ASSERT_TRUE(Served(2));
  const std::string big(60000, 'x');
  Clock::duration longest{};
  for (int i = 0; i < lines; ++i) {
    const auto t = Clock::now();
    server.TakeDllData("0001;" + std::to_string(i) + ";" + big);
    longest = std::max(longest, Clock::now() - t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reader.Finish());
  const auto got = reader.With("LINE ");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(lines + 1)) << reader.Output().substr(0, 400);
  for (int i = 0; i < lines; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i) + 1].rfind("0001;" + std::to_string(i) + ";", 0), 0u);
  // The stuck one has been noticed and is gone at the next distribution.
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (server.GetClientCount() > 1 && Clock::now() < end) {
    server.TakeDllData("0001;tail");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.GetClientCount(), 1);
  EXPECT_LT(longest, std::chrono::milliseconds(100));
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

}  // namespace
}  // namespace vq

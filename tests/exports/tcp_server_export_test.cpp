// A source serves its reports over TCP: the library's data server against clients that run
// as programs of their own (vq_tcp_client), each with a loopback address of its own, while
// the test polls the source as an application does.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"
#include "export_test.hpp"

#ifndef VQ_TCP_CLIENT
#define VQ_TCP_CLIENT "vq_tcp_client"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TChildProcess;

class TcpServerExports : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    Put("DemoData");
    ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
    // The archive lives in the test's scratch folder, not in the user's data folder.
    const char* tmp = std::getenv("VQ_TEST_TMP");
    Put(std::string(tmp != nullptr ? tmp : "/tmp") + "/server_exports_archive");
    ASSERT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
    ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << api.Multi_GetTcpServerError(0);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    api.Multi_StopTcpServer(0);
    api.Multi_CloseConnection(0);
  }

  // Runs a client with its steps while `poll` keeps the source going; the client's output.
  std::vector<std::string> RunClient(const std::string& bindIp, const std::vector<std::string>& steps,
                                     const std::function<void()>& poll = {}) {
    std::vector<std::string> argv = {VQ_TCP_CLIENT, "127.0.0.1:" + std::to_string(port), bindIp};
    argv.insert(argv.end(), steps.begin(), steps.end());
    TChildProcess client;
    std::string error;
    if (!client.Start(argv, error)) {
      skipped = error;
      return {};
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (Clock::now() < end && !(ended = client.Wait(0))) {
      if (poll) poll();
      else Poll();
    }
    EXPECT_TRUE(ended) << "the client did not end";
    std::vector<std::string> out;
    std::stringstream s(client.Output());
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }

  void Poll() {
    char line[VQ_TEXT_BUFFER_SIZE];
    api.Multi_GetReport(0, line);
    if (line[0] != '\0') polled.emplace_back(line);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static std::vector<std::string> Prefixed(const std::vector<std::string>& out, const std::string& prefix) {
    std::vector<std::string> r;
    for (const auto& l : out)
      if (l.rfind(prefix, 0) == 0) r.push_back(l.substr(prefix.size()));
    return r;
  }

  uint16_t port = 0;
  std::string skipped;
  std::vector<std::string> polled;
};

#define SKIP_WITHOUT_CLIENT(out) \
  if ((out).empty() && !skipped.empty()) FAIL() << skipped

// Every line the source delivers goes to a client in the same order, each ending in CR LF,
// after the greeting that tells the client whom it reached.
TEST_F(TcpServerExports, ServesTheSourceLinesInOrder) {
  const auto out = RunClient("127.0.20.1", {"req", "CONNECT {A}", "lines", "40", "req", "DISCONN {A}"});
  SKIP_WITHOUT_CLIENT(out);
  const auto answers = Prefixed(out, "ANSWER ");
  ASSERT_EQ(answers, (std::vector<std::string>{"OK", "OK"})) << ::testing::PrintToString(out);
  EXPECT_TRUE(Prefixed(out, "BADEND ").empty());
  const auto lines = Prefixed(out, "LINE ");
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], "AUTH=VQ-TCP-Server");
  // What the client got is a run of what the source delivered, nothing lost or repeated.
  EXPECT_NE(std::search(polled.begin(), polled.end(), lines.begin() + 1, lines.end()), polled.end())
      << ::testing::PrintToString(lines);
}

// Each malformed or unserviceable request gets its answer line; the request connection
// stays open for the next one.
TEST_F(TcpServerExports, RequestsAreAnsweredWithTheirTexts) {
  struct TCase {
    std::string request;
    std::string answer;
  };
  const std::vector<TCase> cases = {
      {"CONNEC 127.0.0.1:5000", "ERR unknown request: CONNEC 127.0.0.1:5000"},
      {"CONNECTX 127.0.0.1:5000", "ERR unknown request: CONNECTX 127.0.0.1:5000"},
      {"CONNECT 1.2.3:5000", "ERR bad format (IP:Port): 1.2.3:5000"},
      {"CONNECT 127.0.0.1:70000", "ERR bad format (IP:Port): 127.0.0.1:70000"},
      {"FOOBARX 127.0.20.2:5000", "ERR request not supported: FOOBARX"},
      {"TRYBABY 127.0.20.2:5000", "Unknown client: 127.0.20.2:5000"},
      {"DISCONN 127.0.20.2:5000", ""},
      {"APPDATA 127.0.20.2:5000 hello", "ERR: Unknown client: 127.0.20.2:5000"},
      // Nobody may have the server connect to, or act for, another host.
      {"CONNECT 127.0.0.1:5000", "ERR not the requesting host: 127.0.0.1"},
      {"TRYBABY 127.0.0.1:5000", "ERR not the requesting host: 127.0.0.1"},
      {"APPDATA 127.0.0.1:5000 hello", "ERR not the requesting host: 127.0.0.1"},
      {"CONNECT {A} MODE=USERLOG1", "ERR mode not available: MODE=USERLOG1"},
      {"CONNECT {A} MODE=USERLOG1 extra", "ERR mode not available: MODE=USERLOG1 extra"},
      {"CONNECT {A} BOGUS", "ERR mode not available: BOGUS"},
      {"CONNECT 127.0.20.2:1", "ERR Connect to data server failed: No connection to data server"},
      {"ARCHIVE {A} 2024-01-31", "ERR bad format (StartTime): 2024-01-31"},
      {"ARCHIVE {A} 20240231_120000", "ERR bad format (StartTime): 20240231_120000"},
      {"GETDATA {A} 20240131_120000", "ERR no archive data"},
      {"CONNECT {A}", "OK"},
      {"TRYBABY {A}", "OK"},
  };
  std::vector<std::string> steps;
  for (const auto& c : cases) {
    steps.push_back("req");
    steps.push_back(c.request);
  }
  const auto out = RunClient("127.0.20.2", steps);
  SKIP_WITHOUT_CLIENT(out);
  const auto answers = Prefixed(out, "ANSWER ");
  ASSERT_EQ(answers.size(), cases.size()) << ::testing::PrintToString(out);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].request;
}

// A request line of a megabyte is refused and its connection closed, while a client that is
// being served goes on getting every line.
TEST_F(TcpServerExports, OverlongRequestIsRefusedWhileOthersAreServed) {
  std::vector<std::string> argv = {VQ_TCP_CLIENT, "127.0.0.1:" + std::to_string(port), "127.0.20.6", "req",
                                   "CONNECT {A}", "lines", "30"};
  TChildProcess served;
  std::string error;
  ASSERT_TRUE(served.Start(argv, error)) << error;
  const auto out = RunClient("127.0.20.7", {"bigreq", "1048576", "req", "TRYBABY {A}"});
  SKIP_WITHOUT_CLIENT(out);
  EXPECT_EQ(Prefixed(out, "ANSWER "), std::vector<std::string>{"ERR request too long"}) << ::testing::PrintToString(out);
  EXPECT_EQ(Prefixed(out, "FAILED ").size(), 1u) << "the connection is closed after the refusal";
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && !served.Wait(0)) Poll();
  std::stringstream s(served.Output());
  int lines = 0;
  for (std::string l; std::getline(s, l);) lines += l.rfind("LINE ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(lines, 30) << served.Output();
}

// Application data of a client comes to the reader as a 7F40 line ahead of the card's lines;
// a handler of the application takes it instead when it wants to.
TEST_F(TcpServerExports, ApplicationDataReachesTheReaderFirst) {
  auto out = RunClient("127.0.20.3", {"req", "CONNECT {A}", "req", "APPDATA {A} first words", "req", "APPDATA {A} second"},
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  SKIP_WITHOUT_CLIENT(out);
  EXPECT_EQ(Prefixed(out, "ANSWER "), (std::vector<std::string>{"OK", "OK", "OK"}));
  char line[VQ_TEXT_BUFFER_SIZE];
  api.Multi_GetReport(0, line);
  EXPECT_STREQ(line, "7F40; first words");
  api.Multi_GetReport(0, line);
  EXPECT_STREQ(line, "7F40; second");

  // The handler runs on the server's request thread.
  struct THandled {
    std::mutex lock;
    int calls = 0;                   // guarded by lock
    std::vector<std::string> taken;  // guarded by lock
  };
  auto handler = [](void* context, const char* data) -> uint8_t {
    auto& handled = *static_cast<THandled*>(context);
    std::lock_guard<std::mutex> guard(handled.lock);
    ++handled.calls;
    handled.taken.emplace_back(data);
    return 1;
  };
  THandled handled;
  ASSERT_EQ(api.Multi_SetTcpAppDataCallback(0, handler, &handled), 1);
  out = RunClient("127.0.20.4", {"req", "CONNECT {A}", "req", "APPDATA {A} to the handler"},
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  EXPECT_EQ(Prefixed(out, "ANSWER "), (std::vector<std::string>{"OK", "OK"}));
  {
    std::lock_guard<std::mutex> guard(handled.lock);
    EXPECT_EQ(handled.calls, 1);
    EXPECT_EQ(handled.taken, std::vector<std::string>{"to the handler"});
  }
  api.Multi_GetReport(0, line);
  EXPECT_NE(std::string(line).rfind("7F40", 0), 0u) << line;
}

// A log client gets the log lines of its type only, once the source has given such lines,
// with the time prefixes it asked for.
TEST_F(TcpServerExports, LogClientsGetTheirLogLinesWithPrefixes) {
  api.Multi_TcpReportLog(0, "first", 6);
  const double cardTime = 45292.5;  // 2024-01-01 12:00:00
  int n = 0;
  const auto out = RunClient(
      "127.0.20.5",
      {"req", "CONNECT {A} UTC-Time=yyyy-mm-dd hh:nn:ss TRV-Time=hh:nn:ss MODE=USERLOG1", "lines", "5"}, [&] {
        api.Multi_TcpReportLog(0, "other type", 5);
        if (++n % 2 == 0) api.Multi_TcpReportLog(0, "plain", 6);
        else api.Multi_TcpReportLogTime(0, "timed", 6, cardTime);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
  SKIP_WITHOUT_CLIENT(out);
  ASSERT_EQ(Prefixed(out, "ANSWER "), std::vector<std::string>{"OK"}) << ::testing::PrintToString(out);
  const auto lines = Prefixed(out, "LINE ");
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(out);
  EXPECT_EQ(lines[0], "AUTH=VQ-TCP-Server");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // "yyyy-mm-dd hh:nn:ss" "  " card time or "--------" " " content
    ASSERT_GE(l.size(), 30u) << l;
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l.substr(19, 2), "  ") << l;
    const std::string card = l.substr(21, 8);
    const std::string content = l.substr(30);
    if (content == "timed") {
      EXPECT_EQ(card, "12:00:00") << l;
    } else {
      EXPECT_EQ(content, "plain") << l;
      EXPECT_EQ(card, "--------") << l;
    }
  }
}

}  // namespace

namespace {

// The archive folder given before the server starts is where it archives; while it runs
// another folder is refused, and after its stop taken for the next start.
TEST_F(ExportTest, ArchiveFolderFollowsTheServersLife) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const std::string root = std::string(tmp != nullptr ? tmp : "/tmp") + "/archive_export";
  Put("DemoData");
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  Put(root);
  ASSERT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
  ASSERT_EQ(api.Multi_EnableArchive(0, 1), 1);
  uint16_t port = 0;
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << api.Multi_GetTcpServerError(0);
  Put(root + "/other");
  EXPECT_EQ(api.Multi_SetupArchive(0, buf), 0);
  EXPECT_EQ(Text(), "Can't change archiv path. Archiv path in use: " + root);
  char line[VQ_TEXT_BUFFER_SIZE];
  for (int i = 0; i < 50; ++i) api.Multi_GetReport(0, line);
  EXPECT_TRUE(std::filesystem::exists(root + "/" + std::to_string(port) + "/MeasuringData_Current"));
  EXPECT_EQ(api.Multi_StopTcpServer(0), 1);
  Put(root + "/other");
  EXPECT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
  api.Multi_CloseConnection(0);
}

}  // namespace

namespace {

// A time stamp first, so that the replay does not hold back 200 ms per report.
std::string CounterRecording(std::uint32_t reports) {
  std::string file;
  const std::vector<std::uint8_t> stamp = {0, 0, 0x30, 0x34};
  const std::vector<std::uint8_t> first = vq::BuildReportFrame(vq::BuildReportPayload(0x7016, std::span<const std::uint8_t>(stamp)));
  file.append(reinterpret_cast<const char*>(first.data()), first.size());
  for (std::uint32_t n = 0; n < reports; ++n) {
    const std::vector<std::uint8_t> counter = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const std::vector<std::uint8_t> payload = vq::BuildReportPayload(0x7004, std::span<const std::uint8_t>(counter));
    const std::vector<std::uint8_t> frame = vq::BuildReportFrame(payload);
    file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  }
  return file;
}

// Every line of a replay reaches a connected client in order, after the greeting; the server
// starts again on the port it had.
TEST_F(ExportTest, ReplayIsServedWholeAndThePortIsReused) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "served_replay";
  std::filesystem::create_directories(dir);
  constexpr std::uint32_t kReports = 2000;
  const std::string path = (dir / "counters.bin").string();
  std::ofstream(path, std::ios::binary) << CounterRecording(kReports);
  Put(path);
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  uint16_t port = 0;
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << api.Multi_GetTcpServerError(0);
  const uint16_t first = port;
  ASSERT_EQ(api.Multi_StopTcpServer(0), 1);
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << api.Multi_GetTcpServerError(0);
  EXPECT_EQ(port, first);

  TChildProcess client;
  std::string error;
  if (!client.Start({VQ_TCP_CLIENT, "127.0.0.1:" + std::to_string(port), "127.0.20.8", "req", "CONNECT {A}", "lines",
                     std::to_string(kReports + 2)},
                    error))
    FAIL() << error;
  // The replay is read only once the client is served, so that it can get every line.
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && client.Output().find("ANSWER OK") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  char line[VQ_TEXT_BUFFER_SIZE];
  int delivered = 0;
  while (Clock::now() < end && !client.Wait(0)) {
    api.Multi_GetReport(0, line);
    if (line[0] != '\0') ++delivered;
  }
  ASSERT_TRUE(client.Wait(100)) << delivered << " lines delivered; " << client.Output().substr(0, 300);
  std::stringstream s(client.Output());
  std::vector<std::string> lines;
  for (std::string l; std::getline(s, l);)
    if (l.rfind("LINE ", 0) == 0) lines.push_back(l.substr(5));
  ASSERT_EQ(lines.size(), kReports + 2) << client.Output().substr(0, 300);
  EXPECT_EQ(lines[0], "AUTH=VQ-TCP-Server");
  EXPECT_EQ(lines[1], "7015; 1234") << "the stamp on a whole second";
  for (std::uint32_t n = 0; n < kReports; ++n) {
    char want[32];
    std::snprintf(want, sizeof want, "7004; $%04X, $%04X", n >> 16, n & 0xFFFF);
    ASSERT_EQ(lines[n + 2], want) << n;
  }
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
}

// The source is polled while other threads start and stop its server, hand it log lines and
// set a handler: none waits for long, nothing is lost for the poller, nothing crashes. Each
// round waits for a line to pass the running server: how many lines a poller gets while the
// rounds run depends on the machine's load, and none at all is no fault.
TEST_F(ExportTest, TcpServerThreadsPollWhileTheServerIsStartedAndStopped) {
  Put("DemoData");
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  // The archive goes to the test's scratch folder, not to the user's data folder that every
  // other program of the user (and a parallel test) shares.
  const char* tmp = std::getenv("VQ_TEST_TMP");
  Put(std::string(tmp != nullptr ? tmp : "/tmp") + "/server_threads_archive");
  ASSERT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
  std::atomic<bool> stop{false};
  std::atomic<int> polled{0};
  std::thread poller([&] {
    char line[VQ_TEXT_BUFFER_SIZE];
    while (!stop) {
      api.Multi_GetReport(0, line);
      if (line[0] != '\0') ++polled;
    }
  });
  auto handler = [](void*, const char*) -> uint8_t { return 0; };
  for (int round = 0; round < 20; ++round) {
    uint16_t port = 0;
    EXPECT_EQ(api.Multi_StartTcpServer(0, &port), 1) << api.Multi_GetTcpServerError(0);
    const int before = polled;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (polled == before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(polled.load(), before) << "round " << round;
    api.Multi_TcpReportLog(0, "log line", 3);
    api.Multi_TcpSaveLogData(0, "kept", 3, 1, 2);
    EXPECT_EQ(api.Multi_SetTcpAppDataCallback(0, handler, nullptr), 1);
    api.Multi_TcpClearLogData(0, 3, 1, 2);
    EXPECT_EQ(api.Multi_StopTcpServer(0), 1);
  }
  stop = true;
  poller.join();
  api.Multi_CloseConnection(0);
}

// The server listens only where it is told; each client's coming and going is told once, for
// an owner that logs its clients.
TEST_F(TcpServerExports, ClientsComingAndGoingAreTold) {
  api.Multi_StopTcpServer(0);
  EXPECT_EQ(api.Multi_StartTcpServerAt(0, "127.0.0.2", &port), 1) << api.Multi_GetTcpServerError(0);
  char event[VQ_TEXT_BUFFER_SIZE] = "junk";
  EXPECT_EQ(api.Multi_GetTcpServerClientEvent(0, event), 0);
  EXPECT_STREQ(event, "");
  std::vector<std::string> argv = {VQ_TCP_CLIENT, "127.0.0.2:" + std::to_string(port), "127.0.20.9", "req",
                                   "CONNECT {A}", "lines", "3", "req", "DISCONN {A}"};
  TChildProcess client;
  std::string error;
  ASSERT_TRUE(client.Start(argv, error)) << error;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && !client.Wait(0)) Poll();
  const std::string out = client.Output();
  ASSERT_NE(out.find("ANSWER OK\nLINE AUTH=VQ-TCP-Server"), std::string::npos) << out;
  std::vector<std::string> events;
  while (api.Multi_GetTcpServerClientEvent(0, event) == 1) events.emplace_back(event);
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind("connected 127.0.20.9:", 0), 0u) << events[0];
  EXPECT_NE(events[0].find(" all Reports"), std::string::npos) << events[0];
  EXPECT_EQ(events[1].rfind("ended 127.0.20.9:", 0), 0u) << events[1];
  EXPECT_NE(events[1].find(": DISCONN, "), std::string::npos) << events[1];
  // Elsewhere than where it listens, nobody answers.
  TChildProcess elsewhere;
  ASSERT_TRUE(elsewhere.Start({VQ_TCP_CLIENT, "127.0.0.1:" + std::to_string(port), "127.0.20.10", "req", "TRYBABY {A}"}, error));
  ASSERT_TRUE(elsewhere.Wait(20000));
  EXPECT_NE(elsewhere.Output().find("FAILED connect to"), std::string::npos) << elsewhere.Output();
  EXPECT_EQ(api.Multi_StartTcpServerAt(0, "no address", &port), 0);
  EXPECT_STREQ(api.Multi_GetTcpServerError(0), "Not an IPv4 address to listen on: no address");
}

}  // namespace

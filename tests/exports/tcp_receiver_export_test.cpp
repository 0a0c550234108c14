// One library reads another's data server: `vqtool serve` runs as a program of its own and
// serves a replay or the simulator; the library in the test process opens "TCP:<ip>:<port>"
// on it as an application would. The TCP log runs between two sources of one library.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "emulators/free_port.hpp"
#include "export_test.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"

#ifndef VQ_TOOL
#define VQ_TOOL "vqtool"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TChildProcess;

std::filesystem::path Scratch(const std::string& name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const auto dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// A time stamp, then numbered reports: the replay runs at once, and a lost or repeated line shows.
std::string CounterRecording(std::uint32_t reports) {
  std::string file;
  auto append = [&](std::uint16_t code, std::vector<std::uint8_t> data) {
    const auto frame = vq::BuildReportFrame(vq::BuildReportPayload(code, std::span<const std::uint8_t>(data)));
    file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  };
  append(0x7016, {0, 0, 0x30, 0x34});
  for (std::uint32_t n = 0; n < reports; ++n)
    append(0x7004, {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  return file;
}

std::string CounterLine(std::uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "7004; $%04X, $%04X", n >> 16, n & 0xFFFF);
  return b;
}

class TcpReceiverExports : public ExportTest {
 protected:
  // Starts `vqtool serve` on the connection; the port it serves on, 0 when it did not start.
  uint16_t Serve(TChildProcess& server, const std::string& connection, uint16_t port = 0, int delay = 0) {
    std::string error;
    if (!server.Start({VQ_TOOL, "serve", connection, "--port", std::to_string(port), "--seconds", "60", "--delay",
                       std::to_string(delay)},
                      error)) {
      skipped = error;
      return 0;
    }
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      const std::string out = server.Output();
      if (const auto at = out.find("PORT "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        return static_cast<uint16_t>(std::atoi(out.c_str() + at + 5));
      if (server.Wait(0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    skipped = "vqtool serve did not start: " + server.Output();
    return 0;
  }
  int32_t Open(const std::string& connection) {
    Put(connection);
    return api.Multi_OpenConnection(0, buf, 0);
  }
  // Reads until `done` or the time runs out; non-empty lines with their results.
  std::vector<std::pair<int32_t, std::string>> ReadUntil(const std::function<bool(const std::vector<std::pair<int32_t, std::string>>&)>& done,
                                                         int ms = 10000) {
    std::vector<std::pair<int32_t, std::string>> got;
    char line[VQ_TEXT_BUFFER_SIZE];
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && !done(got)) {
      const int32_t r = api.Multi_GetReport(0, line);
      if (line[0] != '\0') got.emplace_back(r, line);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
  std::string skipped;
};

// Every line of a replay served by another program arrives in order; a command is refused
// with its reason; a server killed is told within two seconds, and one started again is
// reached by opening again.
TEST_F(TcpReceiverExports, RemoteReplayArrivesInOrderAndAKilledServerIsTold) {
  const auto dir = Scratch("tcp_receiver");
  const std::string file = (dir / "counters.bin").string();
  constexpr std::uint32_t kReports = 3000;
  std::ofstream(file, std::ios::binary) << CounterRecording(kReports);
  TChildProcess server;
  // The simulator first: the replay would be read to its end before anyone connects.
  const uint16_t port = Serve(server, "DemoData");
  ASSERT_NE(port, 0) << skipped;
  ASSERT_EQ(Open("TCP:127.0.0.1:" + std::to_string(port)), 1) << Text();

  // A measurement line carries the source's decimal separator.
  ASSERT_EQ(api.Multi_SetDecimalSeparator(0, ','), 1);
  const auto demo = ReadUntil([](const auto& got) {
    return !got.empty() && got.back().second.rfind("0900;", 0) == 0;
  });
  ASSERT_FALSE(demo.empty());
  const std::string measurement = demo.back().second;
  ASSERT_EQ(measurement.rfind("0900;", 0), 0u) << measurement;
  EXPECT_EQ(measurement.find('.'), std::string::npos) << measurement;
  EXPECT_NE(measurement.find(','), std::string::npos) << measurement;

  Put(std::string("\x80", 1));
  EXPECT_NE(api.Multi_SendCommand(0, buf, 1), 1);
  EXPECT_EQ(Text().rfind("TcpDevice do not send cmd to TCP server: 80", 0), 0u) << Text();

  server.Kill();
  const auto killedAt = Clock::now();
  const auto after = ReadUntil([](const auto& got) { return !got.empty() && got.back().first == 4; }, 5000);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), std::make_pair(int32_t{4}, std::string("TCP-Server has closed")));
  EXPECT_LT(Clock::now() - killedAt, std::chrono::seconds(2));
  api.Multi_CloseConnection(0);

  // Started again on the same port, with the replay: opening again reaches it, and every
  // line of the replay arrives in order.
  TChildProcess again;
  ASSERT_EQ(Serve(again, file, port, 3), port) << skipped;
  ASSERT_EQ(Open("TCP:127.0.0.1:" + std::to_string(port)), 1) << Text();
  const auto lines = ReadUntil([](const auto& got) { return got.size() >= kReports + 1; }, 20000);
  ASSERT_EQ(lines.size(), kReports + 1);
  EXPECT_EQ(lines[0].second, "7015; 1234");
  for (std::uint32_t n = 0; n < kReports; ++n) ASSERT_EQ(lines[n + 1].second, CounterLine(n)) << n;
  api.Multi_CloseConnection(0);
}

// A reader that does not poll for seconds while another program serves a fast replay, then
// loses that program: every gap in the served lines is told by a 7F23 line in its place, the
// end comes once, after the last line that came, and the source is closed after it.
TEST_F(TcpReceiverExports, EveryGapAndTheEndAreToldInTheirPlace) {
  const auto dir = Scratch("tcp_receiver_gaps");
  const std::string file = (dir / "counters.bin").string();
  constexpr std::uint32_t kReports = 600000;  // many times the receive buffer
  std::ofstream(file, std::ios::binary) << CounterRecording(kReports);
  TChildProcess server;
  const uint16_t port = Serve(server, file, 0, 2);
  ASSERT_NE(port, 0) << skipped;
  ASSERT_EQ(Open("TCP:127.0.0.1:" + std::to_string(port)), 1) << Text();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  server.Kill();
  const auto got = ReadUntil([](const auto& lines) { return !lines.empty() && lines.back().first != 1; }, 30000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int32_t{4}, std::string("TCP-Server has closed")));
  const std::string marker = "7F23; Receive Buffer cleared after buffer overflow";
  std::int64_t expected = 0, counters = 0, gaps = 0;
  bool told = false;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const auto& [result, line] = got[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + line);
    EXPECT_EQ(result, 1);
    if (line == marker) told = true;
    if (line.rfind("7004; $", 0) != 0) continue;
    const auto n = static_cast<std::int64_t>(std::stoul(line.substr(7, 4), nullptr, 16) << 16 |
                                             std::stoul(line.substr(14, 4), nullptr, 16));
    ASSERT_GE(n, expected) << "a line came twice or out of order";
    if (n > expected) {
      ++gaps;
      EXPECT_TRUE(told) << "lines " << expected << " to " << n - 1 << " lost without a word";
    }
    told = false;
    expected = n + 1;
    ++counters;
  }
  EXPECT_GT(gaps, 0) << "nothing overflowed: the test shows nothing";
  EXPECT_GT(counters, 0);
  // Closed: empty lines with success from now on, and the data port takes nobody.
  char line[VQ_TEXT_BUFFER_SIZE];
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(api.Multi_GetReport(0, line), 1);
    ASSERT_STREQ(line, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  api.Multi_CloseConnection(0);
}

// The TCP log between two sources of one library: refused before its log type has data, then
// the lines with the asked time prefix, and an overflow told with the oldest line.
TEST_F(TcpReceiverExports, TcpLogRefusedBeforeDataThenPrefixedAndBounded) {
  Put("DemoData");
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  uint16_t port = 0;
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1);
  const int32_t log = api.CreateMultiSource();
  ASSERT_GT(log, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  Put(address);
  EXPECT_EQ(api.Multi_OpenTcpLogType(log, buf, 6, "hh:nn:ss"), 0);
  // "Request CONNECT <its data address> MODE=... failed: ERR mode not available: MODE=..."
  EXPECT_EQ(Text().rfind("Request CONNECT 127.0.0.1:", 0), 0u) << Text();
  EXPECT_NE(Text().find(" MODE=USERLOG1 UTC-Time=hh:nn:ss failed: ERR mode not available: MODE=USERLOG1 UTC-Time=hh:nn:ss"),
            std::string::npos)
      << Text();

  api.Multi_TcpReportLog(0, "first", 6);
  Put(address);
  ASSERT_EQ(api.Multi_OpenTcpLogType(log, buf, 6, "hh:nn:ss"), 1) << Text();
  for (int i = 0; i < 10001; ++i) api.Multi_TcpReportLog(0, ("line " + std::to_string(i)).c_str(), 6);
  // Wait until the receiver holds them all.
  char line[VQ_TEXT_BUFFER_SIZE];
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int32_t first = api.Multi_GetTcpLog(log, line);
  EXPECT_EQ(first, 8) << line;
  const std::string text = line;
  ASSERT_GE(text.size(), 9u) << text;
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text.substr(8), " line 0");
  int count = 1;
  while (api.Multi_GetTcpLog(log, line) == 1 && line[0] != '\0') ++count;
  EXPECT_EQ(count, 10000);
  api.Multi_CloseTcpLog(log);
  EXPECT_EQ(api.Multi_GetTcpLog(log, line), 1);
  EXPECT_STREQ(line, "");
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
}

}  // namespace

#include "foundation/datetime_picture.hpp"
#include "platform/socket.hpp"
#include "transport/server/archive_store.hpp"

namespace {

// Time stamps and error messages: report kinds the archive keeps, with lines that show order.
std::vector<std::string> ArchivablePayloads(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> p;
    if (i % 3 == 2) {
      p = vq::BuildReportPayload(0x7FF4, std::string_view("message " + std::to_string(i)));
    } else {
      const std::uint32_t s = 1000 + static_cast<std::uint32_t>(i);
      const std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                                              static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
      p = vq::BuildReportPayload(0x7015, std::span<const std::uint8_t>(data));
    }
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

// An archive written two hours ago is served by `vqtool serve` in another program; the library
// here reads it through "ARCHIVE:" and gets the lines the same reports give when replayed,
// then code 7 "End of archive data". An hour without a file in the middle is passed over.
TEST_F(TcpReceiverExports, ArchiveServedByAnotherProgramReadsBackAsTheLiveLines) {
  const auto dir = Scratch("tcp_archive_round_trip");
  std::filesystem::remove_all(dir / "archive");
  // The port the server will serve on names its archive folder.
  const std::uint16_t port = vq::test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const auto payloads = ArchivablePayloads(30);
  const double hour = 1.0 / 24;
  const double base = std::floor(vq::UtcNow() * 24.0) / 24.0 - 4 * hour;
  {
    std::atomic<double> now{base};
    std::string error;
    vq::TStoreOptions options;
    options.Clock = [&now] { return now.load(); };
    auto store = vq::TStoreDataClass::Create((dir / "archive" / std::to_string(port)).string() + "/", -1, error, options);
    ASSERT_TRUE(store) << error;
    store->SetStorageEnabled(true);
    // Hour one and hour three; none in hour two; one entry in hour four closes hour three.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const double at = (i < 15 ? base : base + 2 * hour) + (static_cast<double>(i % 15) * 2 + 1) / 1440;
      now = at;
      store->ArchivePayload(payloads[i]);
      store->Flush();
    }
    // The entry that closes the last minute is that minute's last one, so it is read back too.
    now = base + 3 * hour + 1.0 / 1440;
    const auto closing = vq::BuildReportPayload(0x7FF4, std::string_view("closing"));
    store->ArchivePayload(std::string(closing.begin(), closing.end()));
    store->Flush();
  }
  // The same reports as a replay: the lines a reader of the live source got.
  std::string recording;
  for (const auto& p : payloads) {
    const auto frame = vq::BuildReportFrame(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    recording.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  }
  const std::string replay = (dir / "live.bin").string();
  std::ofstream(replay, std::ios::binary) << recording;
  ASSERT_EQ(Open(replay), 1) << Text();
  const auto live = ReadUntil([&](const auto& got) { return got.size() >= payloads.size(); });
  api.Multi_CloseConnection(0);
  ASSERT_EQ(live.size(), payloads.size());

  TChildProcess server;
  std::string error;
  if (!server.Start({VQ_TOOL, "serve", "DemoData", "--port", std::to_string(port), "--archive",
                     (dir / "archive").string(), "--seconds", "60"},
                    error))
    FAIL() << error;
  const auto started = Clock::now() + std::chrono::seconds(10);
  while (server.Output().find("PORT ") == std::string::npos && Clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server.Output().find("PORT " + std::to_string(port)), std::string::npos) << server.Output();

  const std::string from = vq::FormatDateTimePicture("yyyymmdd_hhnnss", base);
  const std::string to = vq::FormatDateTimePicture("yyyymmdd_hhnnss", base + 2 * hour + 59.0 / 1440);
  ASSERT_EQ(Open("ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + from + ";" + to), 1) << Text();
  const auto archived = ReadUntil([](const auto& got) { return !got.empty() && got.back().first != 1; }, 20000);
  ASSERT_FALSE(archived.empty());
  EXPECT_EQ(archived.back(), std::make_pair(int32_t{7}, std::string("End of archive data")));
  std::vector<std::string> lines, expected;
  for (std::size_t i = 0; i + 1 < archived.size(); ++i) lines.push_back(archived[i].second);
  for (const auto& l : live) expected.push_back(l.second);
  expected.push_back("7FF4: closing");
  EXPECT_EQ(lines, expected);
  api.Multi_CloseConnection(0);
}

}  // namespace

// The archive and the TCP source as an application meets them: a root held by another
// program, a server stopped with a minute still open, a TCP source that overflows, texts that
// pass through a TCP source, and an archive server that sends a record no archive holds.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulators/fake_data_server.hpp"
#include "emulators/free_port.hpp"
#include "export_test.hpp"
#include "protocol/archive_record.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::pair<int32_t, std::string>>;

fs::path Scratch(const std::string& name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "archive_exports" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void AppendFrame(std::string& file, std::uint16_t code, std::span<const std::uint8_t> data) {
  const auto frame = vq::BuildReportFrame(vq::BuildReportPayload(code, data));
  file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// A time stamp first, so that the replay does not hold back 200 ms per report; then counters.
std::string CounterRecording(std::uint32_t reports) {
  std::string file;
  const std::vector<std::uint8_t> stamp = {0, 0, 0x30, 0x34};
  AppendFrame(file, 0x7016, stamp);
  for (std::uint32_t n = 0; n < reports; ++n) {
    const std::vector<std::uint8_t> counter = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    AppendFrame(file, 0x7004, counter);
  }
  return file;
}

std::string CounterLine(std::uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "7004; $%04X, $%04X", n >> 16, n & 0xFFFF);
  return b;
}

class ArchiveExports : public ExportTest {
 protected:
  // Reads source `index` until `done` or the time runs out; non-empty lines with their results.
  Lines ReadUntil(int32_t index, const std::function<bool(const Lines&)>& done, int ms = 10000) {
    Lines got;
    char line[VQ_TEXT_BUFFER_SIZE];
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && !done(got)) {
      const int32_t r = api.Multi_GetReport(index, line);
      if (line[0] != '\0') got.emplace_back(r, line);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
  std::string ServerError(int32_t index) {
    const char* e = api.Multi_GetTcpServerError(index);
    return e != nullptr ? e : "";
  }
};

// Another program's lock on the archive root: starting the server, switching archiving on
// and giving the same root are told as failures with the reason; another root is taken at
// once, and the server, which served all along, archives there.
TEST_F(ArchiveExports, ARootHeldByAnotherProgramIsToldNotTakenForSuccess) {
  const fs::path dir = Scratch("held_root");
  const std::uint16_t wanted = vq::test::FreeLoopbackPort();
  ASSERT_NE(wanted, 0);
  const fs::path held = dir / "held" / std::to_string(wanted);
  fs::create_directories(held);
  std::ofstream(held / "Measuring Data Write Access is exclusive", std::ios::binary) << "C:\\Other\\Program.exe";

  Put("DemoData");
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  // Before the server exists nothing can be checked yet.
  Put((dir / "held").string());
  EXPECT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
  EXPECT_EQ(api.Multi_EnableArchive(0, 1), 1);

  uint16_t port = wanted;
  EXPECT_EQ(api.Multi_StartTcpServer(0, &port), 0);
  EXPECT_EQ(port, wanted);
  EXPECT_NE(ServerError(0).find("is already used by C:\\Other\\Program.exe"), std::string::npos) << ServerError(0);
  EXPECT_EQ(api.Multi_EnableArchive(0, 1), 0);
  EXPECT_NE(ServerError(0).find("is already used by"), std::string::npos) << ServerError(0);
  // Switching off needs no archive.
  EXPECT_EQ(api.Multi_EnableArchive(0, 0), 1);
  EXPECT_EQ(api.Multi_EnableArchive(0, 1), 0);

  const fs::path other = dir / "other";
  Put(other.string());
  EXPECT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
  EXPECT_EQ(ServerError(0), "");
  EXPECT_TRUE(fs::exists(other / std::to_string(port) / "Measuring Data Write Access is exclusive"));
  EXPECT_EQ(api.Multi_EnableArchive(0, 1), 1);
  EXPECT_EQ(api.Multi_StopTcpServer(0), 1);
  EXPECT_FALSE(fs::exists(other / std::to_string(port) / "Measuring Data Write Access is exclusive"));
  // The other program's lock is its own: left as it was.
  EXPECT_TRUE(fs::exists(held / "Measuring Data Write Access is exclusive"));
  api.Multi_CloseConnection(0);
}

// A server stopped in the middle of a minute writes that minute and gives the root up; so
// does a source freed with its server running (the library unloaded).
TEST_F(ArchiveExports, StoppingTheServerKeepsTheOpenMinute) {
  for (const bool byUnload : {false, true}) {
    const fs::path dir = Scratch(byUnload ? "open_minute_unload" : "open_minute_stop");
    Put("DemoData");
    ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
    Put(dir.string());
    ASSERT_EQ(api.Multi_SetupArchive(0, buf), 1) << Text();
    ASSERT_EQ(api.Multi_EnableArchive(0, 1), 1);
    uint16_t port = 0;
    ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << ServerError(0);
    const fs::path root = dir / std::to_string(port);
    const auto lines = ReadUntil(0, [](const Lines& got) { return got.size() >= 20; });
    ASSERT_GE(lines.size(), 20u);
    ASSERT_TRUE(fs::exists(root / "Measuring Data Write Access is exclusive"));
    if (byUnload) {
      api.Unload();
    } else {
      EXPECT_EQ(api.Multi_StopTcpServer(0), 1);
      api.Multi_CloseConnection(0);
    }
    EXPECT_FALSE(fs::exists(root / "Measuring Data Write Access is exclusive"));
    // The open minute is on disk: as its minute file, and joined into its hour's file.
    std::uintmax_t archived = 0;
    for (const char* folder : {"MeasuringData_Current", "MeasuringData_Archive"})
      for (const auto& f : fs::directory_iterator(root / folder))
        if (f.path().extension() == ".dat") archived += f.file_size();
    EXPECT_GT(archived, 0u) << (byUnload ? "unload" : "stop");
    if (byUnload) {
      ASSERT_NO_FATAL_FAILURE(api.Load());
    }
  }
}

// A TCP source whose reader fell behind hands out the gap as the lines that tell it, whole,
// and then the served lines as they came, in order.
TEST_F(ArchiveExports, ATcpSourceThatOverflowsTellsTheGapInWholeLines) {
  const fs::path dir = Scratch("tcp_overflow");
  constexpr std::uint32_t kReports = 120000;  // several times the receive buffer
  std::ofstream((dir / "counters.bin").string(), std::ios::binary) << CounterRecording(kReports);
  Put((dir / "counters.bin").string());
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  uint16_t port = 0;
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << ServerError(0);
  const int32_t reader = api.CreateMultiSource();
  Put("TCP:127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(api.Multi_OpenConnection(reader, buf, 0), 1) << Text();

  // The server's source is read to its end while the TCP source is not read at all.
  const auto served = ReadUntil(0, [](const Lines& got) { return got.size() >= kReports + 1; }, 60000);
  ASSERT_EQ(served.size(), kReports + 1);
  const auto got = ReadUntil(reader, [](const Lines& lines) {
    return !lines.empty() && lines.back().second == CounterLine(kReports - 1);
  }, 30000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().second, CounterLine(kReports - 1));

  int overflows = 0;
  std::int64_t last = -1, counters = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& line = got[i].second;
    SCOPED_TRACE("line " + std::to_string(i) + ": " + line);
    EXPECT_EQ(got[i].first, 1);
    if (line == "7F23; Receive Buffer cleared after buffer overflow") {
      ++overflows;
      continue;
    }
    if (line == "7022; Buffer cleared" || line == "7015; 1234") continue;
    ASSERT_EQ(line.rfind("7004; $", 0), 0u);
    const auto n = static_cast<std::int64_t>(std::stoul(line.substr(7, 4), nullptr, 16) << 16 |
                                             std::stoul(line.substr(14, 4), nullptr, 16));
    EXPECT_EQ(line, CounterLine(static_cast<std::uint32_t>(n)));
    EXPECT_GT(n, last);
    last = n;
    ++counters;
  }
  // Where the system's socket buffers take the whole burst (Wine's do), nothing overflows:
  // then nothing may be missing either. Else the gap was told, in whole lines, above.
  if (overflows == 0) {
    EXPECT_EQ(counters, kReports) << "lines lost without a word";
  }
  api.Multi_CloseConnection(reader);
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
}

// Texts reach a TCP source as they were served; only the values of a measurement take the
// reader's decimal separator.
TEST_F(ArchiveExports, ATcpSourceKeepsTextsAsServed) {
  const fs::path dir = Scratch("tcp_texts");
  std::string file;
  const std::vector<std::uint8_t> stamp = {0, 0, 0x30, 0x34};
  AppendFrame(file, 0x7016, stamp);
  for (const std::string text : {"Format error, not enough bytes", "expected 1, found 3. Please wait..."}) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    AppendFrame(file, 0x7FF4, bytes);
  }
  std::ofstream((dir / "texts.bin").string(), std::ios::binary) << file;
  Put((dir / "texts.bin").string());
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  uint16_t port = 0;
  ASSERT_EQ(api.Multi_StartTcpServer(0, &port), 1) << ServerError(0);
  const int32_t reader = api.CreateMultiSource();
  Put("TCP:127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(api.Multi_OpenConnection(reader, buf, 0), 1) << Text();

  const auto served = ReadUntil(0, [](const Lines& got) { return got.size() >= 3; });
  ASSERT_EQ(served.size(), 3u);
  const auto got = ReadUntil(reader, [](const Lines& lines) { return lines.size() >= 3; });
  EXPECT_EQ(got, served);
  api.Multi_CloseConnection(reader);
  api.Multi_StopTcpServer(0);
  api.Multi_CloseConnection(0);
}

// An archive server that announces a record larger than any minute's is told as that, not as
// a server that went away.
TEST_F(ArchiveExports, AnOversizeArchiveRecordIsToldAsSuch) {
  std::mutex lock;  // guards data
  std::unique_ptr<vq::platform::TcpConnection> data;
  vq::test::TFakeDataServer server;
  ASSERT_TRUE(server.Start("127.0.0.1", [&](const std::string& request, vq::platform::TcpConnection& c) {
    std::lock_guard<std::mutex> guard(lock);
    if (request.rfind("ARCHIVE ", 0) == 0) data = vq::test::TFakeDataServer::ConnectBack(request, "127.0.0.1");
    if (request.rfind("GETDATA ", 0) == 0 && data) {
      std::string header(20, '\0');
      header[16] = header[17] = header[18] = header[19] = '\xFF';
      vq::test::TFakeDataServer::Write(*data, header + std::string(100, 'x'));
    }
    vq::test::TFakeDataServer::Write(c, "OK\r\n");
  }));
  Put("ARCHIVE:127.0.0.1:" + std::to_string(server.Port()) + " 20240131_120000;20240131_125959");
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  const auto got = ReadUntil(0, [](const Lines& lines) { return !lines.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].first, 1);
  EXPECT_EQ(got[0].second,
            "TcpReceiver: archive record of 4294967295 data bytes refused, more than a record holds; archive reading ended");
  api.Multi_CloseConnection(0);
}

}  // namespace

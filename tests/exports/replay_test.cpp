// Recordings replayed through the exports: the recordings are written here with the
// library's own wire-format builders, then polled as an application polls a card.
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/report_payload.hpp"
#include "export_test.hpp"
#include "support/thread_barrier.hpp"
#include "test_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian: the most significant byte comes first, so 0x01020304 gives 01 02 03 04.
Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes Payload(std::uint16_t code, const Bytes& data) { return vq::BuildReportPayload(code, data); }

// A report that carries its sequence number, and the line it becomes.
Bytes Counter(std::uint32_t n) { return Payload(0x7004, Be32(n)); }
// The counter is shown as its high and low 16 bits in upper-case hex: 42 gives "7004; $0000,
// $002A", and 100000 (0x186A0) gives "7004; $0001, $86A0".
std::string CounterLine(std::uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "7004; $%04X, $%04X", n >> 16, n & 0xFFFF);
  return buf;
}

enum class Framing { Usb, Serial };

// Wraps the payload in a USB or a serial frame and appends the frame's bytes to the recording.
void Append(std::string& file, const Bytes& payload, Framing f) {
  const Bytes frame = f == Framing::Usb ? vq::BuildReportFrame(payload) : vq::BuildSerialReportFrame(payload);
  file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// Returns the path as text so it can serve directly as the connection string.
std::string WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

class ReplayTest : public ExportTest {
 protected:
  // Opens the file on source 0 (non-blocking) and polls until `count` lines arrived
  // or nothing more comes; returns the lines with their device times.
  void Open(const std::string& connection) {
    Put(connection);
    ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  }
  struct Line {
    std::string text;
    std::int64_t ms;
    int32_t result;
  };
  // Polls until `count` lines arrived or nothing came for idleMs.
  std::vector<Line> Poll(std::size_t count, int idleMs = 500) {
    std::vector<Line> lines;
    auto lastData = std::chrono::steady_clock::now();
    while (lines.size() < count && std::chrono::steady_clock::now() - lastData < std::chrono::milliseconds(idleMs)) {
      // -7 is a value no test expects, so a device time the call did not write fails the
      // comparison.
      std::int64_t ms = -7;
      const int32_t r = api.Multi_GetReportEx(0, buf, &ms);
      if (buf[0] == '\0') {
        // An empty line means nothing was ready; the thread yields and polls again.
        std::this_thread::yield();
        continue;
      }
      lastData = std::chrono::steady_clock::now();
      lines.push_back({Text(), ms, r});
    }
    return lines;
  }
};

// A stamp first, so that the replay does not hold back 200 ms per report.
std::string Recording(Framing f, std::uint32_t reports) {
  std::string file;
  // The stamp value is 12340; the counters follow, numbered from 1.
  Append(file, Payload(0x7016, Be32(12340)), f);
  for (std::uint32_t n = 1; n <= reports; ++n) Append(file, Counter(n), f);
  return file;
}

TEST_F(ReplayTest, UsbAndSerialRecordingsGiveTheSameLinesAndDeviceTime) {
  const auto dir = ScratchFolder();
  for (Framing f : {Framing::Usb, Framing::Serial}) {
    SCOPED_TRACE(f == Framing::Usb ? "usb" : "serial");
    const std::string path = WriteFile(dir / (f == Framing::Usb ? "usb.bin" : "serial.bin"), Recording(f, 5));
    Open(path);
    EXPECT_EQ(api.Multi_IsFileDevice(0), 1);
    const auto lines = Poll(6);
    // Five counters plus the leading stamp give six lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "7015; 1234") << "a 7016 stamp on a whole second reads as 7015";
    for (std::uint32_t n = 1; n <= 5; ++n) {
      EXPECT_EQ(lines[n].text, CounterLine(n));
      // The stamp 12340 in 100-ms units gives 12340 x 100 = 1234000 ms, and the same value reads
      // as second 1234 on the 7015 line.
      EXPECT_EQ(lines[n].ms, 1234000) << "100 ms x the stamp";
      EXPECT_EQ(lines[n].result, 1);
    }
    api.Multi_CloseConnection(0);
  }
}

TEST_F(ReplayTest, EndOfFileIsReportedOnceThenTheSourceIsClosed) {
  const auto dir = ScratchFolder();
  const std::string path = WriteFile(dir / "eof.bin", Recording(Framing::Usb, 3));
  Open(path);
  // The stamp and three counters give four lines.
  const auto lines = Poll(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].text, CounterLine(3));
  int32_t r = 1;
  buf[0] = '\0';
  // Polls until a non-empty line arrives, at most 2000 times; that line must be the end-of-file
  // status with code 7.
  for (int i = 0; i < 2000 && buf[0] == '\0'; ++i) r = api.Multi_GetReport(0, buf);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(Text(), "File " + path + " EOF reached");
  // After the end has been reported, every later poll answers 1 with an empty line.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api.Multi_GetReport(0, buf), 1);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST_F(ReplayTest, LoopForEverStartsTheRecordingAgain) {
  const auto dir = ScratchFolder();
  const std::string path = WriteFile(dir / "loop.bin", Recording(Framing::Usb, 3));
  // The LOOP_FOR_EVER suffix after the path makes the replay start again after the last report.
  Open(path + " LOOP_FOR_EVER");
  const auto lines = Poll(12);
  ASSERT_EQ(lines.size(), 12u);
  std::vector<std::string> counters;
  for (const auto& l : lines)
    if (l.text.rfind("7004", 0) == 0) counters.push_back(l.text);
  ASSERT_GE(counters.size(), 7u);
  // Counters arrive as 1, 2, 3 and then 1 again, so the fourth counter line is report 1.
  EXPECT_EQ(counters[3], CounterLine(1)) << "report 1 again after report 3";
}

TEST_F(ReplayTest, ReportLineFilesReplayLineByLine) {
  const auto dir = ScratchFolder();
  const std::string path =
      WriteFile(dir / "20240101_120000_x_VQ_ReportData.txt", "7016; 10\r\n7004; $0000, $002A\r\n7004; $0000, $002B\r\n");
  Open(path);
  const auto lines = Poll(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "7004; $0000, $002A");
  EXPECT_EQ(lines[2].text, "7004; $0000, $002B");
  // The stamp "7016; 10" gives 10 x 100 = 1000 ms for the reports that follow it.
  EXPECT_EQ(lines[2].ms, 1000);
}

// A report file with LF line ends (written on Linux, or edited there) replays as the same
// file with CR LF: every line whole, each its own report, then the end once.
TEST_F(ReplayTest, ReportLineFilesWithLfOrCrLfReplayAlike) {
  const auto dir = ScratchFolder();
  std::vector<std::string> expected = {"7016; 10"};
  for (int n = 1; n <= 40; ++n) expected.push_back(CounterLine(static_cast<std::uint32_t>(n)));
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    std::string text;
    for (const auto& line : expected) text += line + end;
    const std::string name = std::string("20240101_120000_") + (end[0] == '\r' ? "crlf" : "lf") + "_VQ_ReportData.txt";
    Open(WriteFile(dir / name, text));
    // Five more than expected are asked for, so the loop ends by idling and the end-of-file line
    // is captured too.
    const auto lines = Poll(expected.size() + 5);
    std::vector<std::string> reports;
    // Only result 1 marks a report; the end of the file comes with another result code.
    for (const auto& l : lines)
      if (l.result == 1) reports.push_back(l.text);
    EXPECT_EQ(reports, expected);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().result, 1) << "the end of the file is reported, as a status, after the last report";
    EXPECT_NE(lines.back().text.find("EOF reached"), std::string::npos) << lines.back().text;
    api.Multi_CloseConnection(0);
  }
}

TEST_F(ReplayTest, TextFileRoundTripThroughReportRecording) {
  // What the report recording writes replays to the same lines.
  const auto dir = ScratchFolder();
  // A null answer means the output path was accepted.
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  const std::string bin = WriteFile(dir / "rec.bin", Recording(Framing::Usb, 20));
  Open(bin);
  ASSERT_EQ(api.Multi_StartSaveReportData(0, "again"), 1);
  // The stamp and 20 counters give 21 lines, which are written to the report file while they are
  // polled.
  const auto first = Poll(21);
  ASSERT_EQ(first.size(), 21u);
  ASSERT_EQ(api.Multi_StopSaveReportData(0), 1);
  std::string recorded;
  // The saved file's name has a prefix before "_again_VQ_ReportData.txt", so it is found by
  // searching the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find("_again_VQ_ReportData.txt") != std::string::npos) recorded = e.path().string();
  ASSERT_FALSE(recorded.empty());
  Open(recorded);
  const auto second = Poll(21);
  ASSERT_EQ(second.size(), 21u);
  // Every replayed line, the stamp line included, must equal the line first polled at the same
  // position.
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(second[i].text, first[i].text) << i;
}

TEST_F(ReplayTest, GapBetweenStampsGivesTheDataFlowMessage) {
  // 100 ms interval: one measurement per 100-ms stamp, then three in one period.
  const auto dir = ScratchFolder();
  std::string file;
  // Measurement payload with code 0x0600 and seven zero bytes.
  const Bytes measurement = Payload(0x0600, Bytes(7, 0));
  std::uint32_t stamp = 1001;
  // One period writes its measurements and then the next stamp, so stamps run 1001 to 1007.
  auto period = [&](int measurements) {
    for (int k = 0; k < measurements; ++k) Append(file, measurement, Framing::Usb);
    Append(file, Payload(0x7016, Be32(stamp++)), Framing::Usb);
  };
  Append(file, Payload(0x7016, Be32(stamp++)), Framing::Usb);
  for (int i = 0; i < 4; ++i) period(1);
  // The fifth period holds three measurements where one is expected, which must give exactly one
  // message naming 1 expected and 3 found.
  period(3);
  period(1);
  const std::string path = WriteFile(dir / "gap.bin", file);
  Open(path);
  const auto lines = Poll(100, 500);
  int messages = 0;
  for (const auto& l : lines)
    if (l.text == "7F22: Timestamp missing: expected 1, found 3") ++messages;
  EXPECT_EQ(messages, 1);
}

TEST_F(ReplayTest, EveryReportOfALongRecordingArrivesOnceInOrder) {
  const auto dir = ScratchFolder();
  // A million counters, checked one by one in order.
  constexpr std::uint32_t kReports = 1000000;
  const std::string path = WriteFile(dir / "long.bin", Recording(Framing::Usb, kReports));
  Open(path);
  std::uint32_t expected = 1;
  int idle = 0;
  char line[VQ_TEXT_BUFFER_SIZE];
  // The loop ends when all counters have arrived or after 5000 empty polls in a row; every line
  // that arrives resets the idle count.
  while (expected <= kReports && idle < 5000) {
    api.Multi_GetReport(0, line);
    if (line[0] == '\0') {
      ++idle;
      continue;
    }
    idle = 0;
    if (std::strncmp(line, "7004", 4) != 0) continue;
    // The first counter out of order or missing stops the test.
    ASSERT_EQ(std::string(line), CounterLine(expected));
    ++expected;
  }
  EXPECT_EQ(expected, kReports + 1);
}

TEST(ReplayThreads, TwoPollersOfOneSourceShareItsReportsWithoutLossOrDuplicate) {
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  // The test uses its own TestApi and a fixed folder under the system temp directory.
  const auto dir = std::filesystem::temp_directory_path() / "vq-export-tests" / "two-pollers";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  ASSERT_EQ(api.Multi_Debug(0, 1, "pollers"), nullptr);
  constexpr std::uint32_t kReports = 60000;
  char open[VQ_TEXT_BUFFER_SIZE] = {};
  // The path is copied into a writable buffer because the open call writes its answer text back
  // into that buffer.
  std::snprintf(open, sizeof open, "%s", WriteFile(dir / "shared.bin", Recording(Framing::Usb, kReports)).c_str());
  ASSERT_EQ(api.Multi_OpenConnection(0, open, 0), 1) << open;
  // Each poller appends only to its own vector, so the vectors need no lock.
  std::vector<std::uint32_t> seen[2];
  std::atomic<int> emptyWhileBusy{0};
  // Both start together: a poller that finished the recording before the other began would
  // never meet it.
  vq::test::TThreadBarrier start(2);
  auto poll = [&](int who) {
    char line[VQ_TEXT_BUFFER_SIZE];
    int idle = 0;
    start.ArriveAndWait();
    // Each poller stops after 3000 empty polls in a row.
    while (idle < 3000) {
      api.Multi_GetReport(0, line);
      if (line[0] == '\0') {
        ++idle;
        ++emptyWhileBusy;
        std::this_thread::yield();
        continue;
      }
      idle = 0;
      unsigned hi = 0, lo = 0;
      // The two hex halves of a counter line are joined back into the number, e.g. $0001 and $86A0
      // give 100000.
      if (std::sscanf(line, "7004; $%X, $%X", &hi, &lo) == 2) seen[who].push_back(hi << 16 | lo);
    }
  };
  std::thread a(poll, 0), b(poll, 1);
  a.join();
  b.join();
  // Debugging is switched off before the log is read.
  api.Multi_Debug(0, 0, nullptr);
  std::set<std::uint32_t> all;
  for (auto& s : seen) {
    // Within one poller the counters must rise strictly.
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]) << "each poller sees its share in order";
    all.insert(s.begin(), s.end());
  }
  // The set removes duplicates, so its size equals the sum of both shares only if no counter
  // arrived twice, and equals kReports only if none went missing.
  EXPECT_EQ(all.size(), seen[0].size() + seen[1].size()) << "no report delivered twice";
  EXPECT_EQ(all.size(), kReports) << "no report lost";
  // The debug log must contain the text "GetReportEx is running yet".
  EXPECT_NE(ReadFile(dir / "VQ_DLL_LOG_pollers.txt").find("GetReportEx is running yet"), std::string::npos);
}

}  // namespace

namespace {

TEST(ReplayThreads, HundredSourcesPolledAtOnceEachDeliverTheirOwnRecording) {
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  constexpr int kSources = 100;
  constexpr std::uint32_t kReports = 300;
  const auto dir = std::filesystem::temp_directory_path() / "vq-export-tests" / "hundred-sources";
  std::filesystem::create_directories(dir);
  // Source 0 exists already, so the 99 new sources get indices 1 to 99.
  for (int i = 1; i < kSources; ++i) ASSERT_EQ(api.CreateMultiSource(), i);
  for (int i = 0; i < kSources; ++i) {
    // Each recording starts its counters at a different base, so a mixed-up source shows.
    std::string file;
    Append(file, Payload(0x7016, Be32(10)), Framing::Usb);
    // Source i counts from i x 100000, e.g. source 3 from 300000 to 300299; with 300 reports the
    // ranges never overlap.
    for (std::uint32_t n = 0; n < kReports; ++n) Append(file, Counter(static_cast<std::uint32_t>(i) * 100000 + n), Framing::Usb);
    char open[VQ_TEXT_BUFFER_SIZE] = {};
    std::snprintf(open, sizeof open, "%s", WriteFile(dir / ("s" + std::to_string(i) + ".bin"), file).c_str());
    // Every source is opened before any thread starts polling.
    ASSERT_EQ(api.Multi_OpenConnection(i, open, 0), 1) << open;
  }
  // Each thread writes only its own element of these vectors, and the main thread reads them after
  // all joins.
  std::vector<int> wrong(kSources, 0), delivered(kSources, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSources; ++i) {
    threads.emplace_back([&, i] {
      char line[VQ_TEXT_BUFFER_SIZE];
      std::uint32_t next = static_cast<std::uint32_t>(i) * 100000;
      // A thread stops after 300 counters or after 2000 empty polls in a row.
      for (int idle = 0; idle < 2000 && delivered[static_cast<std::size_t>(i)] < static_cast<int>(kReports);) {
        api.Multi_GetReport(i, line);
        if (line[0] == '\0') {
          ++idle;
          std::this_thread::yield();
          continue;
        }
        idle = 0;
        if (std::strncmp(line, "7004", 4) != 0) continue;
        // Any counter line that is not the next expected one, including one from another source's
        // range, counts as wrong.
        if (CounterLine(next++) != line) ++wrong[static_cast<std::size_t>(i)];
        ++delivered[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSources; ++i) {
    EXPECT_EQ(delivered[static_cast<std::size_t>(i)], static_cast<int>(kReports)) << "source " << i;
    EXPECT_EQ(wrong[static_cast<std::size_t>(i)], 0) << "source " << i;
  }
}

}  // namespace

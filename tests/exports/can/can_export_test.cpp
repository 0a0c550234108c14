// CAN cards behind Dizid nodes through the exports, against the stand-in for the adapter's
// library: what the library asks of the adapter, the frames it writes, the lines it
// delivers, and every failure it reports in words.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "export_test.hpp"
#include "pcan_standin.h"
#include "test_support.hpp"

#ifndef PCAN_STANDIN_FILE
#define PCAN_STANDIN_FILE "libpcanbasic.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in, loaded by path before the library loads it by bare name, as a user's
// installed adapter library would be found.
struct StandIn {
  vq::platform::DynamicLibrary library;
#define PCAN_STANDIN_CONTROL(X)                                                                                \
  X(PcanStandin_Reset) X(PcanStandin_SetAdapter) X(PcanStandin_AddNode) X(PcanStandin_SetSilent)             \
  X(PcanStandin_SetAllInUse) X(PcanStandin_SetTalking) X(PcanStandin_Inject) X(PcanStandin_FailNext)          \
  X(PcanStandin_Measurements) X(PcanStandin_Written) X(PcanStandin_CallLog)
#define DECLARE(name) decltype(&::name) name = nullptr;
  PCAN_STANDIN_CONTROL(DECLARE)
#undef DECLARE

  bool Load(std::string& error) {
    if (!library.Load(PCAN_STANDIN_FILE)) {
      error = library.Error();
      return false;
    }
#define RESOLVE(name)                                   \
  name = library.Function<decltype(&::name)>(#name);    \
  if (name == nullptr) {                                \
    error = "stand-in lacks " #name;                    \
    return false;                                       \
  }
    PCAN_STANDIN_CONTROL(RESOLVE)
#undef RESOLVE
    return true;
  }

  std::string CallLog() const {
    const std::size_t n = PcanStandin_CallLog(nullptr, 0);
    std::string text(n + 1, '\0');
    PcanStandin_CallLog(text.data(), text.size());
    text.resize(n);
    return text;
  }

  struct Frame {
    std::uint32_t id;
    std::string data;  // as many bytes as the frame's length
  };
  std::vector<Frame> Written() const {
    const std::size_t n = PcanStandin_Written(nullptr, 0);
    std::vector<std::uint8_t> raw(n * 13);
    const std::size_t got = PcanStandin_Written(raw.data(), n);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint8_t* f = raw.data() + i * 13;
      const std::uint32_t id = f[0] | f[1] << 8 | f[2] << 16 | static_cast<std::uint32_t>(f[3]) << 24;
      frames.push_back({id, std::string(reinterpret_cast<const char*>(f + 5), f[4])});
    }
    return frames;
  }
};

constexpr std::uint32_t kCommandId1 = 0x03201FC0;  // type 0x20, node 1, channel 0

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<std::uint8_t>(c) >> 4];
    out += digits[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

class CanExport : public ExportTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pcan.Load(error)) << error;
    pcan.PcanStandin_Reset();
    ExportTest::SetUp();
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) api.Multi_CloseConnection(i);
  }

  int32_t Open(int index, const std::string& connection) {
    Put(connection);
    return api.Multi_OpenConnection(index, buf, 0);
  }
  int32_t Source() {
    const int32_t index = api.CreateMultiSource();
    EXPECT_GT(index, 0);
    return index;
  }
  int32_t Send(int index, const std::string& bytes) {
    Put(bytes);
    return api.Multi_SendCommand(index, buf, static_cast<int32_t>(bytes.size()));
  }

  // Polls until `done` or the time runs out; lines with result 1 are kept, every other
  // result with its text.
  bool ReadUntil(int index, const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    while (!done()) {
      if (Clock::now() > end) return false;
      const int32_t r = api.Multi_GetReport(index, line);
      const std::string text(line);
      if (r != 1 && !text.empty()) replies.push_back({r, text});
      if (r == 1 && !text.empty()) {
        lines.push_back(text);
        Count(text);
      }
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Value 0 of the emulated cards is a running counter: a measurement lost or repeated
  // breaks the run of consecutive numbers.
  void Count(const std::string& line) {
    if (line.size() < 5 || line[4] != ';' || line[0] >= '7') return;
    std::stringstream s(line.substr(5));
    std::string field;
    std::getline(s, field, ';');
    const double counter = std::stod(field);
    if (measurements > 0 && counter != lastCounter + 1) ++gaps;
    lastCounter = counter;
    ++measurements;
  }
  bool HasReply(const std::string& part) const {
    for (const auto& r : replies)
      if (Contains(r.second, part)) return true;
    return false;
  }
  int ReplyCode(const std::string& part) const {
    for (const auto& r : replies)
      if (Contains(r.second, part)) return r.first;
    return -1;
  }
  bool HasLine(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::size_t CountWritten(std::uint32_t id, const std::string& data) const {
    std::size_t n = 0;
    for (const auto& f : pcan.Written())
      if (f.id == id && f.data == data) ++n;
    return n;
  }

  StandIn pcan;
  std::vector<std::string> lines;
  std::vector<std::pair<int32_t, std::string>> replies;
  int measurements = 0;
  int gaps = 0;
  double lastCounter = 0;
};

TEST_F(CanExport, ColdfireNodeOpensStreamsAndCloses) {
  const int node = pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_GE(node, 0);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();

  // The adapter is initialised at 125 kbit/s, the node's receive range and heartbeat let
  // through, and the open command is the first frame the node gets.
  const std::string log = pcan.CallLog();
  EXPECT_TRUE(Contains(log, "CAN_Initialize(0x51,0x031C")) << log;
  EXPECT_TRUE(Contains(log, "CAN_FilterMessages(0x51,0x08201FC0,0x0F201FC0,2)")) << log;
  EXPECT_TRUE(Contains(log, "CAN_FilterMessages(0x51,0x09201010,0x09201010,2)")) << log;
  const auto written = pcan.Written();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().id, kCommandId1);
  EXPECT_EQ(Hex(written.front().data), "01BE");

  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 40; }, 10000)) << measurements;
  EXPECT_EQ(gaps, 0);
  EXPECT_TRUE(replies.empty()) << replies.front().first << " " << replies.front().second;

  // A version command is answered with the card's version line, and the serial number
  // comes from it.
  ASSERT_EQ(Send(0, "\x01"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return HasLine("7001VERSION"); }, 5000));
  EXPECT_NE(api.Multi_GetSerialNumber(0), -1);

  // A command longer than a frame goes out as its length and pieces of eight bytes.
  ASSERT_EQ(Send(0, std::string("\x85\x3A\x01\x02\x03\x04\x05\x06\x07\x08", 10)), 1) << Text();
  ReadUntil(0, [] { return false; }, 300);
  EXPECT_EQ(CountWritten(kCommandId1, std::string("\x0A\x85\x3A\x01\x02\x03\x04\x05", 8)), 1u);
  EXPECT_EQ(CountWritten(kCommandId1, std::string("\x06\x07\x08", 3)), 1u);

  api.Multi_CloseConnection(0);
  EXPECT_EQ(CountWritten(kCommandId1, std::string("\x02\x85\x60", 3)), 1u);
  EXPECT_TRUE(Contains(pcan.CallLog(), "CAN_Uninitialize(0x51)")) << "the last node left: the channel is released";
}

TEST_F(CanExport, UserIdGoesWithTheOpenCommandAndAllInUseRefusesIt) {
  const int node = pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_EQ(Open(0, "USERID=2 CAN:DIZID1"), 1) << Text();
  EXPECT_EQ(Hex(pcan.Written().front().data), "02BE01");
  api.Multi_CloseConnection(0);

  pcan.PcanStandin_SetAllInUse(node, 1);
  EXPECT_EQ(Open(0, "USERID=2 CAN:DIZID1"), 0);
  EXPECT_EQ(Text(), "UserID 2 already in use");
  EXPECT_EQ(Open(0, "CAN:DIZID1"), 0);
  EXPECT_EQ(Text(), "Too many users");
}

TEST_F(CanExport, NodesAlreadyInUseAreRefused) {
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  const int other = pcan.PcanStandin_AddNode(0x20, 2, 1, 0, 4, 20);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  const int32_t second = Source();
  EXPECT_EQ(Open(second, "CAN:DIZID1 CHANNEL0"), 0);
  EXPECT_EQ(Text(), "Dizid-CAN device node 1 and channel 0 already in use");

  // A node that streams before anybody opened it belongs to another program.
  pcan.PcanStandin_SetTalking(other, 1);
  EXPECT_EQ(Open(second, "CAN:DIZID2 CHANNEL1"), 0);
  EXPECT_EQ(Text(), "CAN-Channel 1 already in use");
  // The refusals left the first node alone.
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 10; }, 5000));
  EXPECT_EQ(gaps, 0);
}

TEST_F(CanExport, SilenceIsReportedInWordsAndTheStreamComesBack) {
  // Never a frame since the open: the node's identifiers are the first suspect.
  const int quiet = pcan.PcanStandin_AddNode(0x20, 3, 0, 0, 4, 20);
  pcan.PcanStandin_SetSilent(quiet, 1);
  ASSERT_EQ(Open(0, "CAN:DIZID3"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return HasReply("Nothing received, please check CAN-IDs, CAN node!"); }, 5000));
  EXPECT_EQ(ReplyCode("Nothing received, please check CAN-IDs, CAN node!"), 9);
  api.Multi_CloseConnection(0);

  // Silence after data: the adapter is blamed once; frames again clear the error and the
  // open command goes out again.
  replies.clear();
  const int node = pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 10; }, 5000));
  pcan.PcanStandin_SetSilent(node, 1);
  ASSERT_TRUE(ReadUntil(0, [&] { return HasReply("Nothing received, please check PCAN-USB device!"); }, 5000));
  int reported = 0;
  for (const auto& r : replies) reported += Contains(r.second, "check PCAN-USB device") ? 1 : 0;
  EXPECT_EQ(reported, 1) << "reported once per outage";
  const std::size_t opensBefore = CountWritten(kCommandId1, "\x01\xBE");
  pcan.PcanStandin_SetSilent(node, 0);
  const int before = measurements;
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= before + 20; }, 8000));
  EXPECT_EQ(CountWritten(kCommandId1, "\x01\xBE"), opensBefore + 1);
}

TEST_F(CanExport, EspNodeReportsAreReassembledAcrossFramesAndAfterJunk) {
  const int node = pcan.PcanStandin_AddNode(0x20, 4, 2, 1, 24, 20);
  ASSERT_GE(node, 0);
  ASSERT_EQ(Open(0, "CAN:DIZID4 CHANNEL2"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 20; }, 10000)) << measurements;
  EXPECT_TRUE(HasLine("7001")) << "the version the card sends on the open";
  // Junk on the node's receive identifier between reports: skipped, nothing lost.
  const std::uint8_t junk[5] = {1, 2, 3, 4, 5};
  pcan.PcanStandin_Inject(0x08204FC2, 2, junk, sizeof junk);
  const int before = measurements;
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= before + 30; }, 10000));
  EXPECT_EQ(gaps, 0);
  for (const auto& r : replies) ADD_FAILURE() << r.first << " " << r.second;

  // The card sent its version on the open: the first version command is not sent, the
  // second one is.
  const std::uint32_t commandId = 0x03204FC2;
  // Commands go out on the poll's command turns.
  const auto pollAWhile = [&] { ReadUntil(0, [] { return false; }, 300); };
  EXPECT_EQ(Send(0, "\x01"), 1) << Text();
  pollAWhile();
  EXPECT_EQ(CountWritten(commandId, "\x01\x01"), 0u);
  EXPECT_EQ(Send(0, "\x01"), 1) << Text();
  pollAWhile();
  EXPECT_EQ(CountWritten(commandId, "\x01\x01"), 1u);
  EXPECT_EQ(CountWritten(commandId, std::string("\x04\x85\x45\x69\x05", 5)), 1u) << "the hard-feature read";
}

TEST_F(CanExport, NodeHandlesAreNeverReused) {
  // Handles by list position would give the third node the second one's handle, and
  // closing it would cut off the second.
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  pcan.PcanStandin_AddNode(0x20, 2, 0, 0, 4, 20);
  pcan.PcanStandin_AddNode(0x20, 3, 0, 0, 4, 20);
  const int32_t b = Source(), c = Source();
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  ASSERT_EQ(Open(b, "CAN:DIZID2"), 1) << Text();
  api.Multi_CloseConnection(0);
  ASSERT_EQ(Open(c, "CAN:DIZID3"), 1) << Text();
  api.Multi_CloseConnection(c);
  ASSERT_TRUE(ReadUntil(b, [&] { return measurements >= 20; }, 5000));
  EXPECT_EQ(gaps, 0);
  for (const auto& r : replies) ADD_FAILURE() << r.first << " " << r.second;
}

TEST_F(CanExport, AdapterFailuresAreReportedWithTheirTexts) {
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 5; }, 5000));

  // A command goes out on the poll's command turn: its failure comes back from the poll.
  pcan.PcanStandin_FailNext("CAN_Write", PCAN_STANDIN_BUS_OFF, 1);
  EXPECT_EQ(Send(0, "\x01"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return HasReply("WriteCANFrames: (16)="); }, 5000));
  EXPECT_NE(ReplyCode("WriteCANFrames: (16)="), 1);

  // A failed read ends the reader: the poll says why instead of going quiet.
  pcan.PcanStandin_FailNext("CAN_Read", PCAN_STANDIN_ILLEGAL_PARAMETER, 1);
  ASSERT_TRUE(ReadUntil(0, [&] { return HasReply("ReadCANFrame: (16384)="); }, 5000));
  EXPECT_NE(ReplyCode("ReadCANFrame: (16384)="), 1);
}

TEST_F(CanExport, NoAdapterIsSaidSo) {
  pcan.PcanStandin_SetAdapter(0);
  EXPECT_EQ(Open(0, "CAN:DIZID1"), 0);
  EXPECT_EQ(Text(), "No PCAN-USB device connected");
  char list[2048] = {};
  EXPECT_EQ(api.Multi_EnumerateDevices(list, 4), 0) << api.Multi_GetEnumerateDevicesErrorMsg();
  EXPECT_STREQ(list, "");

  pcan.PcanStandin_SetAdapter(2);  // another program has it
  EXPECT_EQ(api.Multi_EnumerateDevices(list, 4), 4);
  EXPECT_STREQ(api.Multi_GetEnumerateDevicesErrorMsg(), "PCAN-USB device not available");
  pcan.PcanStandin_SetAdapter(1);
  EXPECT_EQ(api.Multi_EnumerateDevices(list, 4), 0);
  EXPECT_STREQ(list, "CAN:DIZID");
}

TEST_F(CanExport, RecordedCanTrafficReplaysIntoTheSameLines) {
  const auto folder = ScratchFolder() / "can-recording";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(api.Multi_SetOutputPath(0, folder.string().c_str()), nullptr);
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  ASSERT_EQ(api.Multi_StartSaveBinaryData(0, "can"), 1);
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 80; }, 10000));
  ASSERT_EQ(api.Multi_StopSaveBinaryData(0), 1);
  // Only what arrived while recording: the lines polled meanwhile may run ahead of it.
  api.Multi_CloseConnection(0);
  std::vector<std::string> live;
  for (const auto& l : lines)
    if (l[0] < '7') live.push_back(l);

  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".bin") file = entry.path();
  ASSERT_FALSE(file.empty());
  lines.clear();
  measurements = 0;
  ASSERT_EQ(Open(0, file.string()), 1) << Text();
  ReadUntil(0, [&] { return measurements >= static_cast<int>(live.size()); }, 5000);
  std::vector<std::string> replayed;
  for (const auto& l : lines)
    if (l[0] < '7') replayed.push_back(l);
  ASSERT_GE(replayed.size(), 20u);
  // The recording started a few measurements into the stream: the replay is a stretch of
  // the live lines, in order and complete.
  const auto start = std::find(live.begin(), live.end(), replayed.front());
  ASSERT_NE(start, live.end()) << replayed.front();
  const std::size_t offset = static_cast<std::size_t>(start - live.begin());
  for (std::size_t i = 0; i < replayed.size() && offset + i < live.size(); ++i)
    EXPECT_EQ(replayed[i], live[offset + i]) << i;
}

TEST_F(CanExport, UnloadWithANodeOpenReleasesTheChannel) {
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 20);
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
  ASSERT_TRUE(ReadUntil(0, [&] { return measurements >= 5; }, 5000));
  api.Unload();
  EXPECT_EQ(CountWritten(kCommandId1, std::string("\x02\x85\x60", 3)), 1u) << "the node was closed";
  EXPECT_TRUE(Contains(pcan.CallLog(), "CAN_Uninitialize(0x51)"));
  // Loaded again, the library finds the adapter as a fresh process would.
  ASSERT_NO_FATAL_FAILURE(api.Load());
  ASSERT_EQ(Open(0, "CAN:DIZID1"), 1) << Text();
}

// A worker polls one CAN source while the UI thread commands, reconfigures and closes it.
TEST_F(CanExport, PollWhileOtherThreadsCommandAndCloseThreads) {
  pcan.PcanStandin_AddNode(0x20, 1, 0, 0, 4, 10);
  pcan.PcanStandin_AddNode(0x20, 2, 0, 1, 4, 10);
  for (int round = 0; round < 4; ++round) {
    const std::string connection = round % 2 == 0 ? "CAN:DIZID1" : "CAN:DIZID2";
    ASSERT_EQ(Open(0, connection), 1) << Text();
    std::atomic<bool> stop{false};
    std::atomic<int> polled{0};
    std::thread worker([&] {
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      while (!stop) {
        api.Multi_GetReport(0, line);
        ++polled;
      }
    });
    char command[8] = "\x01";
    for (int i = 0; i < 5; ++i) {
      api.Multi_SendCommand(0, command, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    api.Multi_CloseConnection(0);
    stop = true;
    worker.join();
    EXPECT_GT(polled.load(), 0);
  }
}

}  // namespace

// The single-source family as older applications drive it: texts passed by pointer
// to the caller's variable, which the library points at its own buffers or sets to
// NULL, all on source 0.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "export_test.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class LegacyTest : public ExportTest {
 protected:
  void TearDown() override { api.TR_ClosePort(); }

  // Calls fn with a pointer to a variable that points at a copy of text; returns
  // the code and what the variable points at afterwards.
  template <typename Fn>
  std::pair<int32_t, const char*> ByPointer(Fn fn, const std::string& text) {
    own = text;
    char* var = own.data();
    const int32_t code = fn(&var);
    return {code, var};
  }
  std::string own;
};

std::string Str(const char* text) { return text != nullptr ? text : "(null)"; }

TEST_F(LegacyTest, OpenByPointerHandsBackTheRefusal) {
  const auto [code, var] = ByPointer(api.TR_OpenPort, "NoSuchCard_0815");
  EXPECT_EQ(code, 0);
  ASSERT_NE(var, own.data());
  EXPECT_FALSE(Str(var).empty());
  EXPECT_EQ(own, "NoSuchCard_0815");  // the caller's own text stays as it was
  // A connection string far beyond the buffer is cut, refused and still handed back ended.
  const auto [longCode, longVar] = ByPointer(api.TR_OpenPortBlockingIO, std::string(5000, 'C'));
  EXPECT_EQ(longCode, 0);
  EXPECT_LT(strnlen(longVar, VQ_TEXT_BUFFER_SIZE + 1), static_cast<std::size_t>(VQ_TEXT_BUFFER_SIZE + 1));
  // Opened: the variable is left alone.
  const auto [opened, kept] = ByPointer(api.TR_OpenPort, "DemoData");
  EXPECT_EQ(opened, 1) << Str(kept);
  EXPECT_EQ(kept, own.data());
  EXPECT_EQ(api.TR_OpenPort(nullptr), 0);
}

TEST_F(LegacyTest, SendCommandDecodesTheTextBeforeTheCheck) {
  // Without a card the command check refuses and names the bytes it was given.
  struct Case {
    std::string text;
    std::string refusal;
  };
  const Case cases[] = {
      {"\x01\x01" "A", "No connection, Command ignored: 0041"},
      {"\x01\x02\xBD", "No connection, Command ignored: 01BD"},  // no serial line: BD as it is
      {"AB\x01", "No connection, Command ignored: 4142"},       // a trailing escape is dropped
      {"\x01", "Invalid command length = 0, valid: 1..127"},
      {"", "Invalid command length = 0, valid: 1..127"},
      {std::string(3000, 'x'), "Invalid command length = 1023, valid: 1..127"},
  };
  for (const auto& c : cases) {
    const auto [code, var] = ByPointer(api.TR_SendCommand, c.text);
    EXPECT_EQ(code, 11) << c.refusal;
    EXPECT_EQ(Str(var), c.refusal);
  }
  EXPECT_EQ(api.TR_SendCommand(nullptr), 11);
  char* nothing = nullptr;
  EXPECT_EQ(api.TR_SendCommand(&nothing), 11);
  EXPECT_EQ(Str(nothing), "Invalid command length = 0, valid: 1..127");
}

TEST_F(LegacyTest, ReportWithTheCallersSeparatorAndAfterAnEmptyLine) {
  own = "DemoData";
  char* connection = own.data();
  ASSERT_EQ(api.TR_OpenPort(&connection), 1);
  // The variable's first character picks the separator; after an empty line the
  // variable is NULL and the next call keeps the separator it had.
  auto measurement = [&](const char* separator) {
    std::string start = separator;
    char* line = start.data();
    bool sawEmpty = false;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      EXPECT_EQ(api.TR_GetReport(&line), 1);
      if (line == nullptr) {
        sawEmpty = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const std::string text = line;
      if (sawEmpty && text.size() > 4 && text[0] < '7' && text.find_first_of(".,") != std::string::npos) return text;
    }
    return std::string();
  };
  const std::string comma = measurement(",");
  ASSERT_FALSE(comma.empty());
  EXPECT_NE(comma.find(','), std::string::npos) << comma;
  EXPECT_EQ(comma.find('.'), std::string::npos) << comma;
  const std::string point = measurement(".");
  ASSERT_FALSE(point.empty());
  EXPECT_EQ(point.find(','), std::string::npos) << point;
  EXPECT_EQ(api.TR_GetReport(nullptr), 1);
}

TEST_F(LegacyTest, TcpLogWithABadAddress) {
  const auto [code, var] = ByPointer([&](char** a) { return api.VQ_OpenTcpLog(a, "X"); }, "nonsense");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Str(var), "Invalid <IP>:<Port>=nonsense");
  char* line = own.data();
  EXPECT_EQ(api.VQ_GetTcpLog(&line), 1);
  EXPECT_EQ(line, nullptr);
}

TEST_F(LegacyTest, LogFileInTheOutputPath) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.VQ_SetOutputPath(dir.string().c_str()), nullptr);
  api.TR_Log(31);  // 0x1F: the first hexadecimal digit names the file
  api.TR_DebugFlags(1, 0);
  api.TR_Log(-1);
  api.TR_DebugFlags(0, 1);
  const std::string log = ReadFile(dir / "TR_DLL_LOG_1.txt");
  EXPECT_TRUE(Contains(log, "TR_DebugFlags: ReportLog=True, LowLevelLog=False")) << log;
  EXPECT_FALSE(Contains(log, "LowLevelLog=True")) << log;  // written after the log was off
}

TEST_F(LegacyTest, ServerStopAnswersTheOtherWayRound) {
  EXPECT_EQ(api.VQ_StopTcpServer(), 0);  // no server: nothing failed to stop
  uint16_t port = 0;
  ASSERT_EQ(api.VQ_StartTcpServer(&port), 1) << Str(api.VQ_GetTcpServerError());
  EXPECT_NE(port, 0);
  EXPECT_EQ(api.VQ_StopTcpServer(), 0);
  EXPECT_EQ(api.StopSaveReportData(), 0);  // none was running
}

// Bytes of a TRH card: 7-bit characters, the eighth bit given per character.
std::string Trh(const std::string& chars, const std::string& bits) {
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i)
    out.push_back(static_cast<char>((chars[i] & 0x7F) | (bits[i] == '1' ? 0x80 : 0)));
  return out;
}

TEST_F(LegacyTest, TrhMessagesFromTheCard) {
  char* text = own.data();
  EXPECT_EQ(api.TR_GetTRH(&text), 1);  // no device
  EXPECT_EQ(text, nullptr);
  // Three messages as the card sends them, replayed from a file.
  const std::string zeros6(6, '\0');
  const std::string values24 = std::string("\0\0\0\0\0\x01", 6) + std::string("\x7F\x1F\0\0\0\0", 6) +
                               std::string("\0\0\x01\0\0\0", 6) + std::string("\x01\x22\0\0\0\0", 6);
  std::string values48(48, '\0');
  values48[36] = 5;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const std::string bytes = Trh(values24, std::string(18, '0') + "100101") +      // marker 025
                            Trh(values48, std::string(42, '0') + "101111") +      // marker 02F
                            Trh(letters, "111101110110" "100011100100");         // marker 8E4
  const auto file = ScratchFolder() / "trh.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  own = file.string();
  char* connection = own.data();
  ASSERT_EQ(api.TR_OpenPort(&connection), 1) << Str(connection);

  std::string separator = ",";
  auto next = [&]() {
    char* var = separator.data();
    const int32_t code = api.TR_GetTRH(&var);
    return std::to_string(code) + " " + Str(var);
  };
  const std::string none = "          0,    0";
  EXPECT_EQ(next(), "1 F050;          1,  257;          4,    0;          0, 4095;    8388608,    0");
  EXPECT_EQ(next(), "1 F020;" + none + ";          0,    5;" + none + ";" + none + ";" + none + ";" + none + ";" +
                        none + ";" + none);
  EXPECT_EQ(next(), "1 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 ");
  EXPECT_EQ(next(), "0 ProcessTRH: Error in ReadChar");  // the file has ended
}

}  // namespace

namespace {

// An application polls source 0 through the family in a worker thread while its UI
// thread sends commands, closes and reopens: every call answers, and the poll goes
// on reading after each reopen.
TEST_F(LegacyTest, PollWhileCommandsAndReopensThreads) {
  own = "DemoData";
  char* connection = own.data();
  ASSERT_EQ(api.TR_OpenPort(&connection), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0}, badLines{0}, badCodes{0};
  std::thread poll([&] {
    std::string separator = ".";
    char* line = separator.data();
    while (!stop) {
      const int32_t code = api.TR_GetReport(&line);
      if (code != 1 && code != 7) ++badCodes;
      if (line == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const std::string text(line, strnlen(line, VQ_TEXT_BUFFER_SIZE + 1));
      if (text.size() < 4 || text.size() > VQ_TEXT_BUFFER_SIZE ||
          text.find_first_not_of("0123456789ABCDEF") < 4)
        ++badLines;
      ++lines;
    }
  });
  int opens = 0, failedOpens = 0;
  std::vector<std::pair<int32_t, std::string>> refused;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) {
      std::string command = i % 2 == 0 ? "\x01\x02" : "\x23";  // version request (escaped), 10 ms
      char* var = command.data();
      const int32_t code = api.TR_SendCommand(&var);
      if (code != 1 && code != 11) refused.emplace_back(code, Str(var));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    api.TR_ClosePort();
    std::string again = "DemoData";
    char* var = again.data();
    ++opens;
    if (api.TR_OpenPort(&var) != 1) ++failedOpens;
    const int before = lines;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (lines == before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int atEnd = lines;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (lines == atEnd && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  poll.join();
  EXPECT_EQ(failedOpens, 0) << opens;
  EXPECT_GT(lines.load(), atEnd);
  EXPECT_EQ(badLines.load(), 0);
  EXPECT_EQ(badCodes.load(), 0);
  for (const auto& r : refused) ADD_FAILURE() << r.first << " " << r.second;
}

}  // namespace

// The companion-library network card ("TRN:/<address>") through the exports, against the
// stand-in library that the test loads by path first: its values as one-channel lines and
// records, a loss inside the library, the library's texts for a refused open and a job that
// does not start, commands refused, the library unloaded with such a source open, and a source
// polled on one thread while another closes it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulators/vqr_standin/vqr_standin.h"
#include "export_test.hpp"
#include "platform/dynamic_library.hpp"
#include "test_support.hpp"

namespace {

// The fixture loads the companion library from VQR_STANDIN_FILE and calls its vqr_standin_reset
// function before the base fixture's SetUp runs. It keeps its own handle to that library, so the
// tests can read the library's call log directly and never through the exports.
class TRNExports : public ExportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.Load(VQR_STANDIN_FILE)) << standIn.Error();
    standIn.Function<vqr_standin_reset_fn>("vqr_standin_reset")();
    ExportTest::SetUp();
  }
  void TearDown() override {
    // Only source 0 is ever opened here. The null check keeps TearDown from calling through an
    // empty export table.
    if (api.Multi_CloseConnection != nullptr) api.Multi_CloseConnection(0);
  }

  // Put writes the "TRN:/"-prefixed address into the fixture's buffer, and the open reads it from
  // there. In these tests a result of 1 means the source is open and 0 means it was refused.
  int32_t Open(const std::string& address) {
    Put("TRN:/" + address);
    return api.Multi_OpenConnection(0, buf, 0);
  }
  std::pair<int32_t, std::string> Read() {
    // The extra zeroed character keeps the line terminated even if the export fills all
    // VQ_TEXT_BUFFER_SIZE characters.
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    const int32_t r = api.Multi_GetReport(0, line);
    return {r, line};
  }
  std::string Calls() {
    const auto calls = standIn.Function<vqr_standin_calls_fn>("vqr_standin_calls");
    // This is a two-step call: first a null buffer of size 0 to get the log's length, then a
    // buffer one longer for the terminator. For example, a 40-character log gets a 41-byte vector.
    std::vector<char> text(calls(nullptr, 0) + 1);
    calls(text.data(), static_cast<std::uint32_t>(text.size()));
    return text.data();
  }
  int CallsOf(const std::string& name) {
    const std::string log = Calls();
    int n = 0;
    // The search restarts one character past each hit, so every occurrence is counted, and so is
    // any longer name that contains `name`. For example, two "get_data" entries give 2.
    for (std::size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) ++n;
    return n;
  }

  vq::platform::DynamicLibrary standIn;
};

TEST_F(TRNExports, ValuesAsOneChannelLinesAndRecords) {
  ASSERT_EQ(Open("127.0.66.1"), 1) << Text();
  // Values arrive as code 3900, a ';', and the number right-aligned with fifteen decimals. The
  // separator change on the next lines takes effect from the next read on.
  EXPECT_EQ(Read(), std::make_pair(int32_t{1}, std::string("3900;         1.000000000000000")));
  EXPECT_EQ(Read(), std::make_pair(int32_t{1}, std::string("3900;         2.000000000000000")));
  EXPECT_EQ(api.Multi_SetDecimalSeparator(0, ','), 1);
  EXPECT_EQ(Read(), std::make_pair(int32_t{1}, std::string("3900;         3,000000000000000")));

  unsigned char record[VQ_REPORT_STRUCT_SIZE] = {};
  ASSERT_EQ(api.Multi_GetReportStruct(0, record), 1);
  std::uint16_t code = 0;
  std::int32_t length = 0;
  double value = 0;
  // The record layout as read here: the code at offset 2 (2 bytes), the length at 4 (4 bytes), and
  // the double at 16.
  std::memcpy(&code, record + 2, 2);
  std::memcpy(&length, record + 4, 4);
  std::memcpy(&value, record + 16, 8);
  EXPECT_EQ(code, 0x3900);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(value, 4000.0) << "frequencies travel in records as thousandths";
  // Four values read through two get_data calls, so each library call hands over more than one
  // value.
  EXPECT_EQ(CallsOf("get_data"), 2);
}

TEST_F(TRNExports, LossInsideTheLibraryIsReportedWhereItHappened) {
  ASSERT_EQ(Open("127.0.66.2"), 1) << Text();
  // The first 128 reads succeed. The 129th read carries the loss, and the read after it holds
  // value 129. The notice therefore sits exactly between the two values, and no value is skipped.
  for (int i = 1; i <= 128; ++i) ASSERT_EQ(Read().first, 1) << i;
  const auto lost = Read();
  EXPECT_NE(lost.first, 1);
  EXPECT_EQ(lost.second, "TRN: values lost, the library's buffer was too small");
  const auto next = Read();
  EXPECT_EQ(next.first, 1) << next.second;
  EXPECT_TRUE(Contains(next.second, "129.0")) << next.second;
}

TEST_F(TRNExports, RefusedOpensGiveTheLibraryText) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.66.3", "Connection refused by 127.0.66.3"},
      {"127.0.66.4", "Job not started"},
  };
  // A refused open returns 0, the library's own text replaces the buffer, and a read afterwards
  // yields an empty line.
  for (const auto& [address, text] : cases) {
    EXPECT_EQ(Open(address), 0) << address;
    EXPECT_EQ(Text(), text);
    EXPECT_EQ(Read().second, "");
  }
  // Only one of the two cases gets far enough to have a connection, so the log holds exactly one
  // close.
  EXPECT_EQ(CallsOf("close_connection"), 1) << "the started-but-failed job's connection is closed";
}

TEST_F(TRNExports, CommandsAreRefusedAndNeverReachTheLibrary) {
  ASSERT_EQ(Open("127.0.66.1"), 1) << Text();
  const std::string before = Calls();
  Put("\x01");
  // Sending command byte 01 gives result 11, and the text names the byte in hex. An unchanged call
  // log shows that no library function ran.
  EXPECT_EQ(api.Multi_SendCommand(0, buf, 1), 11);
  EXPECT_EQ(Text(), "Command not supported by this device: 01");
  EXPECT_EQ(Calls(), before);
}

// The library's unload frees the source, and only then the companion library; a library loaded
// anew loads the companion again.
TEST_F(TRNExports, UnloadWithACompanionSourceOpen) {
  ASSERT_EQ(Open("127.0.66.1"), 1) << Text();
  EXPECT_EQ(Read().first, 1);
  // The call log spans both loads. One close from the unload, then one init_lib per load, makes
  // two. Values start again at 1.0.
  api.Unload();
  EXPECT_EQ(CallsOf("close_connection"), 1);
  ASSERT_NO_FATAL_FAILURE(api.Load());
  ASSERT_EQ(Open("127.0.66.1"), 1) << Text();
  EXPECT_EQ(CallsOf("init_lib"), 2);
  EXPECT_EQ(Read(), std::make_pair(int32_t{1}, std::string("3900;         1.000000000000000")));
}

TEST_F(TRNExports, PolledWhileAnotherThreadClosesThreads) {
  // Each of the 20 rounds opens source 0 and starts a poller that counts only successful,
  // non-empty lines. It waits for 5 of them, then closes the source while the poller is still
  // calling GetReport.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(Open("127.0.66.1"), 1) << Text();
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::thread poller([&] {
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      while (!stop) {
        if (api.Multi_GetReport(0, line) == 1 && line[0] != '\0') ++lines;
      }
    });
    while (lines < 5) std::this_thread::yield();
    api.Multi_CloseConnection(0);
    // stop is set only after the close, so the close always overlaps with active polling.
    stop = true;
    poller.join();
  }
  // Every round's close has to reach the library exactly once, which gives 20 in all.
  EXPECT_EQ(CallsOf("close_connection"), 20) << Calls();
}

}  // namespace

// The HID report format without a port: commands cut into output reports, input reports
// put together into logical reports, and what happens to reports that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/hid/hid_reports.hpp"

namespace vq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One input report of n bytes: id 0, L, the data, zero padding, W, R, spare byte.
Bytes InputReport(std::size_t n, std::uint8_t length, const std::string& data, std::uint32_t w, std::uint32_t r) {
  Bytes b(n, 0);
  b[1] = length;
  for (std::size_t i = 0; i < data.size(); ++i) b[2 + i] = static_cast<std::uint8_t>(data[i]);
  for (int i = 0; i < 4; ++i) {
    b[n - 9 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    b[n - 5 + i] = static_cast<std::uint8_t>(r >> (24 - 8 * i));
  }
  b[n - 1] = 0xEE;
  return b;
}

std::string Letters(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(HidCommandChunks, LengthBytePlusCommandInWholeZeroPaddedChunks) {
  struct Case {
    const char* name;
    std::string command;
    std::size_t chunk;
    std::size_t chunks;
  };
  const Case cases[] = {
      {"three bytes, one chunk", std::string("\xb1\xb2\xb3"), 64, 1},
      {"fills one chunk exactly", std::string(63, 'x'), 64, 1},
      // The tail must not wait in the queue for the next command.
      {"one byte over: two whole chunks", std::string(64, 'x'), 64, 2},
      {"empty: nothing", std::string(), 64, 0},
      {"longer than a length byte says: nothing", std::string(256, 'x'), 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = HidCommandChunks(c.command, c.chunk);
    ASSERT_EQ(chunks.size(), c.chunks);
    std::string joined;
    for (const auto& chunk : chunks) {
      EXPECT_EQ(chunk.size(), c.chunk);
      joined += chunk;
    }
    if (chunks.empty()) continue;
    EXPECT_EQ(static_cast<std::uint8_t>(joined[0]), c.command.size());
    EXPECT_EQ(joined.substr(1, c.command.size()), c.command);
    EXPECT_EQ(joined.find_first_not_of('\0', 1 + c.command.size()), std::string::npos);
  }
  EXPECT_EQ(HidOutputReport("\x03\xb1"), std::string("\0\x03\xb1", 3));
}

TEST(HidCommandChunks, MeasurementChangingCommands) {
  EXPECT_TRUE(HidIsMeasurementChange(0x80));
  EXPECT_TRUE(HidIsMeasurementChange(0xB1));
  EXPECT_FALSE(HidIsMeasurementChange(0x85));  // settings and queries
  EXPECT_FALSE(HidIsMeasurementChange(0x01));
}

// Input reports of 16 bytes: 5 data bytes fit one report, and a continued report adds 14
// bytes (its bytes 1..14) to the logical report.
TEST(HidReportAssembler, InputReportsToLogicalReports) {
  constexpr std::size_t n = 16;
  const std::string twenty = Letters(20);
  // L = 28: the length byte and the 28 bytes it announces need 29 bytes, three reports of
  // 14; stopping at 28 collected bytes would lose a data byte and read the counters from
  // the wrong place. The first report: L and 13 data bytes; the second: 7 more; the third:
  // only the counters, at its end.
  Bytes first(n, 0), second(n, 0);
  first[1] = 28;
  for (int i = 0; i < 13; ++i) first[2 + i] = static_cast<std::uint8_t>(twenty[i]);
  first[15] = 0xEE;  // byte n-1 is no part of the logical report
  for (int i = 0; i < 7; ++i) second[1 + i] = static_cast<std::uint8_t>(twenty[13 + i]);
  Bytes third = InputReport(n, 0, "", 0x01020304, 0x0A0B0C0D);

  struct Case {
    const char* name;
    std::vector<Bytes> reports;
    std::vector<THidFeed> feeds;
    std::string data;  // of the last report
    bool full = false;
    bool cleared = false;
    std::uint32_t w = 0, r = 0;
  };
  const Case cases[] = {
      {"short report", {InputReport(n, 10, "AB", 7, 9)}, {THidFeed::Report}, "AB", false, false, 7, 9},
      {"full report", {InputReport(n, 13, "ABCDE", 1, 2)}, {THidFeed::Report}, "ABCDE", true, false, 1, 2},
      {"no data", {InputReport(n, 8, "", 1, 2)}, {THidFeed::Report}, "", false, false, 1, 2},
      {"three reports, counters removed",
       {first, second, third},
       {THidFeed::NeedMore, THidFeed::NeedMore, THidFeed::Report},
       twenty, false, false, 0x01020304, 0x0A0B0C0D},
      {"all zero: the card cleared its buffer", {Bytes(n, 0)}, {THidFeed::Report}, "", false, true},
      {"full report of zero data", {InputReport(n, 13, std::string(5, '\0'), 3, 4)}, {THidFeed::Report}, "", true, true, 3, 4},
      {"one zero data byte is data", {InputReport(n, 9, std::string(1, '\0'), 3, 4)}, {THidFeed::Report},
       std::string(1, '\0'), false, false, 3, 4},
      // A bad length byte drops its report only; the next report starts afresh.
      {"length byte below 8", {InputReport(n, 5, "XYZ", 0, 0), InputReport(n, 9, "Q", 5, 6)},
       {THidFeed::BadLength, THidFeed::Report}, "Q", false, false, 5, 6},
      {"too short for the counters", {Bytes(11, 1), InputReport(n, 9, "Q", 5, 6)},
       {THidFeed::BadSize, THidFeed::Report}, "Q", false, false, 5, 6},
      {"a short report ends a continued one", {first, Bytes(11, 1), InputReport(n, 9, "Q", 5, 6)},
       {THidFeed::NeedMore, THidFeed::BadSize, THidFeed::Report}, "Q", false, false, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THidReportAssembler assembler;
    THidLogicalReport out;
    ASSERT_EQ(c.reports.size(), c.feeds.size());
    for (std::size_t i = 0; i < c.reports.size(); ++i) EXPECT_EQ(assembler.Feed(c.reports[i], out), c.feeds[i]) << i;
    EXPECT_FALSE(assembler.Assembling());
    EXPECT_EQ(out.Data, c.data);
    EXPECT_EQ(out.Full, c.full);
    EXPECT_EQ(out.Cleared, c.cleared);
    EXPECT_EQ(out.WriteCounter, c.w);
    EXPECT_EQ(out.ReadCounter, c.r);
  }
}

TEST(HidReportAssembler, ReadCounterMovesOnByTheDataBytes) {
  THidLogicalReport r;
  r.Length = 18;  // 10 data bytes
  r.ReadCounter = 110;
  EXPECT_FALSE(HidCounterUnexpected(kHidNoCounter, r));
  EXPECT_FALSE(HidCounterUnexpected(100, r));
  EXPECT_TRUE(HidCounterUnexpected(99, r));
  r.ReadCounter = 0x00010004;  // 16-bit wrap
  EXPECT_FALSE(HidCounterUnexpected(0xFFFA, r));
}

TEST(HidReportText, EqualReportsGiveEqualTexts) {
  const Bytes a = InputReport(65, 60, Letters(52), 1, 2);
  Bytes b = a;
  EXPECT_EQ(HidReportText(a), HidReportText(b));
  b[30] ^= 1;  // inside the data, between the bytes shown
  b[64] ^= 1;  // the spare byte is shown
  EXPECT_NE(HidReportText(a), HidReportText(b));
  EXPECT_NE(HidReportText(a).find("W=00000001 R=00000002"), std::string::npos);
}

}  // namespace
}  // namespace vq

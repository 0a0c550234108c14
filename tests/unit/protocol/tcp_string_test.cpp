/*
 * Tests the TCP line framing: 0x01, the line length in decimal digits, 0x02, then the line.
 * Parsing reports complete, need-more or format error and consumes bytes only when complete. A
 * helper finds where the next start byte may be. Archive records are a single length byte followed
 * by their payload.
 */
#include "protocol/tcp_string.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;
using test::Text;

TEST(WireTcpString, BuildsAndParsesLines) {
  const Bytes golden = test::Concat({Hex("01"), Text("5"), Hex("02"), Text("7000;")});
  EXPECT_EQ(BuildTcpString("7000;"), golden);
  // The line lengths run up to 999999, six digits, and a line of 1000000 characters cannot be
  // built, so the result is empty.
  for (const std::string& line : {std::string("7000;"), std::string(), std::string(1234, 'x'), std::string(999999, 'y')}) {
    const Bytes bytes = BuildTcpString(line);
    const Exact exact(bytes);
    const auto r = ParseTcpString(exact.Span());
    ASSERT_EQ(r.Status, TTcpStringStatus::tsComplete) << line.size();
    EXPECT_EQ(r.Line, line);
    EXPECT_EQ(r.Consumed, bytes.size());
  }
  EXPECT_TRUE(BuildTcpString(std::string(1000000, 'z')).empty());
}

TEST(WireTcpString, IncompleteAndMalformedInput) {
  struct Case {
    const char* name;
    Bytes input;
    TTcpStringStatus status;
  };
  const Case cases[] = {
      {"empty", {}, TTcpStringStatus::tsNeedMore},
      {"digits still arriving", Text("\x01" "12"), TTcpStringStatus::tsNeedMore},
      {"line still arriving", Text("\x01" "5\x02" "70"), TTcpStringStatus::tsNeedMore},
      {"no start byte", Text("5\x02" "7000;"), TTcpStringStatus::tsFormatError},
      {"no 0x02 in 8 bytes", Text("\x01" "1234567890"), TTcpStringStatus::tsFormatError},
      {"no digits", Text("\x01\x02" "7000"), TTcpStringStatus::tsFormatError},
      {"not a number", Text("\x01" "5a\x02" "7000;"), TTcpStringStatus::tsFormatError},
      {"not a number, still short", Text("\x01" "x"), TTcpStringStatus::tsFormatError},
  };
  // Whatever the status, nothing is consumed, so a caller may retry the same bytes or skip them.
  for (const auto& c : cases) {
    const auto r = ParseTcpString(Exact(c.input).Span());
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Consumed, 0u) << c.name;
    if (c.status == TTcpStringStatus::tsFormatError) {
      EXPECT_EQ(r.Result, VQ_Err_BadFormat) << c.name;
      EXPECT_EQ(r.ErrorText.rfind(kTcpErrNoTcpString, 0), 0u) << c.name;
    }
  }
  // The format error text ends with the input bytes in hex: "5" is 35, then 02, then "7000;".
  EXPECT_EQ(ParseTcpString(Text("5\x02" "7000;")).ErrorText, "GetReport: Format error, no TCP string: 3502373030303B");
  EXPECT_EQ(SkipToTcpStringStart(Text("ab\x01" "5")), 2u);
  // When the input starts with 0x01 but can form no string and holds no other 0x01, every byte is
  // skipped.
  EXPECT_EQ(SkipToTcpStringStart(Text("\x01" "ab")), 3u);  // the broken start itself is dropped too
  EXPECT_EQ(SkipToTcpStringStart({}), 0u);
}

TEST(WireTcpString, ArchiveRecords) {
  const Bytes payload = Hex("70 16 00 00 00 2A");
  const Bytes record = BuildArchiveRecord(payload);
  EXPECT_EQ(record, Hex("06 70 16 00 00 00 2A"));
  const Exact exact(record);
  const auto r = ParseArchiveRecord(exact.Span());
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Consumed, 7u);
  EXPECT_EQ(Bytes(r.Payload.begin(), r.Payload.end()), payload);

  const auto cut = ParseArchiveRecord(Exact(Bytes(record.begin(), record.end() - 1)).Span());
  EXPECT_FALSE(cut.Complete);
  // A cut record reports the payload length it still waits for. A payload of 256 bytes cannot be
  // told in one length byte, so no record is built.
  EXPECT_EQ(cut.Expected, 6u);
  EXPECT_EQ(cut.Consumed, 0u);
  EXPECT_FALSE(ParseArchiveRecord({}).Complete);
  EXPECT_TRUE(BuildArchiveRecord(Bytes(256)).empty());
}

}  // namespace
}  // namespace vq

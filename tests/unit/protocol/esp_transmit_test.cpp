/*
 * Tests the transmit report. A 16-byte header holds the magic, a type byte, a value-count byte, a
 * little-endian FPGA time, the flags and a word carrying the checksum byte, user, scrambler bits
 * and buffer pointer, and eight-byte values follow it. Parsing and building must round-trip, with
 * at most 24 values, which is 208 bytes. Other tests cover the buffer-pointer successor, the
 * payload each report type converts to, text clipping, library-built messages, the heartbeat
 * buffer amount, the scanning of a receive stream, and the log and dump text.
 */
#include "protocol/esp_transmit.hpp"

#include <gtest/gtest.h>

#include "protocol/report_payload.hpp"
#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;
using test::Text;

// TTransmitReport points into its bytes: keep them alive while the report is used.

// Mode 0, 10 ms; FPGA time 100; flags: scrambler 1, flag bits 2..3 = 1; user 2, scrambler
// bits 2, BufferPtr 0x01234; one value.
const Bytes kMeasurement = Hex("54525632 03 01 6400 05000000 341218A3 1122334455667788");

// Uses EXPECT rather than ASSERT, so a bad report still returns a default report and the test goes
// on to record its other failures.
TTransmitReport Report(const Bytes& bytes) {
  auto r = ParseTransmitReport(bytes);
  EXPECT_TRUE(r) << "not a transmit report";
  return r ? *r : TTransmitReport{};
}

// Only type, FPGA and flags are set. BuildTransmitReport derives the value count and the checksum
// from the values, as the round trip below shows.
Bytes Make(std::uint8_t type, std::uint16_t fpga, std::uint32_t flags, const Bytes& values) {
  TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = fpga;
  h.Flags = flags;
  return BuildTransmitReport(h, values);
}

// 64 00 is read as 100 and 05 00 00 00 as 5, which confirms little-endian fields. The checksum A3
// makes the bytes of the whole report sum to zero. With one value the buffer pointer advances by
// 6, from 0x01234 to 0x0123A. The measurement header word depends on the flag version: 0x0350 for
// 1 and 0x0320 for 0.
TEST(WireEspTransmit, ParsesTheLittleEndianHeader) {
  const auto r = Report(kMeasurement);
  const TTransmitReportHeader& h = r.Header;
  EXPECT_EQ(h.Type, 0x03);
  EXPECT_EQ(h.ValueCount, 1);
  EXPECT_EQ(h.FPGA, 100);
  EXPECT_EQ(h.Flags, 5u);
  EXPECT_EQ(CheckSumByte(h), 0xA3);
  EXPECT_EQ(UserNumber(h), 2);
  EXPECT_EQ(ScramblerBits(h), 2);
  EXPECT_EQ(BufferPtr(h), 0x01234u);
  EXPECT_EQ(TransmitReportByteSum(kMeasurement), 0);
  EXPECT_EQ(NextBufferPtr(h, kTransmitPtrMaskSerial), 0x0123Au);
  EXPECT_EQ(TransmitMeasurementHeaderWord(h, 1), 0x0350);
  EXPECT_EQ(TransmitMeasurementHeaderWord(h, 0), 0x0320);

  // Rebuilding from the parsed header gives the same bytes, checksum included.
  EXPECT_EQ(BuildTransmitReport(h, r.Values), kMeasurement);
}

// Index 5 is the count byte, so tooMany claims 25 values. Its header still parses but is invalid,
// and the full report fails. A wrong magic or a missing value byte likewise fails only the full
// parse, while 15 bytes are too few for even the header. The builder refuses values that are not a
// multiple of eight, and it refuses more than 24 values.
TEST(WireEspTransmit, LengthLimitsAndValidity) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool header, report;
  };
  Bytes full = Make(0x03, 0, 0, Bytes(24 * 8, 0x11));
  Bytes tooMany = full;
  tooMany[5] = 25;
  Bytes badMagic = kMeasurement;
  badMagic[3] = '3';
  const Case cases[] = {
      {"24 values, 208 bytes", full, true, true},
      {"25 values", tooMany, true, false},
      {"wrong magic", badMagic, true, false},
      {"value missing", Bytes(kMeasurement.begin(), kMeasurement.end() - 1), true, false},
      {"header cut", Bytes(kMeasurement.begin(), kMeasurement.begin() + 15), false, false},
  };
  EXPECT_EQ(full.size(), 208u);
  for (const auto& c : cases) {
    const Exact exact(c.bytes);
    EXPECT_EQ(ParseTransmitReportHeader(exact.Span()).has_value(), c.header) << c.name;
    EXPECT_EQ(ParseTransmitReport(exact.Span()).has_value(), c.report) << c.name;
  }
  EXPECT_FALSE(IsValidTransmitReportHeader(*ParseTransmitReportHeader(tooMany)));
  EXPECT_TRUE(BuildTransmitReport({}, Bytes(7)).empty());
  EXPECT_TRUE(BuildTransmitReport({}, Bytes(25 * 8)).empty());
}

// 0x1FFFE plus 6 is 0x20004. The serial mask wraps it to 4, and the USB mask keeps it.
TEST(WireEspTransmit, BufferPtrSuccessorWraps) {
  TTransmitReportHeader h;
  h.ValueCount = 1;
  h.CheckWord = 0x1FFFE;
  EXPECT_EQ(NextBufferPtr(h, kTransmitPtrMaskSerial), 4u);
  EXPECT_EQ(NextBufferPtr(h, kTransmitPtrMaskUsb), 0x20004u);
}

// For type 'x', the FPGA word holds a letter in its low byte and a number in its high byte. Blob 0
// converts to 79 01, blob 3 to 79 02, and blob 5 falls back to a 7F 20 hex dump of the report. For
// 's', FPGA 255, 254, 253 and 252 each give a fixed status, and other values give a new-header
// payload. For 'q', the first value byte is a length. Four bytes give 70 19, and six give 79 01 or
// 79 02 depending on blob0. The heartbeat prints its six little-endian words as eight hex digits
// each, separated by semicolons.
TEST(WireEspTransmit, ConvertsEveryTypeToAReportPayload) {
  const Bytes v1 = Hex("8877665544332211");
  const Bytes v2 = Hex("0000000000000000 1000000020000000 0400000003000000");
  const Bytes nvs6 = Hex("06 010203040506 00");
  struct Case {
    const char* name;
    Bytes report;
    std::uint8_t flagVersion;
    bool blob0;
    Bytes payload;
  };
  const Case cases[] = {
      {"measurement, flag version 1", kMeasurement, 1, false, Hex("03 50 1122334455667788")},
      {"measurement, flag version 0", kMeasurement, 0, false, Hex("03 20 1122334455667788")},
      {"counter values", Make('w', 0, 0, v1), 0, false, Hex("79 00 8877665544332211")},
      {"time stamp", Make('r', 0, 0x123, {}), 0, false, Hex("70 16 00 00 01 23")},
      {"message", BuildMessageTransmitReport(0x7F51, "abc"), 0, false, Hex("7F 51 61 62 63")},
      {"NVS blob 0", Make('x', 'b', 0, Hex("02 AA BB 00 00 00 00 00")), 0, false, Hex("79 01 AA BB")},
      {"NVS blob 3", Make('x', 0x0300 | 'b', 0, Hex("01 AA 00 00 00 00 00 00")), 0, false, Hex("79 02 AA")},
      {"NVS item 5", Make('x', 0x0500 | 'i', 0, Hex("04 01 40 00 00 00 00 00")), 0, false, Hex("70 19 01 40 00 00")},
      {"NVS blob 5", Make('x', 0x0500 | 'b', 0, {}), 0, false, Text("\x7F\x20" "7800620500000000000000F3")},
      {"new header", Make('s', 0x0023, 0x6, {}), 1, false, Hex("70 20 23 60")},
      {"buffer cleared", Make('s', 255, 0, {}), 0, false, Hex("70 22")},
      {"too many users", Make('s', 254, 0, {}), 0, false, Text("\x7F\xFAToo many users")},
      {"status 253", Make('s', 253, 0, {}), 0, false, Hex("7E FE")},
      {"overflow", Make('s', 252, 0, {}), 0, false, Text("\x7F\xF2Transmit Buffer Overflow")},
      {"tools values", Make('t', 0, 0, test::Concat({v1, v1})), 0, false, test::Concat({Hex("71 00"), Text(" 55667788 55667788")})},
      {"heartbeat", Make('}', 0, 0, v2), 0, false,
       Text("\x7E\xFF;00000000;00000000;00000010;00000020;00000004;00000003")},
      {"NVS data of 4 bytes", Make('q', 0, 0, Hex("04 01 02 03 04 00 00 00")), 0, false, Hex("70 19 01 02 03 04")},
      {"NVS data after blob 0 read", Make('q', 0, 0, nvs6), 0, true, Hex("79 01 01 02 03 04 05 06")},
      {"NVS data otherwise", Make('q', 0, 0, nvs6), 0, false, Hex("79 02 01 02 03 04 05 06")},
      {"raw tools", Make('v', 0, 0, v1), 0, false, Text("\x7F\x20" "7601000000000000000000F78877665544332211")},
  };
  for (const auto& c : cases) {
    const Exact exact(c.report);
    const auto r = ParseTransmitReport(exact.Span());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(ConvertTransmitReport(*r, c.flagVersion, c.blob0), c.payload) << c.name;
  }
}

// The text stops where the values end rather than where the length byte points, and a report with
// no values gives empty text.
TEST(WireEspTransmit, TextPayloadIsClippedToTheValues) {
  // The length byte claims 200 bytes; only 7 follow it.
  const Bytes bytes = Make('p', 0x7F30, 0, Hex("C8 41 42 43 44 45 46 47"));
  const auto r = Report(bytes);
  const auto text = TransmitTextPayload(r);
  EXPECT_EQ(Bytes(text.begin(), text.end()), Text("ABCDEFG"));
  EXPECT_TRUE(TransmitTextPayload(Report(Make('p', 0x7F30, 0, {}))).empty());
}

TEST(WireEspTransmit, BuildsLibraryMessages) {
  // A message report has type 70, the code in the FPGA field as 21 7F, and one value holding
  // length 02 and the text padded with zeros.
  EXPECT_EQ(BuildMessageTransmitReport(0x7F21, "ab"), Hex("54525632 70 01 217F 00000000 000000FC 02616200 00000000"));

  const Bytes users = Hex("02000000 00000000 C0A80105 04000000");
  const Bytes connectedBytes = BuildMessageTransmitReport(kCodeConnectedUsers, users);
  const auto connected = Report(connectedBytes);
  // The 16-byte user block plus its length byte needs 17 bytes, which rounds up to three values.
  EXPECT_EQ(connected.Header.ValueCount, 3);
  EXPECT_EQ(ConvertTransmitReport(connected, 0), test::Concat({Hex("70 30"), users}));

  const Bytes lostBytes = Build7F21TransmitReport("Read error on Network. Data lost!");
  const auto lost = Report(lostBytes);
  EXPECT_EQ(ConvertTransmitReport(lost, 0), test::Concat({Hex("7F 21"), Text("7F21: Read error on Network. Data lost!")}));

  // 24 values hold a length byte and 191 text bytes.
  const Bytes longBytes = BuildMessageTransmitReport(0x7F00, std::string(300, 'x'));
  const auto longText = Report(longBytes);
  // A 300-character text is capped at 24 values, which is 192 bytes: one length byte and 191 text
  // bytes.
  EXPECT_EQ(longText.Header.ValueCount, 24);
  EXPECT_EQ(TransmitTextPayload(longText).size(), 191u);
}

// The lambda puts the write word little-endian in value bytes 16 to 19 and the read word in bytes
// 20 to 23. With write ahead of read, 0x100 and 0x80 give (0x100 - 0x80) * 4 = 0x200. With read
// ahead of write, bufferSize / 4 is added first, which is 0x20000 for 512 KiB. A read word of
// 0x30000 is past that and gives no amount. Fewer than 24 value bytes, or a type other than
// heartbeat, also give none.
TEST(WireEspTransmit, HeartbeatBufferAmount) {
  auto heartbeat = [](std::uint32_t write, std::uint32_t read) {
    Bytes values(24, 0);
    for (int i = 0; i < 4; ++i) {
      values[16 + i] = static_cast<std::uint8_t>(write >> (8 * i));
      values[20 + i] = static_cast<std::uint8_t>(read >> (8 * i));
    }
    return Make('}', 0, 0, values);
  };
  struct Case {
    std::uint32_t write, read;
    std::uint64_t bufferSize;
    std::optional<std::uint64_t> amount;
  };
  const Case cases[] = {
      {0x100, 0x80, 1 << 20, 0x200},
      {0x10, 0x20, 512 << 10, (0x20000 + 0x10 - 0x20) * 4},  // ring: S/4 added, unlike the CDC count
      {0x10, 0x20, 1 << 20, (0x40000 + 0x10 - 0x20) * 4},
      {0x10, 0x30000, 512 << 10, std::nullopt},  // read word outside the buffer
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeartbeatBufferAmount(Report(heartbeat(c.write, c.read)), c.bufferSize), c.amount) << c.write;
  EXPECT_FALSE(HeartbeatBufferAmount(Report(Make('}', 0, 0, Bytes(16))), 1 << 20));
  EXPECT_FALSE(HeartbeatBufferAmount(Report(Make('t', 0, 0, Bytes(24))), 1 << 20));
}

// Skip tells how many leading bytes to drop. Without a full magic, three trailing bytes are kept
// because they could start one, so abcdefgTRV skips 7. A bad count skips to the next magic at 16,
// the size of a report with no values. When nothing follows, it skips 13, keeping a 3-byte tail
// under the same rule.
TEST(WireEspTransmit, ScansAReceiveStream) {
  const Bytes next = Make('r', 0, 1, {});
  Bytes badCount = next;
  badCount[5] = 25;
  struct Case {
    const char* name;
    Bytes stream;
    TTransmitScanStatus status;
    std::size_t length, skip;
  };
  const Case cases[] = {
      {"complete", kMeasurement, TTransmitScanStatus::tsReport, 24, 0},
      {"value missing", Bytes(kMeasurement.begin(), kMeasurement.end() - 1), TTransmitScanStatus::tsNeedMore, 0, 0},
      {"header missing", Text("TRV2\x03"), TTransmitScanStatus::tsNeedMore, 0, 0},
      {"partial magic", Text("TRV"), TTransmitScanStatus::tsNeedMore, 0, 0},
      {"stray bytes first", test::Concat({Hex("01 02 03"), next}), TTransmitScanStatus::tsSkip, 0, 3},
      {"no magic: keep a possible start", Text("abcdefgTRV"), TTransmitScanStatus::tsSkip, 0, 7},
      {"invalid count: next magic", test::Concat({badCount, next}), TTransmitScanStatus::tsSkip, 0, 16},
      {"invalid count, nothing after", badCount, TTransmitScanStatus::tsSkip, 0, 13},
  };
  for (const auto& c : cases) {
    const auto scan = ScanTransmitReport(Exact(c.stream).Span());
    EXPECT_EQ(scan.Status, c.status) << c.name;
    EXPECT_EQ(scan.Length, c.length) << c.name;
    EXPECT_EQ(scan.Skip, c.skip) << c.name;
  }
  // Searching from 1 passes the first report's magic and finds the next one at 24, the first
  // report's length.
  EXPECT_EQ(FindTransmitMagic(test::Concat({kMeasurement, next}), 1), 24u);
}

TEST(WireEspTransmit, LogTextAndDump) {
  const auto r = Report(kMeasurement);
  // Flag version 1 prints the flags in hex, and version 0 prints the same field as a decimal
  // 100msCounter.
  EXPECT_EQ(TransmitReportLogText(r, 1),
            "Magic: TRV2 Type: 0x03 ValueCount: 1 FPGAtime: 100 Flags: 0x00000005 CheckSum: 0xA3 UserID: 0x1 "
            "Scrambler: 0x2 BufferPtr: 0x01234 Values: 0x8877665544332211");
  EXPECT_EQ(TransmitReportLogText(r, 0),
            "Magic: TRV2 Type: 0x03 ValueCount: 1 FPGAtime: 100 100msCounter: 5 CheckSum: 0xA3 UserID: 0x1 "
            "Scrambler: 0x2 BufferPtr: 0x01234 Values: 0x8877665544332211");
  EXPECT_EQ(TransmitReportDump(r), "54525632 03 01 0064 00000005 A3 1 2 01234 8877665544332211");

  Bytes damaged = kMeasurement;
  // Changing one byte makes the byte sum 01. The log then shows the checksum without 0x, followed
  // by the nonzero Sum.
  damaged[16] += 1;
  EXPECT_NE(TransmitReportLogText(Report(damaged), 1).find(" CheckSum: A3 Sum: 01 UserID"), std::string::npos);

  struct Case {
    Bytes report;
    const char* part;
  };
  const Case cases[] = {
      {BuildMessageTransmitReport(0x7F21, "ab"), " Message: 0x7F21 Flags: 0x00000000 CheckSum: 0xFC"},
      {Make('s', 0x23, 0, {}), " Header: 0x0023"},
      {Make('s', 252, 0, {}), " Status: 0x00FC"},
      {Make('x', 0x0300 | 'b', 0, {}), " NVS b3 "},
      {Make('r', 0, 42, {}), " 100msCounter: 42 "},
      {Make('}', 0, 0, Bytes(16, 1)), " Values: 0x0101010101010101; 0x0101010101010101"},
  };
  // Each type adds its own field to the log text, and each case checks only that fragment.
  for (const auto& c : cases) EXPECT_NE(TransmitReportLogText(Report(c.report), 1).find(c.part), std::string::npos) << c.part;
}

}  // namespace
}  // namespace vq

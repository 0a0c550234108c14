// Message report lines: every row of the report-code table on both peer types, and what
// each report tells the source.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "reports/counter_values.hpp"
#include "reports/report_code_table.hpp"
#include "reports/report_converter.hpp"
#include "unit/device/report_test_hooks.hpp"
#include "unit/reports/value_test_bytes.hpp"
#include "foundation/version.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Concat;
using test::Exact;
using test::Hex;
using test::RecordingHooks;
using test::Text;

// Version lines end with this library version text.
const std::string kLib = kLibraryVersionText;

struct LineCase {
  const char* name;
  // peers limits a case to one peer type or allows both.
  char peers;  // 'C' ptColdfire, 'E' ptESP, 'B' both
  Bytes payload;
  std::string line;
  // calls is what the recording hooks must report for this payload, joined by ", ", with ""
  // meaning none.
  std::string calls;
};

// Connected users: USB, none, a network user, serial; kinds big-endian for ptColdfire.
const Bytes kUsersColdfire = Hex("00000002 00000000 0A000001 00000004");
// ESP sends the user kinds little-endian. The network entry 0A000001 is the same in both orders
// and shows as 10.0.0.1.
const Bytes kUsersESP = Hex("02000000 00000000 0A000001 04000000");

const std::vector<LineCase>& Cases() {
  // Built once and shared by two tests. Time stamps count tenths: 120 in a 7016 is a whole second
  // and becomes "7015; 12". 125 with the 7016 option off gives "7000;" plus a check call. Channel
  // selection and repeat markers give no line.
  static const std::vector<LineCase> cases = {
      {"empty message", 'B', Hex("7000"), "7000;", ""},
      {"version", 'C', Concat({Hex("7001"), Text("VERSION TRV: 52 UCF 2021 / 210304.05 / 0012AB34 / User1 / 10.0.0.9")}),
       "7001VERSION TRV: 52 UCF 2021 / 210304.05 / 0012AB34 / User1 / " + kLib, "version"},
      {"version", 'E', Concat({Hex("7001"), Text("VERSION TRV / # 0012AB34 User 2 / FW")}),
       "7001VERSION TRV / # 0012AB34 User 2 / FW / SW: " + kLib, "version"},
      {"hex4", 'B', Hex("7002 12AB"), "7002; $12AB", ""},
      {"block done", 'B', Hex("7003"), "7003; Block done", ""},
      {"two hex4", 'B', Hex("7004 1234 ABCD"), "7004; $1234, $ABCD", ""},
      {"hex6", 'B', Hex("7005 0A0B0C"), "7005; $0A0B0C", ""},
      {"seconds", 'B', Hex("7015 00000078"), "7015; 120", "stamp 7015 120"},
      {"100 ms on a whole second", 'B', Hex("7016 00000078"), "7015; 12", "stamp 7016 120"},
      {"100 ms, 7016 option off", 'B', Hex("7016 0000007D"), "7000;", "stamp 7016 125, check"},
      {"hard feature", 'E', Hex("7019 01020304"), "7019; $04030201", ""},
      {"hard feature", 'C', Concat({Hex("7019"), Text("ABCD")}), "7019: ABCD", ""},
      {"header changed", 'B', Hex("7020 0302"), "7020; $0302", "restart"},
      {"channel selection", 'B', Hex("7021 FFFFFF"), "", ""},
      {"buffer cleared", 'B', Hex("7022"), "7022; Buffer cleared", "restart"},
      {"connected users", 'C', Concat({Hex("7030"), kUsersColdfire}),
       "7030; Connected users:  1: usb  2: ---  3: 10.0.0.1  4: serial", ""},
      {"connected users", 'E', Concat({Hex("7030"), kUsersESP}),
       "7030; Connected users:  1: usb  2: ---  3: 10.0.0.1  4: serial", ""},
      {"data text", 'B', Concat({Hex("7040"), Text("abc ")}), "7040; abc ", ""},
      {"7055", 'C', Hex("7055 01 0203 0405 0607 0809 0A0B 0C0D 0E0F"),
       "7055; $01; $0203; $0405; $0607; $0809; $0A0B; $0C0D; $0E0F", ""},
      {"7055", 'E', Concat({Hex("7055"), Text("x")}), "7055: x", ""},
      {"tools values", 'B', Concat({Hex("7100"), Text(" 0000000A 0000000B")}), "7100: 0000000A 0000000B", ""},
      {"repeat start", 'B', Hex("7114 0000002A"), "", "repeat 7114 42"},
      {"repeat end", 'B', Hex("7115 0000002A"), "", "repeat 7115 42"},
      {"counter single", 'C', Hex("7900 E8 83 3E 10 00 00"), "7900;       1600.00;", ""},
      {"counter single", 'E', Hex("7900 E8 83 3E 10 00 00 FF FF"), "7900;       1600.00;", ""},
      {"calibration", 'B', Hex("7901 000004D2 FFFFFFFF FFFFFC18"), "7901;         1.234;         0.000;        -1.000;", ""},
      {"FHR settings", 'B', Hex("7902 01 00"), "7902; settings", "fhr 2"},
      {"79A0", 'C', Hex("79A0 01 0203 00001234 ABCDEF01"), "79A0; $01; $0203; $1234; $ABCDEF01", ""},
      {"7ADC", 'C', Hex("7ADC 00 FF 10"), "7ADC 00 FF 10", ""},
      {"7ADD", 'C', Hex("7ADD 12345678 0001 0002 0003 0004 0005 0006"), "7ADD 12345678 0001 0002 0003 0004 0005 0006", ""},
      {"7D1A", 'C', Hex("7D1A BEEF"), "7D1A; $BEEF", ""},
      {"7E1A", 'C', Hex("7E1A 01 02 03 0405 0607 0809 0A0B"), "7E1A; $01=$03: $0405; $0607; $0809; $0A0B", ""},
      {"7E1B", 'C', Hex("7E1B 01 0203 0405 0607 08 090A"), "7E1B; $01; $0203; $0405; $0607; $090A", ""},
      {"heartbeat", 'E', Concat({Hex("7EFF"), Text(";00000010;00000020")}), "7EFF;00000010;00000020", ""},
      {"heartbeat", 'C', Concat({Hex("7EFF"), Text(";00000010")}), "7EFF: ;00000010", ""},
      {"data loss", 'C', Concat({Hex("7F21"), Text("Read error")}), "7F21", "restart"},
      {"data loss", 'E', Concat({Hex("7F21"), Text("Read error")}), "7F21: Read error", "restart"},
      {"overflow", 'B', Hex("7F23"), "7F23; Receive Buffer cleared after buffer overflow", "restart"},
      {"re-sync", 'B', Concat({Hex("7F51"), Text(" resync \r")}), "7F51: resync", "restart, resync"},
      {"WQD sync", 'B', Hex("7F90"), "7F90: Sync Error with WQD data", ""},
      {"unsupported", 'B', Hex("7FF0"), "7FF0; unsupported mode", ""},
      {"input overrun", 'B', Concat({Hex("7FF2"), Text("Transmit Buffer Overflow")}), "7FF2: Transmit Buffer Overflow",
       "restart"},
      {"scrambler notice", 'C', Concat({Hex("7FF2"), Text("Scrambler in use!")}), "7FF2: Scrambler in use!", ""},
      {"scrambler notice", 'E', Concat({Hex("7FF2"), Text("Scrambler in use!")}), "7FF2: Scrambler in use!", "restart"},
      {"reference ok", 'B', Concat({Hex("7FF8"), Text("Reference ok")}), "7FF8: Reference ok", "refclock clear"},
      {"reference lost", 'B', Concat({Hex("7FF9"), Text("No reference")}), "7FF9: No reference", "refclock set"},
      {"too many users", 'B', Concat({Hex("7FFA"), Text("Too many users")}), "7FFA: Too many users", ""},
      {"other message", 'B', Concat({Hex("7F40"), Text("  hello\x01")}), "7F40: hello", ""},
  };
  return cases;
}

class ReportLines : public testing::Test {
 protected:
  void SetUp() override { converter.SetHooks(&hooks); }
  std::string Line(const Bytes& payload) {
    const Exact bytes(payload);
    // The line starts as "stale", so an expected empty line proves the converter clears it.
    std::string line = "stale";
    converter.ProcessBinReport(bytes.Span(), line);
    return line;
  }
  TVQ_ReportConverter converter;
  RecordingHooks hooks;
};

TEST_F(ReportLines, EveryRowOfTheTableOnBothPeers) {
  // The 7902 line comes from this hook, not from the payload.
  hooks.fhrLine = "7902; settings";
  for (const LineCase& c : Cases()) {
    for (const TVQ_PeerType peer : {ptColdfire, ptESP}) {
      // Cases for one peer type are skipped on the other.
      if (c.peers != 'B' && c.peers != (peer == ptESP ? 'E' : 'C')) continue;
      SCOPED_TRACE(testing::Message() << c.name << (peer == ptESP ? " (ptESP)" : " (ptColdfire)"));
      converter.SetPeerType(peer);
      EXPECT_EQ(Line(c.payload), c.line);
      EXPECT_EQ(hooks.Take(), c.calls);
    }
  }
}

TEST_F(ReportLines, TheCasesCoverEveryRow) {
  std::set<std::pair<int, char>> covered;
  for (const LineCase& c : Cases()) {
    // Each case's code is rebuilt from its first two payload bytes.
    const int code = c.payload[0] << 8 | c.payload[1];
    if (c.peers != 'E') covered.insert({code, 'C'});
    if (c.peers != 'C') covered.insert({code, 'E'});
  }
  // Every table row must have a case on each peer type in its Peers mask.
  for (const TReportCodeRow& row : ReportCodeRows()) {
    if ((row.Peers & pmColdfire) != 0) {
      EXPECT_TRUE(covered.count({row.Code, 'C'})) << std::hex << row.Code;
    }
    if ((row.Peers & pmESP) != 0) {
      EXPECT_TRUE(covered.count({row.Code, 'E'})) << std::hex << row.Code;
    }
  }
}

TEST_F(ReportLines, TimeStampsAndTheDataFlowCheck) {
  // With the option on, 125 tenths stay a 7016 line and run the data-flow check.
  converter.SetSend7016(true);
  EXPECT_EQ(Line(Hex("7016 0000007D")), "7016; 125");
  EXPECT_EQ(hooks.Take(), "stamp 7016 125, check");
  hooks.dataFlowMessage = "7F22: Timestamp missing: expected 1, found 3";
  // A message from the check replaces the line, and the report still becomes Header and
  // LastTrvHeader.
  EXPECT_EQ(Line(Hex("7016 0000007E")), "7F22: Timestamp missing: expected 1, found 3");
  EXPECT_EQ(converter.Header(), 0x7016u);
  EXPECT_EQ(converter.LastTrvHeader(), 0x7016u);
  // A whole second never runs the check here; the source checks after the 7015 line.
  EXPECT_EQ(Line(Hex("7016 00000082")), "7015; 13");
  EXPECT_EQ(hooks.Take(), "stamp 7016 126, check, stamp 7016 130");
  // Seconds do not become the previous report of the check: the source sets that itself.
  converter.SetLastTrvHeader(0x0300);
  EXPECT_EQ(Line(Hex("7015 0000000D")), "7015; 13");
  EXPECT_EQ(converter.LastTrvHeader(), 0x0300u);
  // A time stamp without its four bytes is not counted.
  EXPECT_EQ(Line(Hex("7016 0102")), "7016: ");
  EXPECT_EQ(hooks.Take(), "stamp 7015 13");
}

TEST_F(ReportLines, UserIDAlreadyInUse) {
  converter.SetRequestedUserID(2);
  // User 2 is a valid user number, so the generic text is replaced by one naming it.
  EXPECT_EQ(Line(Concat({Hex("7FFA"), Text("Too many users")})), "7FFA: UserID 2 already in use");
  converter.SetRequestedUserID(7);  // not a user number: none
  EXPECT_EQ(Line(Concat({Hex("7FFA"), Text("Too many users")})), "7FFA: Too many users");
}

TEST_F(ReportLines, ConnectedUsersMarkThisConnection) {
  // A network identity is matched by its address without the port, and the matched user gets
  // "(me)".
  converter.SetConnectionIdentity(cuNetwork, "10.0.0.1:1024");
  EXPECT_EQ(Line(Concat({Hex("7030"), kUsersColdfire})),
            "7030; Connected users:  1: usb  2: ---  3: 10.0.0.1 (me)  4: serial");
  converter.SetConnectionIdentity(cuUsb, "");
  EXPECT_EQ(Line(Concat({Hex("7030"), kUsersColdfire})),
            "7030; Connected users:  1: usb (me)  2: ---  3: 10.0.0.1  4: serial");
  // Two bytes are too few for a users block, so only the heading is shown.
  EXPECT_EQ(Line(Hex("7030 0102")), "7030; Connected users:");  // not a users block
}

// 96 bytes are 24 four-byte values. Both all-ones and all-zero values show "0,000".
TEST_F(ReportLines, CalibrationValues) {
  converter.SetDecimalSeparator(',');
  const std::string zero = "         0,000;";
  std::string zeros;
  for (int i = 0; i < 24; ++i) zeros += zero;
  EXPECT_EQ(Line(Concat({Hex("7901"), Bytes(96, 0xFF)})), "7901;" + zeros);
  EXPECT_EQ(Line(Concat({Hex("7901"), Bytes(96, 0x00)})), "7901;" + zeros);
  // More than 24 values are not shown; a partial value neither.
  EXPECT_EQ(Line(Concat({Hex("7901"), Bytes(100, 0xFF), Hex("12")})), "7901;" + zeros);
  EXPECT_TRUE(converter.SetCalibFactorFloatToInt(10));
  EXPECT_FALSE(converter.SetCalibFactorFloatToInt(0));
  // The factor divides the raw value: 1234 / 10 = 123,400 and 2147483647 / 10 = 214748364,700. A
  // factor of 0 is refused.
  EXPECT_EQ(Line(Hex("7901 000004D2 7FFFFFFF")), "7901;       123,400; 214748364,700;");
}

TEST_F(ReportLines, ShortFieldsAreLeftOut) {
  // A message shorter than its layout shows the fields it has, never bytes beyond its end.
  EXPECT_EQ(Line(Hex("7004 1234 AB")), "7004; $1234");
  EXPECT_EQ(Line(Hex("7E1B 01 0203 0405 0607 08")), "7E1B; $01; $0203; $0405; $0607");
  EXPECT_EQ(Line(Hex("7002")), "7002");
}

TEST_F(ReportLines, CounterValueForms) {
  // Record i: a = 1000, b = 1000, n = i; the last record has bit 7 of b1 clear.
  const auto record = [](std::uint32_t n, bool last) {
    return Bytes{0xE8, static_cast<std::uint8_t>((last ? 0x00 : 0x80) | 0x07), 0x68, 0x07,
                 static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
  };
  converter.SetDecimalSeparator(',');
  // Records are shown last first, with n times 100: n = 3, 2, 1 give 300, 200 and 100.
  // CounterValues keeps the same order.
  EXPECT_EQ(Line(Concat({Hex("7900"), record(1, false), record(2, false), record(3, true)})),
            "7900;       300,00;       200,00;       100,00;");
  EXPECT_TRUE(converter.WQDReceived());
  ASSERT_EQ(converter.CounterValues().size(), 3u);
  EXPECT_EQ(converter.CounterValues()[0], 300.0);

  // A marker error once WQD data has arrived turns the line into 7F90.
  EXPECT_EQ(Line(Concat({Hex("7900"), record(1, false), record(2, true), record(3, true)})),
            "7F90: Sync Error with WQD data");
  // Before any WQD data it is only logged and the values before it are shown.
  converter.SetWQDReceived(false);
  EXPECT_EQ(Line(Concat({Hex("7900"), record(1, false), record(2, true), record(3, true)})), "7900;       100,00;");
  converter.SetWQDReceived(false);
  // One extra byte leaves an incomplete record, so nothing is shown.
  EXPECT_EQ(Line(Concat({Hex("7900"), record(1, false), Hex("00")})), "");  // length error, nothing decoded

  // The WQD option forces the form; a single form of the wrong length gives no line.
  converter.SetWQDMode(wqdSingle);
  // The single form requires a payload of a different length, so a 7-byte record gives no line.
  EXPECT_EQ(Line(Concat({Hex("7900"), record(1, true)})), "");
  converter.SetWQDMode(wqdRecords);
  EXPECT_EQ(Line(Concat({Hex("7900"), record(7, true)})), "7900;       700,00;");
  // An unknown mode value leaves the current mode in place.
  converter.SetWQDMode(9);  // ignored
  EXPECT_EQ(converter.WQDMode(), wqdRecords);

  // ptESP: 9 to 15 bytes give the code alone.
  converter.SetWQDMode(wqdAuto);
  converter.SetPeerType(ptESP);
  // ESP accepts 9 to 15 bytes, but shows only the code for them.
  EXPECT_EQ(Line(Concat({Hex("7900"), Bytes(12, 0x80)})), "7900");
}

TEST_F(ReportLines, BinaryOutput) {
  std::vector<std::uint8_t> out;
  const Exact version(Concat({Hex("7001"), Text("VERSION x")}));
  converter.ProcessBinReportBinOutput(version.Span(), out);
  // In binary output, version text gets "; DLL: " and the library version appended.
  EXPECT_EQ(out, Concat({Hex("7001"), Text("VERSION x; DLL: " + kLib)}));
  const Exact repeat(Hex("7114 0000002A"));
  converter.ProcessBinReportBinOutput(repeat.Span(), out);
  // Repeat markers produce no output, and time stamps pass through byte for byte.
  EXPECT_TRUE(out.empty());
  const Exact stamp(Hex("7016 0000007D"));
  converter.ProcessBinReportBinOutput(stamp.Span(), out);
  EXPECT_EQ(out, Hex("7016 0000007D"));
  EXPECT_EQ(hooks.Take(), "");  // the binary export counts nothing

  const Exact packed(Hex("F1 8102 AABB CCDD"));
  converter.ProcessBinReportBinOutput(packed.Span(), out);
  // Each sub-report is written with the header word, and the lost bit is kept only on the first.
  EXPECT_EQ(out, Hex("8102 AABB"));
  EXPECT_EQ(converter.PackCount(), 1);
  converter.ProcessPackedReportBinOutput(out);
  EXPECT_EQ(out, Hex("0102 CCDD"));
  converter.ProcessPackedReportBinOutput(out);
  EXPECT_TRUE(out.empty());
}

// Text lines drive only the hooks and state, never a line. The lost bit is stripped for
// DataHeader. A 7015 without a number, an unknown code or a two-character line records nothing.
// Only the scrambler notice among 7FF2 lines avoids a restart.
TEST_F(ReportLines, TextLinesOnlyDoTheBookkeeping) {
  const struct {
    const char* line;
    std::string calls;
  } cases[] = {
      {"7001VERSION TRV: 45 CF 2020 / User1 / 21.1.0", "version"},
      {"7016; 125", "stamp 7016 125"},
      {"7015; 12", "stamp 7015 12"},
      {"7015; x", ""},
      {"7020; $0302", "restart"},
      {"7022; Buffer cleared", "restart"},
      {"7F21", "restart"},
      {"7F23; Receive Buffer cleared after buffer overflow", "restart"},
      {"7F51: resync", "restart"},
      {"7FF2: Scrambler in use!", ""},
      {"7FF2: other", "restart"},
      {"7FF8: ok", "refclock clear"},
      {"7FF9: lost", "refclock set"},
      {"0102;                 1.5000000", "measurement"},
      {"8102;                 1.5000000", "measurement"},
      {"zz15; 1", ""},
      {"70", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    converter.ProcessTxtReport(c.line);
    EXPECT_EQ(hooks.Take(), c.calls);
  }
  EXPECT_EQ(converter.DataHeader(), 0x0102u);
  EXPECT_FALSE(converter.WQDReceived());
  // A counter line in text also sets WQDReceived.
  converter.ProcessTxtReport("7900;        12.50;");
  EXPECT_TRUE(converter.WQDReceived());

  // CheckASCIIHeader stores the code as Header and trims the "; " and blanks from Rest. The static
  // SplitASCIIHeader keeps ": ok" as it is.
  const TASCIIHeader h = converter.CheckASCIIHeader("7015;  12 ");
  EXPECT_TRUE(h.Valid);
  EXPECT_EQ(h.Code, 0x7015);
  EXPECT_EQ(h.Rest, "12");
  EXPECT_EQ(converter.Header(), 0x7015u);
  EXPECT_EQ(TVQ_ReportConverter::SplitASCIIHeader("7FF8: ok").Rest, ": ok");
}

TEST_F(ReportLines, ShortPayloadsGiveNoLine) {
  EXPECT_EQ(Line({}), "");
  EXPECT_EQ(Line(Hex("70")), "");
  // A packed lead byte with only one header byte is too short for a line.
  EXPECT_EQ(Line(Hex("F2 81")), "");  // packed without its header word
  converter.SetPeerType(ptESP);
  EXPECT_EQ(Line(Hex("70")), "");
  // None of the short payloads reaches a hook.
  EXPECT_EQ(hooks.Take(), "");
}

}  // namespace
}  // namespace vq

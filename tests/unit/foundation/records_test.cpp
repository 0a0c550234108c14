// Result names, the 512-byte record with its report line, phase texts, device infos.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/caller_text.hpp"
#include "foundation/device_info.hpp"
#include "foundation/phase_value.hpp"
#include "foundation/report_struct.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_types.hpp"

namespace vq {
namespace {

TEST(ResultNames, PrintedNamesFollowTheTable) {
  struct Case {
    int value;
    const char* name;
  };
  // The name table has gaps. Codes 0 and 1 share one name, and 45 to 48 as well as anything above
  // 50 print the fallback text.
  const Case cases[] = {{0, "VQ_No_Err"},          {1, "VQ_No_Err"},           {2, "VQ_No_Err_Recovered"},
                        {17, "VQ_Err_SourceNotFound"}, {44, "VQ_Err_AlreadyConnected"}, {45, "kein VQ_Result"},
                        {46, "kein VQ_Result"},     {48, "kein VQ_Result"},     {49, "VQ_Err_NoWatch"},
                        {50, "VQ_Err_WatchErrorMsg"}, {51, "kein VQ_Result"},    {200, "kein VQ_Result"}};
  for (const auto& c : cases) EXPECT_EQ(ResultName(c.value), c.name) << c.value;
  EXPECT_EQ(CmdResponseName(5), "PhaseReset");
  EXPECT_EQ(CmdResponseName(9), "unknown 9");
  std::string peer = "kept";
  // A failed lookup leaves the output string untouched, so callers can pre-fill a default.
  EXPECT_FALSE(PeerTypeName(3, peer));
  EXPECT_EQ(peer, "kept");
  EXPECT_TRUE(PeerTypeName(2, peer));
  EXPECT_EQ(peer, "ESP");
  EXPECT_EQ(ReportTypeName(rt_Int32), "Int32");
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ReportStruct, MessageLinesByCodeAndLength) {
  struct Case {
    std::uint16_t code;
    std::string data;
    const char* line;
  };
  // The code picks the rendering. 0x7030 copies the bytes raw, 0x7100 prints them as hex pairs,
  // 0x7001 has no "; " separator, and 0x7016 and 0x7015 read four bytes big-endian (00 00 01 00
  // gives 256). The remaining codes shown print their data as text.
  const Case cases[] = {
      {0x7030, Bytes({0x12, 0x34}), "7030; \x12\x34"},
      {0x7100, Bytes({0x12, 0x34}), "7100; 1234"},
      {0x7100, Bytes({0xDE, 0xAD, 0xBE, 0xEF}), "7100; DEADBEEF"},
      {0x7100, Bytes({0x01, 0x02, 0x03}), "7100; 010203"},
      {0x7001, "V+Q 1.2", "7001V+Q 1.2"},
      {0x7016, Bytes({0x00, 0x00, 0x01, 0x00}), "7016; 256"},
      {0x7015, Bytes({0x00, 0x00, 0x00, 0x07}), "7015; 7"},
      {0x7FF4, "card text", "7FF4; card text"},
      {0x7F40, "app", "7F40; app"},
  };
  for (const auto& c : cases) {
    TVQ_ReportStruct r;
    r.SetMessage(c.code, c.data);
    EXPECT_EQ(r.ReportLine(), c.line) << std::hex << c.code;
  }
}

// The record header holds the type at byte 0, the code little-endian at bytes 2 and 3, and the
// length at byte 4. The 64-bit device time sits little-endian at bytes 8 to 15 (low byte 0x08
// first), and data starts at byte 16.
TEST(ReportStruct, LayoutOfTheCallerBytes) {
  TVQ_ReportStruct r;
  r.SetMessage(0x7900, "abcd");
  r.SetDeviceTime(0x0102030405060708ull);
  const std::uint8_t* b = r.Bytes();
  EXPECT_EQ(b[0], rt_Message);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0x00);  // little-endian code
  EXPECT_EQ(b[3], 0x79);
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(b[8], 0x08);
  EXPECT_EQ(b[15], 0x01);
  EXPECT_EQ(std::memcmp(b + 16, "abcd", 4), 0);
  // FirstLong reads the first four data bytes big-endian, so "abcd" gives 0x61626364. A message
  // record carries no time stamp, so TimeStampValue is -1.
  EXPECT_EQ(r.FirstLong(), 0x61626364);
  EXPECT_EQ(r.TimeStampValue(), -1);
}

// Input that does not fit turns the record into an rt_Error record with VQ_Err_BadFormat and a
// text naming the offending length. An over-long error text is itself replaced, which is why
// Result is BadFormat rather than VQ_WriteError.
TEST(ReportStruct, OversizedInputBecomesAnErrorRecord) {
  TVQ_ReportStruct r;
  r.SetMessage(0x7100, std::string(497, 'x'));
  EXPECT_EQ(r.Type(), rt_Error);
  EXPECT_EQ(r.Result(), VQ_Err_BadFormat);
  EXPECT_EQ(r.DataText(), "Message too long (497)");
  r.SetDoublesFromBytes(0x7900, std::string(12, '\0'));
  EXPECT_EQ(r.DataText(), "Invalid data len 12");
  r.SetError(VQ_WriteError, std::string(600, 'e'));
  EXPECT_EQ(r.DataText(), "Error text too long (600)");
  EXPECT_EQ(r.Result(), VQ_Err_BadFormat);
  EXPECT_EQ(r.ReportLine(), "ERROR VQ_Err_BadFormat: Error text too long (600)");
  // Error records have no report code, so ReportCode gives -1.
  EXPECT_EQ(r.ReportCode(), -1);
}

// The code picks the decimals: 0x7900 prints two, 0x7901 three, and 0x0105 eleven, each
// right-aligned in a fixed field. The argument to ReportLine replaces the decimal point and
// defaults to '.'.
TEST(ReportStruct, DoubleLinesUseTheCodeFormatAndTheSeparator) {
  std::array<double, kReportChannels> v{};
  v[0] = 12.5;
  TVQ_ReportStruct r;
  r.SetDoubles(0x7900, 1, v);
  EXPECT_EQ(r.ReportLine('.'), "7900;         12.50");
  EXPECT_EQ(r.ReportLine(','), "7900;         12,50");
  v[1] = -1.0;
  r.SetDoubles(0x7901, 2, v);
  EXPECT_EQ(r.ReportLine(), "7901;         12.500;         -1.000");
  v[0] = 1234.5;
  r.SetDoubles(0x0105, 1, v);
  EXPECT_EQ(r.ReportLine(), "0105;          1.23450000000");
}

// SetDecimals(1, 9) applies to the first channel (p[0] prints nine decimals), while the second
// keeps the phase default of seven.
TEST(ReportStruct, PhasesPrintWithTheirChannelDecimals) {
  std::array<TVQ_PhaseValue, kReportChannels> p{};
  p[0] = {3, 0.25};
  p[1] = {0, -0.25};
  TVQ_ReportStruct r;
  r.SetPhases(0x0102, 2, p);
  r.SetDecimals(1, 9);
  EXPECT_EQ(r.ReportLine(), "0102;                3.250000000;                 -0.2500000");
  EXPECT_EQ(r.ElementCount(), 2);
  r.SetPhases(0x0102, 2, p);
  EXPECT_EQ(r.Decimals()[0], 0) << "storing data clears the decimals";
}

// Int32 values print as 8-digit uppercase hex, so -1 shows as FFFFFFFF.
TEST(ReportStruct, Int32AndTimeStampReaders) {
  std::uint8_t block[192] = {};
  const std::int32_t a = 0x11223344, b = -1;
  std::memcpy(block, &a, 4);
  std::memcpy(block + 4, &b, 4);
  TVQ_ReportStruct r;
  r.SetInt32Values(0x0200, 1, block);
  EXPECT_EQ(r.Length(), 8);
  EXPECT_EQ(r.ReportLine(), "0200; 11223344; FFFFFFFF");
  // Set100msStamp turns the record into a 0x7016 stamp that prints as decimal. After Clear the
  // line is empty and FirstWord reports -1.
  r.Set100msStamp(123456);
  EXPECT_EQ(r.ReportCode(), 0x7016);
  EXPECT_EQ(r.TimeStampValue(), 123456);
  EXPECT_EQ(r.ReportLine(), "7016; 123456");
  r.Clear();
  EXPECT_EQ(r.ReportLine(), "");
  EXPECT_EQ(r.FirstWord(), -1);
}

// A length written straight into byte 4 is clamped to kReportDataMax. The hex line is then "7100;
// " (6 characters) plus two digits per byte, with no read past the data area.
TEST(ReportStruct, LengthFromOutsideNeverLeavesTheDataArea) {
  TVQ_ReportStruct r;
  r.SetMessage(0x7100, "ab");
  const std::int32_t huge = 100000;
  std::memcpy(r.MutableBytes() + 4, &huge, 4);
  EXPECT_EQ(r.Length(), kReportDataMax);
  EXPECT_EQ(r.ReportLine().size(), 6u + 2u * kReportDataMax);
}

TEST(PhaseValue, NormalisationAndText) {
  struct Case {
    std::int64_t whole;
    double fraction;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0, -0.25, 7, "                -0.2500000"},
      {5, 0.5, 7, "                 5.5000000"},
      {-5, 0.25, 7, "                -4.7500000"},
      {2, 1.75, 11, "             3.75000000000"},
      {5, 0.999999999, 7, "                 6.0000000"},  // rounding carries into the whole number
      {1, -0.5, 3, "                 0.5000000"},         // decimals clamp to 7
  };
  for (const auto& c : cases) {
    const TVQ_PhaseValue p{c.whole, c.fraction};
    const std::string t = p.ToText(c.decimals);
    EXPECT_EQ(t, c.text) << c.whole << " " << c.fraction;
    EXPECT_LE(t.size(), 26u);
  }
  // Normalize gives the fraction the sign of the whole part: -3 + 0.25 becomes -2 and -0.75, and 3
  // - 0.25 becomes 2 and 0.75.
  TVQ_PhaseValue n{-3, 0.25};
  n.Normalize();
  EXPECT_EQ(n.whole, -2);
  EXPECT_DOUBLE_EQ(n.fraction, -0.75);
  TVQ_PhaseValue m{3, -0.25};
  m.Normalize();
  EXPECT_EQ(m.whole, 2);
  EXPECT_DOUBLE_EQ(m.fraction, 0.75);
}

// Adding a second info with a known serial merges it into the existing entry and returns that
// entry's index, 0. Fields from the newcomer fill in, but nominal frequencies are only taken where
// the stored value is still 0. kUnknownSerial and null are rejected with -1, and a new serial gets
// the next index, 1.
TEST(DeviceInfoList, SameSerialKeepsOneEntryAndCompletesIt) {
  TVQ_DeviceInfoList list;
  auto first = std::make_unique<TVQ_DeviceInfo>(4711, ptUnknown, 0);
  first->SetNominalFreq(2, 50.0);
  EXPECT_EQ(list.AddInfo(std::move(first)), 0);
  auto second = std::make_unique<TVQ_DeviceInfo>(4711, ptESP, 0x2001);
  second->FIPAddress = "10.0.0.7";
  second->SetNominalFreq(2, 60.0);
  second->SetNominalFreq(3, 1e6);
  EXPECT_EQ(list.AddInfo(std::move(second)), 0);
  EXPECT_EQ(list.Count(), 1);
  TVQ_DeviceInfo got(0, ptUnknown, 0);
  ASSERT_TRUE(list.GetInfo(4711, got));
  EXPECT_EQ(got.FIPAddress, "10.0.0.7");
  EXPECT_EQ(got.FPeerType, ptESP);
  EXPECT_EQ(got.FHardFeature, 0x2001u);
  EXPECT_EQ(got.NominalFreq(2), 50.0) << "only values still 0 are filled in";
  EXPECT_EQ(got.NominalFreq(3), 1e6);
  EXPECT_EQ(got.NominalFreq(25), 0.0);
  EXPECT_EQ(got.ConnectedUser(1), "unknown");
  EXPECT_EQ(got.ConnectedUser(0), "");
  EXPECT_EQ(list.AddInfo(std::make_unique<TVQ_DeviceInfo>(TVQ_DeviceInfo::kUnknownSerial, ptESP, 0)), -1);
  EXPECT_EQ(list.AddInfo(nullptr), -1);
  EXPECT_EQ(list.AddInfo(std::make_unique<TVQ_DeviceInfo>(5, ptESP, 0)), 1);
  EXPECT_EQ(got.NominalFreqText().substr(0, 11), "0;50;1e+06;");
}

// The buffer holds kCallerBufferSize bytes, and the indexes here imply 1024. 1023 characters fit
// with a terminator and the call returns false. 1024 characters fill every byte with no
// terminator, the call returns true, and the byte just past is untouched.
TEST(CallerText, CutAtTheBufferSize) {
  char buf[kCallerBufferSize + 1];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_FALSE(CopyTextToBuffer(buf, kCallerBufferSize, std::string(1023, 'a')));
  EXPECT_EQ(buf[1023], '\0');
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_TRUE(CopyTextToBuffer(buf, kCallerBufferSize, std::string(1024, 'a')));
  EXPECT_EQ(buf[1023], 'a');
  EXPECT_EQ(buf[1024], 'Z') << "never writes past the buffer";
  char small[8];
  // CopyTextTerminated always leaves room for the terminator, so an 8-byte buffer keeps 7
  // characters.
  CopyTextTerminated(small, sizeof small, "0123456789");
  EXPECT_STREQ(small, "0123456");
}

TEST(TextFormat, ThousandsAndHex) {
  // Thousands are grouped with '.', and the minus sign stays in front of the first group.
  EXPECT_EQ(WithThousands(0), "0");
  EXPECT_EQ(WithThousands(999), "999");
  EXPECT_EQ(WithThousands(1000), "1.000");
  EXPECT_EQ(WithThousands(1234567), "1.234.567");
  EXPECT_EQ(WithThousands(-1234567), "-1.234.567");
  EXPECT_EQ(IntToHex(0x7a, 4), "007A");
  EXPECT_EQ(BytesToHex(std::string("\x01\xAB", 2)), "01AB");
}

}  // namespace
}  // namespace vq

/*
 * Checks the CDC block header, eight big-endian 32-bit words: parsing and building byte for byte,
 * its text and dump forms, and the validity test of count and offset against Size. Further tests
 * derive from the header the valid bytes of a ring area, the user number and the pending bytes
 * from the write and read pointers in two window sizes, the restart indication, the repeat-address
 * check, and the start state from the first 7016 time stamp in the data.
 */
#include "protocol/cdc_header.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;

// Fills in the magic and a fixed last word; equal write and read pointers by default leave nothing
// pending.
TCDCHeader Header(std::uint32_t size, std::uint32_t count, std::uint32_t offset, std::uint32_t flags = 0,
                  std::uint32_t writePtr = 0x00020000, std::uint32_t readPtr = 0x00020000) {
  return TCDCHeader{kCDCMagic, size, count, offset, flags, writePtr, readPtr, 0x12345678};
}

TEST(WireCdcHeader, ParsesBigEndianWordsAndRoundTrips) {
  // Words in order: magic, Size, ByteCount, Offset, Flags, write pointer, read pointer, last word.
  const Bytes golden = Hex("BFBFBFBF 00000040 00000010 00000104 00000103 00020010 00020000 DEADBEEF");
  const auto h = ParseCDCHeader(golden);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (TCDCHeader{kCDCMagic, 0x40, 0x10, 0x104, 0x103, 0x00020010, 0x00020000, 0xDEADBEEF}));
  EXPECT_EQ(BuildCDCHeader(*h), golden);
  // Count 0x10 and Offset 0x104 print in decimal as 16 and 260; Flags 0x103 prints its upper 24
  // bits, a dot and its low byte, as "000001.03". The ToolsData suffix appears here but not for
  // 0x00FFFF05.
  EXPECT_EQ(CDCHeaderText(*h), "CDC ByteCount=16, Offset=260, Flags=000001.03 ToolsData");
  EXPECT_EQ(CDCHeaderDump(*h), "BFBFBFBF, 00000040, 00000010, 00000104, 00000103, 00020010, 00020000, DEADBEEF");
  EXPECT_EQ(CDCChannelMask(*h), 1u);
  EXPECT_EQ(CDCHeaderText(Header(8, 8, 0, 0x00FFFF05)), "CDC ByteCount=8, Offset=0, Flags=00FFFF.05");

  // 31 bytes are not a header.
  EXPECT_FALSE(ParseCDCHeader(Exact(Bytes(golden.begin(), golden.end() - 1)).Span()));
}

TEST(WireCdcHeader, ValidityAndValidBytes) {
  struct Case {
    const char* name;
    TCDCHeader header;
    bool valid;
  };
  TCDCHeader badMagic = Header(16, 4, 0);
  badMagic.Magic = 0xBFBFBFBE;
  // Offset is masked by Size - 1 first: 0x1238 & 0xF is 8, and 8 + 8 fills the 16 bytes.
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and must still be rejected.
  const Case cases[] = {
      {"fills the area", Header(16, 16, 0), true},
      {"offset masked by Size - 1", Header(16, 8, 0x1238), true},
      {"count beyond the area", Header(16, 9, 8), false},
      {"wrong magic", badMagic, false},
      {"sum would wrap in 32 bits", Header(0x40, 0xFFFFFFF0, 0x20), false},
      {"empty block", Header(0, 0, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidCDCHeader(c.header), c.valid) << c.name;

  // Each area byte equals its index, so the returned bytes show where they were read from.
  Bytes area(16);
  for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i);
  const Exact exact(area);
  // 0x1235 & 0xF = 5, and ByteCount 3 gives the bytes at 5, 6 and 7.
  const auto bytes = CDCValidBytes(Header(16, 3, 0x1235), exact.Span());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Hex("05 06 07"));
  // An area shorter than Size, or an invalid header, yields nothing.
  EXPECT_TRUE(CDCValidBytes(Header(17, 3, 0), exact.Span()).empty());
  EXPECT_TRUE(CDCValidBytes(Header(0x40, 0xFFFFFFF0, 0x20), exact.Span()).empty());
}

TEST(WireCdcHeader, UserNumberFromTheWriteAddress) {
  struct Case {
    std::uint32_t writePtr, readPtr;
    bool usbReader;
    std::uint8_t user;
  };
  // The user number is the two user bits plus one: 0x00060000 has 3 in bits 17..18, so user 4;
  // 0x70180000 has 3 in bits 19..20, also user 4. A USB block with only a read pointer still gets
  // user 1.
  const Case cases[] = {
      {0, 0, true, kCDCNoUser},       // USB: a block without pointers belongs to nobody
      {0, 0, false, 1},               // network path always applies the formula
      {0, 0x10, true, 1},
      {0x00020000, 0, true, 2},       // 128 KiB window: bits 17..18
      {0x00060000, 0, true, 4},
      {0x00080000, 0, true, 1},       // bit 19 is outside the small window's user bits
      {0x70080000, 0, true, 2},       // 512 KiB window: bits 19..20
      {0x70180000, 0, true, 4},
      {0x70020000, 0, true, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CDCUserNumber(Header(0, 0, 0, 0, c.writePtr, c.readPtr), c.usbReader), c.user) << std::hex << c.writePtr;
}

TEST(WireCdcHeader, PendingBytesInBothWindows) {
  struct Case {
    std::uint32_t writePtr, readPtr, pending;
  };
  // When the write pointer is behind the read pointer, the window mask is added: 0x10 - 0x20 +
  // 0x1FFFF = 0x1FFEF.
  const Case cases[] = {
      {0x00000020, 0x00000010, 0x10},
      {0x00000010, 0x00000020, 0x1FFFF - 16},  // wrapped: m, not m + 1, is added
      {0x00020010, 0x00020010, 0},
      {0x70000010, 0x70000020, 0x7FFFF - 16},
      {0x70080100, 0x70080000, 0x100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CDCPendingBytes(Header(0, 0, 0, 0, c.writePtr, c.readPtr)), c.pending) << std::hex << c.writePtr;
}

TEST(WireCdcHeader, RestartIndicationAndRepeatCheck) {
  // Here write minus read is 0x1000, and with read 0x1004 it is 0x0FFC; 0x2000 - 0x31000 in 32
  // bits is 0xFFFD1000, whose low 16 bits are 0x1000 again.
  EXPECT_TRUE(CDCRestartIndication(Header(0x1000, 0x800, 0x800, 0, 0x2000, 0x1000)));
  EXPECT_FALSE(CDCRestartIndication(Header(0x1000, 0x800, 0x800, 0, 0x2000, 0x1004)));
  // Only the low 16 bits of the difference count.
  EXPECT_TRUE(CDCRestartIndication(Header(0x1000, 0x800, 0x800, 0, 0x2000, 0x00031000)));

  // With the repeat flag, read pointer 0xC0020100 gives repeat address 0x00020100, which passes
  // against 0x00020000, ByteCount 0x100 below it; checked against 0x00020100, the expected value
  // becomes 0x00020200.
  const TCDCHeader h = Header(0x1000, 0x100, 0, kCDCFlagRepeatAddress, 0x00020000, 0xC0020100);
  EXPECT_EQ(CDCRepeatAddress(h), 0x00020100u);
  EXPECT_TRUE(CDCCheckRepeatAddress(h, 0x00020000).Ok);
  const auto failed = CDCCheckRepeatAddress(h, 0x00020100);
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.Message, "RepeatAddress failed: expected=00020200, found=00020100");
}

TEST(WireCdcHeader, StartStateFromTheFirstTimeStamp) {
  struct Case {
    const char* name;
    Bytes data;
    TVQ_DeviceStartState state;
  };
  // After two leading bytes each block holds 7016 and a 32-bit value: 1 gives a cold start, 2 and
  // 5 a warm start, and only the first time stamp is read.
  const Case cases[] = {
      {"cold start", Hex("00 08 70 16 00 00 00 01 0F BF"), ds_ColdStart},
      {"warm start", Hex("00 08 70 16 00 00 00 02 0E BF"), ds_WarmStart},
      {"time stamp cut off", Hex("00 08 70 16 00 00 00"), ds_unknown},
      {"no time stamp", Hex("00 04 70 22 6A BF"), ds_unknown},
      {"first time stamp decides", Hex("00 08 70 16 00 00 00 05 00 08 70 16 00 00 00 01"), ds_WarmStart},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanStartState(Exact(c.data).Span()), c.state) << c.name;
}

}  // namespace
}  // namespace vq

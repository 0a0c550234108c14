/*
 * Tests the report payload: a big-endian 16-bit code followed by data, parsed into a view whose
 * data refers to the input and built back into the same bytes. Classification masks the top (lost)
 * bit first. Fixed-size accessors yield a value only for their own code and their exact length,
 * and interval indexes map to milliseconds.
 */
#include "protocol/report_payload.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;

TEST(WireReportPayload, CodeIsBigEndianAndTheRestIsData) {
  const Bytes golden = Hex("7F 21 41 42");
  const auto view = ParseReportPayload(golden);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Code, 0x7F21);
  EXPECT_EQ(Bytes(view->Data.begin(), view->Data.end()), Hex("41 42"));
  EXPECT_EQ(BuildReportPayload(0x7F21, "AB"), golden);
  EXPECT_EQ(BuildReportPayload(kCodeEmpty), Hex("70 00"));

  // A payload needs at least the two code bytes.
  EXPECT_FALSE(ParseReportPayload(Exact(Hex("7F")).Span()));
  EXPECT_FALSE(ParseReportPayload({}));
}

TEST(WireReportPayload, LostBitIsMaskedBeforeClassifying) {
  struct Case {
    std::uint16_t code;
    bool measurement, lost;
  };
  // Once bit 15 is masked, codes up to 0x6FFF are measurements and codes from 0x7000 up are not,
  // so 0xF016 is the non-measurement 0x7016 with its lost bit set.
  const Case cases[] = {
      {0x0305, true, false}, {0x8305, true, true}, {0x6FFF, true, false},
      {0x7000, false, false}, {0xF016, false, true}, {0xFFFF, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMeasurementCode(c.code), c.measurement) << std::hex << c.code;
    EXPECT_EQ(HasLostBit(c.code), c.lost) << std::hex << c.code;
  }
  EXPECT_EQ(MaskLostBit(0x8305), 0x0305);
}

TEST(WireReportPayload, FixedSizeMessagesNeedTheirExactLength) {
  auto view = [](const Bytes& b) { return *ParseReportPayload(b); };
  const Bytes t16 = Hex("70 16 00 01 02 03"), t15 = Hex("70 15 00 00 00 0A"), t16short = Hex("70 16 00 01 02");
  EXPECT_EQ(TimeStampValue(view(t16)), 0x00010203u);
  EXPECT_EQ(TimeStampIn100ms(view(t16)), 0x00010203u);
  // Code 0x7015 counts in whole seconds and is scaled by ten, so 10 becomes 100, whereas 0x7016 is
  // already in 100 ms steps. The maximum value times ten must not wrap, so the result is wider
  // than 32 bits.
  EXPECT_EQ(TimeStampIn100ms(view(t15)), 100u);
  EXPECT_EQ(TimeStampIn100ms(view(Hex("70 15 FF FF FF FF"))), 0xFFFFFFFFull * 10);
  EXPECT_FALSE(TimeStampValue(view(t16short)));

  EXPECT_EQ(HardFeatureWord(view(Hex("70 19 00 00 40 03"))), 0x4003u);
  EXPECT_EQ(NewHeaderWord(view(Hex("70 20 03 50"))), 0x0350);
  EXPECT_EQ(ChannelSelectionMask(view(Hex("70 21 12 34 56"))), 0x123456u);
  EXPECT_FALSE(ChannelSelectionMask(view(Hex("70 21 12 34"))));
  EXPECT_FALSE(NewHeaderWord(view(Hex("70 21 03 50"))));  // another code
  // The connected-users message needs exactly sixteen data bytes.
  const Bytes users = test::Concat({Hex("70 30"), Bytes(16, 0)});
  EXPECT_EQ(ConnectedUsersData(view(users))->size(), 16u);
  EXPECT_FALSE(ConnectedUsersData(view(Hex("70 30 00"))));
}

TEST(WireReportPayload, IntervalsOfTheIntervalIndex) {
  // Steps of 1, 2 and 5 run from 1 ms to 20 s.
  const std::uint32_t expected[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  for (unsigned i = 0; i < 14; ++i) EXPECT_EQ(IntervalMsFromIndex(i), expected[i]) << i;
  // 14 and 15 name no interval.
  EXPECT_FALSE(IntervalMsFromIndex(14));
  EXPECT_FALSE(IntervalMsFromIndex(15));
  // The header's interval index sits in bits 8..11, with bit 15 ignored: 0x8350 has index 3,
  // giving 10 ms, while 0x0E00 and 0x8F10 give indexes 14 and 15, which name no interval.
  EXPECT_FALSE(HeaderIntervalMs(0x0E00));
  EXPECT_FALSE(HeaderIntervalMs(0x8F10));
  EXPECT_EQ(HeaderIntervalMs(0x8350), 10u);
}

}  // namespace
}  // namespace vq

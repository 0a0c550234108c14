#include "reports/value_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "unit/reports/value_test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::ColdfireMantissa;
using test::ColdfireValue;
using test::ESPPhaseValue;
using test::Exact;

constexpr std::int64_t k2_18 = std::int64_t{1} << 18;

class ColdfirePhase : public testing::Test {
 protected:
  // Decodes one phase value (mode 0) on channel 1 and returns it.
  TDecodedValue Next(int d, double x) {
    const Exact bytes(ColdfireValue(d, ColdfireMantissa(d, x)));
    TDecodedValues out{};
    EXPECT_EQ(decoder.DecodeColdfire(0x0300, bytes.Span(), out), 1);
    return out[0];
  }
  TVQ_ValueDecoder decoder;
};

TEST_F(ColdfirePhase, SameExponentWrapAddsToEveryLaterValue) {
  auto v = Next(1, 100.5);
  EXPECT_TRUE(v.IsPhase);
  EXPECT_EQ(v.Phase.whole, 100);
  EXPECT_EQ(v.Phase.fraction, 0.5);
  EXPECT_EQ(v.Decimals, 11);
  v = Next(1, 50);  // below the previous value: one wrap of 2^(d+17)
  EXPECT_EQ(v.Phase.whole, 50 + k2_18);
  EXPECT_EQ(v.Value, 50);
  v = Next(1, 60);
  EXPECT_EQ(v.Phase.whole, 60 + k2_18);
  EXPECT_EQ(decoder.WrapCount(0), k2_18);
}

TEST_F(ColdfirePhase, ExponentUpByOne) {
  Next(1, 100);
  EXPECT_EQ(Next(2, 50).Phase.whole, 50 + k2_18);  // wrapped by the old range 2^(d+16)
  // A value more than 2^(d+16) above the previous one takes a wrap back.
  Next(1, 100);
  Next(1, 50);
  EXPECT_EQ(decoder.WrapCount(0), 2 * k2_18);
  EXPECT_EQ(Next(2, 50.0 + static_cast<double>(k2_18) + 100).Phase.whole, 150 + 2 * k2_18);
  EXPECT_EQ(decoder.WrapCount(0), k2_18);
}

TEST_F(ColdfirePhase, ExponentDownByOneByTopBitsOfThePreviousValue) {
  // Previous value at d' = 2; its top mantissa bits (e' AND 0xC) are bits 50, 51 of the
  // mantissa: values from 2^17 and 2^18 on. Bit 3 of the new first byte is mantissa bit 51.
  struct Case {
    double previous, next;
    std::int64_t wraps;
  } cases[] = {
      {1000, 50, 0},                               // e' AND 0xC = 0: no change
      {131172, 50, k2_18},                         // 0x4, bit 3 clear
      {131172, 131082, 0},                         // 0x4, bit 3 set
      {262244, 50, k2_18},                         // 0x8
      {393316, 50, 2 * k2_18},                     // 0xC, bit 3 clear: 2^(d+18)
      {393316, 131082, k2_18},                     // 0xC, bit 3 set
      {1000, 2000, 0},                             // not below: no wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.previous << " -> " << c.next);
    decoder.Reset();
    Next(2, c.previous);
    EXPECT_EQ(Next(1, c.next).Phase.whole, static_cast<std::int64_t>(c.next) + c.wraps);
  }
}

TEST_F(ColdfirePhase, ExponentJumpOfTwoResetsTheWraps) {
  Next(1, 100);
  Next(1, 50);
  ASSERT_EQ(decoder.WrapCount(0), k2_18);
  EXPECT_EQ(Next(3, 200).Phase.whole, 200);
  EXPECT_EQ(decoder.WrapCount(0), 0);
}

TEST_F(ColdfirePhase, FirstValueAfterResetNeverWraps) {
  Next(1, 100);
  decoder.Reset();
  EXPECT_EQ(Next(1, 50).Phase.whole, 50);
}

TEST(ValueDecoder, ColdfireModes) {
  TVQ_ValueDecoder decoder;
  TDecodedValues out{};
  // Interval bits 3: averaging shift 4, divisor 10.
  const Exact averagedPhase(ColdfireValue(1, 1000ull << 30));
  ASSERT_EQ(decoder.DecodeColdfire(0x1300, averagedPhase.Span(), out), 1);
  EXPECT_EQ(out[0].Phase.whole, 100);

  const Exact frequency(ColdfireValue(16, 12345ull << 19));
  ASSERT_EQ(decoder.DecodeColdfire(0x2300, frequency.Span(), out), 1);
  EXPECT_FALSE(out[0].IsPhase);
  EXPECT_EQ(out[0].Value, 1234.5);
  EXPECT_EQ(out[0].Decimals, 12);
  const Exact averagedFrequency(ColdfireValue(16, 12345ull << 15));
  ASSERT_EQ(decoder.DecodeColdfire(0x3300, averagedFrequency.Span(), out), 1);
  EXPECT_EQ(out[0].Value, 12345.0 / 10 / 10);

  // Phase difference: signed mantissa, magnitude scaled, sign kept apart.
  const Exact negative(ColdfireValue(1, (std::uint64_t{1} << 52) - (5ull << 34)));
  ASSERT_EQ(decoder.DecodeColdfire(0x4300, negative.Span(), out), 1);
  EXPECT_EQ(out[0].Value, -5.0);
  EXPECT_EQ(out[0].Decimals, 11);
  // Averaged: the first channel of a report with more channels is not averaged.
  const Exact two(test::Repeat(ColdfireValue(1, 1000ull << 30), 2));
  ASSERT_EQ(decoder.DecodeColdfire(0x5300, two.Span(), out), 2);
  EXPECT_EQ(out[0].Value, 62.5);
  EXPECT_EQ(out[1].Value, 100.0);
  ASSERT_EQ(decoder.DecodeColdfire(0x5300, averagedPhase.Span(), out), 1);
  EXPECT_EQ(out[0].Value, 100.0);

  // Raw data decodes nothing; more than 24 values decode 24; a partial value is left out.
  EXPECT_EQ(decoder.DecodeColdfire(0x6300, averagedPhase.Span(), out), 0);
  const Exact many(test::Repeat(ColdfireValue(16, 1), 25));
  EXPECT_EQ(decoder.DecodeColdfire(0x0300, many.Span(), out), 24);
  const Exact partial(Bytes(13, 0x10));
  EXPECT_EQ(decoder.DecodeColdfire(0x0300, partial.Span(), out), 1);
}

TEST(ValueDecoder, AveragingIndexStaysInTheTable) {
  EXPECT_EQ(AveragingOfHeader(0x0300).Divisor, 10);
  EXPECT_EQ(AveragingOfHeader(0x0202).Divisor, 25000);   // 2 + 14
  EXPECT_EQ(AveragingOfHeader(0x0F02).Divisor, 31250);   // 15 + 14 has no entry: the last one
  EXPECT_EQ(AveragingOfHeader(0x0F02).Shift, 15);
}

TEST(ValueDecoder, ESPPhaseRangeIndexAndWraps) {
  TVQ_ValueDecoder decoder;
  TDecodedValues out{};
  const auto decode = [&](double x, unsigned k) {
    const Exact bytes(ESPPhaseValue(x, k));
    EXPECT_EQ(decoder.DecodeESP(0x0300, bytes.Span(), out), 1);
    return out[0];
  };
  auto v = decode(1000.25, 2);
  EXPECT_EQ(v.Phase.whole, 1000);
  EXPECT_EQ(v.Phase.fraction, 0.25);
  EXPECT_EQ(v.Decimals, 11);
  v = decode(10.5, 2);  // below the previous value: one wrap of 2^(18+k)
  EXPECT_EQ(v.Phase.whole, 10 + (std::int64_t{1} << 20));
  EXPECT_EQ(v.Decimals, 11);
  v = decode(0.5, 13);  // exponent bits below 1.0 come back as ones
  EXPECT_EQ(v.Value, 0.5);
  EXPECT_EQ(v.Decimals, 7);

  decoder.Reset();
  decode(1000.25, 15);
  v = decode(10.5, 15);  // range 15 has no wrap
  EXPECT_EQ(v.Phase.whole, 10);
  EXPECT_EQ(v.Decimals, 7);
}

TEST(ValueDecoder, ESPFrequencyAndPhaseDifference) {
  TVQ_ValueDecoder decoder;
  TDecodedValues out{};
  const Exact frequency(test::DoubleValue(12345678.0));
  ASSERT_EQ(decoder.DecodeESP(0x2300, frequency.Span(), out), 1);
  EXPECT_EQ(out[0].Value, 12345.678);
  EXPECT_EQ(out[0].Decimals, 11);  // bits 58..61 of the raw double
  const Exact small(test::DoubleValue(-0.5));
  ASSERT_EQ(decoder.DecodeESP(0x4300, small.Span(), out), 1);
  EXPECT_EQ(out[0].Value, -0.5);
  EXPECT_EQ(out[0].Decimals, 7);
}

}  // namespace
}  // namespace vq

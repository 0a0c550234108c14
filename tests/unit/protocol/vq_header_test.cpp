/*
 * Tests for TVQHeader, which turns a 16-bit header word into a mode, an interval index and gate
 * time, a filter or PPI index, a measuring frequency, scrambler, dithering, band and FPGA flags, a
 * multiplier, display texts for each, and a lost flag. Each test builds its own header from a raw
 * word, from FromString, or by rewriting it with SetHeader, and then compares the accessors with
 * expected values. IntervalMsToIndex is checked on its own as a static mapping. No state is shared
 * between tests.
 */
#include "protocol/vq_header.hpp"

#include <gtest/gtest.h>

#include "foundation/vq_exception.hpp"

namespace vq {
namespace {

TEST(VQHeader, DecodesEveryField) {
  // Mode 3, interval bits 9 (1 s), filter/PPI 2, 5 MHz, scrambler 1 (on), dithering, NB, FPGA bit.
  const TVQHeader h(0x3000 | 0x0900 | 0x0080 | 0x0020 | 0x0010 | 0x0008 | 0x0001);
  EXPECT_EQ(h.Header(), 0x39B9);
  EXPECT_FALSE(h.Lost());
  EXPECT_EQ(h.Mode(), 3);
  EXPECT_TRUE(h.ModeValid());
  EXPECT_EQ(h.ModeText(), "Frequency Avg.");
  EXPECT_EQ(h.IntervalIndex(), 9);
  EXPECT_TRUE(h.IntervalIndexValid());
  EXPECT_EQ(h.GateTime(), 1000);
  EXPECT_EQ(h.IntervalText(), "1s");
  EXPECT_EQ(h.FilterIndex(), 2);
  // Here the PPI index equals the filter index. The broadband test shows a case where the two
  // differ.
  EXPECT_EQ(h.PPIindex(), 2);
  EXPECT_EQ(h.PPItext(), "----");
  EXPECT_EQ(h.MeasFrequence(), 5);
  EXPECT_EQ(h.MeasFrequenceText(), "5000000");
  EXPECT_TRUE(h.Scrambling());
  EXPECT_EQ(h.ScramblerIndex(), 3);
  EXPECT_EQ(h.ScramblerText(), "used");
  EXPECT_EQ(h.ScramblingText(), "ON");
  EXPECT_TRUE(h.Dithering());
  EXPECT_EQ(h.DitheringText(), "ON");
  EXPECT_EQ(h.Band(), "NB");
  EXPECT_EQ(h.BandText(), "Narrowband");
  EXPECT_TRUE(h.FpgaBit());
  EXPECT_EQ(h.Multiplier(), 100000.0);
  EXPECT_EQ(h.MultiplierText(), "1E+5");
  EXPECT_TRUE(h.IsTRVData());
}

// An all-zero word shows the lowest entry of each field: mode 0 shows "Phase", interval 0 shows 1
// ms, and frequency field 0 shows a 10 MHz text.
TEST(VQHeader, Defaults) {
  const TVQHeader h(0x0000);
  EXPECT_EQ(h.ModeText(), "Phase");
  EXPECT_EQ(h.IntervalText(), "1ms");
  EXPECT_EQ(h.GateTime(), 1);
  EXPECT_EQ(h.MeasFrequenceText(), "10000000");
  EXPECT_EQ(h.ScramblingText(), "OFF");
  EXPECT_EQ(h.ScramblerText(), "off");
  EXPECT_EQ(h.PPItext(), "default");
  EXPECT_EQ(h.MultiplierText(), "1E+3");
}

// Bit 0x0002 extends the interval field in bits 8..11 by 13. Plain indexes follow a 1-2-5 pattern:
// index 1 is 2 ms, index 8 is 500 ms and index 13 is 20 s. An invalid index gives gate time 0 and
// an empty text.
TEST(VQHeader, IntervalIndexEdges) {
  struct Case {
    std::uint16_t word;
    bool valid;
    int index;
    std::int64_t gate;
    const char* text;
  } cases[] = {
      {0x0002, false, 13, 0, ""},             // bits 0 with the extension bit
      {0x0602, true, 19, 2000000, "2000s"},   // 6 + 13
      {0x0702, false, 20, 0, ""},             // 7 + 13 is past the table
      {0x0E00, false, 14, 0, ""},             // above 13
      {0x0D00, true, 13, 20000, "20s"},
      {0x0100, true, 1, 2, "2ms"},
      {0x0800, true, 8, 500, "500ms"},
  };
  for (const auto& c : cases) {
    // The word goes into the trace so a failing row names its own case.
    SCOPED_TRACE(c.word);
    const TVQHeader h(c.word);
    EXPECT_EQ(h.IntervalIndexValid(), c.valid);
    EXPECT_EQ(h.IntervalIndex(), c.index);
    EXPECT_EQ(h.GateTime(), c.gate);
    EXPECT_EQ(h.IntervalText(), c.text);
  }
}

// Bit 15 is the lost flag, and Header() drops it, so 0xFFFF reads as 0x7FFF. The remaining bits
// still form no valid mode or interval, so both texts stay empty.
TEST(VQHeader, AllOnesIsNotAMeasurement) {
  const TVQHeader h(0xFFFF);
  EXPECT_FALSE(h.ModeValid());
  EXPECT_FALSE(h.IntervalIndexValid());
  EXPECT_TRUE(h.Lost());
  EXPECT_EQ(h.Header(), 0x7FFF);
  EXPECT_FALSE(h.IsTRVData());
  EXPECT_EQ(h.ModeText(), "");
  EXPECT_EQ(h.IntervalText(), "");
}

// The static and member forms of IsTRVData must agree. 0x7016 is a message code, not data. 0x8102
// is data with only the lost bit added, and that bit is stripped to give 0x0102.
TEST(VQHeader, MessageCodesAndLostBit) {
  EXPECT_FALSE(TVQHeader(0x7016).ModeValid());
  EXPECT_FALSE(TVQHeader(0x7016).IsTRVData());
  EXPECT_FALSE(TVQHeader::IsTRVData(0x7016));
  const TVQHeader lost(0x8102);
  EXPECT_TRUE(lost.Lost());
  EXPECT_EQ(lost.Header(), 0x0102);
  EXPECT_TRUE(lost.IsTRVData());
  EXPECT_TRUE(TVQHeader::IsTRVData(0x8102));
}

// Compared with the first test, 0xE5 adds bit 0x40 (filter 3) and bit 0x04 (broadband) and drops
// scrambler and dithering. Broadband forces filter 0, frequency 0 and multiplier 1, while PPIindex
// still reads the raw bits.
TEST(VQHeader, BroadbandOverridesFilterFrequencyAndMultiplier) {
  const TVQHeader h(0x00E5);  // filter 3, 5 MHz, broadband, FPGA bit
  EXPECT_EQ(h.Band(), "BB");
  EXPECT_EQ(h.BandText(), "Broadband");
  EXPECT_EQ(h.FilterIndex(), 0);
  EXPECT_EQ(h.PPIindex(), 3);  // the PPI index is not the filter
  EXPECT_EQ(h.MeasFrequence(), 0);
  EXPECT_EQ(h.MeasFrequenceText(), "0");
  EXPECT_EQ(h.Multiplier(), 1.0);
  EXPECT_EQ(h.MultiplierText(), "1E+0");
}

// SetHeader must redo every decoded field. Starting from the all-invalid 0xFFFF, the word 0x2300
// gives mode 2, interval 3 (10 ms) and a clear lost flag.
TEST(VQHeader, WritingTheHeaderDecodesAgain) {
  TVQHeader h(0xFFFF);
  h.SetHeader(0x2300);
  EXPECT_TRUE(h.ModeValid());
  EXPECT_EQ(h.ModeText(), "Frequency");
  EXPECT_EQ(h.IntervalText(), "10ms");
  EXPECT_FALSE(h.Lost());
}

// Plain text is decimal and may have blanks around it, while a '$' prefix means hex, so " 4354 "
// and "$1102" both give 0x1102. A stray letter, a bare '$' or empty text throws EVQ_Exception.
TEST(VQHeader, FromString) {
  EXPECT_EQ(TVQHeader::FromString(" 4354 ").Header(), 4354);
  EXPECT_EQ(TVQHeader::FromString("$1102").Header(), 0x1102);
  EXPECT_TRUE(TVQHeader::FromString("$8102").Lost());
  EXPECT_THROW(TVQHeader::FromString("12a"), EVQ_Exception);
  EXPECT_THROW(TVQHeader::FromString("$"), EVQ_Exception);
  EXPECT_THROW(TVQHeader::FromString(""), EVQ_Exception);
}

// The result is the position in the 1-2-5 pattern of any decade. Only 1 ms to 20000 ms are known,
// so 50000 gives -1, as do 0, 3 and negative values.
TEST(VQHeader, IntervalMsToIndex) {
  for (std::int64_t ms : {1, 10, 100, 1000, 10000}) EXPECT_EQ(TVQHeader::IntervalMsToIndex(ms), 0) << ms;
  for (std::int64_t ms : {2, 20, 200, 2000, 20000}) EXPECT_EQ(TVQHeader::IntervalMsToIndex(ms), 1) << ms;
  for (std::int64_t ms : {5, 50, 500, 5000}) EXPECT_EQ(TVQHeader::IntervalMsToIndex(ms), 2) << ms;
  for (std::int64_t ms : {0, 3, 50000, 100000, -1}) EXPECT_EQ(TVQHeader::IntervalMsToIndex(ms), -1) << ms;
}

}  // namespace
}  // namespace vq

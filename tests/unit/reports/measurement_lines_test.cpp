// Measurement report lines: golden lines for every mode of both peer types with 1, 4 and 24
// channels and both decimal separators, packed reports, lost data, simulator and FPGA values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reports/measurement_lines.hpp"
#include "reports/report_converter.hpp"
#include "unit/device/report_test_hooks.hpp"
#include "unit/reports/value_test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::ColdfireValue;
using test::Concat;
using test::DoubleValue;
using test::ESPPhaseValue;
using test::Exact;
using test::Hex;
using test::RecordingHooks;

// In these test values bit 52 of a Coldfire mantissa makes it negative, so kSign - x stands for
// -x. For example, kSign - (5 << 34) at d = 1 must show -5.00000000000.
constexpr std::uint64_t kSign = std::uint64_t{1} << 52;

// One channel value on the wire and the text it must show ('.' as separator).
struct Channel {
  Bytes value;
  std::string text;
};

// Each case is one mode of one peer type. The header word chooses the mode, and the pattern is
// repeated to fill 1, 4 or 24 channels.
struct ModeCase {
  const char* name;
  TVQ_PeerType peer;
  std::uint16_t header;
  std::vector<Channel> pattern;  // channels cycle through these
  // Averaged phase differences: the text of pattern 0 wherever it is averaged, i.e. on every
  // channel but the first of a report with more channels.
  std::string averagedFirst = {};
};

// For averaged phase the shift and divisor are applied to the raw value. 15 << 15 shifted by 4 is
// 15.0 at d = 16, and divided by 10 it gives 1.5. In the difference-average case the first channel
// 1000 << 30 shows 62.5, but averaged it shows 100.
std::vector<ModeCase> Cases() {
  // cf(d, m) is ColdfireValue(d, m). The unit of m depends on d: d = 16 counts 2^19 per unit, d =
  // 13 counts 2^22 and d = 1 counts 2^34, so 401 << 32 at d = 1 is 100.25.
  const auto cf = [](int d, std::uint64_t m) { return ColdfireValue(d, m); };
  return {
      // Interval bits 3 everywhere: averaging shift 4, divisor 10.
      {"phase", ptColdfire, 0x0300,
       {{cf(16, 3ull << 18), "1.5000000"},
        {cf(1, 401ull << 32), "100.25000000000"},
        {cf(13, 493827ull << 20), "123456.7500000"},
        {cf(7, (3ull << 28) + 1), "3.000000004"}}},
      {"phase average", ptColdfire, 0x1300,
       {{cf(16, 15ull << 15), "1.5000000"},
        {cf(1, 2005ull << 29), "100.25000000000"},
        {cf(13, 2469135ull << 17), "123456.7500000"},
        {cf(7, 1ull << 24), "0.100000000"}}},
      {"frequency", ptColdfire, 0x2300,
       {{cf(16, 12345ull << 19), "1234.500000000000"},
        {cf(1, 100ull << 34), "10.0000000000000000"},
        {cf(13, 10000000ull << 22), "1000000.000000000000"},
        {cf(7, 1ull << 28), "0.10000000000000"}}},
      {"frequency average", ptColdfire, 0x3300,
       {{cf(16, 12345ull << 15), "123.450000000000"},
        {cf(1, 1000ull << 30), "10.0000000000000000"},
        {cf(13, 100000000ull << 18), "1000000.000000000000"},
        {cf(7, 1ull << 24), "0.01000000000000"}}},
      {"phase difference", ptColdfire, 0x4300,
       {{cf(16, 3ull << 18), "1.5000000"},
        {cf(1, kSign - (5ull << 34)), "-5.00000000000"},
        {cf(13, kSign - (1ull << 20)), "-0.2500000"},
        {cf(7, 5ull << 27), "2.500000000"}}},
      // The first channel of a report with more channels is not averaged.
      {"phase difference average", ptColdfire, 0x5300,
       {{cf(1, 1000ull << 30), "62.50000000000"},
        {cf(16, kSign - (15ull << 15)), "-1.5000000"},
        {cf(13, 2469135ull << 17), "123456.7500000"},
        {cf(7, 1ull << 24), "0.100000000"}},
       "100.00000000000"},
      {"phase", ptESP, 0x0300,
       {{ESPPhaseValue(1.5, 13), "1.5000000"},
        {ESPPhaseValue(100.25, 0), "100.25000000000"},
        {ESPPhaseValue(123456.75, 9), "123456.750000000"},
        {ESPPhaseValue(0.5, 5), "0.5000000000"}}},
      {"phase average", ptESP, 0x1300,
       {{ESPPhaseValue(1.5, 13), "1.5000000"},
        {ESPPhaseValue(100.25, 0), "100.25000000000"},
        {ESPPhaseValue(123456.75, 9), "123456.750000000"},
        {ESPPhaseValue(0.5, 5), "0.5000000000"}}},
      // Frequencies arrive in thousandths; the decimals come from bits 58..61 of the raw double.
      {"frequency", ptESP, 0x2300,
       {{DoubleValue(1234500.0), "1234.50000000000"},
        {DoubleValue(1e10), "10000000.00000000000"},
        {DoubleValue(0.5), "0.0005000"},
        {DoubleValue(100.0), "0.10000000000"}}},
      {"frequency average", ptESP, 0x3300,
       {{DoubleValue(1234500.0), "1234.50000000000"},
        {DoubleValue(1e10), "10000000.00000000000"},
        {DoubleValue(0.5), "0.0005000"},
        {DoubleValue(100.0), "0.10000000000"}}},
      {"phase difference", ptESP, 0x4300,
       {{DoubleValue(1.5), "1.5000000"},
        {DoubleValue(-5.0), "-5.00000000000"},
        {DoubleValue(-0.25), "-0.2500000"},
        {DoubleValue(2.5), "2.50000000000"}}},
      {"phase difference average", ptESP, 0x5300,
       {{DoubleValue(1.5), "1.5000000"},
        {DoubleValue(-5.0), "-5.00000000000"},
        {DoubleValue(-0.25), "-0.2500000"},
        {DoubleValue(2.5), "2.50000000000"}}},
  };
}

// Four upper-case hex digits, so 0x0300 becomes "0300". This is the start of every expected line.
std::string Code(std::uint16_t header) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04X", header);
  return buffer;
}

// Right-aligns the value text to 26 characters after a ';'. It expects text of at most 26
// characters.
std::string Field(std::string text, char separator) {
  std::replace(text.begin(), text.end(), '.', separator);
  return ";" + std::string(26 - text.size(), ' ') + text;
}

class MeasurementLines : public testing::Test {
 protected:
  // The hooks are registered once per test, so every report's callbacks are recorded.
  void SetUp() override { converter.SetHooks(&hooks); }
  // The payload is copied into an exactly sized buffer so a read past its end is caught. The line
  // starts empty.
  std::string Line(const Bytes& payload) {
    const Exact bytes(payload);
    std::string line;
    converter.ProcessBinReport(bytes.Span(), line);
    return line;
  }
  TVQ_ReportConverter converter;
  RecordingHooks hooks;
};

TEST_F(MeasurementLines, GoldenLinesOfEveryMode) {
  for (const ModeCase& c : Cases()) {
    for (const int channels : {1, 4, 24}) {
      for (const char separator : {'.', ','}) {
        SCOPED_TRACE(testing::Message() << c.name << (c.peer == ptESP ? " ptESP " : " ptColdfire ") << channels
                                        << " channels, separator " << separator);
        converter.SetPeerType(c.peer);
        converter.SetDecimalSeparator(separator);
        // Each combination starts from reset phase data.
        converter.ResetPhaseData();
        // The header goes first, high byte first.
        Bytes payload{static_cast<std::uint8_t>(c.header >> 8), static_cast<std::uint8_t>(c.header)};
        std::string expected = Code(c.header);
        for (int i = 0; i < channels; ++i) {
          const Channel& ch = c.pattern[static_cast<std::size_t>(i) % c.pattern.size()];
          payload.insert(payload.end(), ch.value.begin(), ch.value.end());
          // Only cases with averagedFirst have averaged channels. These are the channels at
          // pattern position 0, apart from channel 0 of a report with more channels. With 24
          // channels, i = 4, 8, ..., 20 show the averaged text; with a single channel, channel 0
          // does.
          const bool averaged = !c.averagedFirst.empty() && i % c.pattern.size() == 0 && (i > 0 || channels == 1);
          expected += Field(averaged ? c.averagedFirst : ch.text, separator);
        }
        EXPECT_EQ(Line(payload), expected);
        EXPECT_EQ(hooks.Take(), "measurement");
        // DataHeader keeps the header of the last measurement.
        EXPECT_EQ(converter.DataHeader(), c.header);
      }
    }
  }
}

// Mode 6 shows raw bytes only when the option is on. Coldfire shows the first six bytes of each
// 7-byte value as hex words. ESP reads bytes 0..5 as little-endian 16-bit words, shown highest
// first, so 11 22 .. 66 gives "6655,4433,2211". Without the option the line is 7FF0, but each
// report still counts as a measurement and sets DataHeader.
TEST_F(MeasurementLines, RawDataWithAndWithoutTheOption) {
  const Bytes coldfire = Concat({Hex("6300"), Hex("01020304050607"), Hex("A1A2A3A4A5A6A7")});
  const Bytes esp = Concat({Hex("6300"), Hex("1122334455667788")});
  converter.SetOptRawData(true);
  EXPECT_EQ(Line(coldfire), "6300; 0102,0304,0506; A1A2,A3A4,A5A6");
  converter.SetPeerType(ptESP);
  EXPECT_EQ(Line(esp), "6300; 6655,4433,2211");
  converter.SetOptRawData(false);
  EXPECT_EQ(Line(esp), "7FF0; unsupported mode");
  converter.SetPeerType(ptColdfire);
  EXPECT_EQ(Line(coldfire), "7FF0; unsupported mode");
  EXPECT_EQ(hooks.Take(), "measurement, measurement, measurement, measurement");
  EXPECT_EQ(converter.DataHeader(), 0x6300u);
}

// The line keeps the 8102 code, while Header, DataHeader and LastTrvHeader hold the word without
// bit 15. The lost and restart calls come before the measurement call.
TEST_F(MeasurementLines, LostDataKeepsTheCodeAndRestartsTheChecks) {
  const std::string line = Line(Concat({Hex("8102"), ColdfireValue(16, 3ull << 18)}));
  EXPECT_EQ(line, "8102" + Field("1.5000000", '.'));
  EXPECT_EQ(hooks.Take(), "lost, restart, measurement");
  EXPECT_EQ(converter.Header(), 0x0102u);
  EXPECT_EQ(converter.DataHeader(), 0x0102u);
  EXPECT_EQ(converter.LastTrvHeader(), 0x0102u);
}

// The lead byte F2 gives three sub-reports, and F1 (in the binary test) gives two. Only the first
// line carries the lost bit. PackCount counts the sub-reports still waiting, and a further call
// gives an empty line.
TEST_F(MeasurementLines, PackedReportGivesOneLinePerSubReport) {
  // 0xF2: three sub-reports of 21 bytes, three channels each.
  Bytes payload = Hex("F2 8300");
  std::vector<std::string> expected;
  for (int sub = 0; sub < 3; ++sub) {
    std::string fields;
    for (int ch = 0; ch < 3; ++ch) {
      // For sub 2 and channel 1 the whole is 22, sent at d = 16 as 22 << 19, and shown as
      // "22.0000000".
      const std::uint64_t whole = static_cast<std::uint64_t>(10 * sub + ch + 1);
      const Bytes value = ColdfireValue(16, whole << 19);
      payload.insert(payload.end(), value.begin(), value.end());
      fields += Field(std::to_string(whole) + ".0000000", '.');
    }
    expected.push_back((sub == 0 ? "8300" : "0300") + fields);
  }
  EXPECT_EQ(Line(payload), expected[0]);
  EXPECT_EQ(converter.PackCount(), 2);
  std::string line;
  converter.ProcessPackedReport(line);
  EXPECT_EQ(line, expected[1]);
  converter.ProcessPackedReport(line);
  EXPECT_EQ(line, expected[2]);
  EXPECT_EQ(converter.PackCount(), 0);
  converter.ProcessPackedReport(line);
  EXPECT_EQ(line, "");
  // Lost and restart happen only once for the whole packed report, followed by one measurement per
  // sub-report.
  EXPECT_EQ(hooks.Take(), "lost, restart, measurement, measurement, measurement");
}

TEST_F(MeasurementLines, SkippedMeasurementsGiveNoLine) {
  // The measurement is still counted, but the hook keeps the line from being delivered.
  hooks.deliverMeasurements = false;
  EXPECT_EQ(Line(Concat({Hex("0300"), ColdfireValue(16, 1)})), "");
  EXPECT_EQ(hooks.Take(), "measurement");
}

TEST_F(MeasurementLines, LongValueTextIsCutTo25Characters) {
  // A backward wrap correction from a wrap count of 0: the count is kept modulo 2^62.
  Line(Concat({Hex("0300"), ColdfireValue(1, 100ull << 34)}));
  const std::string line = Line(Concat({Hex("0300"), ColdfireValue(2, 262294ull << 33)}));
  // 2^62 + 150 = 4611686018427388054, and with 5 decimals that is exactly 25 characters. The
  // 26-character field therefore pads with only one blank.
  EXPECT_EQ(line, "0300; 4611686018427388054.00000");
}

// Simulator payloads carry plain doubles. The phase value -0.0 shows without a sign. 1e30 is cut
// to 26 characters, so its field has no padding. Counter values use 2 decimals in 13-character
// fields ending with ';', and they set WQDReceived. 7902 text passes through unchanged, and 7022
// restarts the checks. Only the two value reports count as measurements.
TEST_F(MeasurementLines, SimulatorValues) {
  converter.SetDecimalSeparator(',');
  std::string line;
  const Exact frequency(Concat({Hex("2300"), DoubleValue(12.5), DoubleValue(-0.25)}));
  converter.ProcessDemoReport(frequency.Span(), line);
  EXPECT_EQ(line, "2300" + Field("12.500000000000000", ',') + Field("-0.250000000000000", ','));
  const Exact phase(Concat({Hex("0300"), DoubleValue(-0.0), DoubleValue(1e30)}));
  converter.ProcessDemoReport(phase.Span(), line);
  EXPECT_EQ(line, "0300" + Field("0.00000000000", ',') + ";10000000000000000198846248");
  const Exact counters(Concat({Hex("7900"), DoubleValue(12.5), DoubleValue(3.0)}));
  converter.ProcessDemoReport(counters.Span(), line);
  EXPECT_EQ(line, "7900;        12,50;         3,00;");
  EXPECT_TRUE(converter.WQDReceived());
  const Exact fhr(test::Text("7902; 1;2;1/"));
  converter.ProcessDemoReport(fhr.Span(), line);
  EXPECT_EQ(line, "7902; 1;2;1/");
  const Exact message(Concat({Hex("7022")}));
  converter.ProcessDemoReport(message.Span(), line);
  EXPECT_EQ(line, "7022; Buffer cleared");
  EXPECT_EQ(hooks.Take(), "measurement, measurement, restart");
}

TEST_F(MeasurementLines, FPGAValues) {
  // Each FPGA record is an 8-byte little-endian whole part followed by a double fraction.
  const auto record = [](std::int64_t whole, double fraction) {
    return Concat({test::LittleEndian64(static_cast<std::uint64_t>(whole)), DoubleValue(fraction)});
  };
  std::string line;
  const Exact payload(Concat({Hex("0103"), record(5, 0.25), record(0, -0.25), record(-3, 0.5), record(7, 0.999999999),
                              record(1, 1e300), Hex("0102")}));
  converter.ProcessFPGAReport(payload.Span(), line);
  // The line shows whole + fraction with 8 decimals: 5 + 0.25 is 5.25, and -3 + 0.5 is -2.50.
  // 7.999999999 rounds up to 8.00000000.
  EXPECT_EQ(line,
            "0102;                5.25000000;               -0.25000000;               -2.50000000;"
            "                8.00000000;                1.00000000");
  // The hex-text form takes the same record as 16 hex digits per field and uses the given
  // separator. A non-hex digit gives an empty line.
  EXPECT_EQ(FPGAStringLine("0103" "0500000000000000" "000000000000D03F", ','), "0102;                5,25000000");
  EXPECT_EQ(FPGAStringLine("01G3", '.'), "");
  // Only the binary FPGA report counted a measurement; FPGAStringLine calls no hook.
  EXPECT_EQ(hooks.Take(), "measurement");
}

}  // namespace
}  // namespace vq

// 512-byte records through Multi_GetReportStruct: ESP recordings and the simulator.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "protocol/esp_transmit.hpp"
#include "export_test.hpp"
#include "foundation/text_format.hpp"
#include "test_support.hpp"

namespace {

// One report struct decoded into fields; exportCode is the value Multi_GetReportStruct returned
// for that poll, not a byte from the buffer.
struct Record {
  std::uint8_t type = 0, result = 0;
  std::uint16_t code = 0;
  std::int32_t length = 0;
  std::uint64_t ms = 0;
  std::string data;
  std::uint8_t decimals[24] = {};
  int32_t exportCode = 0;
};

// Reads fixed offsets from the 512-byte report struct: type at 0, result at 1, code at 2..3,
// length at 4..7, ms at 8..15, data from 16 and 24 decimal bytes at 400; memcpy takes the integers
// in host byte order.
Record Decode(const unsigned char* b, int32_t exportCode) {
  Record r;
  r.type = b[0];
  r.result = b[1];
  std::memcpy(&r.code, b + 2, 2);
  std::memcpy(&r.length, b + 4, 4);
  std::memcpy(&r.ms, b + 8, 8);
  // Clamping keeps the copy inside the buffer, since 16 + 496 = 512: a length of -1 gives empty
  // data, a length of 600 gives the 496 bytes up to the end.
  r.data.assign(reinterpret_cast<const char*>(b + 16), static_cast<std::size_t>(std::clamp(r.length, 0, 496)));
  std::memcpy(r.decimals, b + 400, 24);
  r.exportCode = exportCode;
  return r;
}

// Turns builder output into a string so that reports can be concatenated into a recording's
// content.
std::string Str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// One transmit report whose header carries the given type, FPGA counter and flags, with `values`
// as its raw payload bytes.
std::string Trv(std::uint8_t type, std::uint16_t fpga, std::uint32_t flags, const std::string& values) {
  vq::TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = fpga;
  h.Flags = flags;
  return Str(vq::BuildTransmitReport(h, std::vector<std::uint8_t>(values.begin(), values.end())));
}
// A message transmit report carrying a code and a text.
std::string TrvMessage(std::uint16_t code, const std::string& text) {
  return Str(vq::BuildMessageTransmitReport(code, text));
}

// An ESP card's recording: version, then 100-ms measurements with their stamps.
std::string EspRecording(int periods) {
  // The recording opens with one message report, then appends a stamp and a measurement per
  // period.
  std::string file = TrvMessage(0x7001, "TRV-24 / 0012AB34 2 / FW: VQESP-1.10 2023-05-01 / HW: 230105.0A / IP: 0100A8C0");
  std::uint16_t fpga = 0;
  for (int i = 0; i < periods; ++i) {
    // The stamp's flags field counts up from 1000, one per period.
    file += Trv(vq::ttTimeStamp, fpga, static_cast<std::uint32_t>(1000 + i), {});
    const double values[2] = {1.25 + i, 2.5 + i};
    // The two doubles go in as their 16 raw host bytes.
    file += Trv(0x06, fpga, 0, std::string(reinterpret_cast<const char*>(values), sizeof values));
    // The FPGA counter advances 100 per period and wraps at 20000, so 19900 would be followed by
    // 0; with 30 periods it only reaches 2900.
    fpga = static_cast<std::uint16_t>((fpga + 100) % 20000);
  }
  return file;
}

// Fixture adding polling helpers on top of ExportTest's api, buf, Put and Text.
class RecordTest : public ExportTest {
 protected:
  // Reads until `count` arrived or nothing came for idleMs.
  std::vector<Record> ReadRecords(std::size_t count, int idleMs) {
    std::vector<Record> out;
    unsigned char b[VQ_REPORT_STRUCT_SIZE];
    auto lastData = std::chrono::steady_clock::now();
    // The idle clock restarts only when data arrives, so a steady stream is read until `count`
    // records, and a quiet source ends the loop after idleMs.
    while (out.size() < count && std::chrono::steady_clock::now() - lastData < std::chrono::milliseconds(idleMs)) {
      const int32_t r = api.Multi_GetReportStruct(0, b);
      // An empty poll is recognised by byte 0 alone; a 1-ms sleep keeps the loop from spinning.
      if (b[0] == VQ_rt_None) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      lastData = std::chrono::steady_clock::now();
      out.push_back(Decode(b, r));
    }
    return out;
  }
  // Same loop over the text form: a line whose first character is NUL counts as no data.
  std::vector<std::string> ReadLines(std::size_t count, int idleMs) {
    std::vector<std::string> out;
    auto lastData = std::chrono::steady_clock::now();
    while (out.size() < count && std::chrono::steady_clock::now() - lastData < std::chrono::milliseconds(idleMs)) {
      api.Multi_GetReport(0, buf);
      if (buf[0] == '\0') {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      lastData = std::chrono::steady_clock::now();
      out.push_back(Text());
    }
    return out;
  }
  // Writes the connection string into buf and opens it on source 0; anything but 1 fails the test
  // with the text the call left in buf.
  void Open(const std::string& connection) {
    Put(connection);
    ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  }
};

TEST_F(RecordTest, ClosedSourceGivesTypeNone) {
  unsigned char b[VQ_REPORT_STRUCT_SIZE];
  // Filling the buffer with 0x5A first proves the call itself writes VQ_rt_None into byte 0 for a
  // source that has no connection.
  std::memset(b, 0x5A, sizeof b);
  EXPECT_EQ(api.Multi_GetReportStruct(0, b), 1);
  EXPECT_EQ(b[0], VQ_rt_None);
}

TEST_F(RecordTest, EspRecordingAsRecordsAndAsLinesGivesTheSameReportsInOrder) {
  const auto dir = ScratchFolder();
  std::ofstream(dir / "esp.bin", std::ios::binary) << EspRecording(30);
  const std::string path = (dir / "esp.bin").string();
  // The same file is replayed twice, first as records and then as lines, with a close in between
  // so the second replay starts from the beginning.
  Open(path);
  const auto records = ReadRecords(200, 800);
  api.Multi_CloseConnection(0);
  Open(path);
  const auto lines = ReadLines(200, 800);
  ASSERT_FALSE(records.empty());
  std::vector<std::string> recordCodes, lineCodes;
  // Codes are compared as four hex digits, e.g. 0x0600 becomes "0600", the same as the first four
  // characters of a line; the error record and the lines starting "7000" or "File " are left out
  // of the comparison.
  for (const auto& r : records)
    if (r.type != VQ_rt_Error) recordCodes.push_back(vq::IntToHex(r.code, 4));
  for (const auto& l : lines)
    if (l.rfind("7000", 0) != 0 && l.rfind("File ", 0) != 0) lineCodes.push_back(l.substr(0, 4));
  EXPECT_EQ(recordCodes, lineCodes);
  bool sawPhase = false;
  for (const auto& r : records) {
    // At least one record with code 0x0600 must appear, each with 32 data bytes, a positive first
    // decimal and a positive device time.
    if (r.code != 0x0600) continue;
    sawPhase = true;
    EXPECT_EQ(r.type, VQ_rt_Phase);
    EXPECT_EQ(r.length, 32) << "two 16-byte phases";
    EXPECT_GT(r.decimals[0], 0);
    EXPECT_GT(r.ms, 0u);
  }
  EXPECT_TRUE(sawPhase);
  // The end of the replay arrives as an error record whose byte 1 is the export code.
  ASSERT_EQ(records.back().type, VQ_rt_Error);
  // The status 7 appears both as the call's return value and in byte 1, and the data carries the
  // same text the line form gives at the end of the file.
  EXPECT_EQ(records.back().exportCode, 7);
  EXPECT_EQ(records.back().result, 7);
  EXPECT_EQ(records.back().data, "File " + path + " EOF reached");
}

TEST_F(RecordTest, SimulatorDeliversPhaseRecordsAndSecondStamps) {
  Open("DemoData");
  // A one-byte command is sent to the simulator before polling.
  Put("\x26");  // 100 ms
  ASSERT_EQ(api.Multi_SendCommand(0, buf, 1), 1) << Text();
  // Up to 40 records, or until nothing came for two seconds.
  const auto records = ReadRecords(40, 2000);
  api.Multi_CloseConnection(0);
  int phases = 0, seconds = 0;
  for (const auto& r : records) {
    if (r.type == VQ_rt_Phase) {
      ++phases;
      // Phase records from the simulator carry four 16-byte phases, 64 bytes, with 11 in the first
      // decimal byte.
      EXPECT_EQ(r.length, 4 * 16);
      EXPECT_EQ(r.decimals[0], 11);
    }
    // Records with message code 0x7015 are counted as second stamps and carry 4 data bytes; at
    // least one must arrive among the records read.
    if (r.type == VQ_rt_Message && r.code == 0x7015) {
      ++seconds;
      EXPECT_EQ(r.length, 4);
    }
    EXPECT_NE(r.code, 0x7016) << "100-ms stamps are not delivered unless asked for";
  }
  EXPECT_GT(phases, 5);
  EXPECT_GE(seconds, 1);
}

}  // namespace

namespace {

// A card that skipped one 10-ms interval: the supervision reports it in both forms.
TEST_F(RecordTest, SkippedFpgaIntervalIsReportedAsLineAndAsRecord) {
  const auto dir = ScratchFolder();
  std::string file = TrvMessage(0x7001, "TRV-24 / 0012AB34 2 / FW: VQESP-1.10 2023-05-01 / HW: 230105.0A / IP: 0100A8C0");
  // The ESP recording gets the same opening message as EspRecording.
  file += Trv(vq::ttTimeStamp, 0, 10, {});  // a stamp first: no replay pacing
  const std::string values(16, '\x11');
  // The first measurement carries FPGA 19990; with 10-ms steps the next one is expected at 19990 +
  // 10 wrapped at 20000, which is 0, but it carries 10.
  file += Trv(0x03, 19990, 0, values);
  file += Trv(0x03, 10, 0, values);  // 20 ms after the last one: one interval lost
  std::ofstream(dir / "skip.bin", std::ios::binary) << file;
  const std::string path = (dir / "skip.bin").string();
  Open(path);
  bool line7FF4 = false;
  // The line form must hold the exact text, prefixed with its code and a colon.
  for (const auto& l : ReadLines(50, 600)) line7FF4 = line7FF4 || l == "7FF4: FPGA time Error, expected=0 found=10";
  EXPECT_TRUE(line7FF4);
  api.Multi_CloseConnection(0);
  Open(path);
  bool record7FF4 = false;
  // The record form must carry the same code as a message record, with the text alone as its data.
  for (const auto& r : ReadRecords(50, 600))
    record7FF4 = record7FF4 || (r.type == VQ_rt_Message && r.code == 0x7FF4 && r.data == "FPGA time Error, expected=0 found=10");
  EXPECT_TRUE(record7FF4);
}

}  // namespace

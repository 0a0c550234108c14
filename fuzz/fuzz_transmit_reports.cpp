// Sequences of ptESP transmit reports through the report device to payloads and records:
// measurements with arbitrary FPGA times and intervals, time stamps, status and message
// reports, heartbeats, NVS data, version texts, junk between reports, commands and time.
//
// Input: byte 0 device kind and read path, then operations of one opcode byte each (low 3
// bits choose the operation, the next input bytes fill its fields).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/report_device.hpp"
#include "protocol/esp_transmit.hpp"
#include "foundation/report_struct.hpp"
#include "fuzz_check.hpp"
#include "fuzz_report_device.hpp"

using namespace vq;

namespace {

// Reads the fuzz input from front to back; past the end Byte yields 0 and Take yields fewer bytes,
// so decoding an operation never fails on short input.
class TInput {
 public:
  TInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  bool More() const { return FPos < FSize; }
  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t Long() { return static_cast<std::uint32_t>(Word() | Word() << 16); }
  std::string Take(std::size_t n) {
    n = std::min(n, FSize - FPos);
    std::string s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Value bytes are cut to whole 8-byte values and to the report's maximum, e.g. 21 bytes become 16,
// before the header and values are built into one report string.
std::string Report(std::uint8_t type, std::uint16_t field6, std::uint32_t flags, std::string values) {
  values.resize(std::min<std::size_t>(values.size() / 8 * 8, kTransmitMaxValues * kTransmitValueSize));
  TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = field6;
  h.Flags = flags;
  const std::span<const std::uint8_t> v(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
  const auto bytes = BuildTransmitReport(h, v);
  return {bytes.begin(), bytes.end()};
}

std::string Message(std::uint16_t code, std::string_view text) {
  const auto bytes = BuildMessageTransmitReport(code, text);
  return {bytes.begin(), bytes.end()};
}

constexpr std::uint16_t kCodes[] = {0x7001, 0x7020, 0x7022, 0x7F21, 0x7F51, 0x7FF2, 0x7FF8, 0x7FF9, 0x7F00};

// Takes one opcode byte and its fields and returns the bytes to feed next: a report of some kind,
// a message, or raw junk; low bits 7 return nothing, advance the clock by 100 times a byte (up to
// 25500) and may send one of two commands.
std::string NextReport(TInput& in, fuzz::TStepClock& clock, TVQ_ReportDevice& rd) {
  const std::uint8_t op = in.Byte();
  switch (op & 7) {
    case 0: {  // measurement: a modest FPGA step keeps many sequences valid
      const auto type = static_cast<std::uint8_t>(in.Byte() % 0x70);
      const auto fpga = static_cast<std::uint16_t>(in.Word() % 20000);
      const std::uint32_t flags = in.Byte();
      return Report(type, fpga, flags, in.Take(8u * (in.Byte() % 25)));
    }
    case 1: {
      const std::uint32_t counter = in.Long();
      // An odd byte gives a time stamp with 0 in the FPGA field, an even one takes the next word.
      return Report(ttTimeStamp, static_cast<std::uint16_t>(in.Byte() % 2 ? 0 : in.Word()), counter, {});
    }
    case 2:
      // A byte below 128 yields a status value in 240..255; otherwise the next byte is used as is.
      return Report(ttStatus, static_cast<std::uint16_t>(in.Byte() < 128 ? 240 + in.Byte() % 16 : in.Byte()), in.Long(), {});
    case 3: {
      const std::uint16_t code = kCodes[in.Byte() % std::size(kCodes)];
      // Code 0x7001 may carry a well-formed version text with a minor number of 0..19; otherwise
      // any code gets up to 63 arbitrary bytes.
      if (code == 0x7001 && in.Byte() % 2)
        return Message(code, "TRV-24 / 0012AB34 2 / FW: VQESP-1." + std::to_string(in.Byte() % 20) +
                                 " 2023 / HW: 230105.0A / IP: 0100A8C0");
      return Message(code, in.Take(in.Byte() % 64));
    }
    case 4:
      return Report(ttHeartbeat, 0, 0, in.Take(8u * (in.Byte() % 6)));
    case 5: {
      const std::uint8_t type = in.Byte() % 2 ? ttNVSData : ttNVSEntry;
      return Report(type, in.Word(), 0, in.Take(8u * (in.Byte() % 17)));
    }
    case 6:
      return in.Take(in.Byte() % 40);  // junk between reports
    default:
      clock.now += 100u * in.Byte();
      if (in.Byte() % 2) rd.SendCommand(in.Byte() % 2 ? std::string("\x01") : std::string("\x85" "Eb\x00", 4));
      return {};
  }
}

// The result may not exceed VQ_Err_WatchErrorMsg, and a non-empty line delivered with VQ_No_Err
// must have at least two characters.
void CheckPayload(TVQ_ReportDevice& rd) {
  std::string report;
  const TVQ_Result result = rd.DeviceGetReport(report);
  FUZZ_CHECK(result <= VQ_Err_WatchErrorMsg);
  if (result == VQ_No_Err && !report.empty()) FUZZ_CHECK(report.size() >= 2);
}

// ReportLine and DebugText are called only to run their formatting on whatever the record holds.
void CheckRecord(TVQ_ReportDevice& rd) {
  TVQ_ReportStruct record;
  const TVQ_Result result = rd.GetReportStruct(record);
  FUZZ_CHECK(result <= VQ_Err_WatchErrorMsg);
  FUZZ_CHECK(record.Type() <= rt_Int32);
  FUZZ_CHECK(record.Length() >= 0 && record.Length() <= kReportDataMax);
  (void)record.ReportLine();
  (void)record.DebugText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  TInput in(data, size);
  const std::uint8_t mode = in.Byte();
  static constexpr TVQ_DeviceType kTypes[] = {VQ_CDC, VQ_Serial, VQ_Remote, VQ_CAN_Dizid};
  fuzz::TStepClock clock;
  // Mode bits 0 and 1 choose the device kind, bit 2 sets the fuzz device's last flag.
  fuzz::TFuzzDevice dev(kTypes[mode % 4], ptESP, &clock, (mode & 4) != 0);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  // Bit 3: records, bit 4: alternate between both paths.
  int turn = 0;
  auto read = [&] {
    // With bit 4 set, reads alternate, and the first is a payload read because turn starts at 0.
    const bool records = (mode & 0x10) != 0 ? (turn++ % 2) != 0 : (mode & 8) != 0;
    if (records)
      CheckRecord(rd);
    else
      CheckPayload(rd);
  };
  while (in.More()) {
    dev.Feed(NextReport(in, clock, rd));
    read();
  }
  int idle = 0;
  // Drains the rest while bytes remain or the device is in command mode, stopping after three
  // reads in a row that leave the buffer amount unchanged, or after 2048 reads.
  for (int i = 0; i < 2048 && idle < 3 && (dev.BufferAmount() > 0 || rd.RxMode() == rxCommand); ++i) {
    const auto before = dev.BufferAmount();
    read();
    idle = dev.BufferAmount() == before ? idle + 1 : 0;
  }
  // Everything prepared ahead comes out too.
  for (int i = 0; i < 64; ++i) read();
  return 0;
}

// Random byte streams through every framing of the report device: ptColdfire frames with ESC
// byte (USB, HID, CAN), the serial acknowledgement protocol, TCP strings, archive records and
// simulator records. The input decides the device, how the bytes arrive in pieces, when
// reports are read, when commands are queued and when time passes.
//
// Input: byte 0 device kind, byte 1 options, then steps of one control byte each:
//   bits 0..5 + 1: bytes fed from the input; bits 6..7 + 1: reads after feeding.
// A control byte of 0xFF instead queues a command (next byte: its first byte) and lets a
// second pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/report_device.hpp"
#include "fuzz_check.hpp"
#include "fuzz_report_device.hpp"

using namespace vq;

namespace {

struct TKind {
  TVQ_DeviceType Type;
  std::size_t MaxReport;  // longest report the framing can produce
};
constexpr TKind kKinds[] = {
    {VQ_CDC, 257}, {VQ_HID, 257}, {VQ_CAN_Dizid, 257}, {VQ_Serial, 257},
    {VQ_TCP_Device, 999999}, {VQ_TCP_Archive, 255}, {VQ_Simul, 2 + 8 * 255},
};

void CheckRead(TVQ_ReportDevice& rd, const TKind& kind) {
  std::string report;
  const TVQ_Result result = rd.DeviceGetReport(report);
  FUZZ_CHECK(result <= VQ_Err_WatchErrorMsg);
  FUZZ_CHECK(result != VQ_Err_BadFormatIgnore);
  // Simulator FHR data comes back as a line; every other success is one report.
  if (result == VQ_No_Err && !report.empty() && kind.Type != VQ_Simul) FUZZ_CHECK(report.size() <= kind.MaxReport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TKind& kind = kKinds[data[0] % std::size(kKinds)];
  const bool ownList = (data[1] & 1) != 0;
  fuzz::TStepClock clock;
  fuzz::TFuzzDevice dev(kind.Type, ptColdfire, &clock, ownList);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  if ((data[1] & 2) != 0) dev.SetDelayNextCmdMs(20);

  std::size_t pos = 2;
  while (pos < size) {
    const std::uint8_t control = data[pos++];
    if (control == 0xFF) {
      if (pos < size) rd.SendCommand(std::string(1, static_cast<char>(data[pos++])) + "\x10");
      clock.now += 700;
      continue;
    }
    const std::size_t n = std::min<std::size_t>((control & 0x3F) + 1, size - pos);
    dev.Feed(std::string_view(reinterpret_cast<const char*>(data + pos), n));
    pos += n;
    for (int i = 0; i <= control >> 6; ++i) CheckRead(rd, kind);
  }
  // Read on while reads make progress; a frame that waits for bytes that never come stops it.
  int idle = 0;
  for (int i = 0; i < 4096 && idle < 3 && (dev.BufferAmount() > 0 || rd.RxMode() == rxCommand); ++i) {
    const auto before = dev.BufferAmount();
    CheckRead(rd, kind);
    idle = dev.BufferAmount() == before ? idle + 1 : 0;
  }
  FUZZ_CHECK(rd.PendingCmdsCount() >= 0);
  return 0;
}

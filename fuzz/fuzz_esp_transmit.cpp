// Scans arbitrary bytes as a stream of transmit reports, converts and formats every report
// found, and round-trips headers, values and library-made messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/esp_transmit.hpp"
#include "protocol/report_payload.hpp"
#include "fuzz_check.hpp"

using namespace vq;

namespace {

// Takes exactly the bytes the scanner marked as one report, so parsing must succeed and keep every
// byte.
void CheckReport(std::span<const std::uint8_t> bytes) {
  const auto report = ParseTransmitReport(bytes);
  FUZZ_CHECK(report);
  FUZZ_CHECK(report->Bytes.size() == bytes.size());
  // Both flag versions 0 and 1 are run, and the third argument is true only for version 1.
  for (std::uint8_t flagVersion : {std::uint8_t{0}, std::uint8_t{1}}) {
    const auto payload = ConvertTransmitReport(*report, flagVersion, flagVersion != 0);
    FUZZ_CHECK(payload.size() >= 2);
    (void)TransmitReportLogText(*report, flagVersion);
  }
  (void)TransmitReportDump(*report);
  (void)HeartbeatBufferAmount(*report, 512 * 1024);
  const auto text = TransmitTextPayload(*report);
  // The text form never has more characters than the report has values.
  FUZZ_CHECK(text.size() <= report->Values.size());

  // Rebuilding sets the checksum byte; everything else comes back unchanged.
  const auto rebuilt = BuildTransmitReport(report->Header, report->Values);
  // The rebuilt report sums to zero and matches the input everywhere except byte 15.
  FUZZ_CHECK(rebuilt.size() == bytes.size());
  FUZZ_CHECK(TransmitReportByteSum(rebuilt) == 0);
  FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.begin() + 15, bytes.begin()));
  FUZZ_CHECK(std::equal(rebuilt.begin() + 16, rebuilt.end(), bytes.begin() + 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::span<const std::uint8_t> stream = input;
  // Each pass either stops on tsNeedMore, drops 1..stream.size() bytes on tsSkip, or consumes one
  // whole report. The stream therefore shrinks on every pass and the loop ends.
  while (true) {
    const auto scan = ScanTransmitReport(stream);
    if (scan.Status == TTransmitScanStatus::tsNeedMore) break;
    if (scan.Status == TTransmitScanStatus::tsSkip) {
      FUZZ_CHECK(scan.Skip > 0 && scan.Skip <= stream.size());
      stream = stream.subspan(scan.Skip);
      continue;
    }
    FUZZ_CHECK(scan.Length >= kTransmitHeaderSize && scan.Length <= kTransmitMaxSize && scan.Length <= stream.size());
    CheckReport(stream.first(scan.Length));
    stream = stream.subspan(scan.Length);
  }

  if (size >= 2) {
    // The first two bytes give the code high byte first, so 0x12 0x34 gives 0x1234.
    const std::uint16_t code = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const auto text = input.subspan(2);
    const auto bytes = BuildMessageTransmitReport(code, text);
    const auto report = ParseTransmitReport(bytes);
    FUZZ_CHECK(report && report->Bytes.size() == bytes.size());
    // The check expects a message report to carry at most 191 text bytes. Its payload must equal
    // one built from the code and that clipped text.
    const auto clipped = text.first(std::min<std::size_t>(text.size(), 191));
    FUZZ_CHECK(ConvertTransmitReport(*report, 0) == BuildReportPayload(code, clipped));
  }
  return 0;
}

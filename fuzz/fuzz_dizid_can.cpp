// Feeds arbitrary bytes as CAN frame payloads into the transmit-report reassembly: every
// report it hands out is whole and carries its magic, and what it keeps stays bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/dizid_can.hpp"
#include "protocol/esp_transmit.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TDizidReassembly reassembly;
  std::vector<std::string> log;
  // The first byte picks the piece length, as frames carry 0..8 bytes.
  const std::size_t piece = size == 0 ? 8 : static_cast<std::uint8_t>(input[0]) % 9;
  for (std::size_t at = 1; at < size; at += piece == 0 ? 1 : piece) {
    for (const std::string& report : reassembly.Add(input.substr(at, piece), log)) {
      FUZZ_CHECK(report.size() >= kTransmitHeaderSize && report.compare(0, 4, "TRV2") == 0);
      const auto count = static_cast<std::uint8_t>(report[5]);
      FUZZ_CHECK(count <= kTransmitMaxValues && report.size() == kTransmitHeaderSize + kTransmitValueSize * count);
    }
    FUZZ_CHECK(reassembly.Pending() < kTransmitMaxSize + 8);
  }
  const auto frames = DizidCommandFrames(input);
  std::string joined;
  for (const auto& f : frames) {
    FUZZ_CHECK(!f.empty() && f.size() <= kCanFrameBytes);
    joined += f;
  }
  if (size < 255) FUZZ_CHECK(joined.size() == size + 1 && joined.substr(1) == input);
  return 0;
}

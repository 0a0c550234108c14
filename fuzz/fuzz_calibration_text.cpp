// Calibration text as applications pass it: any bytes either parse into 24 card
// integers or fail with a text, and what parses survives its byte block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/calibration_fhr.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the factor, so odd factors and their overflows are reached too.
  static constexpr std::int32_t kFactors[] = {1, 1000, 1000000, 2147483647};
  const std::int32_t factor = kFactors[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string error;
  const auto ints = ParseCalibrationText(text, factor, "fuzz", error);
  if (!ints) {
    FUZZ_CHECK(error.rfind("fuzz ", 0) == 0);
    return 0;
  }
  const auto block = CalibrationBlock(*ints);
  FUZZ_CHECK(block.size() == 4 * kCardChannels);
  for (std::size_t i = 0; i < ints->size(); ++i) {
    const std::uint32_t back = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
                               std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
    FUZZ_CHECK(static_cast<std::int32_t>(back) == (*ints)[i]);
  }
  return 0;
}

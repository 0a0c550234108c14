// FHR settings text as applications pass it: any bytes either parse or answer
// "Format error", and what parses comes back unchanged through its text and
// through the four slice blocks written to the card.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/calibration_fhr.hpp"
#include "fuzz_check.hpp"

using namespace vq;

namespace {
bool Same(const TFHREntry& a, const TFHREntry& b) {
  auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return same(a.FValue1, b.FValue1) && same(a.FValue2, b.FValue2) && a.FFlag == b.FFlag;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto settings = ParseFHRSettingsText(text, error);
  if (!settings) {
    FUZZ_CHECK(error == "Format error");
    return 0;
  }
  TFHRSettings fromCard{};
  for (int slice = 1; slice <= kFHRSlices; ++slice) {
    const auto block = FHRSliceBlock(*settings, slice);
    FUZZ_CHECK(block.size() == kFHRSliceBlockSize && block[0] == slice);
    TakeFHRSlice(fromCard, slice, std::span<const std::uint8_t>(block));
  }
  for (std::size_t i = 0; i < settings->size(); ++i) FUZZ_CHECK(Same(fromCard[i], (*settings)[i]));
  // The text form reads back as the same settings wherever the values are finite.
  bool finite = true;
  for (const auto& e : *settings) finite = finite && std::isfinite(e.FValue1) && std::isfinite(e.FValue2);
  if (finite) {
    const auto again = ParseFHRSettingsText(FHRSettingsText(*settings), error);
    FUZZ_CHECK(again.has_value());
    for (std::size_t i = 0; i < settings->size(); ++i) FUZZ_CHECK(Same((*again)[i], (*settings)[i]));
  }
  return 0;
}

/*
 * Decodes the 16-bit measurement header word into its fields. SetHeader is the one place that
 * derives every field, from the constructor as well as from FromString. The text accessors only
 * map those fields to display strings. The word 0xFFFF, which the default constructor uses, leaves
 * both mode and interval invalid.
 */
#include "protocol/vq_header.hpp"

#include <charconv>

#include "foundation/intervals.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {

namespace {

constexpr const char* kModeTexts[7] = {"Phase",           "Phase Average",   "Frequency", "Frequency Avg.",
                                       "Phase Difference", "Phase Avg Diff.", "Raw Data"};
constexpr const char* kPPITexts[4] = {"default", "control PPI", "----", "used"};
constexpr const char* kScramblerTexts[4] = {"off", "Auto", "Trim", "used"};

}  // namespace

// Examples: " 300 " gives 300, "$7A10" gives 0x7A10, "70000" keeps its low 16 bits, 4464, and "-1"
// gives 0xFFFF.
TVQHeader TVQHeader::FromString(std::string_view aHeaderString) {
  const std::string text = Trim(aHeaderString);
  std::string_view digits = text;
  int base = 10;
  if (!digits.empty() && digits.front() == '$') {
    digits.remove_prefix(1);
    base = 16;
  }
  std::int64_t value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // digits.empty() catches "" and a lone "$"; the ptr test rejects trailing characters such as
  // "12a".
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    throw EVQ_Exception("'" + text + "' is not a valid integer value");
  // The word is 16 bits wide; larger numbers keep their low 16 bits like any word assignment.
  return TVQHeader(static_cast<std::uint16_t>(value));
}

void TVQHeader::SetHeader(std::uint16_t h) {
  FModeValid = h != 0xFFFF;
  FIntervalIndexValid = h != 0xFFFF;
  FLost = (h & 0x8000) != 0;
  // Bit 15 is kept only in FLost, so Header() and IsTRVData() never see it.
  FHeader = h & 0x7FFF;

  FMode = (h >> 12) & 7;
  // Bits 12..14 hold the mode; 7 has no text and counts as invalid.
  if (FMode >= 7) FModeValid = false;

  const auto interval = HeaderIntervalIndex(h);
  // Bits 8..11, plus kIntervalExtension when bit 1 is set; validity and GateTime depend on
  // HeaderIntervalIndex, and GateTime is 0 when the index is invalid.
  FIntervalIndex = (h >> 8) & 0xF;
  if ((h & 0x0002) != 0) FIntervalIndex += kIntervalExtension;
  if (!interval) FIntervalIndexValid = false;
  FGateTime = FIntervalIndexValid ? IntervalMsOfIndex(*interval) : 0;

  FFilterIndex = (h >> 6) & 3;
  // Bits 6..7 feed both the filter and the PPI index.
  FPPIindex = (h >> 6) & 3;
  FMeasFrequence = (h & 0x0020) != 0 ? 5 : 10;
  FScrambling = (h & 0x0010) != 0;
  FScramblerIndex = (h >> 4) & 3;
  FDithering = (h & 0x0008) != 0;
  FFpgaBit = (h & 0x0001) != 0;
  FMultiplier = FFpgaBit ? 100000.0 : 1000.0;
  // Bit 2 (broadband) overrides filter, measurement frequency and multiplier set above, so the
  // order of these steps matters.
  if ((h & 0x0004) != 0) {
    FBand = "BB";
    FFilterIndex = 0;
    FMeasFrequence = 0;
    FMultiplier = 1.0;
  } else {
    FBand = "NB";
  }
}

std::string TVQHeader::IntervalText() const {
  // The range test keeps kIntervalText from being read outside its entries.
  if (!FIntervalIndexValid || FIntervalIndex < 0 || FIntervalIndex >= kExtendedIntervalCount) return {};
  return kIntervalText[static_cast<std::size_t>(FIntervalIndex)];
}

std::string TVQHeader::ModeText() const { return FMode < 7 ? kModeTexts[FMode] : ""; }
std::string TVQHeader::PPItext() const { return kPPITexts[FPPIindex & 3]; }
std::string TVQHeader::ScramblerText() const { return kScramblerTexts[FScramblerIndex & 3]; }
// MHz to Hz: 5 gives "5000000", broadband gives "0".
std::string TVQHeader::MeasFrequenceText() const { return std::to_string(FMeasFrequence * 1000000); }
std::string TVQHeader::ScramblingText() const { return FScrambling ? "ON" : "OFF"; }
std::string TVQHeader::DitheringText() const { return FDithering ? "ON" : "OFF"; }
std::string TVQHeader::BandText() const { return FBand == "BB" ? "Broadband" : "Narrowband"; }

// Exact comparisons hold because SetHeader assigns only these three literal values.
std::string TVQHeader::MultiplierText() const {
  if (FMultiplier == 100000.0) return "1E+5";
  if (FMultiplier == 1000.0) return "1E+3";
  return "1E+0";
}

// Example: 200 matches 2 × 100 and gives 1; 50000 gives -1 because the 5× step stops at 5000; 3
// gives -1.
int TVQHeader::IntervalMsToIndex(std::int64_t aMs) {
  for (std::int64_t decade = 1; decade <= 10000; decade *= 10) {
    if (aMs == decade) return 0;
    if (aMs == 2 * decade) return 1;
    if (aMs == 5 * decade && decade <= 1000) return 2;
  }
  return -1;
}

}  // namespace vq

// The card's two settings blocks as the library exchanges them: 24 calibration values and
// 24 FHR entries, with their text forms (what applications pass and get back in report
// lines) and their byte forms (what is written to and read from the card).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

inline constexpr int kCardChannels = 24;

// ---- calibration ----

using TCalibrationValues = std::array<double, kCardChannels>;
using TCalibrationInts = std::array<std::int32_t, kCardChannels>;

// value * factor in the card's integer form; nullopt when it is not finite or does not fit
// in 32 signed bits. Halves round to even, as the card's own tools do.
std::optional<std::int32_t> CalibrationToInt(double value, std::int32_t factor);

// Parses "v1;v2;...": at most 24 entries, "." or "," as decimal separator, missing
// entries 0, one trailing ";" tolerated. On failure returns nullopt and puts the log
// text into error ("... invalid index: n", "... not a float: e", "... out of range: e",
// each after the given prefix).
std::optional<TCalibrationInts> ParseCalibrationText(std::string_view text, std::int32_t factor,
                                                     std::string_view logPrefix, std::string& error);

// The 24 integers big-endian (96 bytes).
std::vector<std::uint8_t> CalibrationBlock(const TCalibrationInts& values);

// ---- FHR settings ----

struct TFHREntry {
  double FValue1 = 0;
  double FValue2 = 0;
  bool FFlag = false;
  bool operator==(const TFHREntry&) const = default;
};
using TFHRSettings = std::array<TFHREntry, kCardChannels>;

inline constexpr int kFHRSlices = 4;
inline constexpr int kFHREntriesPerSlice = 6;
inline constexpr std::size_t kFHREntrySize = 17;  // two doubles and a flag byte
inline constexpr std::size_t kFHRSliceBlockSize = 128;
// Slice number byte plus six entries: what a slice answer can hold at most.
inline constexpr std::size_t kFHRSliceDataSize = 1 + kFHREntriesPerSlice * kFHREntrySize;

// "v1;v2;flag/v1;v2;flag/..." for all 24 entries, flag "1" or "0"; values in shortest form
// with the given decimal separator.
std::string FHRSettingsText(const TFHRSettings& settings, char decimalSeparator = '.');

// Parses the text form. At most 24 entries (missing ones are zero); every entry needs three
// fields; "." or "," as decimal separator. A flag is set only when both values are non-zero
// and the third field is not "0". On failure returns nullopt and error = "Format error".
std::optional<TFHRSettings> ParseFHRSettingsText(std::string_view text, std::string& error);

// Block n (1..4) as written to the card: slice number, entries 6(n-1)+1 .. 6n, zero padding to
// 128 bytes. The doubles are stored little-endian, the memory form of the card's record.
std::vector<std::uint8_t> FHRSliceBlock(const TFHRSettings& settings, int slice);

// Takes the entries of slice n out of a slice answer (slice byte first): at most six, and
// only those complete within the first 103 bytes.
void TakeFHRSlice(TFHRSettings& settings, int slice, std::span<const std::uint8_t> data);

}  // namespace vq

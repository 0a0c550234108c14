// The card's measurement intervals: the one table behind rate commands, header words,
// the simulator, the emulators and the stability analysis. Header-only and free of
// the rest of the library, so the analysis reads the same table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vq {

// Rate codes 0..13 (the low 4 bits of interval commands and bits 8..11 of a header word).
inline constexpr int kIntervalCount = 14;
// Header bit 1 extends the index by 13, into the slow range up to index 19 (2000 s).
inline constexpr int kExtendedIntervalCount = 20;
inline constexpr int kIntervalExtension = 13;

// 1, 2 or 5 times a power of ten milliseconds, by index.
constexpr std::uint32_t IntervalMsOfIndex(int index) {
  constexpr std::uint32_t kSteps[3] = {1, 2, 5};
  std::uint32_t ms = kSteps[index % 3];
  for (int i = 0; i < index / 3; ++i) ms *= 10;
  return ms;
}

inline constexpr std::array<std::uint32_t, kIntervalCount> kIntervalMs = [] {
  std::array<std::uint32_t, kIntervalCount> table{};
  for (int i = 0; i < kIntervalCount; ++i) table[static_cast<std::size_t>(i)] = IntervalMsOfIndex(i);
  return table;
}();

inline constexpr std::array<const char*, kExtendedIntervalCount> kIntervalText = {
    "1ms", "2ms", "5ms",  "10ms", "20ms",  "50ms",  "100ms", "200ms", "500ms", "1s",
    "2s",  "5s",  "10s",  "20s",  "50s",   "100s",  "200s",  "500s",  "1000s", "2000s"};

// The interval index of a header word, extension included; none when the word names no
// valid interval (bits 8..11 above 13, or 0 with the extension bit).
constexpr std::optional<int> HeaderIntervalIndex(std::uint16_t header) {
  int index = (header >> 8) & 0xF;
  const bool extended = (header & 0x0002) != 0;
  if (index > kIntervalCount - 1 || (extended && index == 0)) return std::nullopt;
  if (extended) index += kIntervalExtension;
  if (index >= kExtendedIntervalCount) return std::nullopt;
  return index;
}

static_assert(IntervalMsOfIndex(kExtendedIntervalCount - 1) == 2000000);
static_assert(HeaderIntervalIndex(0x0602) == 19 && !HeaderIntervalIndex(0x0002) && !HeaderIntervalIndex(0x0E00));

}  // namespace vq

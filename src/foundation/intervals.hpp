// The card's measurement intervals by index (the low 4 bits of interval commands
// and of the header word).
#pragma once

#include <array>
#include <cstdint>

namespace vq {

inline constexpr int kIntervalCount = 14;
inline constexpr std::array<std::uint32_t, kIntervalCount> kIntervalMs = {
    1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
inline constexpr std::array<const char*, kIntervalCount> kIntervalText = {
    "1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s", "2s", "5s", "10s", "20s"};

}  // namespace vq

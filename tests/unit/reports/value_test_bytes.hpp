// Test helpers: measurement values in the cards' wire forms.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "unit/protocol/test_bytes.hpp"

namespace vq::test {

// ptColdfire value: exponent index d (1..15 in the high nibble, 16 for a first byte below
// 16) and the 52-bit mantissa m; the value is m * 2^(d-35).
inline Bytes ColdfireValue(int d, std::uint64_t m) {
  const auto top = static_cast<std::uint8_t>((m >> 48) & 0x0F);
  Bytes out{static_cast<std::uint8_t>(d == 16 ? top : (d << 4) | top)};
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(m >> shift));
  return out;
}

// The mantissa that gives x at exponent index d (x must be a multiple of 2^(d-35)).
inline std::uint64_t ColdfireMantissa(int d, double x) {
  return static_cast<std::uint64_t>(std::ldexp(x, 35 - d));
}

inline Bytes LittleEndian64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// ptESP phase: the double with range index k in bits 58..61.
inline Bytes ESPPhaseValue(double x, unsigned k) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return LittleEndian64((bits & ~(std::uint64_t{0xF} << 58)) | std::uint64_t{k} << 58);
}

inline Bytes DoubleValue(double x) { return LittleEndian64(std::bit_cast<std::uint64_t>(x)); }

inline Bytes Repeat(const Bytes& value, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace vq::test

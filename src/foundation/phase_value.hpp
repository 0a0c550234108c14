// A phase as whole periods plus a fraction, kept apart so that days of accumulated
// periods never eat the fraction's precision.
#pragma once

#include <cstdint>
#include <string>

namespace vq {

#pragma pack(push, 1)
struct TVQ_PhaseValue {
  std::int64_t whole = 0;
  double fraction = 0.0;

  double Value() const { return static_cast<double>(whole) + fraction; }
  // Brings the fraction into [0, 1) for non-negative values and (-1, 0] for negative ones.
  void Normalize();
  // Right-aligned text of 26 characters at most, with d decimals (clamped to 7..11).
  std::string ToText(int decimals, char decimalSeparator = '.') const;
};
#pragma pack(pop)
static_assert(sizeof(TVQ_PhaseValue) == 16, "phase values cross the record boundary as 16 bytes");

}  // namespace vq

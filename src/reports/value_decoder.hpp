// Decoding of the per-channel values of measurement reports, with the per-channel state
// that phase unwrapping needs.
//
// ptColdfire cards send 7 bytes per channel (exponent index and 52-bit mantissa), ptESP
// cards 8-byte doubles with a range index hidden in unused exponent bits. Phase values are
// counters that wrap; the decoder keeps, per channel, the previous value and an accumulated
// wrap count so that the reported phase grows monotonically. One decoder belongs to one
// source and lives as long as it; Reset() starts all channels afresh (a new connection).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/phase_value.hpp"

namespace vq {

inline constexpr int kValueChannels = 24;
inline constexpr std::size_t kColdfireValueSize = 7;
inline constexpr std::size_t kESPValueSize = 8;

enum class TMeasurementKind : std::uint8_t { mkPhase, mkFrequency, mkPhaseDifference, mkRawData, mkNone };

// Mode bits 12..14 of a header word: 0, 1 phase; 2, 3 frequency; 4, 5 phase difference; 6 raw.
TMeasurementKind MeasurementKind(std::uint16_t header);
// Bit 12: modes 1, 3 and 5 carry averaged values.
constexpr bool IsAveragedHeader(std::uint16_t header) { return (header & 0x1000) != 0; }

// Averaging shift and divisor of a header: index = interval bits 8..11, plus 14 with bit 1.
struct TAveraging {
  int Shift;
  int Divisor;
};
TAveraging AveragingOfHeader(std::uint16_t header);

struct TDecodedValue {
  // Phase modes: whole periods (wraps included) and fraction; the value text is made from these.
  TVQ_PhaseValue Phase;
  // The decoded number: phase without wraps, frequency, signed phase difference.
  double Value = 0;
  std::uint8_t Decimals = 0;
  bool IsPhase = false;
};
using TDecodedValues = std::array<TDecodedValue, kValueChannels>;

class TVQ_ValueDecoder {
 public:
  explicit TVQ_ValueDecoder(int logId = -1, std::string dbgTag = {});

  // Forget previous values and wrap counts of all channels.
  void Reset();

  // Decodes the complete values of `data` (at most 24) of a measurement report of mode 0..5;
  // returns how many. Raw-data and message headers decode nothing.
  int DecodeColdfire(std::uint16_t header, std::span<const std::uint8_t> data, TDecodedValues& out);
  int DecodeESP(std::uint16_t header, std::span<const std::uint8_t> data, TDecodedValues& out);

  // Decimals last used for a channel (0-based); the structured report prints with them.
  std::uint8_t Decimals(int channel) const { return FNachkommas[static_cast<std::size_t>(channel)]; }
  std::int64_t WrapCount(int channel) const { return FHigh[static_cast<std::size_t>(channel)]; }

 private:
  void ColdfirePhase(std::size_t channel, double x, int exponentIndex, std::uint8_t firstByte);
  void ESPPhase(std::size_t channel, double x, unsigned rangeIndex, TDecodedValue& out);

  int FLogId;
  std::string FDbgTag;
  // Per channel: previous phase, its exponent index and low nibble of its first byte, the
  // accumulated wrap count (kept modulo 2^62) and the decimals last used.
  std::array<double, kValueChannels> FPhaseDoubleOld{};
  std::array<int, kValueChannels> FExpoAlt{};
  std::array<std::uint8_t, kValueChannels> FNumAlt{};
  std::array<std::int64_t, kValueChannels> FHigh{};
  std::array<std::uint8_t, kValueChannels> FNachkommas{};
};

}  // namespace vq

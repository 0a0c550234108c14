/*
 * Decodes measurement payloads into per-channel values for two wire formats: records whose first 7
 * bytes hold an exponent and a packed mantissa (Coldfire), and 8-byte little-endian doubles (ESP).
 * The header word chooses the measurement kind and, for Coldfire, an averaging shift and divisor.
 * Phase values are extended across wrap-arounds: per channel the decoder keeps the previous phase,
 * exponent, low code nibble and a wrap count FHigh that is added to the whole part. Payloads must
 * therefore be decoded in arrival order, and Reset clears all of that per-channel state.
 */
#include "reports/value_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "protocol/bytes.hpp"
#include "foundation/logger.hpp"

namespace vq {

namespace {

// Coldfire indexes this by exponent d, which is 1..16, so entry 0 is never read; ESP indexes its
// table by range index k, 0..15. The entry becomes the value's Decimals.
constexpr std::uint8_t kColdfireDecimals[17] = {11, 11, 11, 11, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 7};
constexpr std::uint8_t kESPDecimals[16] = {11, 11, 11, 10, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7};
// Both tables are read at the same index, which AveragingOfHeader produces in the range 0..20.
constexpr int kAveragingShift[21] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
constexpr int kAveragingDivisor[21] = {1,    2,    5,     10,    20,  50,    100,   200,   500,   1000,  2000,
                                       5000, 10000, 20000, 250, 25000, 25000, 25000, 31250, 31250, 31250};

// Wrap counts are kept modulo 2^62, so adding a phase's whole part below 2^62 still fits in int64.
constexpr std::uint64_t kWrapModulusMask = (std::uint64_t{1} << 62) - 1;
// Sign bit and range of the 52-bit mantissa that a phase difference carries.
constexpr std::uint64_t kMantissaSign = std::uint64_t{1} << 51;
constexpr std::uint64_t kMantissaRange = std::uint64_t{1} << 52;
constexpr double kSplitLimit = 4611686018427387904.0;  // 2^62: whole part plus wraps stays in 63 bits

// A negative count, for example after a step is subtracted, becomes its two's-complement value
// modulo 2^62 and so turns large and positive.
std::int64_t KeepWrapCount(std::int64_t w) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(w) & kWrapModulusMask);
}

// ESP phase range index k: wrap of 2^(18+k) periods; k = 15 never wraps.
std::int64_t ESPWrapMask(unsigned k) { return k < 15 ? std::int64_t{1} << (18 + k) : 0; }

// %.17g prints enough digits to tell any two doubles apart in the logs.
std::string DoubleText(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

}  // namespace

// Only bits 12..14 are read, so bit 15 (lost data) makes no difference; the value 7 gives mkNone.
TMeasurementKind MeasurementKind(std::uint16_t header) {
  switch ((header >> 12) & 7) {
    case 0:
    case 1: return TMeasurementKind::mkPhase;
    case 2:
    case 3: return TMeasurementKind::mkFrequency;
    case 4:
    case 5: return TMeasurementKind::mkPhaseDifference;
    case 6: return TMeasurementKind::mkRawData;
    default: return TMeasurementKind::mkNone;
  }
}

// Example: header 0x0302 gives index 3 from bits 8..11, plus 14 for bit 1, which makes 17, so the
// shift is 15 and the divisor is 25000.
TAveraging AveragingOfHeader(std::uint16_t header) {
  int index = (header >> 8) & 0xF;
  if ((header & 0x0002) != 0) index += 14;
  // Extended indexes above 20 name no interval; the slowest entry keeps the scaling finite.
  index = std::min(index, 20);
  return {kAveragingShift[index], kAveragingDivisor[index]};
}

TVQ_ValueDecoder::TVQ_ValueDecoder(int logId, std::string dbgTag) : FLogId(logId), FDbgTag(std::move(dbgTag)) {}

void TVQ_ValueDecoder::Reset() {
  FPhaseDoubleOld.fill(0);
  FExpoAlt.fill(0);
  FNumAlt.fill(0);
  FHigh.fill(0);
  FNachkommas.fill(0);
}

// Nothing changes while old is 0, as on the first sample after Reset. If the exponent rose by one,
// a drop adds 2^(d+16) and a jump above old + 2^(d+16) removes it. At the same exponent a drop
// adds 2^(d+17). If the exponent fell by one, bits 2..3 of the previous nibble together with bit 3
// of the new code choose the step. Any other exponent change resets the count to 0.
void TVQ_ValueDecoder::ColdfirePhase(std::size_t ch, double x, int d, std::uint8_t c) {
  const double old = FPhaseDoubleOld[ch];
  const int dOld = FExpoAlt[ch];
  std::int64_t w = FHigh[ch];
  if (old > 0) {
    const std::int64_t step16 = std::int64_t{1} << (d + 16);
    const std::int64_t step17 = std::int64_t{1} << (d + 17);
    if (d == dOld + 1) {
      if (x < old)
        w += step16;
      else if (x > old + static_cast<double>(step16))
        w -= step16;
    } else if (d == dOld) {
      if (x < old) w += step17;
    } else if (dOld == d + 1) {
      if (x < old) {
        const bool bit3 = (c & 0x08) != 0;
        switch (FNumAlt[ch] & 0x0C) {
          case 0x4:
            if (!bit3) w += step17;
            break;
          case 0x8: w += step17; break;
          case 0xC: w += bit3 ? step17 : std::int64_t{1} << (d + 18); break;
          default: break;
        }
      }
    } else {
      w = 0;
    }
  }
  FHigh[ch] = KeepWrapCount(w);
  FPhaseDoubleOld[ch] = x;
  FExpoAlt[ch] = d;
  FNumAlt[ch] = c & 0x0F;
}

// A trailing partial record is ignored. Raw-data and unknown headers return 0 and leave both out
// and the phase state untouched.
int TVQ_ValueDecoder::DecodeColdfire(std::uint16_t header, std::span<const std::uint8_t> data, TDecodedValues& out) {
  const TMeasurementKind kind = MeasurementKind(header);
  if (kind == TMeasurementKind::mkRawData || kind == TMeasurementKind::mkNone) return 0;
  const int count = static_cast<int>(std::min<std::size_t>(kValueChannels, data.size() / kColdfireValueSize));
  const bool averaged = IsAveragedHeader(header);
  const TAveraging avg = AveragingOfHeader(header);
  for (int i = 0; i < count; ++i) {
    const auto ch = static_cast<std::size_t>(i);
    const std::uint8_t* p = data.data() + ch * kColdfireValueSize;
    const std::uint8_t c = p[0];
    // The high nibble of the first byte is the exponent, with 0 meaning 16. The low nibble plus
    // the next six bytes form a 52-bit mantissa. Example: c = 0x35 gives d = 3 and top mantissa
    // bits 0x5.
    const int d = c > 15 ? c >> 4 : 16;
    std::uint64_t m = c & 0x0F;
    for (int b = 1; b < 7; ++b) m = m << 8 | p[b];
    TDecodedValue& v = out[ch];
    v.IsPhase = false;
    switch (kind) {
      case TMeasurementKind::mkPhase: {
        // The value is m * 2^(d-35), scaled by 2^shift / divisor when averaged. Example: m = 2^35
        // and d = 1 give 2.0 unaveraged.
        const double x = averaged ? std::ldexp(static_cast<double>(m), d + avg.Shift - 35) / avg.Divisor
                                  : std::ldexp(static_cast<double>(m), d - 35);
        ColdfirePhase(ch, x, d, c);
        const double whole = std::trunc(x);
        // The whole part plus the wrap count gives the extended phase; the fraction keeps the part
        // below one period.
        v.Phase.whole = static_cast<std::int64_t>(whole) + FHigh[ch];
        v.Phase.fraction = x - whole;
        v.Value = x;
        v.Decimals = kColdfireDecimals[d];
        v.IsPhase = true;
        break;
      }
      case TMeasurementKind::mkFrequency:
        // The divisor is applied once when the header is not averaged and twice when it is; with
        // header bits 8..11 and bit 1 clear the divisor is 1.
        v.Value = averaged ? std::ldexp(static_cast<double>(m), d + avg.Shift - 35) / avg.Divisor / avg.Divisor
                           : std::ldexp(static_cast<double>(m), d - 35) / avg.Divisor;
        v.Decimals = static_cast<std::uint8_t>(kColdfireDecimals[d] + 5);
        break;
      default: {  // phase difference: signed 52-bit mantissa, sign shown apart from the magnitude
        const bool negative = (m & kMantissaSign) != 0;
        // Two's complement within 52 bits. Example: m = 2^52 - 1 has the sign bit set and gives
        // magnitude 1.
        const std::uint64_t magnitude = negative ? kMantissaRange - m : m;
        // When a payload holds more than one value, channel 0 is never averaged.
        const bool averageThis = averaged && !(i == 0 && count > 1);
        const double x = averageThis ? std::ldexp(static_cast<double>(magnitude), d + avg.Shift - 35) / avg.Divisor
                                     : std::ldexp(static_cast<double>(magnitude), d - 35);
        v.Value = negative ? -x : x;
        v.Decimals = kColdfireDecimals[d];
        break;
      }
    }
    FNachkommas[ch] = v.Decimals;
  }
  return count;
}

// A drop below the previous sample adds one wrap of 2^(18+k) periods. The previous value is
// replaced on every call, including invalid ones.
void TVQ_ValueDecoder::ESPPhase(std::size_t ch, double x, unsigned k, TDecodedValue& v) {
  const double old = FPhaseDoubleOld[ch];
  const std::int64_t mask = ESPWrapMask(k);
  if (old > x && mask != 0) {
    FHigh[ch] = KeepWrapCount(FHigh[ch] + mask);
    if (ch == 0)
      log::Info(FLogId, FDbgTag + ".ReadESPPhase[1] Overflow old=" + DoubleText(old) + " new=" + DoubleText(x) +
                            " Mask=" + std::to_string(mask));
  }
  FPhaseDoubleOld[ch] = x;
  if (x < 0) log::Info(FLogId, FDbgTag + ".ReadESPPhase[" + std::to_string(ch + 1) + "] Double < 0 =" + DoubleText(x));
  // Beyond this limit, or for NaN and infinity, truncating to int64 could overflow. Such values
  // fall back to the wrap count alone with fraction 0.
  if (std::isfinite(x) && std::fabs(x) < kSplitLimit) {
    const double whole = std::trunc(x);
    v.Phase.whole = static_cast<std::int64_t>(whole) + FHigh[ch];
    v.Phase.fraction = x - whole;
    v.Phase.Normalize();
  } else {
    log::Info(FLogId, FDbgTag + ".ReadESPPhase[" + std::to_string(ch + 1) + "] invalid Phase");
    v.Phase.whole = FHigh[ch];
    v.Phase.fraction = 0;
  }
}

int TVQ_ValueDecoder::DecodeESP(std::uint16_t header, std::span<const std::uint8_t> data, TDecodedValues& out) {
  const TMeasurementKind kind = MeasurementKind(header);
  if (kind == TMeasurementKind::mkRawData || kind == TMeasurementKind::mkNone) return 0;
  const int count = static_cast<int>(std::min<std::size_t>(kValueChannels, data.size() / kESPValueSize));
  for (int i = 0; i < count; ++i) {
    const auto ch = static_cast<std::size_t>(i);
    // Bits 58..61 of the little-endian word carry the range index k.
    const std::uint64_t raw = wire_bytes::LoadLE64(data.data() + ch * kESPValueSize);
    const auto k = static_cast<unsigned>((raw >> 58) & 0xF);
    TDecodedValue& v = out[ch];
    v.Decimals = kESPDecimals[k];
    v.IsPhase = false;
    switch (kind) {
      case TMeasurementKind::mkPhase: {
        // The range index sits in exponent bits a phase never needs; put the true bits back.
        const auto top = static_cast<std::uint8_t>(raw >> 56);
        // Bits 58..61 become all ones when bit 62 is clear and all zeros when it is set. The sign
        // and bits 56..57 are kept.
        const std::uint8_t trueTop = (top & 0x40) == 0 ? static_cast<std::uint8_t>((top & 0xC3) | 0x3C)
                                                       : static_cast<std::uint8_t>(top & 0xC3);
        const double x = std::bit_cast<double>((raw & 0x00FFFFFFFFFFFFFFull) | std::uint64_t{trueTop} << 56);
        ESPPhase(ch, x, k, v);
        v.Value = x;
        v.IsPhase = true;
        break;
      }
      // Frequencies are divided by 1000, and a phase difference passes through as the plain
      // double; both still take Decimals from k.
      case TMeasurementKind::mkFrequency: v.Value = std::bit_cast<double>(raw) / 1000; break;
      default: v.Value = std::bit_cast<double>(raw); break;
    }
    FNachkommas[ch] = v.Decimals;
  }
  return count;
}

}  // namespace vq

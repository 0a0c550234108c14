/*
 * Decodes WQD counter data into values. DecodeCounterValues takes the single or record form from
 * wqdMode, or from the data length in auto mode. Each value is (n + (a − b) / 2000) × 100, capped
 * at kCounterValueMax. Record decoding checks marker bits and stops at the first bad record,
 * keeping the values decoded before it.
 */
#include "reports/counter_values.hpp"

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

constexpr std::size_t kColdfireRecord = 7;
constexpr std::size_t kESPRecord = 8;
constexpr std::size_t kColdfireSingle = 6;
constexpr std::size_t kESPSingle = 8;

// Example: a=1500, b=500, n=10 gives (10 + 0.5) × 100 = 1050; only the upper end is capped.
double CounterValue(std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  const double value = (n + (static_cast<double>(a) - static_cast<double>(b)) / 2000.0) * 100.0;
  return std::min(value, kCounterValueMax);
}

void DecodeSingle(std::span<const std::uint8_t> d, TVQ_PeerType peer, TCounterValues& result) {
  // The ESP single form is eight bytes, but only the first six are read.
  if (d.size() != (peer == ptESP ? kESPSingle : kColdfireSingle)) return;  // no line
  // a is 12 bits from d[0] and d[1]'s low nibble, b 12 bits from d[1]'s high nibble and d[2], n 24
  // bits little-endian.
  const std::uint32_t a = d[0] | (d[1] & 0x0Fu) << 8;
  const std::uint32_t b = (d[1] >> 4) | static_cast<std::uint32_t>(d[2]) << 4;
  const std::uint32_t n = d[3] | static_cast<std::uint32_t>(d[4]) << 8 | static_cast<std::uint32_t>(d[5]) << 16;
  result.Form = TCounterValues::cfSingle;
  result.Values.push_back(CounterValue(a, b, n));
}

void DecodeRecords(std::span<const std::uint8_t> d, TVQ_PeerType peer, TCounterValues& result) {
  const std::size_t size = peer == ptESP ? kESPRecord : kColdfireRecord;
  // ESP data of 9 to 15 bytes is reported as code only, with no values.
  if (peer == ptESP && d.size() > kESPSingle && d.size() < 2 * kESPRecord) {
    result.Form = TCounterValues::cfCodeOnly;
    return;
  }
  result.Form = TCounterValues::cfRecords;
  // E.g. Coldfire data of 15 bytes is not a whole number of 7-byte records, so no value is
  // decoded.
  if (d.size() % size != 0) {
    result.SyncError = true;
    result.LengthError = true;
    return;
  }
  const std::size_t count = d.size() / size;
  result.Values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = d.data() + i * size;
    const bool last = i + 1 == count;
    // The first byte's top bit is always set, the second's only in records before the last, the
    // third's and fourth's never.
    const bool markersOk = (r[0] & 0x80) != 0 && ((r[1] & 0x80) != 0) == !last && (r[2] & 0x80) == 0 &&
                           (r[3] & 0x80) == 0;
    if (!markersOk) {
      result.SyncError = true;
      result.ErrorRecord = i;
      return;
    }
    // a and b are 14 bits from the low seven bits of two bytes; n is 24 bits from bytes 4..6, and
    // ESP's eighth byte is not read.
    const std::uint32_t a = (r[1] & 0x7Fu) << 7 | (r[0] & 0x7Fu);
    const std::uint32_t b = (r[3] & 0x7Fu) << 7 | (r[2] & 0x7Fu);
    const std::uint32_t n = r[4] | static_cast<std::uint32_t>(r[5]) << 8 | static_cast<std::uint32_t>(r[6]) << 16;
    result.Values.push_back(a * b == 0 ? kCounterValueNoSignal : CounterValue(a, b, n));
  }
}

}  // namespace

TCounterValues DecodeCounterValues(std::span<const std::uint8_t> data, TVQ_PeerType peer, int wqdMode) {
  TCounterValues result;
  bool single = wqdMode == wqdSingle;
  if (wqdMode != wqdSingle && wqdMode != wqdRecords)
    single = data.size() < (peer == ptESP ? kESPSingle + 1 : kColdfireSingle + 1);
  if (single)
    DecodeSingle(data, peer, result);
  else
    DecodeRecords(data, peer, result);
  return result;
}

void AppendCounterField(std::string& out, double value, char separator) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%13.2f;", value);
  if (n <= 0) return;
  // snprintf returns the untruncated length, so a huge value is clamped to the bytes actually
  // written.
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1);
  std::replace(buffer, buffer + length, '.', separator);
  out.append(buffer, length);
}

}  // namespace vq

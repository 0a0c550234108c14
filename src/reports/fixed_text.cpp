/*
 * Formats doubles in fixed-point text with a chosen separator, for magnitudes below 2^63 without
 * printf. Each value is split into a whole part and a fraction. The fraction is scaled to the
 * wanted decimals with exact round-half-to-even, and a carry moves into the whole. Digits are
 * written from a two-digit table. Larger values, infinities and NaN go through snprintf.
 */
#include "reports/fixed_text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vq::fixed_text {

namespace {

// kPow10[d] is 10^d; 10^19 is the largest power of ten below 2^64.
constexpr std::uint64_t kPow10[kMaxDecimals + 1] = {1ull,
                                                    10ull,
                                                    100ull,
                                                    1000ull,
                                                    10000ull,
                                                    100000ull,
                                                    1000000ull,
                                                    10000000ull,
                                                    100000000ull,
                                                    1000000000ull,
                                                    10000000000ull,
                                                    100000000000ull,
                                                    1000000000000ull,
                                                    10000000000000ull,
                                                    100000000000000ull,
                                                    1000000000000000ull,
                                                    10000000000000000ull,
                                                    100000000000000000ull,
                                                    1000000000000000000ull,
                                                    10000000000000000000ull};

// The digits of n (0..99) sit at offset 2n, e.g. "42" at 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly `count` digits of v, leading zeros included.
void WriteDigits(char* out, std::uint64_t v, int count) {
  // Fills from the right, two digits per step; v=7 with count 3 gives "007", and digits beyond
  // count are dropped.
  char* p = out + count;
  while (count >= 2) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    p[0] = kDigitPairs[pair];
    p[1] = kDigitPairs[pair + 1];
    count -= 2;
  }
  if (count == 1) *--p = static_cast<char>('0' + v % 10);
}

constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

std::uint64_t ScaledFraction(double fraction, int decimals, bool wholeIsOdd) {
  // fraction = mantissa * 2^-shift exactly; the product with 10^decimals needs at most
  // 53 + 64 bits, so a 128-bit integer holds it and the rounding is exact.
  const auto bits = std::bit_cast<std::uint64_t>(fraction);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int shift;
  // Subnormals have no hidden bit and a fixed shift of 1074.
  if (exponent == 0) {
    if (mantissa == 0) return 0;
    shift = 1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    shift = 1075 - exponent;
  }
  if (shift <= 0) return kPow10[decimals];  // not a fraction; callers never pass one
  // Below 2^-117 the product stays under half a unit of the last decimal.
  if (shift >= 120) return 0;
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * kPow10[decimals];
  const unsigned __int128 one = 1;
  // fraction < 1, so the quotient is below 10^decimals and fits in 64 bits.
  auto quotient = static_cast<std::uint64_t>(product >> shift);
  const unsigned __int128 rest = product & ((one << shift) - 1);
  const unsigned __int128 half = one << (shift - 1);
  // With no decimals the last kept digit is the whole part's, so its parity decides ties.
  const bool odd = decimals > 0 ? (quotient & 1) != 0 : wholeIsOdd;
  // Example: 0.125 at 2 decimals has mantissa 2^52 and shift 55, quotient 12 and rest exactly
  // half; 12 is even, so it stays 12 and prints "0.12". At 0 decimals, 2.5 stays 2 and 3.5 becomes
  // 4.
  if (rest > half || (rest == half && odd)) ++quotient;
  return quotient;
}

char* WriteUnsigned(char* out, std::uint64_t v) {
  int count = 1;
  // Counts the digits first so WriteDigits can fill from the right; 0 gives "0".
  for (std::uint64_t t = v; t >= 10; t /= 10) ++count;
  WriteDigits(out, v, count);
  return out + count;
}

std::size_t FormatParts(char* out, bool negative, std::uint64_t whole, double fraction, int decimals, char separator) {
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  std::uint64_t scaled = ScaledFraction(fraction, decimals, (whole & 1) != 0);
  // Rounding may reach a whole unit: 0.999 at two decimals scales to 100, becoming 0 with whole+1,
  // so "1.00".
  if (scaled >= kPow10[decimals]) {
    scaled -= kPow10[decimals];
    ++whole;
  }
  char* p = out;
  // The sign comes from signbit, so -0.0 gives "-0" and -0.001 at two decimals gives "-0.00".
  if (negative) *p++ = '-';
  p = WriteUnsigned(p, whole);
  if (decimals > 0) {
    *p++ = separator;
    WriteDigits(p, scaled, decimals);
    p += decimals;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t FormatDouble(char* out, double value, int decimals, char separator) {
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  const double magnitude = std::fabs(value);
  // Below 2^63 the truncated whole fits in uint64, even after the carry adds one.
  if (magnitude < kTwoPow63) {
    const double whole = std::trunc(magnitude);
    return FormatParts(out, std::signbit(value), static_cast<std::uint64_t>(whole), magnitude - whole, decimals,
                       separator);
  }
  // Huge, infinite or not a number: rare enough for printf.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  // A negative snprintf result writes nothing, and the copy never exceeds kCapacity.
  const std::size_t length = std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, kCapacity);
  std::memcpy(out, buffer, length);
  std::replace(out, out + length, '.', separator);
  return length;
}

std::string FormatDouble(double value, int decimals, char separator) {
  char buffer[kCapacity];
  // Uses a kCapacity stack buffer, the limit the pointer form respects.
  return std::string(buffer, FormatDouble(buffer, value, decimals, separator));
}

}  // namespace vq::fixed_text

// Fixed-point number text for report lines, without printf.
//
// A 24-channel report line holds 24 numbers with 7 to 16 decimals; formatting them with
// snprintf dominates the conversion. These functions produce exactly the text of
// printf("%.*f") (the exact binary value rounded to the nearest, ties to even, like glibc)
// for any double, with the decimal point replaced by the given separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq::fixed_text {

inline constexpr int kMaxDecimals = 19;
// Room for a sign, 20 integer digits, the separator and kMaxDecimals digits.
inline constexpr std::size_t kCapacity = 48;

// round(fraction * 10^decimals) for 0 <= fraction < 1 and decimals 0..kMaxDecimals, rounded as
// printf rounds: to the nearest, an exact tie to an even last digit, which for 0 decimals is
// the last digit of the whole part (`wholeIsOdd`). The result is 10^decimals when the
// fraction rounds up to a whole unit.
std::uint64_t ScaledFraction(double fraction, int decimals, bool wholeIsOdd = false);

// "[-]<whole><sep><decimals digits>" for the value whole + fraction, 0 <= fraction < 1, with
// a rounding carry moved into the whole part. No separator when decimals is 0, as printf.
// `out` must hold kCapacity bytes; returns the length.
std::size_t FormatParts(char* out, bool negative, std::uint64_t whole, double fraction, int decimals, char separator);

// printf("%.*f", decimals, value) with the separator. Text beyond kCapacity bytes (values of
// 2^63 and more with many decimals) is cut; report fields are shorter than that anyway.
// Decimals are clamped to 0..kMaxDecimals.
std::size_t FormatDouble(char* out, double value, int decimals, char separator);
std::string FormatDouble(double value, int decimals, char separator = '.');

// Writes v in decimal; returns the end. `out` must hold 20 bytes.
char* WriteUnsigned(char* out, std::uint64_t v);

}  // namespace vq::fixed_text

/*
 * Checks fixed_text::FormatDouble against the C library's "%.*f" output on chosen ties, carries
 * and extremes, and on 200000 random values with both decimal separators. FormatParts and
 * ScaledFraction, the whole-plus-fraction pieces, are checked directly for carry and
 * round-half-to-even.
 */
#include "reports/fixed_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace vq {
namespace {

// This is the reference formatter. It swaps in the separator and cuts the text to kCapacity
// characters, so FormatDouble must cut over-long output at the same length.
std::string Printf(double value, int decimals, char separator = '.') {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string s = buffer;
  std::replace(s.begin(), s.end(), '.', separator);
  return s.substr(0, fixed_text::kCapacity);
}

TEST(FixedText, MatchesPrintfOnTiesAndCarries) {
  struct Case {
    double value;
    int decimals;
  } cases[] = {
      {0.5, 0},        {1.5, 0},         {2.5, 0},          {0.125, 2},        {0.375, 2},  // exact ties: to even
      {0.99999999, 7}, {5.999999999999, 7}, {9.9999999999995, 11}, {0.0, 11},  {1e-300, 16},
      {4.9406564584124654e-324, 19},      {0.1, 19},         {123456.78901234567, 16},    {1e18 + 0.5, 3},
      {9223372036854774784.0, 19},        {-0.25, 7},        {-0.0, 2},         {-12.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.decimals);
    EXPECT_EQ(fixed_text::FormatDouble(c.value, c.decimals), Printf(c.value, c.decimals));
  }
}

TEST(FixedText, MatchesPrintfOnManyValues) {
  // A fixed seed makes the 200000 cases the same on every run.
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> decimals(0, fixed_text::kMaxDecimals);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 66);
  for (int i = 0; i < 200000; ++i) {
    double value;
    switch (i % 4) {
      case 0: value = std::ldexp(unit(random), exponent(random)); break;  // any magnitude, huge ones included
      case 1: value = std::bit_cast<double>(random()); break;             // any bit pattern: NaN, inf, subnormal
      // k / 1e7 + 0.5e-7 lies close to a tie at the seventh decimal, where rounding errors would
      // show.
      case 2: value = static_cast<double>(random() % 100000000) / 1e7 + 0.5e-7; break;  // near decimal ties
      // An integer of up to 53 bits scaled by 2^0 to 2^-39 is an exact binary fraction, so every
      // digit printf shows is exact.
      default: value = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 40)); break;
    }
    if (i % 3 == 0) value = -value;
    const int d = decimals(random);
    const char separator = i % 2 == 0 ? '.' : ',';
    // ASSERT stops at the first mismatch, and hexfloat prints the exact input.
    ASSERT_EQ(fixed_text::FormatDouble(value, d, separator), Printf(value, d, separator))
        << "value " << std::hexfloat << value << " decimals " << d;
  }
}

TEST(FixedText, PartsCarryIntoTheWholeNumber) {
  char out[fixed_text::kCapacity];
  // 0.999999999999 rounded to 7 decimals becomes 1.0000000, so the fraction shows zeros and the
  // whole part 2^62 carries to ...905.
  const std::size_t n = fixed_text::FormatParts(out, false, 4611686018427387904ull, 0.999999999999, 7, ',');
  EXPECT_EQ(std::string(out, n), "4611686018427387905,0000000");
  const std::size_t m = fixed_text::FormatParts(out, true, 0, 0.25, 2, '.');
  EXPECT_EQ(std::string(out, m), "-0.25");
  // ScaledFraction scales by 10^decimals and rounds: 0.5 is a tie and goes to even 0, while 0.75
  // rounds to 1.
  EXPECT_EQ(fixed_text::ScaledFraction(0.5, 0), 0u);  // tie to even
  EXPECT_EQ(fixed_text::ScaledFraction(0.75, 0), 1u);
}

}  // namespace
}  // namespace vq

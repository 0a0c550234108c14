/*
 * Checks that FormatDateTimePicture expands picture elements and quoted literals for a TDateTime
 * given as a day count plus a day fraction. It also checks that NaN and out-of-range values print
 * as day zero, and that UtcNow returns a day count later than the start of 2024.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/datetime_picture.hpp"

namespace vq {
namespace {

// 2024-03-05 07:08:09.045
const TDateTime kWhen = 45356.0 + (7 * 3600.0 + 8 * 60.0 + 9.045) / 86400.0;

TEST(DateTimePicture, ElementsAndLiterals) {
  struct TCase {
    const char* picture;
    const char* text;
  };
  // A single z prints the milliseconds unpadded (45), while zzz pads them to three digits. An
  // empty picture gives empty text, and a character that is not an element, such as X, is copied
  // as it stands.
  const TCase cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"yy/m/d h:n:s", "24/3/5 7:8:9"},
      {"dd.mm.yyyy hh:mm", "05.03.2024 07:08"},   // mm after an hour element: minutes
      {"hh:mm:ss", "07:08:09"},
      {"'Time' hh\"h\"", "Time 07h"},
      {"z", "45"},
      {"", ""},
      {"X", "X"},
  };
  for (const TCase& c : cases) EXPECT_EQ(FormatDateTimePicture(c.picture, kWhen), c.text) << c.picture;
}

TEST(DateTimePicture, TimesNoClockGivesAreTheStartOfTheEpoch) {
  for (const double v : {std::nan(""), 1e300, -1e300})
    EXPECT_EQ(FormatDateTimePicture("yyyy-mm-dd", v), "1899-12-30") << v;
}

TEST(DateTimePicture, UtcNowIsAfter2024) { EXPECT_GT(UtcNow(), 45292.0); }

}  // namespace
}  // namespace vq

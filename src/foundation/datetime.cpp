/*
 * Converts between calendar dates and TDateTime (days since 1899-12-30, time of day as the
 * fraction) and renders such values as text. Both directions pass through a day count since
 * 1970-01-01, shifted by kEpochOffset, and every formatter decodes first.
 */
#include "foundation/datetime.hpp"

#include <cmath>
#include <cstdio>

namespace vq {

namespace {
// Days from 0001-01-01 (proleptic Gregorian) using the civil-from-days inverse.
long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March so that a leap day falls last; January and February are handled
  // as months of the year before.
  y -= m <= 2 ? 1 : 0;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

// Inverse of DaysFromCivil: the same March-based years and 400-year eras, with month and year
// moved back to January-based at the end.
void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// A negative count (-25569), so 1970-01-01 00:00 encodes as 0 - (-25569) = 25569.0.
const long kEpochOffset = DaysFromCivil(1899, 12, 30);
}  // namespace

TDateTime EncodeDateTime(const platform::LocalTime& t) {
  const long days = DaysFromCivil(t.year, t.month, t.day) - kEpochOffset;
  // Time of day as a share of a day in milliseconds: 12:00 gives 43200000 / 86400000 = 0.5.
  const double frac = (t.hour * 3600000.0 + t.minute * 60000.0 + t.second * 1000.0 + t.millisecond) / 86400000.0;
  return static_cast<double>(days) + frac;
}

platform::LocalTime DecodeDateTime(TDateTime value) {
  platform::LocalTime t;
  // floor keeps the fraction non-negative: -0.25 splits into day -1 and 0.75, i.e. 18:00 on
  // 1899-12-29.
  const double dayPart = std::floor(value);
  long ms = std::lround((value - dayPart) * 86400000.0);
  long days = static_cast<long>(dayPart);
  // Rounding can reach a whole day (23:59:59.9996 gives 86400000 ms); that becomes 00:00:00.000 of
  // the next day instead of hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  CivilFromDays(days + kEpochOffset, t.year, t.month, t.day);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

TDateTime Now() { return EncodeDateTime(platform::LocalTimeNow()); }

std::string FormatDateTime(TDateTime value) {
  const auto t = DecodeDateTime(value);
  char buf[48];
  // Seconds only; the milliseconds are dropped, not rounded in.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string FormatTimeOfDay(const platform::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

std::string FormatFileStamp(const platform::LocalTime& t, bool withMs) {
  char buf[48];
  if (withMs)
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
  else
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
  return buf;
}

}  // namespace vq

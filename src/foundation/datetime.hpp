// Date-time values as the library exchanges them: days since 1899-12-30 as a double,
// local time, with the fraction as the time of day.
#pragma once

#include <string>

#include "platform/platform.hpp"

namespace vq {

using TDateTime = double;

TDateTime Now();
TDateTime EncodeDateTime(const platform::LocalTime& t);
platform::LocalTime DecodeDateTime(TDateTime value);

// "yyyy-mm-dd hh:nn:ss", the library's date-time text in logs and statistics.
std::string FormatDateTime(TDateTime value);
// "hh:nn:ss.zzz"
std::string FormatTimeOfDay(const platform::LocalTime& t);
// "YYYYMMDD_hhnnss", and with ".zzz" when withMs is set.
std::string FormatFileStamp(const platform::LocalTime& t, bool withMs = false);

}  // namespace vq

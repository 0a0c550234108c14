// Date-time pictures: the format texts with which TCP clients ask for time prefixes on their
// lines ("yyyy-mm-dd hh:nn:ss.zzz"). Elements: yyyy yy (year), mm m (month, or minutes right
// after an hour element), dd d (day), hh h (hour), nn n (minute), ss s (second), zzz z
// (millisecond); text in double or single quotes is copied without its quotes; every other
// character is copied as it stands.
#pragma once

#include <string>
#include <string_view>

#include "foundation/datetime.hpp"

namespace vq {

std::string FormatDateTimePicture(std::string_view picture, TDateTime value);

// Now in UTC, as days since 1899-12-30.
TDateTime UtcNow();

}  // namespace vq

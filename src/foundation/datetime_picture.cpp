#include "foundation/datetime_picture.hpp"

#include <cctype>
#include <chrono>
#include <cmath>

namespace vq {

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 in days since 1899-12-30

// How many times `c` repeats from `at` on, case ignored, counted no further than the longest
// element (4): a peer's picture of thousands of equal letters must cost a pass, not its square.
std::size_t RunLength(std::string_view s, std::size_t at, char c) {
  constexpr std::size_t kLongestElement = 4;
  std::size_t n = 0;
  while (n < kLongestElement && at + n < s.size() && std::tolower(static_cast<unsigned char>(s[at + n])) == c) ++n;
  return n;
}

// A picture may hold thousands of elements, each formatted for every line: digits by hand.
void Number(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  auto v = static_cast<unsigned>(value < 0 ? -value : value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out += '-';
  for (int i = n + (value < 0 ? 1 : 0); i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

TDateTime UtcNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  return kUnixEpochDays + ms / 86400000.0;
}

std::string FormatDateTimePicture(std::string_view picture, TDateTime value) {
  // Years 1 to 9999; anything beyond is no time a card or a clock gives.
  if (!std::isfinite(value) || value < -693593.0 || value > 2958466.0) value = 0;
  const platform::LocalTime t = DecodeDateTime(value);
  std::string out;
  out.reserve(picture.size() + 8);
  bool afterHour = false;  // "mm" right after an hour element means minutes
  for (std::size_t i = 0; i < picture.size();) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(picture[i])));
    if (picture[i] == '"' || picture[i] == '\'') {
      const std::size_t end = picture.find(picture[i], i + 1);
      const std::size_t stop = end == std::string_view::npos ? picture.size() : end;
      out.append(picture.substr(i + 1, stop - i - 1));
      i = end == std::string_view::npos ? picture.size() : end + 1;
      continue;
    }
    std::size_t n = RunLength(picture, i, c);
    switch (c) {
      case 'y':
        if (n >= 4) {
          Number(out, t.year, 4);
          n = 4;
        } else {
          Number(out, t.year % 100, 2);
          n = std::min<std::size_t>(n, 2);
        }
        break;
      case 'm':
        n = std::min<std::size_t>(n, 2);
        Number(out, afterHour ? t.minute : t.month, static_cast<int>(n));
        afterHour = false;
        i += n;
        continue;
      case 'd':
        n = std::min<std::size_t>(n, 2);
        Number(out, t.day, static_cast<int>(n));
        break;
      case 'h':
        n = std::min<std::size_t>(n, 2);
        Number(out, t.hour, static_cast<int>(n));
        afterHour = true;
        i += n;
        continue;
      case 'n':
        n = std::min<std::size_t>(n, 2);
        Number(out, t.minute, static_cast<int>(n));
        break;
      case 's':
        n = std::min<std::size_t>(n, 2);
        Number(out, t.second, static_cast<int>(n));
        break;
      case 'z':
        if (n >= 3) {
          Number(out, t.millisecond, 3);
          n = 3;
        } else {
          Number(out, t.millisecond, 1);
          n = 1;
        }
        break;
      default:
        out += picture[i];
        // Separators between the hour and its minutes keep "hh:mm" reading as minutes.
        if (std::isalpha(static_cast<unsigned char>(picture[i]))) afterHour = false;
        ++i;
        continue;
    }
    afterHour = false;
    i += n;
  }
  return out;
}

}  // namespace vq

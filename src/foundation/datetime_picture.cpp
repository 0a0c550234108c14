/*
 * Parses a date-time picture once into pieces: literal text kept in one shared string, and number
 * elements with their minimum widths. Values are then formatted from those pieces without parsing
 * again. Render decodes a value once and appends each piece, optionally leaving out the
 * millisecond elements and recording where they belong. Key groups values by the finest element so
 * a caller can reuse a text for values that format alike.
 */
#include "foundation/datetime_picture.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace vq {

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 in days since 1899-12-30
constexpr std::int64_t kDayMs = 86400000;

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
  // Digits are collected lowest first and written reversed; width pads with zeros, counting the
  // sign, and never cuts: width 2 gives "07" for 7 and "2024" for 2024.
  auto v = static_cast<unsigned>(value < 0 ? -value : value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out += '-';
  for (int i = n + (value < 0 ? 1 : 0); i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Years 1 to 9999; anything beyond is no time a card or a clock gives.
TDateTime Clamped(TDateTime value) {
  // NaN, infinities and out-of-range values become 0, which renders as 1899-12-30 00:00:00.
  return !std::isfinite(value) || value < -693593.0 || value > 2958466.0 ? 0 : value;
}

}  // namespace

TDateTimePicture::TDateTimePicture(std::string_view picture) : FResolutionMs(kDayMs) {
  bool afterHour = false;  // "mm" right after an hour element means minutes
  for (std::size_t i = 0; i < picture.size();) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(picture[i])));
    if (picture[i] == '"' || picture[i] == '\'') {
      // An unclosed quote takes the rest of the picture as text, an empty pair adds nothing, and
      // quoted text leaves afterHour unchanged.
      const std::size_t end = picture.find(picture[i], i + 1);
      const std::size_t stop = end == std::string_view::npos ? picture.size() : end;
      AddText(picture.substr(i + 1, stop - i - 1));
      i = end == std::string_view::npos ? picture.size() : end + 1;
      continue;
    }
    std::size_t n = RunLength(picture, i, c);
    switch (c) {
      case 'y':
        // Four or more y's take four and print four digits; otherwise at most two are taken and
        // two digits printed, so "yyy" becomes two two-digit years.
        n = n >= 4 ? 4 : std::min<std::size_t>(n, 2);
        Add(n == 4 ? TElement::Year4 : TElement::Year2, n == 4 ? 4 : 2);
        break;
      case 'm':
        n = std::min<std::size_t>(n, 2);
        Add(afterHour ? TElement::Minute : TElement::Month, static_cast<int>(n));
        afterHour = false;
        i += n;
        // continue skips the reset below; for h this keeps afterHour set for a following m.
        continue;
      case 'd':
        n = std::min<std::size_t>(n, 2);
        Add(TElement::Day, static_cast<int>(n));
        break;
      case 'h':
        n = std::min<std::size_t>(n, 2);
        Add(TElement::Hour, static_cast<int>(n));
        afterHour = true;
        i += n;
        continue;
      case 'n':
        n = std::min<std::size_t>(n, 2);
        Add(TElement::Minute, static_cast<int>(n));
        break;
      case 's':
        n = std::min<std::size_t>(n, 2);
        Add(TElement::Second, static_cast<int>(n));
        break;
      case 'z':
        // Only a run of three takes three; a run of one or two takes one z, so "zz" gives two
        // one-digit elements, each printing all its digits.
        n = n >= 3 ? 3 : 1;
        Add(n == 3 ? TElement::Milli3 : TElement::Milli, static_cast<int>(n == 3 ? 3 : 1));
        break;
      default:
        // Digits, spaces and punctuation keep afterHour, so "hh:mm" gives minutes, while a letter
        // such as in "hhTmm" makes mm the month.
        AddText(picture.substr(i, 1));
        // Separators between the hour and its minutes keep "hh:mm" reading as minutes.
        if (std::isalpha(static_cast<unsigned char>(picture[i]))) afterHour = false;
        ++i;
        continue;
    }
    afterHour = false;
    i += n;
  }
}

void TDateTimePicture::AddText(std::string_view text) {
  if (text.empty()) return;
  // Neighbouring literal characters become one piece: copied at once.
  if (!FPieces.empty() && FPieces.back().Element == TElement::Text) {
    FPieces.back().Length += static_cast<std::uint32_t>(text.size());
  } else {
    FPieces.push_back({TElement::Text, 0, static_cast<std::uint32_t>(FText.size()), static_cast<std::uint32_t>(text.size())});
  }
  FText.append(text);
}

void TDateTimePicture::Add(TElement element, int width) {
  FPieces.push_back({element, static_cast<std::uint8_t>(width), 0, 0});
  std::int64_t ms = kDayMs;
  switch (element) {
    case TElement::Hour: ms = 3600000; break;
    case TElement::Minute: ms = 60000; break;
    case TElement::Second: ms = 1000; break;
    case TElement::Milli3:
    case TElement::Milli: ms = 1; break;
    default: break;
  }
  FResolutionMs = std::min(FResolutionMs, ms);
}

std::int64_t TDateTimePicture::Key(TDateTime value) const {
  // As DecodeDateTime splits a value: whole days, then the milliseconds of the day rounded.
  value = Clamped(value);
  const double day = std::floor(value);
  // Rounded as DecodeDateTime rounds, so equal keys mean equal texts: with "hh:nn", 10:15:00 and
  // 10:15:59.999 share a key.
  const auto ms = static_cast<std::int64_t>(day) * kDayMs + std::llround((value - day) * static_cast<double>(kDayMs));
  const std::int64_t q = ms / FResolutionMs;
  // Floor division: C++ truncates toward zero, so with resolution 1000 a ms of -1 gives key -1,
  // not 0.
  return ms % FResolutionMs < 0 ? q - 1 : q;
}

void TDateTimePicture::AppendTo(std::string& out, TDateTime value) const { Render(out, value, nullptr); }

void TDateTimePicture::AppendWithoutMillis(std::string& out, TDateTime value, std::vector<TMilliSlot>& slots) const {
  Render(out, value, &slots);
}

void TDateTimePicture::Render(std::string& out, TDateTime value, std::vector<TMilliSlot>* slots) const {
  const platform::LocalTime t = DecodeDateTime(Clamped(value));
  for (const TPiece& p : FPieces) {
    if (slots != nullptr && (p.Element == TElement::Milli3 || p.Element == TElement::Milli)) {
      // The offset is into the text built so far, without any milliseconds; nothing is written for
      // the element.
      slots->push_back({out.size(), p.Element == TElement::Milli3});
      continue;
    }
    switch (p.Element) {
      case TElement::Text: out.append(FText, p.At, p.Length); break;
      case TElement::Year4: Number(out, t.year, 4); break;
      case TElement::Year2: Number(out, t.year % 100, 2); break;
      case TElement::Month: Number(out, t.month, p.Width); break;
      case TElement::Day: Number(out, t.day, p.Width); break;
      case TElement::Hour: Number(out, t.hour, p.Width); break;
      case TElement::Minute: Number(out, t.minute, p.Width); break;
      case TElement::Second: Number(out, t.second, p.Width); break;
      case TElement::Milli3: Number(out, t.millisecond, 3); break;
      case TElement::Milli: Number(out, t.millisecond, 1); break;
    }
  }
}

std::string TDateTimePicture::Format(TDateTime value) const {
  std::string out;
  out.reserve(FText.size() + 4 * FPieces.size());
  AppendTo(out, value);
  return out;
}

TDateTime UtcNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // Milliseconds since the Unix epoch turned into days and shifted to the 1899-12-30 origin, with
  // no local-time conversion.
  return kUnixEpochDays + ms / 86400000.0;
}

std::string FormatDateTimePicture(std::string_view picture, TDateTime value) {
  // Parses the picture on every call; a TDateTimePicture held by the caller parses it once.
  return TDateTimePicture(picture).Format(value);
}

}  // namespace vq

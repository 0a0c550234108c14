// Date-time pictures: the format texts with which TCP clients ask for time prefixes on their
// lines ("yyyy-mm-dd hh:nn:ss.zzz"). Elements: yyyy yy (year), mm m (month, or minutes right
// after an hour element), dd d (day), hh h (hour), nn n (minute), ss s (second), zzz z
// (millisecond); text in double or single quotes is copied without its quotes; every other
// character is copied as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/datetime.hpp"

namespace vq {

// A picture taken apart once, for a text that is formatted with it line after line: a
// peer's picture may be thousands of elements long.
class TDateTimePicture {
 public:
  explicit TDateTimePicture(std::string_view picture);
  void AppendTo(std::string& out, TDateTime value) const;
  std::string Format(TDateTime value) const;
  // Where a millisecond element goes in a text made without them.
  struct TMilliSlot {
    std::size_t At;
    bool ThreeDigits;
  };
  // The text without its millisecond elements, and where they go: for a text made line after
  // line, all the rest changes once a second at most.
  void AppendWithoutMillis(std::string& out, TDateTime value, std::vector<TMilliSlot>& slots) const;
  bool HasMillis() const { return FResolutionMs == 1; }
  // Which span of time formats to one text: the value at the picture's finest element
  // (milliseconds since 1899-12-30 divided by that element's length). Two values with the
  // same key give the same text.
  std::int64_t Key(TDateTime value) const;

 private:
  enum class TElement : std::uint8_t { Text, Year4, Year2, Month, Day, Hour, Minute, Second, Milli3, Milli };
  struct TPiece {
    TElement Element;
    std::uint8_t Width;   // digits at least, for the number elements
    std::uint32_t At;     // Text: where in FText, and how long
    std::uint32_t Length;
  };
  void Add(TElement element, int width);
  void AddText(std::string_view text);
  // slots null: the milliseconds are written too.
  void Render(std::string& out, TDateTime value, std::vector<TMilliSlot>* slots) const;

  std::string FText;  // the literal parts, one after the other
  std::vector<TPiece> FPieces;
  std::int64_t FResolutionMs;  // the finest element's length; a day for a picture without time
};

std::string FormatDateTimePicture(std::string_view picture, TDateTime value);

// Now in UTC, as days since 1899-12-30.
TDateTime UtcNow();

}  // namespace vq

// Any bytes as a column file into the stability analysis's column reader.
//
// Input: byte 0 options (tags auto, MJD or seconds; tau0 given or from the tags), the rest
// the file's text.
// Invariants: no crash or sanitizer report; a refused file names a line within the text;
// time and values stay in step, NaN in one where NaN in the other; the measurement count
// matches; the interval is positive; the series is no longer than the fill bound allows;
// what FormatColumns writes of evenly timed readings reads back to the same values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "stability/column_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace vq::analysis;
  const std::uint8_t options = data[0];
  const TimeTags tags[] = {TimeTags::kAuto, TimeTags::kMjd, TimeTags::kSeconds, TimeTags::kAuto};
  const ColumnFileOptions o{DataType::kPhase, tags[options % 4], (options & 0x10) ? 0.25 : 0.0};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  StabilitySeries s;
  try {
    s = ParseColumns(text, o);
  } catch (const ColumnFileError& e) {
    FUZZ_CHECK(e.line() <= lines);
    return 0;
  }
  FUZZ_CHECK(s.time.size() == s.values.size());
  FUZZ_CHECK(s.tau0 > 0);
  FUZZ_CHECK(s.values.size() <= lines + std::max<std::size_t>(std::size_t{1} << 20, 16 * lines) + lines);
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    FUZZ_CHECK(std::isnan(s.time[i]) == std::isnan(s.values[i]));
    points += std::isnan(s.values[i]) ? 0 : 1;
  }
  FUZZ_CHECK(points == s.measurements);
  // Written out and read again: the same readings, in order. (Jittered tags are written as
  // read, and may round to other places at the interval found again.)
  if (s.measurements < 2 || s.values.size() > 4096) return 0;
  for (std::size_t i = 0; i < s.values.size(); ++i)
    if (!std::isnan(s.time[i]) && s.time[i] != static_cast<double>(i) * s.tau0) return 0;
  // With its interval given: a few readings far apart do not tell it again.
  const StabilitySeries back =
      ParseColumns(FormatColumns(s, 60000, "fuzz"), {DataType::kPhase, TimeTags::kAuto, s.tau0});
  FUZZ_CHECK(back.measurements == s.measurements);
  std::size_t j = 0;
  for (const double v : back.values) {
    if (std::isnan(v)) continue;
    while (j < s.values.size() && std::isnan(s.values[j])) ++j;
    FUZZ_CHECK(j < s.values.size() && v == s.values[j]);
    ++j;
  }
  return 0;
}

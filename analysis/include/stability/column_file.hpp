// Plain column files as other stability tools read and write them: one value a line, or a
// time tag and a value, or (as `vqtool export` writes) MJD, seconds since the start and a
// value. Comments begin with '#' or '%'; fields are parted by blanks, tabs, commas or
// semicolons.
//
// Gaps become what the analysis takes for them: a NaN in the series. A value of "nan" is a
// missing reading where it stands; where the time tags jump by k intervals, k - 1 missing
// readings are put in. A NaN line takes a place of its own where the tags leave it none
// (the gap markers `vqtool export` writes: a break between two readings an interval apart).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stability/report_series.hpp"

namespace vq::analysis {

enum class TimeTags { kAuto, kMjd, kSeconds };

struct ColumnFileOptions {
  DataType type = DataType::kPhase;
  TimeTags tags = TimeTags::kAuto;  // how the first of two columns counts time
  double tau0 = 0;                  // seconds; 0: from the time tags (a file without them needs it)
};

// A line that cannot be read; what() names the line.
class ColumnFileError : public std::runtime_error {
 public:
  ColumnFileError(std::size_t line, const std::string& what)
      : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + what : what), line_(line) {}
  std::size_t line() const { return line_; }  // 1-based; 0 for the file as a whole

 private:
  std::size_t line_;
};

// The series of a column file's text: values one tau0 apart with NaN at the gaps, time in
// seconds since the first reading (NaN where the value is), startMjd where the tags are
// MJD, the gaps listed, notes saying how the tags were read. Throws ColumnFileError.
StabilitySeries ParseColumns(std::string_view text, const ColumnFileOptions& options);
// The same from a file; a file that cannot be read is a ColumnFileError of line 0.
StabilitySeries ReadColumnFile(const std::string& path, const ColumnFileOptions& options);

// Parses "auto", "mjd", "seconds"; false for anything else.
bool ParseTimeTags(std::string_view name, TimeTags& out);

// The series as the other data type: phase to the frequency between neighbouring
// readings (timed at the first of them), frequency to the phase it accumulates (from 0,
// and from 0 again after each gap, whose phase offset is lost). The same type: a copy.
StabilitySeries AsDataType(const StabilitySeries& series, DataType type);

// What `vqtool export` writes: comment lines naming the data, then per point "MJD seconds
// value" (a gap marker: the previous reading's tags and nan). startMjd is the MJD at the
// series' first time.
std::string FormatColumns(const StabilitySeries& series, double startMjd, const std::string& description);

}  // namespace vq::analysis

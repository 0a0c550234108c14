#include "stability/column_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace vq::analysis {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kSecondsPerDay = 86400;
// MJD 15000 is in 1899, 100000 in 2132: a first column there, advancing by less than a
// tenth of a day a line, reads as dates; seconds counted from some start rarely look so.
constexpr double kMjdLow = 15000, kMjdHigh = 100000, kMjdLongestStep = 0.1;
// A file decides how many missing readings a jump of its tags puts in: at most this many,
// or a few per line read, in all; beyond that a gap is more likely a wrong tag.
// The most a tag-derived interval is moved to a rounder value, relative.
constexpr double kMostSnapped = 1e-4;
constexpr std::size_t kFillFloor = std::size_t{1} << 20, kFillPerLine = 16;

struct Row {
  double tag;     // seconds or MJD as read; NaN without tags
  double value;
  std::size_t line;
};

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\v' || c == '\f'; }

// A number filling the whole field; "nan" in any case is one.
bool ParseNumber(std::string_view field, double& out) {
  const char* first = field.data();
  const char* last = first + field.size();
  if (first != last && *first == '+') ++first;
  const auto r = std::from_chars(first, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

std::string Quoted(std::string_view field) {
  constexpr std::size_t kShown = 40;
  return "'" + std::string(field.substr(0, kShown)) + (field.size() > kShown ? "...'" : "'");
}

// The lower median: of two steps, the shorter is the interval and the longer a gap.
double Median(std::vector<double> v) {
  if (v.empty()) return kNan;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>((v.size() - 1) / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Digits after the decimal point of a number as written (none in an exponent's part).
int Decimals(std::string_view field) {
  const std::size_t point = field.find('.');
  if (point == std::string_view::npos) return 0;
  int n = 0;
  for (std::size_t i = point + 1; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) ++n;
  return n;
}

// The value with the fewest significant digits within `within` of v.
double Roundest(double v, double within) {
  for (int digits = 1; digits <= 17; ++digits) {
    const double scale = std::pow(10.0, digits - 1 - static_cast<int>(std::floor(std::log10(std::fabs(v)))));
    const double rounded = std::round(v * scale) / scale;
    if (std::fabs(rounded - v) <= within) return rounded;
  }
  return v;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", v);
  return text;
}

}  // namespace

bool ParseTimeTags(std::string_view name, TimeTags& out) {
  if (name == "auto") out = TimeTags::kAuto;
  else if (name == "mjd") out = TimeTags::kMjd;
  else if (name == "seconds") out = TimeTags::kSeconds;
  else return false;
  return true;
}

StabilitySeries ParseColumns(std::string_view text, const ColumnFileOptions& options) {
  if (!(options.tau0 >= 0) || !std::isfinite(options.tau0)) throw ColumnFileError(0, "tau0 must be positive");
  std::vector<Row> rows;
  std::size_t columns = 0, lineNumber = 0;
  int tagDecimals = 0;  // the most digits after the point of a time tag: their resolution
  double firstMjd = kNan;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    line = line.substr(0, line.find_first_of("#%"));
    std::string_view fields[3];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && IsSeparator(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !IsSeparator(line[j])) ++j;
      if (count == 3) throw ColumnFileError(lineNumber, "more than three fields; a value, a time tag and a value, or MJD, seconds and a value");
      fields[count++] = line.substr(i, j - i);
      i = j;
    }
    if (count == 0) continue;
    if (columns == 0) columns = count;
    if (count != columns)
      throw ColumnFileError(lineNumber, std::to_string(count) + " fields where the lines before have " +
                                            std::to_string(columns));
    double numbers[3];
    for (std::size_t k = 0; k < count; ++k) {
      if (!ParseNumber(fields[k], numbers[k]))
        throw ColumnFileError(lineNumber, "not a number: " + Quoted(fields[k]));
      const bool value = k + 1 == count;
      if (std::isinf(numbers[k]) || (!value && std::isnan(numbers[k])))
        throw ColumnFileError(lineNumber, std::string(value ? "a value" : "a time tag") + " that is not finite: " +
                                              Quoted(fields[k]));
    }
    if (count == 3 && std::isnan(firstMjd)) {
      // MJD of the first line less its seconds: the MJD at time 0.
      firstMjd = numbers[0] - numbers[1] / kSecondsPerDay;
    }
    if (count > 1) tagDecimals = std::max(tagDecimals, Decimals(fields[count - 2]));
    rows.push_back({count == 1 ? kNan : numbers[count - 2], numbers[count - 1], lineNumber});
  }
  StabilitySeries s;
  s.channel = 0;
  s.type = options.type;
  if (rows.empty()) throw ColumnFileError(0, "no values in the file");
  const bool tagged = columns > 1;
  if (!tagged && options.tau0 <= 0) throw ColumnFileError(0, "the file has no time tags: tau0 must be given");

  // How the tags count time: MJD or seconds.
  std::vector<double> steps;
  if (tagged) {
    steps.reserve(rows.size());
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (rows[i].tag > rows[i - 1].tag) steps.push_back(rows[i].tag - rows[i - 1].tag);
  }
  const double step = Median(steps);
  bool mjd = columns == 3 ? false : options.tags == TimeTags::kMjd;
  if (tagged && columns == 2 && options.tags == TimeTags::kAuto) {
    if (options.tau0 > 0 && std::isfinite(step)) {
      mjd = std::fabs(std::log(step * kSecondsPerDay / options.tau0)) < std::fabs(std::log(step / options.tau0));
    } else {
      mjd = std::isfinite(step) && step <= kMjdLongestStep;
      for (std::size_t i = 0; i < rows.size() && mjd; ++i) mjd = rows[i].tag >= kMjdLow && rows[i].tag < kMjdHigh;
    }
    s.notes.push_back(std::string("the first column read as ") + (mjd ? "MJD" : "seconds") + " (--tags " +
                      (mjd ? "seconds" : "mjd") + " reads it the other way)");
  }
  if (tagged && !(step > 0)) throw ColumnFileError(0, "the time tags do not advance");
  const double scale = mjd ? kSecondsPerDay : 1.0;
  const double tag0 = tagged ? rows[0].tag : 0.0;
  if (mjd) s.startMjd = tag0;
  if (columns == 3) s.startMjd = firstMjd + rows[0].tag / kSecondsPerDay;
  double tau0 = options.tau0 > 0 ? options.tau0 : step * scale;

  // Places: readings one tau0 apart, NaN where none was read.
  const std::size_t fillBudget = std::max(kFillFloor, kFillPerLine * rows.size());
  std::size_t filled = 0;
  double last = tag0;            // the tag of the last row that took its place by its tag
  std::int64_t lastPlace = 0;    // its place counted by the tags, markers left out
  std::size_t extra = 0;         // NaN rows since then without a place of their own
  s.values.reserve(rows.size());
  s.time.reserve(rows.size());
  std::vector<std::size_t> lineOf;  // of each value; 0 where filled in
  lineOf.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    if (!tagged || r == 0) {
      s.values.push_back(row.value);
      s.time.push_back(tagged ? 0.0 : static_cast<double>(r) * tau0);
      lineOf.push_back(row.line);
      continue;
    }
    const double k = std::round((row.tag - last) * scale / tau0);
    if (k < 1) {
      if (!std::isnan(row.value) || row.tag < last)
        throw ColumnFileError(row.line, "the time tag " + Number(row.tag) + " is not after the previous reading's " +
                                            Number(last));
      s.values.push_back(kNan);
      s.time.push_back(kNan);
      lineOf.push_back(row.line);
      ++extra;
      continue;
    }
    if (k - 1 > static_cast<double>(fillBudget - filled) + static_cast<double>(extra))
      throw ColumnFileError(row.line, "the time tag jumps by " + Number(k) + " intervals of " + Number(tau0) +
                                          " s; more missing readings than the file could hold");
    const auto fill = static_cast<std::int64_t>(k) - 1 - static_cast<std::int64_t>(extra);
    for (std::int64_t f = 0; f < fill; ++f) {
      s.values.push_back(kNan);
      s.time.push_back(kNan);
      lineOf.push_back(0);
    }
    filled += static_cast<std::size_t>(std::max<std::int64_t>(fill, 0));
    lastPlace += static_cast<std::int64_t>(k);
    s.values.push_back(row.value);
    s.time.push_back((row.tag - tag0) * scale);
    lineOf.push_back(row.line);
    last = row.tag;
    extra = 0;
  }
  // The interval from the whole span of the tags, far finer than one step's rounding.
  if (tagged && options.tau0 <= 0 && lastPlace > 0) {
    tau0 = (last - tag0) * scale / static_cast<double>(lastPlace);
    // Tags written to a few decimals (MJD to a nanoday is 86 us) leave the interval a
    // little off a round one: the roundest within the tags' rounding (half a unit of their
    // last digit at either end), and within a part in 10^4, is taken for it.
    const double rounding = std::pow(10.0, -tagDecimals) * scale / static_cast<double>(lastPlace);
    tau0 = Roundest(tau0, std::min(rounding, kMostSnapped * tau0));
  }
  if (tagged && options.tau0 <= 0) s.notes.push_back("tau0 " + Number(tau0) + " s from the time tags");
  s.tau0 = tau0;

  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (std::isnan(s.values[i])) s.time[i] = kNan;
    else ++s.measurements;
  }
  // Each run of missing places is one gap, timed at the reading after it.
  for (std::size_t i = 0; i < s.values.size();) {
    if (!std::isnan(s.values[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t firstLine = 0;
    while (j < s.values.size() && std::isnan(s.values[j])) {
      if (firstLine == 0) firstLine = lineOf[j];
      ++j;
    }
    const std::string count = std::to_string(j - i) + (j - i == 1 ? " reading" : " readings");
    const std::string where = j < s.values.size() ? "before line " + std::to_string(lineOf[j]) : "at the end";
    s.gaps.push_back({j < s.values.size() ? s.time[j] : kNan,
                      firstLine > 0 ? count + " without a value from line " + std::to_string(firstLine)
                                    : count + " missing (the time tags jump) " + where});
    i = j;
  }
  return s;
}

StabilitySeries ReadColumnFile(const std::string& path, const ColumnFileOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ColumnFileError(0, "cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ColumnFileError(0, "cannot read " + path);
  return ParseColumns(text, options);
}

StabilitySeries AsDataType(const StabilitySeries& series, DataType type) {
  StabilitySeries out = series;
  if (series.type == type) return out;
  out.type = type;
  out.values.clear();
  out.time.clear();
  out.measurements = 0;
  const std::size_t n = series.values.size();
  const double tau0 = series.tau0;
  if (type == DataType::kFrequency) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double y = (series.values[i + 1] - series.values[i]) / tau0;
      const bool there = std::isfinite(y) && std::isfinite(series.time[i]);
      out.values.push_back(there ? y : kNan);
      out.time.push_back(there ? series.time[i] : kNan);
      out.measurements += there ? 1 : 0;
    }
    return out;
  }
  double x = 0;
  bool fresh = true;  // the next reading begins a piece at phase 0
  for (std::size_t i = 0; i < n; ++i) {
    const double y = series.values[i];
    if (!std::isfinite(y) || !std::isfinite(series.time[i])) {
      out.values.push_back(kNan);
      out.time.push_back(kNan);
      fresh = true;
      continue;
    }
    if (fresh) {
      // A piece begins at phase 0 where its first interval begins: before the first
      // reading, or at the first reading after a gap, whose own interval began in the gap
      // and is lost with it.
      x = 0;
      fresh = false;
      out.values.push_back(0);
      out.time.push_back(i == 0 ? series.time[i] - tau0 : series.time[i]);
      ++out.measurements;
      if (i > 0) continue;
    }
    x += y * tau0;
    out.values.push_back(x);
    out.time.push_back(series.time[i]);
    ++out.measurements;
  }
  return out;
}

std::string FormatColumns(const StabilitySeries& series, double startMjd, const std::string& description) {
  std::string out = "# " + description + "\n";
  out += std::string("# ") + (series.type == DataType::kPhase ? "phase (time error) in seconds" : "fractional frequency") +
         ", tau0 " + Number(series.tau0) + " s\n";
  out += "# MJD, seconds since the start, value; nan marks a gap\n";
  double first = kNan;
  for (const double t : series.time)
    if (!std::isnan(t)) {
      first = t;
      break;
    }
  if (std::isnan(first)) return out;
  double lastSeconds = kNan;
  char row[128];
  for (std::size_t i = 0; i < series.values.size(); ++i) {
    const bool gap = std::isnan(series.values[i]) || std::isnan(series.time[i]);
    if (gap && std::isnan(lastSeconds)) continue;  // nothing before it to part from
    const double seconds = gap ? lastSeconds : series.time[i] - first;
    const double mjd = startMjd + seconds / kSecondsPerDay;
    if (gap) std::snprintf(row, sizeof row, "%.11f %.9f nan\n", mjd, seconds);
    else std::snprintf(row, sizeof row, "%.11f %.9f %.17g\n", mjd, seconds, series.values[i]);
    out += row;
    lastSeconds = seconds;
  }
  return out;
}

}  // namespace vq::analysis

// From report lines to time error x(t) or fractional frequency y(t) of one channel.
//
// Phase lines carry accumulated cycles of the channel's input; with the time of each
// measurement (from the time-stamp lines, or counted at the measurement interval) and the
// nominal frequency (given, or estimated from the data and said so) they become x(t) in
// seconds. Frequency lines (kHz) become y(t). Anything that may have broken the data --
// data-flow messages, cleared buffers, lost-data flags, missing or backward time stamps,
// a restarted phase -- ends the piece: a NaN in both arrays marks the gap, and the gap is
// listed with its reason. Nothing is bridged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stability/deviations.hpp"
#include "stability/report_clock.hpp"

namespace vq::analysis {

struct SeriesGap {
  double time = 0;  // seconds, time of the first measurement after the gap
  std::string reason;
};

struct StabilitySeries {
  int channel = 1;
  DataType type = DataType::kPhase;
  double tau0 = 0;               // measurement interval, seconds
  double nominal = 0;            // Hz; 0 when no data came
  bool nominalEstimated = false;
  std::vector<double> time;      // seconds; NaN at gap markers
  std::vector<double> values;    // x in seconds or y; NaN at gap markers
  std::size_t measurements = 0;  // points without the gap markers
  std::vector<SeriesGap> gaps;
  std::vector<std::string> notes;  // everything else the user should know
  double startMjd = std::numeric_limits<double>::quiet_NaN();  // MJD at time[0], where the source tells it
};

class ReportSeriesBuilder {
 public:
  struct Options {
    int channel = 1;       // 1-based, as the fields of a measurement line
    double nominal = 0;    // Hz; 0 estimates it from the data
    bool useStamps = true; // time from the time-stamp lines where present
  };
  explicit ReportSeriesBuilder(Options options);

  // One report line as the library delivers it; anything at all may come in.
  void Feed(std::string_view line);
  // Seconds of measurement covered so far.
  double Span() const;
  // The series of the interval and mode that brought the most measurements.
  StabilitySeries Finish() const;

 private:
  // One run of measurements at the same mode and interval.
  struct Run {
    DataType type = DataType::kPhase;
    long double tau0 = 0;
    std::vector<long double> raw;  // cycles since the piece began, or kHz
    std::vector<long double> time; // NaN at gap markers, as raw; long: 10^-18 s on 10^5 s
    std::size_t count = 0;
    long double pieceStartWhole = 0;
    double pieceStartFrac = 0;
    long double pieceStartTime = 0;
    std::uint64_t epoch = 0;       // gap events seen when its last point came
    detail::ReportClock::Run clock;  // its count since the last stamp, its last time (kept or not)
    std::vector<SeriesGap> gaps;
  };
  void GapEvent(std::string reason);
  void Measurement(unsigned header, std::string_view rest);
  void Break(Run& run, long double t, std::string reason);
  void Stamp(long double seconds);

  Options options_;
  std::map<unsigned, Run> runs_;  // by mode kind and interval index
  Run* lastRun_ = nullptr;        // the run of the last measurement
  std::uint64_t epoch_ = 0;
  std::string pendingReason_;
  detail::ReportClock clock_;
  std::size_t unreadable_ = 0, missingChannel_ = 0, otherModes_ = 0;
};

// The measurement interval (seconds) of a measurement line's report code as the card's
// header word gives it; 0 when the word names none.
double HeaderIntervalSeconds(unsigned header);

// The channels a measurement line carries (up to 24); 0 for any other line.
int MeasurementChannels(std::string_view line);
// True when the head of a file reads as report lines rather than a binary recording.
bool LooksLikeReportLines(std::string_view head);
// Feeds every line of a report-line text (LF or CRLF).
void FeedReportLines(std::string_view text, ReportSeriesBuilder& builder);

}  // namespace vq::analysis

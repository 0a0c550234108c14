// The time of each measurement of a report-line stream: counted on from the last time
// stamp (7015/7016) at the measurement interval once a stamp was seen, else from the last
// measurement. The batch reader and the live one both time their data here, so that the
// two place every measurement alike and see the same losses between stamps.
#pragma once

#include <cstdint>
#include <optional>

namespace vq::analysis::detail {

class ReportClock {
 public:
  // One run of measurements at one mode and interval: its count since the last stamp and
  // the time of its last measurement.
  struct Run {
    long double tau0 = 0;
    std::int64_t sinceStamp = 0;
    std::uint64_t stampSeen = 0;  // the stamp its count started at
    bool haveTime = false;
    long double lastTime = 0;
  };
  // A stretch between two stamps that brought fewer measurements than its length asks for.
  struct Loss {
    double expected = 0;  // measurements the stretch should hold
    double counted = 0;   // measurements it brought
    double from = 0, to = 0;  // the two stamps, seconds as the card counts them
    double at = 0;        // the earlier stamp on the measurements' time line
  };

  explicit ReportClock(bool useStamps) : useStamps_(useStamps) {}

  // A time stamp; `last` is the run of the last measurement (none yet: nullptr). What was
  // lost since the previous stamp, if the count tells a loss.
  std::optional<Loss> Stamp(long double seconds, const Run* last);
  // The time of the run's next measurement, counted into the run.
  long double Next(Run& run);
  // Measurements of the run since the last stamp.
  std::int64_t SinceStamp(const Run& run) const { return run.stampSeen == stamps_ ? run.sinceStamp : 0; }

  bool haveStamp() const { return haveStamp_; }
  bool haveTime() const { return haveTime_; }
  long double lastTime() const { return lastTime_; }
  long double firstTime() const { return firstTime_; }

 private:
  bool useStamps_;
  bool haveStamp_ = false;
  long double stamp_ = 0;    // seconds of the last time stamp
  std::uint64_t stamps_ = 0; // stamps seen
  bool haveTime_ = false;
  long double lastTime_ = 0, firstTime_ = 0;
  long double offset_ = 0;   // moves stamp time onto the counted time of earlier data
  bool anchored_ = false;
};

}  // namespace vq::analysis::detail

#include "stability/report_clock.hpp"

#include <cmath>

namespace vq::analysis::detail {

std::optional<ReportClock::Loss> ReportClock::Stamp(long double seconds, const Run* last) {
  std::optional<Loss> loss;
  // Fewer measurements between two stamps than the interval asks for: the loss lies
  // somewhere in that stretch and cannot be placed.
  if (useStamps_ && haveStamp_ && last != nullptr && seconds > stamp_) {
    const double expected = std::round(static_cast<double>((seconds - stamp_) / last->tau0));
    const auto counted = static_cast<double>(SinceStamp(*last));
    if (expected >= 2 && counted < expected)
      loss = Loss{expected, counted, static_cast<double>(stamp_), static_cast<double>(seconds),
                  static_cast<double>(stamp_ + offset_)};
  }
  stamp_ = seconds;
  haveStamp_ = useStamps_;
  ++stamps_;
  return loss;
}

long double ReportClock::Next(Run& run) {
  long double t = 0;
  const std::int64_t since = SinceStamp(run);
  if (haveStamp_) {
    t = stamp_ + static_cast<long double>(since) * run.tau0;
    // The first stamp joins the time counted before it, so that time never jumps there.
    if (!anchored_) {
      if (haveTime_) offset_ = lastTime_ + run.tau0 - t;
      anchored_ = true;
    }
    t += offset_;
  } else {
    t = run.haveTime ? run.lastTime + run.tau0 : (haveTime_ ? lastTime_ + run.tau0 : 0.0L);
  }
  run.sinceStamp = since + 1;
  run.stampSeen = stamps_;
  run.haveTime = true;
  run.lastTime = t;
  if (!haveTime_) firstTime_ = t;
  haveTime_ = true;
  lastTime_ = t;
  return t;
}

}  // namespace vq::analysis::detail

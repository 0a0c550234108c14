/*
 * Turns report lines into one stability series. Feed sorts each line by its four-digit hex code:
 * measurement headers go to Measurement, time-stamp lines to Stamp, and gap messages or unreadable
 * lines to GapEvent, which raises an epoch so that every run breaks at its next reading. Each run,
 * keyed by data kind and interval, keeps raw values and times in step, with a NaN pair plus a gap
 * record marking each break. Finish takes the run with the most measurements, estimates the
 * nominal frequency when none was given, and turns raw values into seconds of phase or fractional
 * frequency.
 */
#include "stability/report_series.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "report_fields.hpp"
#include "stability/live_series.hpp"

namespace vq::analysis {

using namespace detail;

ReportSeriesBuilder::ReportSeriesBuilder(Options options) : options_(options), clock_(options.useStamps) {}

// A run whose stored epoch differs breaks at its next reading; only the first reason since the
// last kept measurement survives, as Measurement clears it.
void ReportSeriesBuilder::GapEvent(std::string reason) {
  ++epoch_;
  if (pendingReason_.empty()) pendingReason_ = std::move(reason);
}

void ReportSeriesBuilder::Feed(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return;
  unsigned code = 0;
  if (!HexCode(line, code)) {
    // Error texts of the library ("No connection to device ...") and anything else.
    ++unreadable_;
    GapEvent("unreadable line");
    return;
  }
  const std::string_view rest = line.substr(4);
  // The lost bit is masked off first, so 0xB123 counts as measurement header 0x3123.
  if ((code & 0x7FFF) < 0x7000) {
    Measurement(code, rest);
    return;
  }
  if (code == 0x7015 || code == 0x7016) {
    long double seconds = 0;
    if (!StampSeconds(code, rest, seconds)) {
      ++unreadable_;
      GapEvent("unreadable time stamp");
      return;
    }
    Stamp(seconds);
    return;
  }
  if (std::string text = GapText(code, rest); !text.empty()) GapEvent(std::move(text));
}

void ReportSeriesBuilder::Stamp(long double seconds) {
  // A loss between two stamps cannot be placed: none of the stretch's measurements is kept.
  const auto loss = clock_.Stamp(seconds, lastRun_ ? &lastRun_->clock : nullptr);
  if (!loss) return;
  Run& run = *lastRun_;
  std::int64_t dropped = 0;
  // Only the current piece shrinks: dropping stops at the NaN that closed the previous piece, even
  // if fewer than the counted readings were removed.
  for (; dropped < static_cast<std::int64_t>(loss->counted) && !run.time.empty() && !std::isnan(run.time.back());
       ++dropped) {
    run.time.pop_back();
    run.raw.pop_back();
    --run.count;
  }
  GapEvent(StampLossText(loss->expected, loss->counted, loss->from, loss->to, static_cast<double>(dropped)));
}

void ReportSeriesBuilder::Break(Run& run, long double t, std::string reason) {
  // Several causes in a row add a single NaN pair and one gap record, with the first reason.
  if (run.time.empty() || std::isnan(run.time.back())) return;
  run.raw.push_back(NAN);
  run.time.push_back(NAN);
  run.gaps.push_back({static_cast<double>(t), std::move(reason)});
}

void ReportSeriesBuilder::Measurement(unsigned header, std::string_view rest) {
  if (header & kLostBit) GapEvent("card reported lost data before this measurement");
  const unsigned h = header & 0x7FFF;
  // Bits 12 to 14: modes 0 and 1 are phase, 2 and 3 frequency.
  const unsigned mode = (h >> 12) & 7;
  unsigned index = 0;
  const long double tau0 = IntervalSeconds(h, index);
  if (mode > 3 || tau0 <= 0) {
    ++otherModes_;
    return;
  }
  // Phase and frequency at the same interval index fall into separate runs, e.g. index 5 gives
  // keys 0x005 and 0x105.
  const unsigned key = (mode >= 2 ? 0x100 : 0) | index;
  Run& run = runs_[key];
  // A tau0 of 0 marks a fresh map entry; taking the current epoch keeps its first reading from
  // breaking.
  if (run.tau0 == 0) {
    run.tau0 = tau0;
    run.clock.tau0 = tau0;
    run.type = mode >= 2 ? DataType::kFrequency : DataType::kPhase;
    run.epoch = epoch_;
  }
  // The clock advances before the value is read, so a measurement with a bad field still occupies
  // its time slot against the stamps.
  const long double t = clock_.Next(run.clock);

  // The channel's field.
  std::string_view field;
  int n = 0;
  // Channel k is the field after the k-th ';': in "3123;a;b" channel 2 is "b".
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    if (++n == options_.channel) {
      field = rest.substr(0, rest.find(';'));
      break;
    }
  }
  long double whole = 0;
  double frac = 0;
  if (n != options_.channel) {
    ++missingChannel_;
    GapEvent("measurement without channel " + std::to_string(options_.channel));
    return;
  }
  if (!ParseValue(field, whole, frac)) {
    ++unreadable_;
    GapEvent("unreadable measurement value");
    return;
  }

  bool newPiece = run.time.empty() || std::isnan(run.time.back());
  if (!newPiece && run.epoch != epoch_) {
    Break(run, t, pendingReason_.empty() ? "gap" : pendingReason_);
    newPiece = true;
  }
  if (!newPiece) {
    const long double expected = run.time.back() + tau0;
    // Half an interval of tolerance: with tau0 1 s, last time 1.0 and t 3.4, the offset from 2.0
    // is 1.4, and missing is round(2.4) - 1 = 1.
    if (std::fabs(t - expected) > tau0 / 2) {
      const double missing = std::round(static_cast<double>((t - run.time.back()) / tau0)) - 1;
      Break(run, t,
            t > expected ? Format("time stamps show %.0f measurements missing", missing)
                         : Format("time went back by %g s", static_cast<double>(expected - t)));
      newPiece = true;
    }
  }
  if (run.type == DataType::kPhase) {
    if (newPiece) {
      run.pieceStartWhole = whole;
      run.pieceStartFrac = frac;
      run.pieceStartTime = t;
    }
    // Whole and fractional parts are differenced apart, so counts near 10^11 cycles keep their
    // fractions.
    const long double cycles = (whole - run.pieceStartWhole) + (frac - run.pieceStartFrac);
    // Phase falling below the previous reading starts a new piece at 0 rather than a negative
    // jump.
    if (!newPiece && cycles < run.raw.back()) {
      Break(run, t, "phase restarted");
      run.pieceStartWhole = whole;
      run.pieceStartFrac = frac;
      run.pieceStartTime = t;
      run.raw.push_back(0);
    } else {
      run.raw.push_back(cycles);
    }
  } else {
    run.raw.push_back(whole + frac);
  }
  run.time.push_back(t);
  run.epoch = epoch_;
  lastRun_ = &run;
  ++run.count;
  pendingReason_.clear();
}

double ReportSeriesBuilder::Span() const {
  return clock_.haveTime() ? static_cast<double>(clock_.lastTime() - clock_.firstTime()) : 0.0;
}

StabilitySeries ReportSeriesBuilder::Finish() const {
  StabilitySeries s;
  s.channel = options_.channel;
  const Run* best = nullptr;
  for (const auto& [key, run] : runs_)
    if (!best || run.count > best->count) best = &run;
  for (const auto& [key, run] : runs_) {
    if (&run == best || run.count == 0) continue;
    s.notes.push_back(Format("%.0f measurements at another interval or mode (%g s) not analysed",
                             static_cast<double>(run.count), static_cast<double>(run.tau0)));
  }
  if (unreadable_) s.notes.push_back(Format("%.0f unreadable lines", static_cast<double>(unreadable_)));
  if (missingChannel_)
    s.notes.push_back(Format("%.0f measurements without channel %.0f", static_cast<double>(missingChannel_),
                             options_.channel));
  if (otherModes_)
    s.notes.push_back(Format("%.0f measurements of other modes (phase difference, raw) skipped",
                             static_cast<double>(otherModes_)));
  if (!best) {
    s.notes.push_back("no phase or frequency measurements");
    return s;
  }
  s.type = best->type;
  s.tau0 = static_cast<double>(best->tau0);
  s.measurements = best->count;
  s.gaps = best->gaps;
  // Nominal frequency: phase grows by it per second; frequency lines are in kHz.
  s.nominal = options_.nominal;
  if (s.nominal <= 0) {
    long double cycles = 0, seconds = 0, sum = 0;
    std::size_t n = 0, start = 0;
    // The index runs one past the end so the last piece is closed like the others; phase sums
    // cycle and time differences over pieces of two or more readings, frequency averages all
    // readings.
    for (std::size_t i = 0; i <= best->raw.size(); ++i) {
      if (i == best->raw.size() || std::isnan(best->time[i])) {
        if (i > start + 1) {
          cycles += best->raw[i - 1] - best->raw[start];
          seconds += best->time[i - 1] - best->time[start];
        }
        start = i + 1;
        continue;
      }
      sum += best->raw[i];
      ++n;
    }
    // Frequency lines are in kHz: a mean of 10000 gives 10 MHz; a piece rising 10^7 cycles in 1 s
    // gives the same.
    const long double estimate = best->type == DataType::kPhase ? (seconds > 0 ? cycles / seconds : 0)
                                                                : (n ? sum / n * 1000 : 0);
    s.nominal = static_cast<double>(estimate);
    s.nominalEstimated = true;
    if (s.nominal > 0) {
      s.notes.push_back(Format("nominal frequency estimated from the data: %.6f Hz (give it to see the offset)",
                               s.nominal));
    } else {
      s.notes.push_back("nominal frequency could not be estimated; give it");
    }
  }
  s.time.assign(best->time.begin(), best->time.end());
  s.values.resize(best->raw.size());
  long double pieceStart = 0;
  bool startNext = true;
  for (std::size_t i = 0; i < best->raw.size(); ++i) {
    if (std::isnan(best->time[i])) {
      s.values[i] = NAN;
      startNext = true;
      continue;
    }
    // Each piece's phase is counted from its own first time, matching its raw phase that starts at
    // 0.
    if (startNext) pieceStart = best->time[i];
    startNext = false;
    // Without a nominal frequency every value is NaN, though times are kept.
    if (s.nominal <= 0) {
      s.values[i] = NAN;
    } else if (best->type == DataType::kPhase) {
      s.values[i] = static_cast<double>(best->raw[i] / s.nominal - (best->time[i] - pieceStart));
    } else {
      // Fractional frequency: 10000.001 kHz against 10 MHz gives 1e-10.
      s.values[i] = static_cast<double>(best->raw[i] * 1000 / s.nominal - 1);
    }
  }
  if (!s.gaps.empty())
    s.notes.push_back(Format("%.0f gaps: the data were split there, no term spans a gap",
                             static_cast<double>(s.gaps.size())));
  return s;
}

double HeaderIntervalSeconds(unsigned header) {
  unsigned index = 0;
  // The lost bit is cleared here, so headers carrying it still yield their gate time.
  return static_cast<double>(detail::IntervalSeconds(header & 0x7FFF, index));
}

int MeasurementChannels(std::string_view line) {
  line = Trim(line);
  unsigned code = 0;
  if (!HexCode(line, code) || (code & 0x7FFF) >= 0x7000) return 0;
  const unsigned mode = ((code & 0x7FFF) >> 12) & 7;
  if (mode > 3 || HeaderIntervalSeconds(code) <= 0) return 0;
  // Every ';' is taken as one channel, capped at the live reader's limit.
  return static_cast<int>(
      std::min<std::ptrdiff_t>(LiveSeries::kMaxChannels, std::count(line.begin(), line.end(), ';')));
}

bool LooksLikeReportLines(std::string_view head) {
  // A NUL byte marks the head as binary.
  if (head.find('\0') != std::string_view::npos) return false;
  int lines = 0;
  while (!head.empty() && lines < 3) {
    const std::size_t nl = head.find('\n');
    const std::string_view line = Trim(head.substr(0, nl));
    // An unterminated tail under five bytes may be a cut line and is not judged.
    if (nl == std::string_view::npos && head.size() < 5) break;  // a cut last line proves nothing
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.empty()) continue;
    unsigned code = 0;
    // Any of the first three non-empty lines without a hex code rejects the whole head.
    if (!HexCode(line, code)) return false;
    ++lines;
  }
  return lines > 0;
}

void FeedReportLines(std::string_view text, ReportSeriesBuilder& builder) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline substr takes the rest, so a final unterminated line is still fed; Feed
    // trims any '\r'.
    builder.Feed(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace vq::analysis

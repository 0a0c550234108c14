/*
 * Turns a live stream of text lines from a measuring card into phase and fractional-frequency
 * points, channel by channel. Feed sorts each line into measurements, time stamps and gap notices;
 * a measurement whose interval or data type differs from the current run starts a new run, and
 * each channel's value goes through Accept, which decides whether a new piece begins. Accepted
 * points are previewed at once but held until a stamp shows nothing was lost, and Release then
 * passes them to Emit, which settles them into the analysis. Until a nominal frequency is known,
 * from the options or estimated from the first piece, a channel's points wait in `estimating`.
 */
#include "stability/live_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report_fields.hpp"

namespace vq::analysis {

using namespace detail;

namespace {

// The first piece must span this long before its frequency stands for the nominal one.
constexpr long double kEstimateSeconds = 1;
// Estimation needs both this many points and kEstimateSeconds of span, unless the piece ends
// first.
constexpr std::size_t kEstimatePoints = 16;

}  // namespace

LiveSeries::LiveSeries(Options options, Sink& sink)
    : options_(std::move(options)),
      sink_(sink),
      autoChannels_(options_.channels.empty()),
      clock_(options_.useStamps) {
  // Channel numbers are 1-based; numbers outside 1..kMaxChannels are ignored, and an empty list
  // selects channels as the data carries them.
  for (int c : options_.channels)
    if (c >= 1 && c <= kMaxChannels) channels_[c - 1].selected = true;
}

void LiveSeries::GapEvent(const std::string& reason) {
  // Raising the shared epoch makes every channel's next accepted value start a new piece; the
  // first reason recorded since then is kept as that break's reason.
  ++epoch_;
  for (auto& c : channels_)
    if (c.pendingReason.empty()) c.pendingReason = reason;
}

void LiveSeries::ChannelGap(Channel& c, const std::string& reason) {
  // Only this channel breaks: Accept compares its stored epoch with epoch_ + ownEpoch.
  ++c.ownEpoch;
  if (c.pendingReason.empty()) c.pendingReason = reason;
}

void LiveSeries::Feed(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return;
  unsigned code = 0;
  const double now = LastTime();
  if (!HexCode(line, code)) {
    GapEvent("unreadable line");
    // The event shows at most the first 200 characters of the unreadable line.
    sink_.Event(now, std::string(line.substr(0, 200)), true);
    return;
  }
  const std::string_view rest = line.substr(4);
  // The high bit is masked off here because Measurement reads it as the lost-data flag.
  if ((code & 0x7FFF) < 0x7000) {
    Measurement(code, rest);
    return;
  }
  if (code == 0x7015 || code == 0x7016) {
    long double seconds = 0;
    if (!StampSeconds(code, rest, seconds)) {
      GapEvent("unreadable time stamp");
      sink_.Event(now, "unreadable time stamp", true);
      return;
    }
    Stamp(seconds);
    return;
  }
  // Codes for which GapText gives no text are ignored without a break.
  if (const std::string text = GapText(code, rest); !text.empty()) {
    GapEvent(text);
    sink_.Event(now, text, true);
  }
}

void LiveSeries::Stamp(long double seconds) {
  if (const auto loss = clock_.Stamp(seconds, haveRun_ ? &run_ : nullptr)) {
    // The loss lies somewhere in the stretch since the last stamp and cannot be placed:
    // none of its measurements goes to the analysis.
    const auto counted = static_cast<std::size_t>(loss->counted);
    std::size_t dropped = 0;
    for (auto& c : channels_) {
      std::size_t n = 0;
      // Drops at most `counted` of the newest held points, stopping after the first point of the
      // current piece, so earlier pieces stay; e.g. counted 5 with a piece of 3 held points drops
      // 3.
      while (!c.held.empty() && n < counted) {
        const bool first = c.held.back().breakBefore;
        c.held.pop_back();
        ++n;
        if (first) break;
      }
      // The reported count is the largest drop over all channels, not their sum.
      dropped = std::max(dropped, n);
    }
    const std::string text =
        StampLossText(loss->expected, loss->counted, loss->from, loss->to, static_cast<double>(dropped));
    GapEvent(text);
    sink_.Event(loss->at, text, true);
  }
  Release();
}

void LiveSeries::NewRun(unsigned key, long double tau0, DataType type) {
  // Flush settles everything of the old run, including a first piece still waiting for its
  // frequency estimate, before the channels are reset.
  Flush();
  const bool first = !haveRun_;
  haveRun_ = true;
  runKey_ = key;
  tau0_ = tau0;
  type_ = type;
  run_ = detail::ReportClock::Run();
  run_.tau0 = tau0;
  for (auto& c : channels_) {
    const bool selected = c.selected;
    // The reset keeps only the selection; the copied epoch means gaps raised before this run do
    // not mark its first piece.
    c = Channel();
    c.selected = selected;
    c.epoch = epoch_;
  }
  sink_.Restart(static_cast<double>(tau0), type);
  std::string text = type == DataType::kPhase ? "phase" : "frequency";
  text += Format(" every %g s", static_cast<double>(tau0));
  if (!first) text += " now: the analysis starts again";
  sink_.Event(LastTime(), text, !first);
}

void LiveSeries::Measurement(unsigned header, std::string_view rest) {
  if (header & kLostBit) GapEvent("card reported lost data before this measurement");
  const unsigned h = header & 0x7FFF;
  const unsigned mode = (h >> 12) & 7;
  unsigned index = 0;
  const long double tau0 = IntervalSeconds(h, index);
  // Lines with a mode above 3 or no positive interval are dropped without a break.
  if (mode > 3 || tau0 <= 0) return;
  // The key separates phase (modes 0 and 1) from frequency (modes 2 and 3) data at the same
  // interval index, so either change restarts the run.
  const unsigned key = (mode >= 2 ? 0x100 : 0) | index;
  if (!haveRun_ || key != runKey_) NewRun(key, tau0, mode >= 2 ? DataType::kFrequency : DataType::kPhase);

  const long double t = clock_.Next(run_);

  // Every channel the measurements carry, when none were chosen: a channel the card
  // starts measuring later joins then.
  const bool all = autoChannels_;
  int n = 0;
  while (n < kMaxChannels) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    ++n;
    Channel& c = channels_[n - 1];
    if (all) c.selected = true;
    if (!c.selected) continue;
    long double whole = 0;
    double frac = 0;
    if (!ParseValue(rest.substr(0, rest.find(';')), whole, frac)) {
      ChannelGap(c, "unreadable measurement value");
      continue;
    }
    Accept(n, t, whole, frac);
  }
  // Selected channels the line did not reach get a break of their own.
  for (int k = n + 1; k <= kMaxChannels; ++k) {
    Channel& c = channels_[k - 1];
    if (c.selected) ChannelGap(c, "measurement without channel " + std::to_string(k));
  }
  // Without any stamp yet there is nothing to wait for, so each line is released at once.
  if (!clock_.haveStamp()) Release();
}

void LiveSeries::Accept(int channel, long double t, long double whole, double frac) {
  Channel& c = channels_[channel - 1];
  Held h;
  h.time = t;
  h.whole = whole;
  h.frac = frac;
  bool newPiece = !c.open;
  const std::uint64_t epoch = epoch_ + c.ownEpoch;
  std::string reason;
  if (!newPiece && c.epoch != epoch) {
    reason = c.pendingReason.empty() ? "gap" : c.pendingReason;
    newPiece = true;
  }
  if (!newPiece) {
    const long double expected = c.lastTime + tau0_;
    // A gap of more than half an interval breaks the piece: with tau0 = 1 and lastTime = 10, t =
    // 13 gives round(3) - 1 = 2 missing measurements, and t = 10.2 reports time went back by 0.8
    // s.
    if (std::fabs(t - expected) > tau0_ / 2) {
      const double missing = std::round(static_cast<double>((t - c.lastTime) / tau0_)) - 1;
      reason = t > expected ? Format("time stamps show %.0f measurements missing", missing)
                            : Format("time went back by %g s", static_cast<double>(expected - t));
      newPiece = true;
    }
  }
  if (type_ == DataType::kPhase) {
    const long double cycles = newPiece ? 0.0L : (whole - c.startWhole) + (frac - c.startFrac);
    // Phase counted from the piece start must not fall; a drop means the counter restarted.
    if (!newPiece && cycles < c.lastCycles) {
      reason = "phase restarted";
      newPiece = true;
    }
    if (newPiece) {
      c.startWhole = whole;
      c.startFrac = frac;
      c.lastCycles = 0;
    } else {
      c.lastCycles = cycles;
    }
  }
  h.breakBefore = newPiece;
  h.reason = std::move(reason);
  c.open = true;
  c.lastTime = t;
  c.epoch = epoch;
  c.pendingReason.clear();
  // The preview comes before holding, so the display runs ahead of what the analysis has settled.
  Show(channel, h);
  c.held.push_back(std::move(h));
  // A source that stamps rarely, or stopped stamping, must not hold back without bound.
  if (c.held.size() >= kMaxHeld) Release();
}

void LiveSeries::Release() {
  for (int i = 0; i < kMaxChannels; ++i) {
    Channel& c = channels_[i];
    for (Held& h : c.held) Emit(i + 1, h);
    c.held.clear();
    // The display went on over the same points, or over some the analysis left out: either
    // way it goes on from where the analysis stands.
    c.shown = c.settled;
  }
}

void LiveSeries::Flush() {
  Release();
  for (int i = 0; i < kMaxChannels; ++i)
    if (!channels_[i].estimating.empty()) Estimate(i + 1, true);
}

void LiveSeries::Estimate(int channel, bool pieceEnded) {
  Channel& c = channels_[channel - 1];
  auto& e = c.estimating;
  if (e.empty()) return;
  const long double span = e.back().time - e.front().time;
  // A piece that ended is estimated from whatever it has; a running one waits for both thresholds.
  if (!pieceEnded && (e.size() < kEstimatePoints || span < kEstimateSeconds)) return;
  if (type_ == DataType::kPhase) {
    if (e.size() < 2 || span <= 0) {
      e.clear();  // one point tells no frequency; the next piece tries again
      return;
    }
    const long double cycles = (e.back().whole - e.front().whole) + (e.back().frac - e.front().frac);
    // The phase in cycles grows by the frequency each second, so cycles over span gives it.
    c.nominal = static_cast<double>(cycles / span);
  } else {
    long double sum = 0;
    for (const Held& h : e) sum += h.whole + h.frac;
    // For frequency data the mean value times 1000 is taken as the nominal, the same scaling
    // Advance uses.
    c.nominal = static_cast<double>(sum / e.size() * 1000);
  }
  if (!(c.nominal > 0)) {
    c.nominal = 0;
    e.clear();
    return;
  }
  sink_.Nominal(channel, c.nominal, true);
  std::vector<Held> first;
  first.swap(e);
  // The waiting points are swapped out first because Emit, now finding a nominal, must not append
  // to `estimating` again.
  for (Held& h : first) Emit(channel, h);
}

void LiveSeries::Emit(int channel, Held& h) {
  Channel& c = channels_[channel - 1];
  if (c.nominal <= 0) {
    if (options_.nominal > 0) {
      c.nominal = options_.nominal;
      sink_.Nominal(channel, c.nominal, false);
    } else {
      // The first piece waits until it tells the nominal frequency.
      if (h.breakBefore && !c.estimating.empty()) Estimate(channel, true);
      if (c.nominal <= 0) {
        if (h.breakBefore) c.estimating.clear();
        // The current point joins the waiting piece, so a successful Estimate emits it too.
        c.estimating.push_back(h);
        Estimate(channel, false);
        return;
      }
    }
  }
  if (!h.previewed) {
    // Until the nominal frequency was known there was no x to show.
    c.shown = c.settled;
    Show(channel, h);
  }
  if (c.settled.open && h.breakBefore) {
    // Only a break after settled output is reported; the first piece of a channel starts without
    // one.
    sink_.Break(channel);
    if (!h.reason.empty())
      sink_.Event(static_cast<double>(h.time), "channel " + std::to_string(channel) + ": " + h.reason, true);
  }
  Advance(c.settled, c.nominal, h, [&](double t, double x, double y) { sink_.Point(channel, t, x, y); });
}

void LiveSeries::Show(int channel, Held& h) {
  Channel& c = channels_[channel - 1];
  // Without an estimate yet, only a nominal from the options allows a preview.
  const double nominal = c.nominal > 0 ? c.nominal : options_.nominal;
  if (nominal <= 0) return;
  h.previewed = true;
  Advance(c.shown, nominal, h, [&](double t, double x, double y) { sink_.Preview(channel, t, x, y); });
}

template <class PointFn>
void LiveSeries::Advance(Output& o, double nominal, const Held& h, PointFn point) const {
  const double time = static_cast<double>(h.time);
  const auto tau0 = static_cast<double>(tau0_);
  if (h.breakBefore || !o.open) {
    o.open = true;
    o.pieceStart = h.time;
    o.pieceWhole = h.whole;
    o.pieceFrac = h.frac;
    if (type_ == DataType::kPhase) {
      o.x = 0;
      // A piece's phase starts at 0 at its first point; y is unknown there and sent as NaN.
      point(time, 0.0, NAN);
    } else {
      // Frequency data integrate to phase from 0 one interval before the first average.
      point(time - tau0, 0.0, NAN);
      const double y = static_cast<double>((h.whole + h.frac) * 1000 / nominal - 1);
      o.x = y * tau0;
      point(time, o.x, y);
    }
    return;
  }
  if (type_ == DataType::kPhase) {
    const double x =
        static_cast<double>((h.whole - o.pieceWhole + (h.frac - o.pieceFrac)) / nominal - (h.time - o.pieceStart));
    const double y = (x - o.x) / tau0;
    o.x = x;
    point(time, x, y);
  } else {
    const double y = static_cast<double>((h.whole + h.frac) * 1000 / nominal - 1);
    // The frequency offset integrates to phase interval by interval.
    o.x += y * tau0;
    point(time, o.x, y);
  }
}

}  // namespace vq::analysis

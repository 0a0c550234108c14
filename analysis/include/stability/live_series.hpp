// Report lines to per-channel time error x(t) while they arrive, for a live display.
//
// The same rules as the batch reader (ReportSeriesBuilder) decide what breaks the data:
// data-flow reports, cleared buffers, lost-data flags, changed settings, missing or
// backward time stamps, a restarted phase; the same clock times the measurements. A point
// is shown (Preview) as soon as its time is known. For the analysis (Point) the
// measurements since the last time stamp are held back until the next one shows whether
// any were lost between them, as the batch reader leaves such a stretch out: a lost
// measurement shifts the time of all that follow it, which would put a jump of an interval
// into the time error. So a point reaches the analysis a stamp period late at most.
//
// Unlike the batch reader, which analyses the interval with the most measurements at its
// end, the live reader follows the interval and mode in use: when they change, the analysis
// starts again (Restart), and the event says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stability/deviations.hpp"
#include "stability/report_clock.hpp"

namespace vq::analysis {

class LiveSeries {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A new run of measurements: every channel starts afresh at this interval.
    virtual void Restart(double tau0, DataType type) = 0;
    // The nominal frequency a channel's points are computed with, once known.
    virtual void Nominal(int channel, double hz, bool estimated) = 0;
    // One point of a channel for the analysis, once the stamps settled it: time in seconds,
    // x in seconds (phase runs; for frequency runs the integrated phase of y), y the
    // fractional frequency (NaN where unknown).
    virtual void Point(int channel, double time, double x, double y) = 0;
    // Every point once, as soon as its time is known, for display; a stamp that then finds
    // measurements lost leaves that stretch's points out of Point, not out of Preview.
    virtual void Preview(int channel, double time, double x, double y) = 0;
    // No term may span what came before this.
    virtual void Break(int channel) = 0;
    // Something the user should see: a gap's reason, an error text, a setting.
    virtual void Event(double time, const std::string& text, bool gap) = 0;
  };

  struct Options {
    double nominal = 0;         // Hz for every channel; 0 estimates each from its data
    std::vector<int> channels;  // 1-based; empty: every channel the lines carry (up to 24), as they come
    bool useStamps = true;
  };
  LiveSeries(Options options, Sink& sink);

  void Feed(std::string_view line);
  // Hands out what is held back; at the end of the data.
  void Flush();
  double LastTime() const { return static_cast<double>(clock_.lastTime()); }
  static constexpr int kMaxChannels = 24;
  // Points held back per channel before the stamps are given up as the guard (a source
  // that stamps rarely must not grow the holding back without bound).
  static constexpr std::size_t kMaxHeld = 1 << 16;

 private:
  // A measurement taken, with what the reader decided on its arrival.
  struct Held {
    long double time = 0;
    long double whole = 0;
    double frac = 0;
    bool breakBefore = false;  // it starts a new piece
    bool previewed = false;
    std::string reason;        // why, when that piece follows another
  };
  // Where a channel's output stands: its open piece and its last x.
  struct Output {
    bool open = false;
    long double pieceStart = 0;  // time of the piece's first point
    long double pieceWhole = 0;
    double pieceFrac = 0;
    double x = 0;
  };
  struct Channel {
    bool selected = false;
    // On arrival (held or not):
    std::uint64_t epoch = 0;     // gap events of this channel seen at its last point
    bool open = false;           // a piece is open
    long double lastTime = 0;    // of its last point
    long double startWhole = 0;  // the piece's first reading
    double startFrac = 0;
    long double lastCycles = 0;
    std::uint64_t ownEpoch = 0;  // this channel's own gap events (missing, unreadable)
    std::string pendingReason;
    std::vector<Held> held;      // since the last stamp
    Output settled;              // as the sink's analysis has it
    Output shown;                // as its display has it: ahead of settled by the held points
    double nominal = 0;
    std::vector<Held> estimating;  // the first piece, until the nominal frequency is known
  };

  void GapEvent(const std::string& reason);
  void ChannelGap(Channel& c, const std::string& reason);
  void Stamp(long double seconds);
  void Measurement(unsigned header, std::string_view rest);
  void Accept(int channel, long double t, long double whole, double frac);
  void Emit(int channel, Held& h);
  void Show(int channel, Held& h);
  template <class PointFn>
  void Advance(Output& o, double nominal, const Held& h, PointFn point) const;
  void Estimate(int channel, bool pieceEnded);
  void Release();
  void NewRun(unsigned key, long double tau0, DataType type);

  Options options_;
  Sink& sink_;
  bool autoChannels_;  // every channel the lines carry
  Channel channels_[kMaxChannels];
  bool haveRun_ = false;
  unsigned runKey_ = 0;
  DataType type_ = DataType::kPhase;
  long double tau0_ = 0;
  std::uint64_t epoch_ = 0;
  std::string pendingReason_;
  detail::ReportClock clock_;
  detail::ReportClock::Run run_;  // the run in progress
};

}  // namespace vq::analysis

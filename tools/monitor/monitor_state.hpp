// What the live monitor knows of its source: per channel the streaming deviations, a
// downsampled frequency and time-error trace and the frequency offset and drift; the
// stored data behind the cornered hat and the spectra, and those views as last worked out;
// the card's version and info lines; the data-flow events. The reading thread feeds it,
// the page's requests read it, a thread of its own works out the views; one lock (mutex_)
// guards all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/view_store.hpp"
#include "stability/live_series.hpp"
#include "stability/report_series.hpp"
#include "stability/streaming.hpp"

namespace vqtool::monitor {

// A trace that keeps at most 2 * kCap points whatever its length: when full, neighbouring
// points are averaged in pairs and each new point stands for twice as many measurements.
class Trace {
 public:
  static constexpr std::size_t kCap = 1000;
  void Add(double t, double y, double x);
  void Clear();
  struct Point {
    double t, y, x;  // means over the bucket
  };
  const std::vector<Point>& points() const { return points_; }
  std::uint64_t version() const { return version_; }  // grows when the points were re-bucketed
  std::int64_t bucket() const { return bucket_; }

 private:
  std::vector<Point> points_;
  Point partial_{0, 0, 0};
  std::int64_t inPartial_ = 0, yInPartial_ = 0;
  std::int64_t bucket_ = 1;
  std::uint64_t version_ = 1;
};

class MonitorState : public vq::analysis::LiveSeries::Sink {
 public:
  struct Options {
    double nominal = 0;
    std::vector<int> channels;
    std::vector<vq::analysis::Deviation> deviations{vq::analysis::Deviation::kOadev,
                                                    vq::analysis::Deviation::kMdev};
    std::int64_t exactFactor = 4096;
    std::string source;
    bool commandsAllowed = false;
    bool replay = false;  // a recording read as fast as it goes: its clock time is the replay's
  };
  explicit MonitorState(Options options);
  ~MonitorState() override;

  // Works out the cornered hat and the spectra on a thread of its own from now on, at most
  // every kViewsMinPeriod and at most some 0.5 % of a core; they reach the pages with the next
  // update after. Stopped by the destructor.
  void StartViews();
  // Works them out once, now, on the caller's thread (tests, benchmarks, a finished replay).
  void WorkOutViews();
  static constexpr std::chrono::seconds kViewsMinPeriod{2};

  // Report lines as the library delivers them, several at a time (one lock for all).
  void FeedLines(const std::vector<std::string>& lines);
  // A column file's series as channel 1, fed a few thousand readings a turn so that the pages
  // are served between the turns; ends early once `stop` says so. The clock is the file's
  // own where its tags are MJD.
  void FeedSeries(const vq::analysis::StabilitySeries& series, const std::function<bool()>& stop);
  // The source's own word: opened, ended, failed.
  void Note(const std::string& text, bool gap);
  void SetEnded(bool ended);

  // Everything the page shows, with the traces from their start.
  nlohmann::json Snapshot() const;
  // What changed since the client saw `seen`: trace points after the client's count (or
  // the whole trace when it was re-bucketed), events after its count, a channel's
  // deviations when they were worked out again, the rest in full (it is small).
  struct Seen {
    std::map<int, std::pair<std::uint64_t, std::size_t>> traces;  // channel: version, points
    std::map<int, std::uint64_t> sigmas;                            // channel: deviations' version
    std::uint64_t events = 0;
    std::uint64_t restart = 0;
    std::uint64_t points = 0;  // points of all channels
    std::uint64_t views = 0;   // the hat's and the spectra's version
  };
  nlohmann::json Update(Seen& seen) const;
  // The updates of several clients at one instant (under one lock), each from its own
  // Seen: afterwards all of them have seen the same.
  std::vector<nlohmann::json> Updates(const std::vector<Seen*>& seens) const;
  std::uint64_t lines() const;
  // Bytes the channels' analyses keep, and the bound they keep to.
  std::size_t HistoryBytes() const;
  std::size_t BudgetBytes() const;

  // LiveSeries::Sink, called under mutex_ by FeedLines.
  void Restart(double tau0, vq::analysis::DataType type) override;
  void Nominal(int channel, double hz, bool estimated) override;
  void Point(int channel, double time, double x, double y) override;
  void Preview(int channel, double time, double x, double y) override;
  void Break(int channel) override;
  void Event(double time, const std::string& text, bool gap) override;

  static constexpr std::size_t kMaxEvents = 1000;
  static constexpr std::size_t kMaxInfoLines = 32;

 private:
  struct Channel {
    std::unique_ptr<vq::analysis::StreamingDeviations> deviations;
    Trace trace;
    double nominal = 0;
    bool nominalEstimated = false;
    // Least squares of y against t for the offset and drift; t from the first point.
    double t0 = 0;
    bool haveT0 = false;
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    std::int64_t points = 0;
    // The deviations as last worked out, shared by every page's updates.
    nlohmann::json sigma;
    std::int64_t sigmaPoints = -1;
    std::chrono::steady_clock::time_point sigmaAt;
    std::uint64_t sigmaVersion = 1;  // grows with every new working out; a Seen holds 0 at first
  };
  struct EventEntry {
    std::uint64_t seq;
    double time;
    std::string text;
    bool gap;
  };
  nlohmann::json UpdateLocked(Seen& seen) const;
  nlohmann::json Common() const;
  nlohmann::json ChannelJson(int channel, Channel& c, std::uint64_t& sigmaSeen) const;
  nlohmann::json TraceJson(const Trace& t, std::size_t from) const;
  void ViewsThread();
  // Takes what the views need under the lock, works them out without it; false when
  // nothing new came since the last time. Returns the time it took.
  bool ComputeViews(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration& took);

  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<vq::analysis::LiveSeries> live_;  // guarded by mutex_, as all below
  mutable std::map<int, Channel> channels_;
  double tau0_ = 0;
  vq::analysis::DataType type_ = vq::analysis::DataType::kPhase;
  std::uint64_t restarts_ = 0;
  std::deque<EventEntry> events_;
  std::uint64_t eventSeq_ = 0;
  std::map<std::string, std::string> info_;  // latest line by report code
  std::uint64_t lines_ = 0;
  double lastTime_ = 0;
  // Clock time of the measurements: the measurement time of the line that first brought
  // points of this run, and when it arrived (UTC, milliseconds since the epoch). The card's
  // stamps count seconds from its own start; the arrival is the only clock there is.
  bool haveClock_ = false;
  double clockTime_ = 0;
  std::int64_t clockWallMs_ = 0;
  bool ended_ = false;
  // For the delay from a measurement's arrival to the update that shows it: when the line
  // of each measurement time arrived, and the time of the first point of each turn that
  // showed points (the estimation of the nominal frequency holds points back).
  std::uint64_t pointsTotal_ = 0;
  bool emittedThisTurn_ = false;
  std::deque<std::pair<double, std::int64_t>> arrivals_;         // measurement time, wall ms
  std::deque<std::pair<std::uint64_t, double>> emitted_;         // first point's index, its time
  static constexpr std::size_t kMaxTurns = 4096;
  // The cornered hat and the spectra: their data, and the views as last worked out.
  ViewStore store_;
  std::uint64_t storeSeen_ = 0;     // the store's points when the views were last worked out
  nlohmann::json hat_, spectra_;
  std::uint64_t viewsVersion_ = 1;  // grows with every new working out; a Seen holds 0 at first
  std::thread viewsThread_;
  std::condition_variable viewsWake_;
  bool viewsStop_ = false;
  bool viewsNow_ = false;  // work them out at once (the source ended)
};

}  // namespace vqtool::monitor

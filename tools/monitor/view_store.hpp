// The channels' settled time error kept for the analyses that need more than a running
// sum: the cornered hat, which sets the channels side by side on one grid of measurement
// times, and the spectrum, which needs a channel's recent stretch at full rate. Both are
// bounded whatever the length of the run: the whole run in at most kLongRows rows, every
// decimation-th measurement (doubling as the run grows, as the streaming deviations
// decimate), and the last kRecentRows measurements of each channel.
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "stability/deviations.hpp"

namespace vqtool::monitor {

class ViewStore {
 public:
  static constexpr std::size_t kLongRows = 1 << 12;
  static constexpr std::size_t kRecentRows = 1 << 15;

  void Restart(double tau0, vq::analysis::DataType type);
  // A settled point of a channel; its row is its time counted in intervals from the run's
  // first point. Points come in time order per channel; one that goes back is left out.
  void Point(int channel, double time, double x);
  // The channel's next point starts a new piece: nothing may join it to what came before.
  void Break(int channel);

  struct Snapshot {
    double tau0 = 0;
    vq::analysis::DataType type = vq::analysis::DataType::kPhase;
    std::vector<int> channels;                // ascending
    std::int64_t decimation = 1;              // of the long columns
    std::vector<std::vector<double>> longRows;  // per channel, all of one length; NaN: missing, or a break in any
    std::vector<std::vector<double>> recent;    // per channel, oldest first, at most kRecentRows
  };
  Snapshot Take() const;
  // Points taken since the run began: grows whenever there is something new to analyse.
  std::uint64_t points() const { return points_; }
  std::size_t Bytes() const;
  // The bound Bytes() keeps to for this many channels.
  static constexpr std::size_t BudgetBytes(std::size_t channels) {
    return channels * (kLongRows + kRecentRows) * sizeof(double) + kLongRows * kBreakBytes;
  }

 private:
  struct Column {
    std::vector<double> decimated;   // every decimation-th row
    std::vector<double> ring;        // the last rows at full rate, kRecentRows once full
    std::size_t ringHead = 0;        // next slot once the ring is full
    std::int64_t last = -1;          // row of the last point
    bool breakNext = false;
  };
  void Compact();
  static void PushRecent(Column& c, double x);

  double tau0_ = 0;
  vq::analysis::DataType type_ = vq::analysis::DataType::kPhase;
  bool haveOrigin_ = false;
  double origin_ = 0;
  std::int64_t decimation_ = 1;
  std::map<int, Column> columns_;
  std::set<std::size_t> breaks_;  // rows of the long columns that follow a break, at most one each
  static constexpr std::size_t kBreakBytes = 48;  // a set node as the standard library allots it
  std::uint64_t points_ = 0;
};

}  // namespace vqtool::monitor

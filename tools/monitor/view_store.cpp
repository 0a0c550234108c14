#include "monitor/view_store.hpp"

#include <algorithm>
#include <cmath>

namespace vqtool::monitor {

namespace {
constexpr double kNaN = NAN;
}

void ViewStore::Restart(double tau0, vq::analysis::DataType type) {
  tau0_ = tau0;
  type_ = type;
  haveOrigin_ = false;
  decimation_ = 1;
  columns_.clear();
  breaks_.clear();
  points_ = 0;
}

void ViewStore::PushRecent(Column& c, double x) {
  if (c.ring.size() < kRecentRows) {
    c.ring.push_back(x);
    return;
  }
  c.ring[c.ringHead] = x;
  c.ringHead = (c.ringHead + 1) % kRecentRows;
}

void ViewStore::Point(int channel, double time, double x) {
  if (!(tau0_ > 0) || !std::isfinite(time)) return;
  if (!haveOrigin_) {
    origin_ = time;
    haveOrigin_ = true;
  }
  double steps = std::round((time - origin_) / tau0_);
  const std::int64_t last = columns_.count(channel) ? columns_[channel].last : -1;
  if (!(steps >= 0 && steps < 1e15) || steps < static_cast<double>(last) - 2) {
    // The card's time went back (its stamps started again) or off the scale: the views
    // start afresh rather than fold the new times into the old ones.
    Restart(tau0_, type_);
    origin_ = time;
    haveOrigin_ = true;
    steps = 0;
  }
  const auto row = static_cast<std::int64_t>(steps);
  Column& c = columns_[channel];
  if (c.ring.capacity() < kRecentRows) {
    // At their bounds from the start: the run's length never reallocates them.
    c.ring.reserve(kRecentRows);
    c.decimated.reserve(kLongRows);
  }
  if (row <= c.last) return;
  // Rows the channel skipped are missing readings; a break lands on the row before the new
  // piece, so that no difference spans it even where nothing is missing.
  const std::int64_t skipped = row - c.last - 1;
  if (skipped >= static_cast<std::int64_t>(kRecentRows)) {
    c.ring.clear();
    c.ringHead = 0;
  } else {
    for (std::int64_t k = 0; k < skipped; ++k) PushRecent(c, kNaN);
  }
  if (c.breakNext) {
    // The spectrum's segments only need to avoid the joint: its last reading goes.
    if (!c.ring.empty()) c.ring[(c.ringHead + c.ring.size() - 1) % c.ring.size()] = kNaN;
    // The hat keeps every reading: a row of NaN goes in before the new piece's first row.
    if (!c.decimated.empty()) breaks_.insert(static_cast<std::size_t>((row + decimation_ - 1) / decimation_));
  }
  c.breakNext = false;
  PushRecent(c, x);
  c.last = row;
  ++points_;
  // A jump far ahead decimates the run until it fits, instead of growing the rows.
  while (static_cast<std::size_t>(row / decimation_) >= kLongRows) Compact();
  if (row % decimation_ != 0) return;
  const auto slot = static_cast<std::size_t>(row / decimation_);
  if (c.decimated.size() < slot) c.decimated.resize(slot, kNaN);
  c.decimated.push_back(x);
  if (c.decimated.size() >= kLongRows) Compact();
}

void ViewStore::Break(int channel) { columns_[channel].breakNext = true; }

void ViewStore::Compact() {
  // Every other row goes, as the streaming deviations decimate; a break between two rows
  // stays between the rows kept around it.
  for (auto& [n, c] : columns_) {
    std::vector<double>& d = c.decimated;
    const std::size_t half = d.size() / 2 + d.size() % 2;
    for (std::size_t k = 0; k < half; ++k) d[k] = d[2 * k];
    d.resize(half);
  }
  std::set<std::size_t> breaks;
  for (const std::size_t b : breaks_) breaks.insert((b + 1) / 2);
  breaks_.swap(breaks);
  decimation_ *= 2;
}

ViewStore::Snapshot ViewStore::Take() const {
  Snapshot s;
  s.tau0 = tau0_;
  s.type = type_;
  s.decimation = decimation_;
  std::size_t rows = 0;
  for (const auto& [n, c] : columns_) rows = std::max(rows, c.decimated.size());
  for (const auto& [n, c] : columns_) {
    s.channels.push_back(n);
    // A channel behind the others, or gone, is missing there; a NaN in any channel is a
    // break in all of them to the hat.
    std::vector<double> column;
    column.reserve(rows + breaks_.size());
    auto b = breaks_.begin();
    for (std::size_t r = 0; r < rows; ++r) {
      if (b != breaks_.end() && *b == r) {
        column.push_back(kNaN);
        ++b;
      }
      column.push_back(r < c.decimated.size() ? c.decimated[r] : kNaN);
    }
    s.longRows.push_back(std::move(column));
    std::vector<double> recent;
    recent.reserve(c.ring.size());
    for (std::size_t k = 0; k < c.ring.size(); ++k) recent.push_back(c.ring[(c.ringHead + k) % c.ring.size()]);
    s.recent.push_back(std::move(recent));
  }
  return s;
}

std::size_t ViewStore::Bytes() const {
  std::size_t bytes = 0;
  for (const auto& [n, c] : columns_) bytes += (c.decimated.capacity() + c.ring.capacity()) * sizeof(double);
  return bytes + breaks_.size() * kBreakBytes;
}

}  // namespace vqtool::monitor

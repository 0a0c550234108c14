#include "monitor/monitor_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "monitor/clock_views.hpp"

namespace vqtool::monitor {

using vq::analysis::DataType;
using vq::analysis::Deviation;
using vq::analysis::LiveSeries;
using vq::analysis::StabilitySeries;
using vq::analysis::StreamingDeviations;
using nlohmann::json;

void Trace::Add(double t, double y, double x) {
  if (inPartial_ == 0) partial_ = {0, 0, 0};
  partial_.t += t;
  partial_.x += x;
  if (std::isfinite(y)) {
    partial_.y += y;
    ++yInPartial_;
  }
  if (++inPartial_ < bucket_) return;
  const double n = static_cast<double>(inPartial_);
  points_.push_back({partial_.t / n, yInPartial_ ? partial_.y / static_cast<double>(yInPartial_) : NAN,
                     partial_.x / n});
  inPartial_ = yInPartial_ = 0;
  if (points_.size() < 2 * kCap) return;
  // Full: every two points become one, and each point from now on stands for twice as
  // many measurements, so the trace spans the whole run at a bounded size.
  std::vector<Point> merged;
  merged.reserve(kCap);
  for (std::size_t i = 0; i + 1 < points_.size(); i += 2) {
    const Point& a = points_[i];
    const Point& b = points_[i + 1];
    const double my = std::isfinite(a.y) ? (std::isfinite(b.y) ? (a.y + b.y) / 2 : a.y) : b.y;
    merged.push_back({(a.t + b.t) / 2, my, (a.x + b.x) / 2});
  }
  points_.swap(merged);
  bucket_ *= 2;
  ++version_;
}

void Trace::Clear() {
  points_.clear();
  inPartial_ = yInPartial_ = 0;
  bucket_ = 1;
  ++version_;
}

MonitorState::MonitorState(Options options) : options_(std::move(options)) {
  LiveSeries::Options o;
  o.nominal = options_.nominal;
  o.channels = options_.channels;
  live_ = std::make_unique<LiveSeries>(o, *this);
}

MonitorState::~MonitorState() {
  {
    std::lock_guard lock(mutex_);
    viewsStop_ = true;
  }
  viewsWake_.notify_all();
  if (viewsThread_.joinable()) viewsThread_.join();
}

void MonitorState::StartViews() { viewsThread_ = std::thread([this] { ViewsThread(); }); }

void MonitorState::WorkOutViews() {
  std::unique_lock lock(mutex_);
  std::chrono::steady_clock::duration took{};
  ComputeViews(lock, took);
}

bool MonitorState::ComputeViews(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration& took) {
  if (store_.points() == storeSeen_) return false;
  storeSeen_ = store_.points();
  const ViewStore::Snapshot snapshot = store_.Take();
  std::map<int, double> nominal;
  for (const auto& [n, c] : channels_) nominal[n] = c.nominal;
  const std::uint64_t restart = restarts_;
  const bool whole = ended_;
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  // The hat of the first deviation that is a variance: each takes hundreds of series with
  // 24 channels (MDEV some seven times OADEV's work), too much to work out every one.
  std::vector<Deviation> hatDeviations;
  for (const Deviation d : options_.deviations)
    if (d != Deviation::kMtie && hatDeviations.empty()) hatDeviations.push_back(d);
  json hat = HatJson(snapshot, hatDeviations);
  json spectra = SpectraJson(snapshot, nominal);
  took = std::chrono::steady_clock::now() - start;
  lock.lock();
  if (restart != restarts_) return true;  // a new run began meanwhile: these were of the old one
  // Worked out on all the source brought: they will not change again.
  hat["ended"] = whole;
  spectra["ended"] = whole;
  hat_ = std::move(hat);
  spectra_ = std::move(spectra);
  ++viewsVersion_;
  return true;
}

void MonitorState::ViewsThread() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + kViewsMinPeriod;
  while (!viewsStop_) {
    viewsWake_.wait_until(lock, next, [this] { return viewsStop_ || viewsNow_; });
    if (viewsStop_) break;
    viewsNow_ = false;
    std::chrono::steady_clock::duration took{};
    ComputeViews(lock, took);
    // The hat's work grows with the stored rows and the square of the channels (24 channels:
    // 300 series per deviation and method): spaced out to 200 times what it took, it keeps
    // to some 0.5 % of a core.
    next = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(kViewsMinPeriod, 200 * took);
  }
}

void MonitorState::FeedLines(const std::vector<std::string>& lines) {
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::lock_guard lock(mutex_);
  emittedThisTurn_ = false;
  for (const auto& line : lines) {
    ++lines_;
    // The card's version and info lines are kept, latest per code, for the page's header.
    if (line.size() >= 4 && line[0] == '7' && (line.compare(0, 4, "7001") == 0 || line.compare(0, 2, "79") == 0)) {
      if (info_.size() < kMaxInfoLines || info_.count(line.substr(0, 4)))
        info_[line.substr(0, 4)] = line.substr(0, 1024);
    }
    live_->Feed(line);
  }
  if (!haveClock_ && pointsTotal_ > 0) {
    haveClock_ = true;
    clockTime_ = live_->LastTime();
    clockWallMs_ = wall;
  }
  if (arrivals_.empty() || live_->LastTime() > arrivals_.back().first) arrivals_.emplace_back(live_->LastTime(), wall);
  while (arrivals_.size() > kMaxTurns) arrivals_.pop_front();
  while (emitted_.size() > kMaxTurns) emitted_.pop_front();
}

void MonitorState::FeedSeries(const StabilitySeries& series, const std::function<bool()>& stop) {
  constexpr std::size_t kTurn = 4096;
  constexpr double kUnixEpochMjd = 40587;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool phase = series.type == DataType::kPhase;
  const double nominal = options_.nominal > 0 ? options_.nominal : series.nominal;
  const std::size_t n = std::min(series.values.size(), series.time.size());
  double lastX = nan;     // phase: the reading before, for the frequency between the two
  double integrated = 0;  // frequency: the phase it accumulates since the last gap
  {
    std::lock_guard lock(mutex_);
    Restart(series.tau0, series.type);
    if (nominal > 0) Nominal(1, nominal, options_.nominal <= 0 && series.nominalEstimated);
    for (const auto& note : series.notes) Event(0, note, false);
  }
  for (std::size_t at = 0; at < n && !stop();) {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::lock_guard lock(mutex_);
    emittedThisTurn_ = false;
    for (const std::size_t end = std::min(n, at + kTurn); at < end; ++at) {
      const double v = series.values[at];
      const double t = series.time[at];
      ++lines_;
      if (!std::isfinite(v) || !std::isfinite(t)) {
        Break(1);
        lastX = nan;
        integrated = 0;
        continue;
      }
      double x = v;
      double y = nan;
      if (phase) {
        if (std::isfinite(lastX)) y = (v - lastX) / series.tau0;
        lastX = v;
      } else {
        y = v;
        integrated += v * series.tau0;
        x = integrated;
      }
      Preview(1, t, x, y);
      Point(1, t, x, y);
    }
    if (!haveClock_ && pointsTotal_ > 0) {
      haveClock_ = true;
      clockTime_ = 0;
      clockWallMs_ = std::isfinite(series.startMjd)
                         ? static_cast<decltype(clockWallMs_)>((series.startMjd - kUnixEpochMjd) * 86400e3)
                         : wall;
    }
  }
}

void MonitorState::Note(const std::string& text, bool gap) {
  std::lock_guard lock(mutex_);
  Event(lastTime_, text, gap);
}

void MonitorState::SetEnded(bool ended) {
  {
    std::lock_guard lock(mutex_);
    if (ended && !ended_) {
      live_->Flush();
      viewsNow_ = true;  // the whole run is in: its views need not wait for their turn
    }
    ended_ = ended;
  }
  viewsWake_.notify_all();
}

void MonitorState::Restart(double tau0, DataType type) {
  tau0_ = tau0;
  type_ = type;
  ++restarts_;
  haveClock_ = false;
  store_.Restart(tau0, type);
  storeSeen_ = 0;
  hat_ = json();
  spectra_ = json();
  ++viewsVersion_;
  for (auto& [n, c] : channels_) {
    c = Channel();
  }
}

void MonitorState::Nominal(int channel, double hz, bool estimated) {
  Channel& c = channels_[channel];
  c.nominal = hz;
  c.nominalEstimated = estimated;
}

void MonitorState::Point(int channel, double time, double x, double y) {
  Channel& c = channels_[channel];
  if (!c.deviations) {
    StreamingDeviations::Options o;
    o.tau0 = tau0_;
    o.exactFactor = options_.exactFactor;
    // The intervals' degrees of freedom are most of the analysis' time while a run is young
    // (24 channels at 1 ms: half the monitor's CPU with 1/64). Worked out again once the data
    // grew by a sixteenth, an interval is at most some 3 % wider than the data allow.
    o.edfRefresh = 1.0 / 16;
    c.deviations = std::make_unique<StreamingDeviations>(o);
  }
  c.deviations->Push(x);
  store_.Point(channel, time, x);
  ++c.points;
  if (std::isfinite(y)) {
    if (!c.haveT0) {
      c.t0 = time;
      c.haveT0 = true;
    }
    const double t = time - c.t0;
    c.n += 1;
    c.st += t;
    c.sy += y;
    c.stt += t * t;
    c.sty += t * y;
  }
}

void MonitorState::Preview(int channel, double time, double x, double y) {
  channels_[channel].trace.Add(time, y, x);
  if (!emittedThisTurn_) emitted_.emplace_back(pointsTotal_, time);
  emittedThisTurn_ = true;
  ++pointsTotal_;
  lastTime_ = time;
}

void MonitorState::Break(int channel) {
  auto it = channels_.find(channel);
  if (it != channels_.end() && it->second.deviations) it->second.deviations->Break();
  store_.Break(channel);
}

void MonitorState::Event(double time, const std::string& text, bool gap) {
  events_.push_back({++eventSeq_, time, text.substr(0, 1024), gap});
  while (events_.size() > kMaxEvents) events_.pop_front();
}

json MonitorState::TraceJson(const Trace& t, std::size_t from) const {
  json out;
  out["v"] = t.version();
  out["from"] = from;
  out["bucket"] = t.bucket();
  json ts = json::array(), ys = json::array(), xs = json::array();
  const auto& pts = t.points();
  for (std::size_t i = from; i < pts.size(); ++i) {
    ts.push_back(pts[i].t);
    ys.push_back(std::isfinite(pts[i].y) ? json(pts[i].y) : json());
    xs.push_back(pts[i].x);
  }
  out["t"] = std::move(ts);
  out["y"] = std::move(ys);
  out["x"] = std::move(xs);
  return out;
}

json MonitorState::ChannelJson(int, Channel& c, std::uint64_t& sigmaSeen) const {
  json out;
  out["nominal"] = c.nominal;
  out["estimated"] = c.nominalEstimated;
  out["points"] = c.points;
  if (c.n >= 2) {
    const double den = c.n * c.stt - c.st * c.st;
    out["offset"] = c.sy / c.n;
    if (den > 0) out["drift"] = (c.n * c.sty - c.st * c.sy) / den;  // per second
  }
  // Several pages ask several times a second; the deviations of all channels are worked
  // out again at most every 900 ms (the page shows them at least once a second) and shared.
  // A client gets them only when they are new to it: they are most of an update's bytes.
  const auto now = std::chrono::steady_clock::now();
  if (c.sigmaPoints == c.points || (c.sigmaPoints >= 0 && now - c.sigmaAt < std::chrono::milliseconds(900))) {
    if (sigmaSeen != c.sigmaVersion) out["sigma"] = c.sigma;
    sigmaSeen = c.sigmaVersion;
    return out;
  }
  json sigma = json::object();
  if (c.deviations) {
    for (const Deviation d : options_.deviations) {
      json list = json::array();
      for (const auto& p : c.deviations->Result(d)) {
        const auto& pt = p.point;
        list.push_back({{"tau", pt.tau},
                        {"dev", pt.dev},
                        {"lower", std::isfinite(pt.lower) ? json(pt.lower) : json()},
                        {"upper", std::isfinite(pt.upper) ? json(pt.upper) : json()},
                        {"terms", pt.terms},
                        {"edf", pt.edf},
                        {"alpha", pt.alpha},
                        {"noise", vq::analysis::NoiseName(pt.alpha)},
                        {"factor", pt.factor},
                        {"decimation", p.decimation}});
      }
      sigma[vq::analysis::DeviationName(d)] = std::move(list);
    }
  }
  c.sigma = sigma;
  c.sigmaPoints = c.points;
  c.sigmaAt = now;
  ++c.sigmaVersion;
  sigmaSeen = c.sigmaVersion;
  out["sigma"] = std::move(sigma);
  return out;
}

json MonitorState::Common() const {
  json out;
  out["source"] = options_.source;
  out["tau0"] = tau0_;
  out["type"] = type_ == DataType::kPhase ? "phase" : "frequency";
  out["restart"] = restarts_;
  out["lines"] = lines_;
  out["ended"] = ended_;
  out["commands"] = options_.commandsAllowed;
  out["time"] = lastTime_;
  out["replay"] = options_.replay;
  if (haveClock_) out["clock"] = {{"t", clockTime_}, {"utcMs", clockWallMs_}};
  json devs = json::array();
  for (const Deviation d : options_.deviations) devs.push_back(vq::analysis::DeviationName(d));
  out["deviations"] = std::move(devs);
  out["info"] = info_;
  return out;
}

json MonitorState::Snapshot() const {
  Seen seen;
  return Update(seen);
}

json MonitorState::Update(Seen& seen) const {
  std::lock_guard lock(mutex_);
  return UpdateLocked(seen);
}

std::vector<json> MonitorState::Updates(const std::vector<Seen*>& seens) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  out.reserve(seens.size());
  for (Seen* seen : seens) out.push_back(UpdateLocked(*seen));
  return out;
}

json MonitorState::UpdateLocked(Seen& seen) const {
  json out = Common();
  if (seen.restart != restarts_) {
    seen = Seen();
    seen.restart = restarts_;
    out["full"] = true;
  }
  json events = json::array();
  for (const auto& e : events_) {
    if (e.seq <= seen.events) continue;
    events.push_back({{"seq", e.seq}, {"t", e.time}, {"text", e.text}, {"gap", e.gap}});
  }
  seen.events = eventSeq_;
  out["events"] = std::move(events);
  // When the oldest measurement this update brings arrived (milliseconds since the epoch).
  if (pointsTotal_ > seen.points) {
    double first = NAN;
    for (auto it = emitted_.rbegin(); it != emitted_.rend(); ++it) {
      first = it->second;
      if (it->first <= seen.points) break;
    }
    for (const auto& [time, wall] : arrivals_) {
      if (time + 1e-9 < first) continue;
      out["oldestNewWall"] = wall;
      break;
    }
  }
  seen.points = pointsTotal_;
  // The views come only when they were worked out again: they are large and change slowly.
  if (seen.views != viewsVersion_) {
    out["hat"] = hat_;
    out["spectra"] = spectra_;
    seen.views = viewsVersion_;
  }
  json channels = json::object();
  for (auto& [n, c] : channels_) {
    json ch = ChannelJson(n, c, seen.sigmas[n]);
    auto& [version, count] = seen.traces[n];
    const std::size_t from = version == c.trace.version() ? std::min(count, c.trace.points().size()) : 0;
    ch["trace"] = TraceJson(c.trace, from);
    version = c.trace.version();
    count = c.trace.points().size();
    channels[std::to_string(n)] = std::move(ch);
  }
  out["channels"] = std::move(channels);
  return out;
}

std::uint64_t MonitorState::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t MonitorState::HistoryBytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = store_.Bytes();
  for (const auto& [n, c] : channels_)
    if (c.deviations) bytes += c.deviations->HistoryBytes();
  return bytes;
}

std::size_t MonitorState::BudgetBytes() const {
  StreamingDeviations::Options o;
  o.exactFactor = options_.exactFactor;
  return StreamingDeviations::BudgetBytes(o) * LiveSeries::kMaxChannels + ViewStore::BudgetBytes(LiveSeries::kMaxChannels);
}

}  // namespace vqtool::monitor

// The streaming deviations against the batch analysis of the same points, at every moment
// and across breaks, and the history they keep against their stated budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "stability/deviations.hpp"
#include "stability/live_series.hpp"
#include "stability/report_series.hpp"
#include "stability/streaming.hpp"

namespace vq::analysis {
namespace {

constexpr Deviation kStreamed[] = {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev,
                                   Deviation::kTdev, Deviation::kHdev, Deviation::kOhdev};

// Phase of white PM, white FM or random-walk FM noise on top of a frequency offset.
std::vector<double> Noise(int alpha, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1e-9);
  std::vector<double> x(n);
  double y = 3e-9, phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (alpha == 2) {
      x[i] = 2e-9 * static_cast<double>(i) + normal(rng);
      continue;
    }
    if (alpha == -2) y += normal(rng) * 1e-2;
    phase += (alpha == 0 ? normal(rng) : 0) + y;
    x[i] = phase;
  }
  return x;
}

// The batch analysis of pieces joined by NaN (a break) at the given factors.
std::vector<DeviationPoint> Batch(Deviation d, const std::vector<std::vector<double>>& pieces, double tau0,
                                  std::vector<std::int64_t> factors) {
  std::vector<double> joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined.push_back(NAN);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  const PhaseSeries series(joined, tau0, DataType::kPhase);
  return Compute(d, series, factors);
}

// Which noise identification each interval comparison took: the batch's own (intervals
// compared to the digit), or a different one (each interval held to its own deviation).
struct Identifications {
  int same = 0;
  std::map<std::pair<int, int>, int> differing;  // (streamed alpha, batch alpha) -> points

  std::string Summary() const {
    std::string text = std::to_string(same) + " with the batch's noise identification";
    for (const auto& [alphas, n] : differing)
      text += ", " + std::to_string(n) + " where the stream took alpha " + std::to_string(alphas.first) +
              " and the batch " + std::to_string(alphas.second);
    return text;
  }
};

void ExpectSame(const StreamingDeviations::Point& streamed, const DeviationPoint& batch, bool intervals = true,
                Identifications* seen = nullptr) {
  const DeviationPoint& p = streamed.point;
  EXPECT_EQ(p.terms, batch.terms);
  EXPECT_NEAR(p.dev, batch.dev, 1e-9 * batch.dev);
  if (!intervals) return;
  // The running estimate identifies the noise by the lag-1 autocorrelation alone, where the
  // batch analysis may also weigh B1 and R(n) over the whole record; where both name the
  // same noise, the intervals must agree to the digit. Where they differ, the degrees of
  // freedom differ too, and what is left to check is that the interval holds its deviation.
  if (p.alpha != batch.alpha) {
    if (seen != nullptr) ++seen->differing[{p.alpha, batch.alpha}];
    if (!std::isnan(p.edf)) {
      EXPECT_GT(p.edf, 0);
      EXPECT_LE(p.lower, p.dev);
      EXPECT_GE(p.upper, p.dev);
    }
    return;
  }
  if (seen != nullptr) ++seen->same;
  if (std::isnan(batch.edf)) {
    EXPECT_TRUE(std::isnan(p.edf));
    return;
  }
  EXPECT_NEAR(p.edf, batch.edf, 1e-6 * batch.edf);
  EXPECT_NEAR(p.lower, batch.lower, 1e-6 * batch.dev);
  EXPECT_NEAR(p.upper, batch.upper, 1e-6 * batch.dev);
}

// Every undecimated factor against the batch analysis of everything pushed so far at the
// octave factors, and every decimated one against the batch analysis of the decimated
// pieces.
void CompareAll(const StreamingDeviations& s, const std::vector<std::vector<double>>& pieces, double tau0,
                Identifications& identifications) {
  for (const Deviation d : kStreamed) {
    SCOPED_TRACE(DeviationName(d));
    for (const auto& p : s.Result(d)) {
      SCOPED_TRACE("factor " + std::to_string(p.point.factor));
      const std::int64_t m = p.point.factor / p.decimation;
      std::vector<std::vector<double>> seen;
      for (const auto& piece : pieces) seen.push_back(Decimate(piece, p.decimation));
      std::vector<std::int64_t> factors;
      for (std::int64_t f = 1; f <= m; f *= 2) factors.push_back(f);
      const auto batch = Batch(d, seen, tau0 * static_cast<double>(p.decimation), factors);
      ASSERT_FALSE(batch.empty());
      ASSERT_EQ(batch.back().factor, m);
      EXPECT_DOUBLE_EQ(p.point.tau, batch.back().tau);
      ExpectSame(p, batch.back(), true, &identifications);
    }
  }
}

TEST(StreamingDeviations, EqualTheBatchAnalysisAtEveryStageForEachNoise) {
  struct Case {
    int alpha;
    std::int64_t exactFactor;
    std::vector<std::size_t> pieces;  // lengths, a break between each
  };
  const Case cases[] = {
      {2, 1024, {5000}},
      {0, 1024, {3000, 1, 2, 4500}},          // breaks, one piece too short for any term
      {-2, 16, {700, 1300}},                  // decimated factors above 16
      {0, 4, {2000, 37, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " exact " + std::to_string(c.exactFactor));
    StreamingDeviations s({0.01, c.exactFactor, 40});
    std::vector<std::vector<double>> pieces;
    Identifications seen;
    unsigned seed = 1;
    for (const std::size_t n : c.pieces) {
      if (!pieces.empty()) s.Break();
      const auto x = Noise(c.alpha, n, seed++);
      pieces.emplace_back();
      // Compared halfway through each piece and at its end.
      for (std::size_t i = 0; i < n; ++i) {
        s.Push(x[i]);
        pieces.back().push_back(x[i]);
        if (i == n / 2 || i + 1 == n) CompareAll(s, pieces, 0.01, seen);
      }
    }
    EXPECT_FALSE(s.Result(Deviation::kOadev).empty());
    std::printf("alpha %d: intervals compared at %s\n", c.alpha, seen.Summary().c_str());
    EXPECT_GT(seen.same, 0) << "no interval compared with the batch's";
  }
}

TEST(StreamingDeviations, MissingReadingsDropOnlyTheTermsThatUseThem) {
  // Each missing reading removes, at factor m, the overlapping terms that touch it: three
  // second differences, or none when it lies outside them.
  auto x = Noise(0, 400, 7);
  x[100] = NAN;
  StreamingDeviations s({1, 256, 40});
  s.Push(x);
  for (const auto& p : s.Result(Deviation::kOadev)) {
    const std::int64_t m = p.point.factor;
    std::int64_t expected = 0;
    double squares = 0;
    for (std::int64_t i = 0; i + 2 * m < 400; ++i) {
      const double d = x[static_cast<std::size_t>(i + 2 * m)] - 2 * x[static_cast<std::size_t>(i + m)] +
                       x[static_cast<std::size_t>(i)];
      if (std::isnan(d)) continue;
      ++expected;
      squares += d * d;
    }
    EXPECT_EQ(p.point.terms, expected) << "m " << m;
    const double tau = static_cast<double>(m);
    EXPECT_NEAR(p.point.dev, std::sqrt(squares / (2 * tau * tau * static_cast<double>(expected))), 1e-12);
  }
  // And as the batch analysis takes a missing reading, for every deviation kept.
  x[333] = NAN;
  StreamingDeviations again({1, 256, 40});
  again.Push(x);
  const PhaseSeries series(x, 1, DataType::kPhase, GapRule::kMissing);
  for (const Deviation d : kStreamed) {
    SCOPED_TRACE(DeviationName(d));
    const auto streamed = again.Result(d);
    const auto batch = Compute(d, series, Factors(d, series.longest(), FactorSpacing::kOctave));
    ASSERT_EQ(streamed.size(), batch.size());
    // The batch analysis weighs what missing readings do to the degrees of freedom over the
    // whole record; the running one counts the terms it kept.
    for (std::size_t i = 0; i < batch.size(); ++i) ExpectSame(streamed[i], batch[i], false);
  }
}

TEST(StreamingDeviations, KeepsItsHistoryWithinTheBudgetForLongData) {
  const StreamingDeviations::Options options{0.001, 8, 24};
  StreamingDeviations s(options);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0, 1e-12);
  double phase = 0;
  for (int i = 0; i < 600'000; ++i) {
    phase += normal(rng);
    s.Push(phase);
    if (i % 100'000 == 0) s.Break();
  }
  EXPECT_LE(s.HistoryBytes(), StreamingDeviations::BudgetBytes(options));
  const auto points = s.Result(Deviation::kOadev);
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.back().decimation, points.back().point.factor / 8);
  EXPECT_GT(points.back().point.factor, 8);
}

// Report lines read live give the deviations the batch reader gives for the same lines:
// the same stretches left out, the same breaks, the same points.
class Channels : public LiveSeries::Sink {
 public:
  void Restart(double tau0, DataType) override {
    tau0_ = tau0;
    streams_.clear();
  }
  void Nominal(int, double, bool) override {}
  void Point(int channel, double, double x, double) override {
    auto it = streams_.find(channel);
    if (it == streams_.end()) it = streams_.emplace(channel, StreamingDeviations({tau0_, 4096, 40})).first;
    it->second.Push(x);
  }
  void Preview(int channel, double time, double x, double y) override {
    previews[channel].push_back({time, x, y});
  }
  void Break(int channel) override { streams_.at(channel).Break(); }
  void Event(double, const std::string& text, bool) override { events.push_back(text); }
  struct Shown {
    double time, x, y;
  };
  std::map<int, std::vector<Shown>> previews;
  std::map<int, StreamingDeviations> streams_;
  std::vector<std::string> events;
  double tau0_ = 0;
};

TEST(LiveSeries, SplitsAndLeavesOutWhatTheBatchReaderDoes) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0, 1e-3);
  std::vector<std::string> lines = {"7001; card", "7020; $0300"};
  double phase[3] = {0, 0, 0};
  char buf[200];
  for (int i = 0; i < 6000; ++i) {
    if (i % 10 == 0) lines.push_back("7016; " + std::to_string(i / 10 + (i >= 3000 ? 1 : 0)));
    if (i == 1500) lines.push_back("7F22; data-flow check");
    if (i == 2003) continue;  // lost between two stamps: that stretch is left out
    if (i == 4000) phase[1] = 0;  // channel 2 restarts its phase
    if (i == 5000) lines.push_back("not a report line");
    for (int c = 0; c < 3; ++c) phase[c] += 1e5 * (1 + 1e-9 * c) + noise(rng) * (c + 1);
    const char* lost = i == 4500 ? "8300" : "0300";
    std::snprintf(buf, sizeof buf, "%s;%22.9f;%22.9f;%22.9f", lost, phase[0], phase[1] + noise(rng), phase[2]);
    lines.emplace_back(buf);
  }
  Channels sink;
  LiveSeries live({1e7, {}, true}, sink);
  for (const auto& l : lines) live.Feed(l);
  live.Flush();
  ASSERT_EQ(sink.streams_.size(), 3u);
  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    Identifications seen;
    ReportSeriesBuilder builder({c, 1e7, true});
    for (const auto& l : lines) builder.Feed(l);
    const StabilitySeries series = builder.Finish();
    ASSERT_GE(series.gaps.size(), 3u) << series.measurements << " " << (series.notes.empty() ? "" : series.notes[0]);
    const PhaseSeries phaseSeries(series.values, series.tau0, series.type);
    for (const Deviation d : kStreamed) {
      SCOPED_TRACE(DeviationName(d));
      const auto batch = Compute(d, phaseSeries, Factors(d, phaseSeries.longest(), FactorSpacing::kOctave));
      const auto streamed = sink.streams_.at(c).Result(d);
      ASSERT_EQ(streamed.size(), batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE("factor " + std::to_string(batch[i].factor));
        EXPECT_EQ(streamed[i].point.factor, batch[i].factor);
        ExpectSame(streamed[i], batch[i], true, &seen);
      }
    }
    std::printf("channel %d: intervals compared at %s\n", c, seen.Summary().c_str());
    EXPECT_GT(seen.same, 0) << "no interval compared with the batch's";
  }
  const auto said = [&](const char* what) {
    return std::any_of(sink.events.begin(), sink.events.end(),
                       [&](const std::string& e) { return e.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(said("data-flow check"));
  EXPECT_TRUE(said("missing between the time stamps"));
  EXPECT_TRUE(said("phase restarted"));
  EXPECT_TRUE(said("not a report line"));
}

// The display is not held back: each point is shown as its line arrives, while the
// analysis waits for the next stamp, and a stretch that stamp finds short of measurements
// stays shown but never reaches the analysis.
TEST(LiveSeries, ShowsEachPointAtOnceAndAnalysesOnlyWhatTheStampsSettle) {
  struct Recorder : Channels {
    void Point(int channel, double time, double x, double y) override {
      Channels::Point(channel, time, x, y);
      settled[channel].push_back({time, x, y});
    }
    std::map<int, std::vector<Shown>> settled;
  };
  double phase = 0;
  char buf[120];
  auto measurement = [&] {
    phase += 1e5 * (1 + 1e-9);
    std::snprintf(buf, sizeof buf, "0300;%22.9f;%22.9f", phase, phase * 1.5);
    return std::string(buf);
  };
  struct Case {
    const char* name;
    double nominal;
  };
  for (const Case& k : {Case{"nominal given", 1e7}, Case{"nominal estimated", 0}}) {
    SCOPED_TRACE(k.name);
    phase = 0;
    Recorder sink;
    LiveSeries live({k.nominal, {}, true}, sink);
    live.Feed("7020; $0300");
    // Two seconds of stamps every 10 measurements: long enough to estimate the nominal.
    int stamp = 0;
    for (int i = 0; i < 200; ++i) {
      if (i % 10 == 0) live.Feed("7016; " + std::to_string(stamp++));
      live.Feed(measurement());
    }
    live.Feed("7016; " + std::to_string(stamp++));
    const std::size_t settledBefore = sink.settled[1].size();
    ASSERT_GT(settledBefore, 100u);
    ASSERT_EQ(sink.previews[1].size(), settledBefore) << "every settled point was shown";
    for (std::size_t i = 0; i < settledBefore; ++i) {
      EXPECT_EQ(sink.previews[1][i].time, sink.settled[1][i].time);
      EXPECT_EQ(sink.previews[1][i].x, sink.settled[1][i].x);
    }
    // Five measurements after a stamp: shown at once, not yet analysed.
    for (int i = 0; i < 5; ++i) live.Feed(measurement());
    EXPECT_EQ(sink.previews[1].size(), settledBefore + 5);
    EXPECT_EQ(sink.settled[1].size(), settledBefore);
    // One of the ten lost before the next stamp: the stretch stays shown, unanalysed.
    for (int i = 0; i < 4; ++i) live.Feed(measurement());
    phase += 1e5;
    live.Feed("7016; " + std::to_string(stamp++));
    EXPECT_EQ(sink.previews[1].size(), settledBefore + 9);
    EXPECT_EQ(sink.settled[1].size(), settledBefore);
    EXPECT_TRUE(std::any_of(sink.events.begin(), sink.events.end(), [](const std::string& e) {
      return e.find("missing between the time stamps") != std::string::npos;
    }));
    // The next measurement starts a new piece in both, at the same time and x.
    for (int i = 0; i < 10; ++i) live.Feed(measurement());
    ASSERT_EQ(sink.previews[1].size(), settledBefore + 19);
    const Recorder::Shown first = sink.previews[1][settledBefore + 9];
    EXPECT_EQ(first.x, 0);
    live.Feed("7016; " + std::to_string(stamp++));
    ASSERT_EQ(sink.settled[1].size(), settledBefore + 10);
    EXPECT_EQ(sink.settled[1][settledBefore].time, first.time);
    EXPECT_EQ(sink.settled[1][settledBefore].x, 0);
    EXPECT_EQ(sink.previews[2].size(), sink.previews[1].size());
  }
}

}  // namespace
}  // namespace vq::analysis

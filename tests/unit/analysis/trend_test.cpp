// The trend a series reports (frequency offset at the middle of the record and linear
// drift): recovered from data that are a known quadratic in phase, whatever the data's
// form, gaps and distance from zero, and the same whether or not the frequency readings
// were integrated first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kTau0 = 0.01;

struct Quadratic {
  double offset, frequency, drift;  // x = offset + frequency t + drift t^2 / 2, t in seconds from the start
};

double PhaseAt(const Quadratic& q, double t) { return q.offset + q.frequency * t + 0.5 * q.drift * t * t; }

// Frequency at the middle of n phase points.
double MiddleFrequency(const Quadratic& q, std::size_t points) {
  return q.frequency + q.drift * 0.5 * static_cast<double>(points - 1) * kTau0;
}

TEST(Trend, PhaseQuadraticsAreRecoveredWithTheirGaps) {
  struct Case {
    std::string name;
    Quadratic q;
    std::vector<std::size_t> missing;  // readings set to NaN
    GapRule gaps;
    double jump;  // added to the phase after the first missing reading (a break's unknown offset)
  };
  const Case cases[] = {
      {"plain", {2e-9, 3e-10, 4e-13}, {}, GapRule::kMissing, 0},
      // Phase of 10^3 s holds a frequency to about 10^-13 s / 30 s: one large enough to be read.
      {"far from zero", {1e3, 1e-6, 1e-8}, {}, GapRule::kMissing, 0},
      {"missing readings", {-5e-9, 2e-10, -3e-13}, {7, 500, 501, 2999}, GapRule::kMissing, 0},
      // Each piece has an offset of its own: a jump at a break must not pass for drift.
      {"breaks with a jump", {1e-9, -4e-10, 2e-13}, {1200, 2500}, GapRule::kBreak, 5e-6},
      // The pieces lie on one side of the middle: their sums are taken about their own.
      {"break near the end", {3e3, 1e-6, 1e-8}, {2990}, GapRule::kBreak, 1e-3},
  };
  constexpr std::size_t kPoints = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) x[i] = PhaseAt(c.q, static_cast<double>(i) * kTau0);
    for (const std::size_t i : c.missing) x[i] = kNan;
    if (!c.missing.empty())
      for (std::size_t i = c.missing.front() + 1; i < kPoints; ++i) x[i] += c.jump;
    const PhaseSeries series(x, kTau0, DataType::kPhase, c.gaps);
    const Trend& t = series.trend();
    EXPECT_NEAR(t.offset, MiddleFrequency(c.q, kPoints), 1e-9 * std::fabs(c.q.frequency));
    EXPECT_NEAR(t.drift, c.q.drift, 1e-7 * std::fabs(c.q.drift));
  }
}

// Frequency readings are fitted from the readings themselves, without their phase: the same
// trend as their phase given as phase data, before and after a deviation has integrated them.
TEST(Trend, FrequencyReadingsGiveTheTrendOfTheirPhase) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}, std::size_t{100001}}) {
    SCOPED_TRACE(n);
    const double f0 = 1e-9, drift = 3e-12;
    std::vector<double> y(n), x(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // A drift and a wobble about it, so that the fit has something to weigh.
      y[i] = f0 + drift * (static_cast<double>(i) + 0.5) * kTau0 + 2e-11 * std::sin(1.7 * static_cast<double>(i));
      x[i + 1] = x[i] + y[i] * kTau0;
    }
    const PhaseSeries phase(x, kTau0, DataType::kPhase);
    const PhaseSeries readings(y, kTau0, DataType::kFrequency);
    const PhaseSeries integrated(y, kTau0, DataType::kFrequency);
    (void)integrated.x();
    for (const PhaseSeries* s : {&readings, &integrated}) {
      EXPECT_NEAR(s->trend().offset, phase.trend().offset, 1e-9 * f0);
      EXPECT_NEAR(s->trend().drift, phase.trend().drift, 1e-6 * drift);
    }
    if (n >= 1000) {
      EXPECT_NEAR(readings.trend().drift, drift, 0.01 * drift);
    }
  }
}

}  // namespace
}  // namespace vq::analysis

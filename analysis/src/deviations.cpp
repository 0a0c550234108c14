#include "stability/deviations.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <stdexcept>
#include <optional>
#include <tuple>
#include <thread>
#include <utility>

#include "chi_square.hpp"
#include "edf.hpp"
#include "noise_id.hpp"
#include "quadratic_fit.hpp"
#include "frequency_blocks.hpp"
#include "kernel_loops.hpp"
#include "kernels.hpp"

namespace vq::analysis {

namespace detail {

// The sums a deviation leaves behind on a series for the next one: the overlapping
// second and third differences and the modified running sums, per factor and piece; the
// noise per octave of factors and difference order.
enum class SumKind { kSecond, kThird, kModified };
struct SeriesCache {
  std::mutex mutex;  // guards sums and noise (rn has a mutex of its own)
  std::map<std::tuple<SumKind, std::int64_t, std::size_t>, Sums> sums;
  std::map<std::pair<std::int64_t, int>, std::optional<int>> noise;
  RnMemo rn;  // the R(n) test's variances, for both difference orders
  // What frequency readings without gaps give the trend, taken about `readingPivot` in
  // the pass that finds their mean: written by the series' constructor, only read after.
  IntegratedSums readingSums;
  double readingPivot = 0;
};

}  // namespace detail

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct DeviationInfo {
  Deviation id;
  const char* name;
};
constexpr DeviationInfo kDeviations[] = {
    {Deviation::kAdev, "adev"},       {Deviation::kOadev, "oadev"},     {Deviation::kMdev, "mdev"},
    {Deviation::kTdev, "tdev"},       {Deviation::kHdev, "hdev"},       {Deviation::kOhdev, "ohdev"},
    {Deviation::kTotdev, "totdev"},   {Deviation::kMtotdev, "mtotdev"}, {Deviation::kTtotdev, "ttotdev"},
    {Deviation::kHtotdev, "htotdev"}, {Deviation::kTheo1, "theo1"},     {Deviation::kMtie, "mtie"},
    {Deviation::kTierms, "tierms"},   {Deviation::kPdev, "pdev"},
};
constexpr Deviation kOrder[] = {Deviation::kAdev,    Deviation::kOadev,   Deviation::kMdev,  Deviation::kTdev,
                                Deviation::kHdev,    Deviation::kOhdev,   Deviation::kTotdev, Deviation::kMtotdev,
                                Deviation::kTtotdev, Deviation::kHtotdev, Deviation::kTheo1, Deviation::kMtie,
                                Deviation::kTierms,  Deviation::kPdev};

bool IsHadamard(Deviation d) {
  return d == Deviation::kHdev || d == Deviation::kOhdev || d == Deviation::kHtotdev;
}

// Degrees of freedom of one piece of n points at factor m; NaN where none is sound.
double PieceEdf(Deviation d, int alpha, std::int64_t m, std::int64_t n) {
  using namespace detail;
  switch (d) {
    case Deviation::kAdev: return DifferenceVarianceEdf(alpha, 2, m, false, false, n);
    case Deviation::kOadev: return DifferenceVarianceEdf(alpha, 2, m, false, true, n);
    case Deviation::kHdev: return DifferenceVarianceEdf(alpha, 3, m, false, false, n);
    case Deviation::kOhdev: return DifferenceVarianceEdf(alpha, 3, m, false, true, n);
    case Deviation::kMdev:
    case Deviation::kTdev: return DifferenceVarianceEdf(alpha, 2, m, true, true, n);
    case Deviation::kTotdev: return TotalDeviationEdf(alpha, m, n);
    case Deviation::kMtotdev:
    case Deviation::kTtotdev: return ModifiedTotalDeviationEdf(alpha, m, n);
    case Deviation::kHtotdev:
      return m == 1 ? DifferenceVarianceEdf(alpha, 3, 1, false, true, n) : HadamardTotalDeviationEdf(alpha, m, n);
    case Deviation::kPdev:
      // At factor 1 the parabolic deviation is the Allan deviation; beyond, no published
      // model of its degrees of freedom per noise is at hand.
      return m == 1 ? DifferenceVarianceEdf(alpha, 2, 1, false, true, n) : kNan;
    case Deviation::kTheo1:
    case Deviation::kMtie:
    case Deviation::kTierms: return kNan;
  }
  return kNan;
}

// Runs body(0 .. count-1) on the processor's cores when the work is large enough to pay
// for starting threads; each index is taken by exactly one thread.
template <typename Body>
void ParallelFor(std::size_t count, double work, Body body) {
  constexpr double kWorthAThread = 2e6;  // elementary steps
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const unsigned threads = work < kWorthAThread || count < 2 ? 1u : std::min<unsigned>(cores, static_cast<unsigned>(count));
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
  for (auto& h : helpers) h.join();
}

}  // namespace

double PieceDegreesOfFreedom(Deviation d, int alpha, std::int64_t m, std::int64_t n) {
  return PieceEdf(d, alpha, m, n);
}

bool ParseDeviation(std::string_view name, Deviation& out) {
  for (const auto& d : kDeviations) {
    if (name == d.name) {
      out = d.id;
      return true;
    }
  }
  return false;
}

const char* DeviationName(Deviation d) {
  for (const auto& i : kDeviations)
    if (i.id == d) return i.name;
  return "?";
}

std::span<const Deviation> AllDeviations() { return kOrder; }

const char* NoiseOriginName(NoiseOrigin origin) {
  switch (origin) {
    case NoiseOrigin::kIdentified: return "identified";
    case NoiseOrigin::kNearest: return "nearest";
    case NoiseOrigin::kAssumed: return "assumed";
    case NoiseOrigin::kGiven: return "given";
  }
  return "";
}

bool ParseNoise(std::string_view name, int& alpha) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"wpm", 2}, {"fpm", 1}, {"wfm", 0}, {"ffm", -1}, {"rwfm", -2}, {"fwfm", -3}, {"rrfm", -4},
      {"2", 2},   {"1", 1},   {"0", 0},   {"-1", -1},  {"-2", -2},   {"-3", -3},   {"-4", -4}, {"+2", 2}, {"+1", 1}};
  for (const auto& [text, a] : kNames) {
    if (name == text) {
      alpha = a;
      return true;
    }
  }
  return false;
}

const char* NoiseName(int alpha) {
  switch (alpha) {
    case 2: return "White PM";
    case 1: return "Flicker PM";
    case 0: return "White FM";
    case -1: return "Flicker FM";
    case -2: return "Random walk FM";
    case -3: return "Flicker walk FM";
    case -4: return "Random run FM";
    default: return "";
  }
}

namespace {

// Least squares of x = a_p + b t + c t^2 with an offset a_p per piece, t in seconds from
// the middle of the data.
struct Quadratic {
  double b = 0, c = 0, centre = 0;
  bool ok = false;
};

Quadratic FitQuadratic(std::span<const double> x, const std::vector<PhaseSeries::Piece>& pieces, double tau0) {
  Quadratic q;
  q.centre = 0.5 * static_cast<double>(x.size() > 0 ? x.size() - 1 : 0) * tau0;
  detail::QuadraticFit fit;
  for (const auto& p : pieces) {
    fit.BeginRun(static_cast<double>(p.begin) * tau0 - q.centre, tau0, p.size());
    fit.Add(x.data() + p.begin, p.size());
    fit.EndRun();
  }
  const detail::QuadraticFit::Result r = fit.Solve();
  q.b = r.b;
  q.c = r.c;
  q.ok = r.ok;
  return q;
}

// The same for the phase integrated from frequency readings without gaps (one piece),
// from the readings' sums the series took with their mean.
Quadratic FitIntegratedQuadratic(const detail::SeriesCache& cache, std::size_t n, double mean, double tau0) {
  Quadratic q;
  q.centre = 0.5 * static_cast<double>(n) * tau0;
  detail::QuadraticFit fit;
  fit.AddIntegratedRun(cache.readingSums, mean - cache.readingPivot, n, tau0, -q.centre);
  const detail::QuadraticFit::Result r = fit.Solve();
  q.b = r.b;
  q.c = r.c;
  q.ok = r.ok;
  return q;
}

}  // namespace

PhaseSeries::~PhaseSeries() = default;

PhaseSeries::PhaseSeries(std::span<const double> data, double tau0, DataType type, GapRule gaps, Detrend detrend)
    : tau0_(tau0), cache_(std::make_unique<detail::SeriesCache>()) {
  std::vector<std::size_t> breaks;  // a piece begins at each
  double removedOffset = 0;
  if (type == DataType::kFrequency) {
    // A constant frequency offset changes none of the deviations; taking the mean out
    // first keeps the integrated phase small and its differences exact.
    // The sum in two halves, one per core where it pays, about the first reading.
    const detail::Loops& loops = detail::FastestLoops();
    const std::size_t half = data.size() / 2;
    const double pivot = !data.empty() && std::isfinite(data[0]) ? data[0] : 0.0;
    // With them, what the readings give the trend (used where there are no gaps).
    double sums[2] = {0, 0}, counts[2] = {0, 0};
    detail::IntegratedSums trend[2];
    const double size = static_cast<double>(data.size());
    ParallelFor(2, size, [&](std::size_t k) {
      loops.readingSums(data.data() + k * half, k * half, k == 0 ? half : data.size() - half, data.size(), pivot,
                        sums[k], counts[k], trend[k].p0, trend[k].p1, trend[k].p2);
    });
    cache_->readingSums = {trend[0].p0 + trend[1].p0, trend[0].p1 + trend[1].p1, trend[0].p2 + trend[1].p2};
    cache_->readingPivot = pivot;
    if (counts[0] + counts[1] != size) {
      // Missing readings: the sum again without them.
      ParallelFor(2, size, [&](std::size_t k) {
        loops.finiteSum(data.data() + k * half, k == 0 ? half : data.size() - half, pivot, sums[k], counts[k]);
      });
    }
    const double count = counts[0] + counts[1];
    const double mean = count > 0 ? pivot + (sums[0] + sums[1]) / count : 0.0;
    removedOffset = mean;
    restoredSlope_ = mean * tau0;
    if (static_cast<std::size_t>(count) == data.size()) {
      // Integrated when first needed: the Allan and Hadamard deviations at octave factors
      // work from the frequencies themselves and spare writing the whole phase series.
      y_ = data;
      removedOffset_ = mean;
      integrated_.store(false, std::memory_order_release);
      if (!data.empty()) pieces_.push_back({0, data.size() + 1, false});
      if (detrend == Detrend::kDrift) Integrate();
    } else {
      owned_.resize(data.size() + 1);
      // A missing frequency leaves the phase after it at an unknown offset: a break.
      double x = 0;
      owned_[0] = 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (!std::isfinite(data[i])) {
          breaks.push_back(i + 1);
          x = 0;
        } else {
          x += (data[i] - mean) * tau0;
        }
        owned_[i + 1] = x;
      }
      x_ = owned_;
      // Pieces between the breaks; a piece of one point has no frequency in it.
      std::size_t begin = 0;
      breaks.push_back(owned_.size());
      for (const std::size_t b : breaks) {
        if (b - begin >= 2) pieces_.push_back({begin, b, false});
        begin = b;
      }
    }
  } else {
    x_ = data;
    std::size_t begin = 0;
    auto close = [&](std::size_t end) {
      // Trim missing readings at the ends: a piece begins and ends with a reading.
      while (begin < end && !std::isfinite(x_[begin])) ++begin;
      while (end > begin && !std::isfinite(x_[end - 1])) --end;
      if (end - begin < 2) return;
      bool missing = false;
      for (std::size_t i = begin; i < end && !missing; ++i) missing = !std::isfinite(x_[i]);
      pieces_.push_back({begin, end, missing});
    };
    for (std::size_t i = 0; i < x_.size(); ++i) {
      if (gaps == GapRule::kBreak && !std::isfinite(x_[i])) {
        close(i);
        begin = i + 1;
      }
    }
    close(x_.size());
  }
  removedOffset_ = removedOffset;
  if (detrend == Detrend::kDrift) {
    const Quadratic q =
        y_.empty() ? FitQuadratic(x_, pieces_, tau0) : FitIntegratedQuadratic(*cache_, y_.size(), removedOffset, tau0);
    std::call_once(trendOnce_, [&] {
      trend_.offset = q.b + removedOffset;
      trend_.drift = q.ok ? 2 * q.c : 0.0;
    });
    if (q.ok) {
      if (owned_.empty()) owned_.assign(x_.begin(), x_.end());
      for (std::size_t i = 0; i < owned_.size(); ++i) {
        const double t = static_cast<double>(i) * tau0 - q.centre;
        owned_[i] -= q.b * t + q.c * t * t;
      }
      x_ = owned_;
      restoredSlope_ = 0;
    }
  }
}

void PhaseSeries::Integrate() const {
  std::call_once(integrateOnce_, [this] {
    if (integrated_.load(std::memory_order_acquire)) return;
    const detail::Loops& loops = detail::FastestLoops();
    const std::span<const double> data = y_;
    const double mean = removedOffset_, tau0 = tau0_, size = static_cast<double>(data.size());
    const std::size_t half = data.size() / 2;
    owned_.resize(data.size() + 1);
    // In one run: a second half started from the first half's sum would differ from where
    // the first half's running sum ends by that sum's rounding, a step in the phase that
    // every long term across the middle would see.
    owned_[0] = 0;
    // While the first half is summed, the other core has the system map the second half's
    // fresh pages (a write to each), which otherwise costs about as much again; the second
    // half then goes on from where the first ended.
    double* x = owned_.data();
    constexpr std::size_t kPage = 512;  // doubles in the smallest usual page
    ParallelFor(2, size, [&](std::size_t k) {
      if (k == 0) loops.integrate(data.data(), half, mean, tau0, 0.0, x);
      else
        for (std::size_t i = half + 1; i <= data.size(); i += kPage) x[i] = 0;
    });
    loops.integrate(data.data() + half, data.size() - half, mean, tau0, x[half], x + half);
    x_ = owned_;
    integrated_.store(true, std::memory_order_release);
  });
}

std::span<const double> PhaseSeries::x() const {
  if (!integrated_.load(std::memory_order_acquire)) Integrate();
  return x_;
}

const Trend& PhaseSeries::trend() const {
  std::call_once(trendOnce_, [this] {
    // Frequency readings without gaps give the fit from the sums taken with their mean,
    // whether or not a deviation has integrated them since: the Allan and Hadamard
    // deviations at octave factors need no phase, and the trend must cost neither a copy
    // of it nor a pass of its own.
    const Quadratic q = y_.empty() ? FitQuadratic(x(), pieces_, tau0_)
                                   : FitIntegratedQuadratic(*cache_, y_.size(), removedOffset_, tau0_);
    trend_.offset = q.b + removedOffset_;
    trend_.drift = q.ok ? 2 * q.c : 0.0;
  });
  return trend_;
}

std::size_t PhaseSeries::longest() const {
  std::size_t n = 0;
  for (const auto& p : pieces_) n = std::max(n, p.size());
  return n;
}

std::int64_t MaxFactor(Deviation d, std::size_t n) {
  if (n < 2) return 0;
  const auto nn = static_cast<std::int64_t>(n);
  switch (d) {
    case Deviation::kMdev:
    case Deviation::kTdev:
    case Deviation::kMtotdev:
    case Deviation::kTtotdev: return nn / 3;
    case Deviation::kHdev:
    case Deviation::kOhdev:
    case Deviation::kHtotdev: return (nn - 1) / 3;
    case Deviation::kTheo1:
    case Deviation::kMtie:
    case Deviation::kTierms: return nn - 1;
    default: return (nn - 1) / 2;
  }
}

std::vector<std::int64_t> Factors(Deviation d, std::size_t n, FactorSpacing spacing) {
  const std::int64_t max = MaxFactor(d, n);
  std::vector<std::int64_t> out;
  switch (spacing) {
    case FactorSpacing::kAll:
      for (std::int64_t m = 1; m <= max; ++m) out.push_back(m);
      break;
    case FactorSpacing::kOctave:
      for (std::int64_t m = 1; m <= max; m *= 2) out.push_back(m);
      break;
    case FactorSpacing::kDecade:
      for (std::int64_t decade = 1; decade <= max; decade *= 10)
        for (std::int64_t step : {1, 2, 5})
          if (step * decade <= max) out.push_back(step * decade);
      break;
  }
  // Theo1 needs even factors.
  if (d == Deviation::kTheo1) std::erase_if(out, [](std::int64_t m) { return m % 2 != 0; });
  return out;
}

namespace {

// One point per factor from the sums pooled per factor and piece, with the noise
// identified per octave of factors.
std::vector<DeviationPoint> Points(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors,
                                   const std::vector<std::vector<detail::Sums>>& perPiece,
                                   const std::vector<std::int64_t>& octaves,
                                   const std::vector<std::optional<int>>& identified, const IntervalOptions& options) {
  using detail::Sums;
  const auto& pieces = series.pieces();
  const double tail = 0.5 * (1 - options.confidence);
  std::vector<DeviationPoint> out;
  for (std::size_t f = 0; f < factors.size(); ++f) {
    const std::int64_t m = factors[f];
    if (m < 1) continue;
    // The noise of this factor's octave; where its averages were too few to tell it, that
    // of the nearest octave that had enough (the averages only grow fewer with the factor,
    // so the nearest lies below, unless the factors come in no order).
    int alpha = 0;
    NoiseOrigin origin = NoiseOrigin::kAssumed;
    if (options.noise) {
      alpha = *options.noise;
      origin = NoiseOrigin::kGiven;
    } else {
      std::int64_t o = 1;
      while (o * 2 <= m) o *= 2;
      std::size_t best = octaves.size();
      for (std::size_t k = 0; k < octaves.size(); ++k) {
        if (!identified[k]) continue;
        const auto distance = [o](std::int64_t v) { return std::abs(std::log2(static_cast<double>(v) / static_cast<double>(o))); };
        if (best == octaves.size() || distance(octaves[k]) < distance(octaves[best])) best = k;
      }
      if (best < octaves.size()) {
        alpha = *identified[best];
        origin = octaves[best] == o ? NoiseOrigin::kIdentified : NoiseOrigin::kNearest;
      }
    }
    Sums total;
    double edfDenominator = 0;
    bool sound = true;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const Sums& s = perPiece[f][p];
      if (s.terms == 0) continue;
      detail::Combine(d, total, s);
      // Pieces are independent: the pooled estimate's degrees of freedom follow from
      // each piece's share of the terms. Missing readings take their terms' share of the
      // piece's degrees of freedom with them.
      const auto n = static_cast<std::int64_t>(pieces[p].size());
      double edf = PieceEdf(d, alpha, m, n);
      const auto nominal = static_cast<double>(detail::TermStarts(d, pieces[p].size(), static_cast<std::size_t>(m)));
      const double t = static_cast<double>(s.terms);
      if (pieces[p].missing && nominal > 0) edf = std::clamp(edf * t / nominal, 1.0, t);
      if (!std::isfinite(edf)) sound = false;
      edfDenominator += t * t / edf;
    }
    if (total.terms == 0) continue;
    DeviationPoint pt;
    pt.factor = m;
    pt.tau = static_cast<double>(m) * series.tau0() * (d == Deviation::kTheo1 ? 0.75 : 1.0);
    pt.terms = d == Deviation::kTheo1 ? total.terms * (m / 2) : total.terms;
    pt.alpha = alpha;
    pt.noise = origin;
    pt.dev = detail::FromSums(d, total, series.tau0(), m);
    const double t = static_cast<double>(total.terms);
    pt.edf = sound ? t * t / edfDenominator : kNan;
    pt.interval = sound && std::isfinite(pt.edf) && pt.edf > 0 && std::isfinite(pt.dev);
    if (pt.interval) {
      pt.lower = pt.dev * std::sqrt(pt.edf / detail::ChiSquareQuantile(1 - tail, pt.edf));
      pt.upper = pt.dev * std::sqrt(pt.edf / detail::ChiSquareQuantile(tail, pt.edf));
    } else {
      pt.edf = pt.lower = pt.upper = kNan;
    }
    out.push_back(pt);
  }
  return out;
}

// Octaves of the factors that give a point on the longest piece of n points.
std::vector<std::int64_t> Octaves(Deviation d, std::span<const std::int64_t> factors, std::size_t n) {
  std::vector<std::int64_t> octaves;
  for (const std::int64_t m : factors) {
    if (m < 1 || m > MaxFactor(d, n)) continue;
    std::int64_t o = 1;
    while (o * 2 <= m) o *= 2;
    if (std::find(octaves.begin(), octaves.end(), o) == octaves.end()) octaves.push_back(o);
  }
  return octaves;
}

}  // namespace

std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors) {
  return Compute(d, series, factors, IntervalOptions{});
}

namespace {

using detail::Sums;
// Sums per factor, and per piece within it.
using FactorPieceSums = std::vector<std::vector<Sums>>;

// The noise per octave of factors of one deviation on one series. The series keeps what
// was identified per octave and difference order for the next deviation: this reads it
// when made and writes back what was identified since in Keep(), the one place that does
// either.
class OctaveNoise {
 public:
  OctaveNoise(Deviation d, std::span<const std::int64_t> factors, std::size_t longest, const IntervalOptions& options,
              detail::SeriesCache& cache)
      : octaves(Octaves(d, factors, longest)), identified(octaves.size()), dmax(IsHadamard(d) ? 3 : 2), cache_(cache) {
    if (options.noise) return;
    std::lock_guard<std::mutex> lock(cache_.mutex);
    for (std::size_t k = 0; k < octaves.size(); ++k) {
      const auto at = cache_.noise.find({octaves[k], dmax});
      if (at != cache_.noise.end()) identified[k] = at->second;
      else missing.push_back(k);
    }
  }

  void Keep() const {
    std::lock_guard<std::mutex> lock(cache_.mutex);
    for (const std::size_t k : missing) cache_.noise[{octaves[k], dmax}] = identified[k];
  }

  const std::vector<std::int64_t> octaves;
  std::vector<std::optional<int>> identified;  // per octave; each missing one written by one thread
  std::vector<std::size_t> missing;            // octaves (indices) not identified on this series before
  const int dmax;

 private:
  detail::SeriesCache& cache_;
};

// The non-overlapped deviations of frequency data without gaps at factors 1, 2, 4, ...,
// from block sums of the frequencies, paired from one factor to the next, without the
// phase series (which is integrated only if the noise identification needs it). The
// levels' decimated phase serves the noise identification as well. Nothing where the
// factors are not all powers of two.
std::optional<FactorPieceSums> FromFrequencyBlocks(Deviation d, const PhaseSeries& series, std::span<const double> y,
                                                   double removedOffset, std::span<const std::int64_t> factors,
                                                   OctaveNoise& noise, detail::RnMemo& rn) {
  const std::size_t n = series.pieces()[0].size();
  int top = -1;
  for (const std::int64_t m : factors) {
    if (m < 1) continue;
    if ((m & (m - 1)) != 0) return std::nullopt;
    if (detail::TermStarts(d, n, static_cast<std::size_t>(m)) > 0)
      top = std::max(top, std::countr_zero(static_cast<std::uint64_t>(m)));
  }
  const double tau0 = series.tau0();
  const int dmax = noise.dmax;
  detail::FrequencyBlockPass pass(y.data(), y.size(), removedOffset, tau0, top,
                                 detail::DecimatedPointsRead(std::numeric_limits<std::int64_t>::max(), dmax));
  // Its two parts on two cores where the readings pay for a thread, as the readings' sums.
  ParallelFor(pass.Parts(), static_cast<double>(y.size()), [&](std::size_t k) { pass.Run(k); });
  const auto blocks = pass.Join();
  const auto& levels = blocks.levels;
  FactorPieceSums perPiece(factors.size(), std::vector<Sums>(1));
  for (std::size_t f = 0; f < factors.size(); ++f) {
    if (factors[f] < 1) continue;
    const auto l = static_cast<std::size_t>(std::countr_zero(static_cast<std::uint64_t>(factors[f])));
    if (l >= levels.size()) continue;
    const auto& level = levels[l];
    perPiece[f][0] = d == Deviation::kAdev ? Sums{level.first * tau0 * tau0, level.firstTerms}
                                           : Sums{level.second * tau0 * tau0, level.secondTerms};
  }
  // The phase decimated by a factor, as far as its level kept it.
  static constexpr double kZero = 0;
  auto decimated = [&](std::int64_t by, std::size_t count) {
    const auto l = static_cast<std::size_t>(std::countr_zero(static_cast<std::uint64_t>(by)));
    if (l >= levels.size()) return std::span<const double>(&kZero, 1);
    return levels[l].decimated.first(std::min(count, levels[l].decimated.size()));
  };
  const auto& octaves = noise.octaves;
  // The phase at full resolution, where the R(n) test asks for it: only as far as it reads,
  // integrated as the series integrates it (whole blocks of the same loop from the start),
  // so that a test of phase noise costs neither the phase copy nor a pass over all of it.
  // Beyond the first half (which the series integrates in one run), the series' own phase.
  std::mutex headsMutex;  // guards heads
  std::list<std::vector<double, detail::UninitialisedAllocator<double>>> heads;  // each asked for once
  auto phase = [&](std::size_t count) -> std::span<const double> {
    const std::size_t readings =
        count == 0 ? 0 : (count - 1 + detail::kIntegrateBlock - 1) / detail::kIntegrateBlock * detail::kIntegrateBlock;
    if (count > y.size() || readings > y.size() / 2) return series.x();
    std::lock_guard<std::mutex> lock(headsMutex);
    auto& head = heads.emplace_back(readings + 1);
    head[0] = 0;
    detail::FastestLoops().integrate(y.data(), readings, removedOffset, tau0, 0.0, head.data());
    return std::span<const double>(head.data(), count);
  };
  double work = 0;
  for (const std::size_t k : noise.missing)
    work += 10.0 * static_cast<double>(detail::DecimatedPointsRead(
                       static_cast<std::int64_t>((n - 1) / static_cast<std::size_t>(octaves[k]) + 1), dmax));
  ParallelFor(noise.missing.size(), work, [&](std::size_t j) {
    const std::size_t k = noise.missing[j];
    const std::int64_t m = octaves[k];
    const auto points = static_cast<std::int64_t>((n - 1) / static_cast<std::size_t>(m) + 1);
    noise.identified[k] = detail::IdentifyAlphaDecimated(
        decimated(m, detail::DecimatedPointsRead(points, dmax)), points, m, dmax, phase,
        [&](std::int64_t by) {
          const auto z = decimated(by, (n - 1) / static_cast<std::size_t>(by) + 1);
          return std::vector<double>(z.begin(), z.end());
        },
        &rn);
  });
  return perPiece;
}

// The work of one deviation's sums over the pieces of a phase series, laid out before any
// of it runs, and run (RunSums) and pooled (PoolSums) from that plan. What the series
// kept from deviations asked of it before is left out of the work: the sums of the same
// kind per factor and piece, for the total deviation those of its inner terms (the Allan
// deviation's) where no term reaches past either end.
//
// The work comes in items: ranges of term starts on one piece at one factor, small enough
// that the cores share a single large factor too. Pieces without missing readings go in
// blocks of positions instead, each taking every factor's terms that start there: the
// phase points a factor reads at m, 2m, 3m past the block are those the next factors read
// again, still in the cache, where one factor after the other would fetch the whole
// series from memory each time. (With many factors, as "all" gives, a piece is small
// enough for the cache anyway, and a block's partial sums per factor would not be.)
// Factors that are multiples of kSweepStride go over a piece in sweeps instead: a sweep
// takes a column of kSweepWidth positions from every kSweepStride-th one on, row after
// row, and each such factor's terms starting in the row. A factor of q strides reads the
// rows q, 2q, 3q further on, rows the sweep reaches again there while they are still in
// the cache; so one pass over memory serves all of them, where each factor in blocks
// would fetch the series once for each multiple of itself it reads.
struct SumsPlan {
  static constexpr std::size_t kSweepStride = std::size_t{1} << 16, kSweepWidth = 1024;
  // A block is a run of consecutive stretches of kBlockPoints starts, each taken for every
  // factor while its phase is in the cache. The runs chain their stretches' sums in order,
  // so that the sums kept until the end are a few per factor, however long the series.
  static constexpr std::size_t kBlockPoints = 16384, kMaxBlockFactors = 64, kBlocksPerPiece = 32;
  static constexpr double kItemWork = 1 << 20;
  // The modified deviations' sweeps run in bands of rows, a group of neighbouring columns
  // to a core (PoolSums).
  static constexpr std::size_t kBandRows = 8, kColumnGroups = 8;

  struct Item {
    std::size_t factor, piece, first, last;
  };
  struct Block {
    std::size_t piece, begin, end;
  };
  struct Sweep {
    std::size_t piece, column, rows;
  };

  Deviation d;
  const double* x;
  const std::vector<PhaseSeries::Piece>& pieces;
  std::span<const std::int64_t> factors;
  double restoredSlope;
  std::size_t nf, np;
  std::optional<detail::SumKind> kind{};  // the sums the series keeps for this deviation
  FactorPieceSums kept{};               // those it had, where known
  std::vector<char> known{}, endsOnly{};  // per factor and piece
  // Counts of missing readings before each point of the pieces that have them, for the
  // deviations that test a term's whole window at once.
  std::vector<std::vector<std::uint32_t>> nanBefore{};
  bool strided = false, byBlocks = false;
  // The modified deviations' ranges join only in the order of their starts: their sweeps
  // run row by row as they are pooled.
  bool rowByRow = false;
  std::vector<Item> items{};
  std::vector<Block> blocks{};
  std::vector<Sweep> sweeps{};
  std::vector<std::size_t> swept{};  // factors (indices) taken by sweeps
  std::vector<char> inSweep{};     // per factor
  double work = 0;                 // elementary steps

  // Results, one slot per task.
  std::vector<Sums> partial{};       // per item
  std::vector<Sums> blockPartial{};  // per block and factor
  std::vector<Sums> sweepPartial{};  // per sweep (or band row and column group) and swept factor

  // Term starts of factor m on a piece that lie in [begin, end) of its positions.
  std::pair<std::size_t, std::size_t> StartsIn(std::size_t m, std::size_t starts, std::size_t begin,
                                               std::size_t end) const {
    if (!strided) return std::pair{std::min(begin, starts), std::min(end, starts)};
    return std::pair{std::min((begin + m - 1) / m, starts), std::min((end + m - 1) / m, starts)};
  }

  void RunItem(std::size_t k) {
    const Item& it = items[k];
    const auto& p = pieces[it.piece];
    partial[k] = detail::PieceSums(d, x + p.begin, p.size(), static_cast<std::size_t>(factors[it.factor]), it.first,
                                   it.last, p.missing, p.missing ? nanBefore[it.piece].data() : nullptr, restoredSlope);
  }

  void RunBlock(std::size_t b) {
    const Block& block = blocks[b];
    const auto& p = pieces[block.piece];
    for (std::size_t begin = block.begin; begin < block.end; begin += kBlockPoints) {
      const std::size_t end = std::min(block.end, begin + kBlockPoints);
      for (std::size_t f = 0; f < nf; ++f) {
        if (factors[f] < 1 || known[f * np + block.piece] || inSweep[f]) continue;
        const auto m = static_cast<std::size_t>(factors[f]);
        const auto [first, last] = StartsIn(m, detail::TermStarts(d, p.size(), m), begin, end);
        if (first < last)
          detail::Chain(d, blockPartial[b * nf + f],
                        detail::PieceSums(d, x + p.begin, p.size(), m, first, last, false, nullptr, restoredSlope));
      }
    }
  }

  // The rows [rowBegin, rowEnd) of sweep w, into its sums (per row when row by row).
  void RunSweep(std::size_t w, std::size_t rowBegin, std::size_t rowEnd, Sums* into) const {
    const Sweep& sweep = sweeps[w];
    const auto& p = pieces[sweep.piece];
    for (std::size_t row = rowBegin; row < rowEnd; ++row) {
      const std::size_t first = sweep.column + row * kSweepStride;
      for (std::size_t j = 0; j < swept.size(); ++j) {
        if (known[swept[j] * np + sweep.piece]) continue;
        const auto m = static_cast<std::size_t>(factors[swept[j]]);
        const std::size_t starts = detail::TermStarts(d, p.size(), m);
        if (first >= starts) continue;
        const Sums part = detail::PieceSums(d, x + p.begin, p.size(), m, first, std::min(starts, first + kSweepWidth),
                                            false, nullptr, restoredSlope);
        detail::Chain(d, into[(rowByRow ? row - rowBegin : 0) * swept.size() + j], part);
      }
    }
  }

  // Tasks RunSums shares out: the items, the blocks, then (unless row by row) the sweeps.
  std::size_t Tasks() const { return items.size() + blocks.size() + (rowByRow ? 0 : sweeps.size()); }
  void RunTask(std::size_t k) {
    if (k < items.size()) return RunItem(k);
    if (k < items.size() + blocks.size()) return RunBlock(k - items.size());
    const std::size_t w = k - items.size() - blocks.size();
    RunSweep(w, 0, sweeps[w].rows, &sweepPartial[w * swept.size()]);
  }
};

// The plan of deviation d's sums at the factors on the series, with what the series kept.
SumsPlan PlanSums(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors,
                  detail::SeriesCache& cache) {
  using detail::SumKind;
  const auto& pieces = series.pieces();
  SumsPlan plan{.d = d,
                .x = series.x().data(),
                .pieces = pieces,
                .factors = factors,
                .restoredSlope = series.restoredSlope(),
                .nf = factors.size(),
                .np = pieces.size()};
  const std::size_t nf = plan.nf, np = plan.np;
  plan.nanBefore.resize(np);
  for (std::size_t p = 0; p < np; ++p) {
    if (!pieces[p].missing) continue;
    auto& c = plan.nanBefore[p];
    c.resize(pieces[p].size() + 1);
    c[0] = 0;
    for (std::size_t i = 0; i < pieces[p].size(); ++i)
      c[i + 1] = c[i] + (std::isfinite(plan.x[pieces[p].begin + i]) ? 0u : 1u);
  }

  if (d == Deviation::kOadev) plan.kind = SumKind::kSecond;
  if (d == Deviation::kOhdev) plan.kind = SumKind::kThird;
  if (d == Deviation::kMdev || d == Deviation::kTdev) plan.kind = SumKind::kModified;
  plan.kept.assign(nf, std::vector<Sums>(np));
  plan.known.assign(nf * np, 0);
  plan.endsOnly.assign(nf * np, 0);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (std::size_t f = 0; f < nf; ++f) {
      for (std::size_t p = 0; p < np && factors[f] >= 1; ++p) {
        const bool total = d == Deviation::kTotdev && 2 * static_cast<std::size_t>(factors[f]) <= pieces[p].size();
        if (!plan.kind && !total) continue;
        const auto at = cache.sums.find({plan.kind ? *plan.kind : SumKind::kSecond, factors[f], p});
        if (at == cache.sums.end()) continue;
        plan.kept[f][p] = Sums{at->second.value, at->second.terms};
        plan.known[f * np + p] = 1;
        plan.endsOnly[f * np + p] = total ? 1 : 0;
      }
    }
  }

  plan.strided = d == Deviation::kAdev || d == Deviation::kHdev;
  plan.byBlocks = nf <= SumsPlan::kMaxBlockFactors &&
                  (plan.strided || d == Deviation::kOadev || d == Deviation::kOhdev || d == Deviation::kMdev ||
                   d == Deviation::kTdev || d == Deviation::kTotdev || d == Deviation::kTierms);
  plan.rowByRow = d == Deviation::kMdev || d == Deviation::kTdev;
  plan.inSweep.assign(nf, 0);
  if (plan.byBlocks && !plan.strided) {
    for (std::size_t f = 0; f < nf; ++f) {
      const auto stride = static_cast<std::int64_t>(SumsPlan::kSweepStride);
      if (factors[f] >= stride && factors[f] % stride == 0) {
        plan.inSweep[f] = 1;
        plan.swept.push_back(f);
      }
    }
  }
  for (std::size_t p = 0; p < np; ++p) {
    const bool inBlocks = plan.byBlocks && !pieces[p].missing;
    std::size_t reach = 0;       // positions past the last term start of any factor
    std::size_t sweepReach = 0;  // the same for the swept factors
    for (std::size_t f = 0; f < nf; ++f) {
      if (factors[f] < 1) continue;
      const auto m = static_cast<std::size_t>(factors[f]);
      const std::size_t starts = detail::TermStarts(d, pieces[p].size(), m);
      if (starts == 0) continue;
      if (plan.known[f * np + p]) {
        if (plan.endsOnly[f * np + p]) {
          // Centres below m and from n - m on reach past an end.
          const std::size_t n = pieces[p].size();
          plan.items.push_back({f, p, 0, m - 1});
          plan.items.push_back({f, p, n - m - 1, n - 2});
          plan.work += 2.0 * static_cast<double>(m);
        }
        continue;
      }
      const double cost = static_cast<double>(detail::TermCost(d, m));
      plan.work += cost * static_cast<double>(starts);
      if (inBlocks && plan.inSweep[f]) {
        sweepReach = std::max(sweepReach, starts);
        continue;
      }
      if (inBlocks) {
        reach = std::max(reach, plan.strided ? (starts - 1) * m + 1 : starts);
        continue;
      }
      const auto per = static_cast<std::size_t>(std::max(1.0, SumsPlan::kItemWork / cost));
      for (std::size_t s = 0; s < starts; s += per) plan.items.push_back({f, p, s, std::min(starts, s + per)});
    }
    const std::size_t stretches = (reach + SumsPlan::kBlockPoints - 1) / SumsPlan::kBlockPoints;
    const std::size_t run =
        (stretches + SumsPlan::kBlocksPerPiece - 1) / SumsPlan::kBlocksPerPiece * SumsPlan::kBlockPoints;
    for (std::size_t b = 0; b < reach; b += run) plan.blocks.push_back({p, b, std::min(reach, b + run)});
    const std::size_t rows = (sweepReach + SumsPlan::kSweepStride - 1) / SumsPlan::kSweepStride;
    for (std::size_t c = 0; c < SumsPlan::kSweepStride && c < sweepReach; c += SumsPlan::kSweepWidth)
      plan.sweeps.push_back({p, c, rows});
  }
  plan.partial.resize(plan.items.size());
  plan.blockPartial.resize(plan.blocks.size() * nf);
  // A sweep's sums per swept factor; row by row, those of a band of rows per column group,
  // so that the sums kept stay a few kilobytes however long the series.
  plan.sweepPartial.resize(
      (plan.rowByRow ? SumsPlan::kBandRows * SumsPlan::kColumnGroups : plan.sweeps.size()) * plan.swept.size());
  return plan;
}

// The plan's tasks on the processor's cores, after `lead` other tasks (lead(k) for k in
// [0, leading)) of `leadWork` steps that are better started first.
template <typename Lead>
void RunSums(SumsPlan& plan, std::size_t leading, double leadWork, Lead lead) {
  ParallelFor(leading + plan.Tasks(), plan.work + leadWork, [&](std::size_t k) {
    if (k < leading) lead(k);
    else plan.RunTask(k - leading);
  });
}

// The plan's results chained per factor and piece, onto what the series kept. The modified
// deviations' sweeps run here, band by band, since their sums join only in the order of
// their starts: row by row, and within a row column by column.
FactorPieceSums PoolSums(SumsPlan& plan) {
  const Deviation d = plan.d;
  const std::size_t nf = plan.nf;
  FactorPieceSums perPiece = std::move(plan.kept);
  for (std::size_t k = 0; k < plan.items.size(); ++k)
    detail::Chain(d, perPiece[plan.items[k].factor][plan.items[k].piece], plan.partial[k]);
  for (std::size_t b = 0; b < plan.blocks.size(); ++b)
    for (std::size_t f = 0; f < nf; ++f)
      if (plan.blockPartial[b * nf + f].terms > 0)
        detail::Chain(d, perPiece[f][plan.blocks[b].piece], plan.blockPartial[b * nf + f]);
  const auto& sweeps = plan.sweeps;
  const std::size_t nswept = plan.swept.size();
  for (std::size_t first = 0; first < sweeps.size();) {
    std::size_t last = first;
    while (last < sweeps.size() && sweeps[last].piece == sweeps[first].piece) ++last;
    if (!plan.rowByRow) {
      for (std::size_t w = first; w < last; ++w)
        for (std::size_t j = 0; j < nswept; ++j) {
          const Sums& part = plan.sweepPartial[w * nswept + j];
          if (part.terms > 0) detail::Chain(d, perPiece[plan.swept[j]][sweeps[w].piece], part);
        }
      first = last;
      continue;
    }
    const std::size_t rows = sweeps[first].rows, band = SumsPlan::kBandRows;
    for (std::size_t rowBegin = 0; rowBegin < rows; rowBegin += band) {
      const std::size_t rowEnd = std::min(rows, rowBegin + band);
      std::fill(plan.sweepPartial.begin(), plan.sweepPartial.end(), Sums{});
      const std::size_t columns = last - first, per = (columns + SumsPlan::kColumnGroups - 1) / SumsPlan::kColumnGroups;
      const std::size_t groups = (columns + per - 1) / per;
      const double bandWork = static_cast<double>((rowEnd - rowBegin) * SumsPlan::kSweepStride * nswept);
      ParallelFor(groups, bandWork, [&](std::size_t g) {
        for (std::size_t w = first + g * per; w < std::min(last, first + (g + 1) * per); ++w)
          plan.RunSweep(w, rowBegin, rowEnd, &plan.sweepPartial[g * band * nswept]);
      });
      for (std::size_t row = rowBegin; row < rowEnd; ++row)
        for (std::size_t g = 0; g < groups; ++g)
          for (std::size_t j = 0; j < nswept; ++j) {
            const Sums& part = plan.sweepPartial[(g * band + row - rowBegin) * nswept + j];
            if (part.terms > 0) detail::Chain(d, perPiece[plan.swept[j]][sweeps[first].piece], part);
          }
    }
    first = last;
  }
  return perPiece;
}

// What the next deviation of the series may take from this one's sums.
void KeepSums(const SumsPlan& plan, const FactorPieceSums& perPiece, detail::SeriesCache& cache) {
  if (!plan.kind) return;
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (std::size_t f = 0; f < plan.nf; ++f) {
    for (std::size_t p = 0; p < plan.np; ++p) {
      const Sums& s = perPiece[f][p];
      if (plan.known[f * plan.np + p] || s.terms == 0) continue;
      cache.sums[{*plan.kind, plan.factors[f], p}] = Sums{s.value, s.terms};
      if (s.thirdTerms > 0)
        cache.sums[{detail::SumKind::kThird, plan.factors[f], p}] = Sums{s.thirdSquares, s.thirdTerms};
    }
  }
}

}  // namespace

std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors,
                                    const IntervalOptions& options) {
  if (!(options.confidence > 0 && options.confidence < 1))
    throw std::invalid_argument("the confidence level must lie between 0 and 1");
  if (options.noise && (*options.noise > 2 || *options.noise < (IsHadamard(d) ? -4 : -2)))
    throw std::invalid_argument("no such noise for this deviation");
  const auto& pieces = series.pieces();
  const PhaseSeries::Piece* longest = nullptr;
  for (const auto& p : pieces)
    if (!longest || p.size() > longest->size()) longest = &p;
  if (!longest) return {};
  detail::SeriesCache& cache = *series.cache_;
  OctaveNoise noise(d, factors, longest->size(), options, cache);

  if ((d == Deviation::kAdev || d == Deviation::kHdev) && !series.integrated_.load(std::memory_order_acquire) &&
      pieces.size() == 1) {
    if (auto perPiece = FromFrequencyBlocks(d, series, series.y_, series.removedOffset_, factors, noise, cache.rn)) {
      noise.Keep();
      return Points(d, series, factors, *perPiece, noise.octaves, noise.identified, options);
    }
  }

  // The noise, identified on the longest piece once per octave of factors: each factor
  // takes the noise found at the power of two at or below it. (Per factor it would cost
  // a pass over the data for each of many factors where B1 and R(n) decide, and the
  // noise is a property of the range of averaging times, not of one factor.) Its tasks go
  // first, beside the sums.
  SumsPlan plan = PlanSums(d, series, factors, cache);
  const std::span<const double> longestX(plan.x + longest->begin, longest->size());
  RunSums(plan, noise.missing.size(), 0.0, [&](std::size_t j) {
    const std::size_t k = noise.missing[j];
    noise.identified[k] = detail::IdentifyAlpha(longestX, noise.octaves[k], noise.dmax, &cache.rn);
  });
  const FactorPieceSums perPiece = PoolSums(plan);
  noise.Keep();
  KeepSums(plan, perPiece, cache);
  return Points(d, series, factors, perPiece, noise.octaves, noise.identified, options);
}

}  // namespace vq::analysis

// Frequency-stability deviations of phase or fractional-frequency data.
//
// Phase data are time errors x in seconds at a basic interval tau0; frequency data are
// fractional frequencies y averaged over tau0. The rules every deviation shares live
// here, in one place, so that a running (streaming) estimate can follow the same ones:
//
// Gaps. A NaN is either a missing reading or a break, as the caller says (GapRule).
//  - A missing phase reading drops exactly the terms that use it; terms reaching over it
//    stay. A missing frequency reading leaves the phase after it with an unknown offset,
//    so it drops every term whose span covers it -- which is what a break does, and a
//    frequency NaN is a break under either rule.
//  - At a break (a lost stretch, a restart: what the report-line reader marks) no term
//    reaches across; the terms of the pieces between breaks are pooled.
// Factors. FactorSpacing's octave (1, 2, 4, ...), decade (1, 2, 5, 10, ...) and all, up
// to MaxFactor of the longest piece; a factor without a single term gives no point.
//
// Each averaging factor of the difference deviations costs O(N), but the factors of one
// call share their passes over memory; the working memory is the phase series itself (a
// copy only when frequency data come in or drift is removed) and a few numbers per factor.
// A series keeps the sums and the noise a deviation worked out, so that the next one asked
// of it (the time deviation after the modified one, the total after the Allan deviation)
// need not work them out again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::analysis {

namespace detail {
struct SeriesCache;
// Leaves new doubles uninitialised: the phase is written in full right after, and zeroing
// tens of megabytes first would cost a pass over memory of its own.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

enum class Deviation {
  kAdev, kOadev, kMdev, kTdev, kHdev, kOhdev, kTotdev,
  kMtotdev, kTtotdev, kHtotdev, kTheo1, kMtie, kTierms, kPdev,
};
enum class DataType { kPhase, kFrequency };
enum class FactorSpacing { kOctave, kDecade, kAll };
enum class GapRule { kMissing, kBreak };
enum class Detrend { kNone, kDrift };

// Parses "adev", "oadev", ... ; false for any other name.
bool ParseDeviation(std::string_view name, Deviation& out);
const char* DeviationName(Deviation d);
// Every deviation this library computes, in its usual order.
std::span<const Deviation> AllDeviations();
// "White PM", "Flicker PM", "White FM", "Flicker FM", "Random walk FM", ... for the
// power-law exponent alpha of the frequency noise; "" for none.
const char* NoiseName(int alpha);

// Where the noise behind a point's interval came from.
enum class NoiseOrigin {
  kIdentified,  // from the data at this averaging time
  kNearest,     // too few averages here: the noise of the nearest averaging time with enough
  kAssumed,     // no averaging time had enough: white frequency noise taken
  kGiven,       // fixed by the caller
};
const char* NoiseOriginName(NoiseOrigin origin);  // "identified", "nearest", "assumed", "given"

// The intervals' level and, where the caller knows it, the noise.
struct IntervalOptions {
  double confidence = 0.682689492137086;  // two-sided, in (0, 1): one sigma by default
  std::optional<int> noise;                // alpha in [-2, 2] (to -4 for the Hadamard family): no identification
};
// Parses "wpm", "fpm", "wfm", "ffm", "rwfm" or an alpha "2" .. "-2"; false for anything else.
bool ParseNoise(std::string_view name, int& alpha);

struct DeviationPoint {
  double tau = 0;        // averaging time, seconds (Theo1: 0.75 m tau0, its usual abscissa)
  double dev = 0;        // the deviation (TDEV, TTOTDEV, MTIE, TIE rms in seconds, the others dimensionless)
  double lower = 0;      // bounds of the confidence interval (68.3 % unless asked); NaN when unavailable
  double upper = 0;
  double edf = 0;        // equivalent degrees of freedom behind the interval; NaN when unavailable
  std::int64_t factor = 0;  // averaging factor m
  std::int64_t terms = 0;   // terms that went into the estimate
  int alpha = 0;         // power-law noise exponent behind the interval at this factor
  NoiseOrigin noise = NoiseOrigin::kIdentified;
  bool interval = true;  // false: no sound interval for this estimator and noise
};

// Frequency offset and linear drift fitted to the data: a quadratic in phase with an
// offset of its own per piece, by least squares over the readings that are there.
struct Trend {
  double offset = 0;  // fractional frequency at the middle of the record
  double drift = 0;   // fractional frequency per second
};

// A phase series with its gaps, ready for any number of deviations. Phase data are used
// in place unless drift is removed; frequency data are integrated once, when a deviation
// first needs the phase (the Allan and Hadamard deviations at octave factors do not).
// Either must outlive this object.
class PhaseSeries {
 public:
  PhaseSeries(std::span<const double> data, double tau0, DataType type, GapRule gaps = GapRule::kBreak,
              Detrend detrend = Detrend::kNone);
  ~PhaseSeries();
  PhaseSeries(const PhaseSeries&) = delete;
  PhaseSeries& operator=(const PhaseSeries&) = delete;

  double tau0() const { return tau0_; }
  // Pieces [begin, end) of the phase data between breaks; they begin and end with a
  // reading, and `missing` says whether NaN (missing readings) lie within.
  struct Piece {
    std::size_t begin, end;
    bool missing;
    std::size_t size() const { return end - begin; }
  };
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The phase; frequency data are integrated at the first call (any thread).
  std::span<const double> x() const;
  std::size_t longest() const;  // points of the longest piece
  // The trend of the data as they came in (before any removal); fitted at the first call
  // (any thread), as only some callers want it.
  const Trend& trend() const;
  // Phase per sample of a frequency offset taken out of x for precision alone, which the
  // time errors (MTIE, TIE rms) put back; 0 for phase data and after drift removal.
  double restoredSlope() const { return restoredSlope_; }

 private:
  void Integrate() const;

  double tau0_;
  // The integrated or detrended phase; integrated under integrateOnce_ for frequency data
  // without gaps, which wait in y_ until then.
  mutable std::vector<double, detail::UninitialisedAllocator<double>> owned_;
  mutable std::span<const double> x_;
  std::span<const double> y_;
  mutable std::once_flag integrateOnce_;
  mutable std::atomic<bool> integrated_{true};
  std::vector<Piece> pieces_;
  double removedOffset_ = 0;      // frequency mean taken out before integrating
  mutable std::once_flag trendOnce_;  // guards trend_
  mutable Trend trend_;
  double restoredSlope_ = 0;
  // Sums and noise already worked out on this series, for the next deviation asked of it
  // (the modified and the time deviation share their sums, the total deviation most of
  // the Allan deviation's); created with the series, its own mutex guards it.
  std::unique_ptr<detail::SeriesCache> cache_;

  friend std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series,
                                             std::span<const std::int64_t> factors, const IntervalOptions& options);
};

// The largest averaging factor that still gives one term on a piece of n phase points.
std::int64_t MaxFactor(Deviation d, std::size_t n);
std::vector<std::int64_t> Factors(Deviation d, std::size_t n, FactorSpacing spacing);

// Degrees of freedom of one piece's estimate of n phase points at factor m for noise alpha;
// pooled pieces weigh in by their share of the terms.
double PieceDegreesOfFreedom(Deviation d, int alpha, std::int64_t m, std::int64_t n);

// One point per factor that has at least one term, in the order given. Large inputs are
// shared out over the processor's cores.
std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors);
// The same with the intervals' level and noise as asked.
std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors,
                                    const IntervalOptions& options);

}  // namespace vq::analysis

// Frequency-stability deviations of phase or fractional-frequency data.
//
// Phase data are time errors x in seconds at a basic interval tau0; frequency data are
// fractional frequencies y averaged over tau0. A NaN in the data marks a gap: no term of
// any deviation reaches across it, and the terms of the pieces between gaps are pooled.
// Each averaging factor costs O(N); the working memory is the phase series itself (a copy
// only when frequency data come in) and does not grow with the number of factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vq::analysis {

enum class Deviation { kAdev, kOadev, kMdev, kTdev, kHdev, kOhdev, kTotdev };
enum class DataType { kPhase, kFrequency };
enum class FactorSpacing { kOctave, kDecade, kAll };

// Parses "adev", "oadev", ... ; false for any other name.
bool ParseDeviation(std::string_view name, Deviation& out);
const char* DeviationName(Deviation d);

struct DeviationPoint {
  double tau = 0;        // averaging time m * tau0, seconds
  double dev = 0;        // the deviation (TDEV in seconds, the others dimensionless)
  double lower = 0;      // bounds of the 68.3 % confidence interval
  double upper = 0;
  double edf = 0;        // equivalent degrees of freedom behind the interval
  std::int64_t factor = 0;  // averaging factor m
  std::int64_t terms = 0;   // squared differences that went into the estimate
  int alpha = 0;         // power-law noise exponent identified at this factor
};

// A phase series with its gaps, ready for any number of deviations. Frequency data are
// integrated once here; phase data are used in place and must outlive this object.
class PhaseSeries {
 public:
  PhaseSeries(std::span<const double> data, double tau0, DataType type);

  double tau0() const { return tau0_; }
  // Contiguous pieces [begin, end) of the phase data.
  struct Piece {
    std::size_t begin, end;
    std::size_t size() const { return end - begin; }
  };
  const std::vector<Piece>& pieces() const { return pieces_; }
  std::span<const double> x() const { return x_; }
  std::size_t longest() const;  // points of the longest piece

 private:
  double tau0_;
  std::vector<double> owned_;  // the integrated phase when frequency data came in
  std::span<const double> x_;
  std::vector<Piece> pieces_;
};

// The largest averaging factor that still gives one term on a piece of n phase points.
std::int64_t MaxFactor(Deviation d, std::size_t n);
std::vector<std::int64_t> Factors(Deviation d, std::size_t n, FactorSpacing spacing);

// Degrees of freedom of one piece's estimate of n phase points at factor m for noise alpha;
// pooled pieces weigh in by their share of the terms.
double PieceDegreesOfFreedom(Deviation d, int alpha, std::int64_t m, std::int64_t n);

// One point per factor that has at least one term, in the order given.
std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors);

}  // namespace vq::analysis

// Deviations that grow with the data: each phase point updates every octave factor in
// constant time, so a live display can show sigma-tau of many channels at any moment.
//
// At any moment the result equals the batch analysis (Compute) of the same points: a NaN
// is a missing reading (the terms that use it are left out), Break() is a phase break (no
// term spans it; the pieces' terms are pooled).
//
// Memory is bounded: factors up to `exactFactor` keep every point of the history they
// need. A larger factor m = exactFactor * 2^j keeps only every 2^j-th phase point of its
// piece (counted from the piece's first point) and works on that decimated series at
// factor exactFactor, so its overlapping terms step by 2^j points instead of one. The
// batch analysis of Decimate(x, 2^j) at factor exactFactor gives the same figure, and each
// point says which decimation it used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {

class StreamingDeviations {
 public:
  struct Options {
    double tau0 = 1;                   // seconds between phase points
    std::int64_t exactFactor = 4096;   // a power of two; the largest factor kept undecimated
    int maxOctaves = 40;               // factors 1 .. 2^(maxOctaves-1)
    // The degrees of freedom are worked out afresh when the noise changes or the current
    // piece has grown by more than this share since they last were (0: at every Result).
    // A display asking several times a second may take 1/64: the interval then lags the
    // data by at most that share of their length.
    double edfRefresh = 0;
  };
  // The deviations kept; TOTDEV needs the whole series and is left to the batch analysis.
  static bool Supports(Deviation d) { return d != Deviation::kTotdev; }

  explicit StreamingDeviations(Options options);

  // One phase point (seconds); NaN is a missing reading.
  void Push(double x);
  void Push(std::span<const double> x) {
    for (double v : x) Push(v);
  }
  // A phase break: the next point starts a new piece.
  void Break();

  struct Point {
    DeviationPoint point;
    std::int64_t decimation = 1;  // every decimation-th phase point was used
    bool identified = false;      // the noise was identified at this factor, not carried over
  };
  // One point per octave factor with at least one term, factors ascending. Alpha and the
  // interval follow the noise identified on the longest piece, as the batch analysis does.
  std::vector<Point> Result(Deviation d) const;

  std::int64_t points() const { return points_; }
  // Bytes held for the history, whatever the length of the data: the budget it keeps to.
  std::size_t HistoryBytes() const;
  // The bound HistoryBytes() never exceeds for these options.
  static std::size_t BudgetBytes(const Options& options);

 private:
  // Phase points of one decimation, from the start of the current piece.
  struct Stream {
    std::int64_t decimation = 1;
    std::vector<double> ring;  // power-of-two capacity
    std::int64_t count = 0;    // points of this stream in the current piece
    double at(std::int64_t k) const { return ring[static_cast<std::size_t>(k) & (ring.size() - 1)]; }
  };
  // Running sums for the lag-1 autocorrelation of the d-th differences (d = 0..3) of the
  // series x[0], x[m], x[2m], ... of one piece.
  struct Identify {
    std::int64_t n[4] = {};
    double first[4] = {}, last[4] = {}, sum[4] = {}, squares[4] = {}, products[4] = {};
    double prev[4] = {};          // the last three undifferenced samples, for differencing
    double origin = 0;            // the piece's first sample: keeps the sums small
    bool invalid = false;         // a missing reading fell on a sample
  };
  struct Level {
    std::int64_t m = 1;           // the factor on its stream
    std::size_t stream = 0;
    // Second differences of the last m terms, for the modified deviation's running sum.
    std::vector<double> d2;
    double d2Sum = 0;
    std::int64_t d2Missing = 0;   // missing differences among the last m
    std::int64_t sinceResum = 0;
    double adev = 0, oadev = 0, mdev = 0, hdev = 0, ohdev = 0;
    std::int64_t adevN = 0, oadevN = 0, mdevN = 0, hdevN = 0, ohdevN = 0;
    Identify current, best;       // the current piece's and the longest piece's sums
    // Terms and stream points of each finished piece, for the pooled EDF: (terms, length).
    // Beyond kMaxPieces the oldest are folded into one denominator at the alpha of then.
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces[5];
    double folded[5] = {};
    std::int64_t pieceTerms[5] = {};
    // The pooled denominator of the degrees of freedom as last worked out, per sum.
    struct EdfCache {
      int alpha = 99;
      std::size_t pieces = 0;
      std::int64_t length = -1;
      double denominator = 0;
    };
    mutable EdfCache edf[5];
  };
  static constexpr std::size_t kMaxPieces = 1024;

  void UpdateLevel(Level& level, const Stream& s, std::int64_t k, double x);
  void AddDecimatedLevel();
  std::int64_t Factor(const Level& level) const;

  Options options_;
  std::vector<Stream> streams_;
  std::vector<Level> levels_;
  std::int64_t points_ = 0;
  std::int64_t piecePoints_ = 0;  // points of the current piece
  std::int64_t bestPoints_ = 0;   // points of the longest finished piece
};

// Every step-th point of one piece, counted from its first (missing readings included, as
// NaN): what the streaming analysis sees of that piece at a decimated factor.
std::vector<double> Decimate(std::span<const double> piece, std::int64_t step);

}  // namespace vq::analysis

// The sums behind each deviation on one piece of phase data, for the terms whose start
// lies in [first, last): pieces split into such ranges run on several cores, and the
// partial sums add up (MTIE's maxima take the larger).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stability/deviations.hpp"

namespace vq::analysis::detail {

struct Sums {
  double value = 0;        // sum of squared terms; MTIE: the largest excursion
  std::int64_t terms = 0;  // terms with every reading they need
  // The modified deviations' terms are running sums that a range of starts takes up where
  // the range before it ended. A range that does not begin its piece runs from 0
  // (chained): `linear` sums its running values, `base` is what it started from and
  // `next` the running sum it ends with, so that Chain can shift it to the true start.
  bool chained = false;
  double linear = 0, base = 0, next = 0;
  // The same kernel's squared third and (if asked) second differences at m over its
  // starts but the piece's last: what the overlapping Hadamard deviation sums, and the
  // Allan deviation but for its last m terms.
  double thirdSquares = 0, secondSquares = 0;
  std::int64_t thirdTerms = 0;
};

// Starts of terms a piece of n points has at factor m (0 when it has none).
std::size_t TermStarts(Deviation d, std::size_t n, std::size_t m);
// Work of one term in elementary steps, to size the ranges handed to each core.
std::size_t TermCost(Deviation d, std::size_t m);
// `missing`: the piece has NaN readings; the slower kernels then drop the terms using one.
// `nanBefore`, when missing, counts the NaN readings before each index (n + 1 entries).
// `slope` is a frequency offset (phase per sample) taken out of x that the time errors
// (MTIE, TIE rms) must see again; the deviations do not depend on it.
Sums PieceSums(Deviation d, const double* x, std::size_t n, std::size_t m, std::size_t first, std::size_t last,
               bool missing, const std::uint32_t* nanBefore, double slope);
// Adds the sums of the next range of starts on the same piece (in order of their starts).
void Chain(Deviation d, Sums& into, const Sums& part);
// Pools the sums of independent pieces.
void Combine(Deviation d, Sums& into, const Sums& part);
// The deviation from the pooled sums.
double FromSums(Deviation d, const Sums& s, double tau0, std::int64_t m);

}  // namespace vq::analysis::detail

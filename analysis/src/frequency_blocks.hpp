// The non-overlapped Allan and Hadamard sums straight from frequency readings without
// gaps, at the factors 1, 2, 4, ... together. The phase difference over m samples is
// tau0 times the sum of the m frequencies between, so each factor's block sums are the
// previous factor's added in pairs: all factors cost about one pass over the readings,
// and no phase series has to be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq::analysis::detail {

struct BlockLevel {
  // Squared first and second differences of consecutive block sums of (y - mean): the
  // Allan and Hadamard terms at this factor, divided by tau0.
  double first = 0, second = 0;
  std::int64_t firstTerms = 0, secondTerms = 0;
  std::vector<double> leading;  // the first block sums, up to the number asked
};

// Levels 0 .. top (factor 2^level) of n readings; each keeps its first `keep` block sums.
std::vector<BlockLevel> FrequencyBlockSums(const double* y, std::size_t n, double mean, int top, std::size_t keep);

}  // namespace vq::analysis::detail

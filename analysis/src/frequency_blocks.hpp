// The non-overlapped Allan and Hadamard sums straight from frequency readings without
// gaps, at the factors 1, 2, 4, ... together. The phase difference over m samples is
// tau0 times the sum of the m frequencies between, so each factor's block sums are the
// previous factor's added in pairs: all factors cost about one pass over the readings,
// and no phase series has to be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis::detail {

struct BlockLevel {
  // Squared first and second differences of consecutive block sums of (y - mean): the
  // Allan and Hadamard terms at this factor, divided by tau0.
  double first = 0, second = 0;
  std::int64_t firstTerms = 0, secondTerms = 0;
  // The phase decimated by the level's factor, z[k] = x[k 2^level] with z[0] = 0, from the
  // first block sums: up to the number of points asked.
  std::span<const double> decimated;
};

struct FrequencyBlocks {
  std::vector<BlockLevel> levels;
  // Every level's decimated phase, in one allocation: apart, the many half-megabyte pieces
  // would stay with the process's heap after they are freed.
  std::vector<double, UninitialisedAllocator<double>> storage;  // each level writes what it keeps
};

// The pass over the readings, cut in two parts that may run on two cores at once: the
// cut falls between buffers, so no block below a buffer's size crosses it; the terms
// whose blocks lie on both sides of it are added when the parts are joined, and the
// larger blocks are paired on from the buffers' sums then.
//   FrequencyBlockPass pass(...);
//   for each part k < pass.Parts(): pass.Run(k)   (each once, in any order or at once)
//   FrequencyBlocks blocks = pass.Join();
class FrequencyBlockPass {
 public:
  // Levels 0 .. top (factor 2^level) of n readings; each keeps its first `keep` points of
  // decimated phase (tau0 the readings' interval). The readings stay the caller's.
  FrequencyBlockPass(const double* y, std::size_t n, double mean, double tau0, int top, std::size_t keep);
  ~FrequencyBlockPass();
  FrequencyBlockPass(const FrequencyBlockPass&) = delete;
  FrequencyBlockPass& operator=(const FrequencyBlockPass&) = delete;

  std::size_t Parts() const;
  // Each part touches only its own state, the readings and storage no other part writes.
  void Run(std::size_t part);
  // Once, after every part has run.
  FrequencyBlocks Join();

 private:
  struct Part;

  const double* y_;
  double mean_, tau0_;
  int top_;
  FrequencyBlocks result_;
  // Each level's share of result_.storage: the parts write apart, the first up to the
  // cut's point, the later beyond it.
  std::vector<std::span<double>> phase_;
  std::vector<double> wholes_;  // each full buffer's sum, written by the part that holds it
  std::vector<Part> parts_;
};

}  // namespace vq::analysis::detail

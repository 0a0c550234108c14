#include "frequency_blocks.hpp"

#include <algorithm>

#include "kernel_loops.hpp"

namespace vq::analysis::detail {

namespace {

// Blocks of this many readings (a power of two) are paired down inside a buffer that stays
// in the first-level cache; the sums of whole buffers pair on one at a time.
constexpr int kBufferLevels = 12;
constexpr std::size_t kBuffer = std::size_t{1} << kBufferLevels;

struct Carry {
  double last = 0, beforeLast = 0;  // the level's two latest block sums
  std::int64_t seen = 0;            // block sums so far
  double pending = 0;               // a block sum waiting for its pair
  bool waiting = false;
};

// A level's decimated phase as it is written: `filled` of its `size` points so far.
struct Decimated {
  double* z = nullptr;
  std::size_t size = 0, filled = 0;
};

// The terms a run of consecutive block sums adds at one level, the first two reaching
// back to the sums carried from before.
void Take(BlockLevel& level, Carry& carry, Decimated& out, double tau0, const double* v, std::size_t len) {
  if (len == 0) return;
  for (std::size_t i = 0; i < len && out.filled < out.size; ++i, ++out.filled)
    out.z[out.filled] = out.z[out.filled - 1] + v[i] * tau0;
  double first = 0, second = 0;
  std::int64_t firstTerms = 0, secondTerms = 0;
  for (std::size_t i = 0; i < len && i < 2; ++i) {
    const double back1 = i == 0 ? carry.last : v[i - 1];
    const double back2 = i == 0 ? carry.beforeLast : carry.last;
    const std::int64_t index = carry.seen + static_cast<std::int64_t>(i);
    if (index >= 1) {
      const double d = v[i] - back1;
      first += d * d;
      ++firstTerms;
    }
    if (index >= 2) {
      const double d = v[i] - (back1 + back1) + back2;
      second += d * d;
      ++secondTerms;
    }
  }
  if (len > 2) {
    FastestLoops().blockSquares(v, len, first, second);
    firstTerms += static_cast<std::int64_t>(len - 2);
    secondTerms += static_cast<std::int64_t>(len - 2);
  }
  level.first += first;
  level.second += second;
  level.firstTerms += firstTerms;
  level.secondTerms += secondTerms;
  carry.beforeLast = len >= 2 ? v[len - 2] : carry.last;
  carry.last = v[len - 1];
  carry.seen += static_cast<std::int64_t>(len);
}

}  // namespace

FrequencyBlocks FrequencyBlockSums(const double* y, std::size_t n, double mean, double tau0, int top,
                                   std::size_t keep) {
  FrequencyBlocks result;
  std::vector<BlockLevel>& levels = result.levels;
  levels.resize(static_cast<std::size_t>(std::max(top, -1) + 1));
  if (top < 0) return result;
  std::vector<Carry> carries(levels.size());
  std::vector<Decimated> decimated(levels.size());
  std::size_t total = 0;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    decimated[l].size = std::max<std::size_t>(1, std::min(keep, (n >> l) + 1));
    total += decimated[l].size;
  }
  // Reserved far beyond what it holds: an allocation that large the allocator takes from
  // the system and gives back when it is freed, where a megabyte or two would stay
  // resident in its heap afterwards, beside the phase a later deviation writes. Only the
  // pages written are ever resident.
  constexpr std::size_t kFromTheSystem = std::size_t{64} << 20;  // bytes
  result.storage.reserve(std::max(total, kFromTheSystem / sizeof(double)));
  result.storage.resize(total);
  for (std::size_t l = 0, at = 0; l < levels.size(); at += decimated[l].size, ++l) {
    decimated[l].z = result.storage.data() + at;
    decimated[l].z[0] = 0;
    decimated[l].filled = 1;
  }
  // Each level's sums, paired from one buffer into the other.
  std::vector<double> buffer(kBuffer + kBuffer / 2);
  double* const whole = buffer.data();
  double* const halves = whole + kBuffer;
  const auto topLevel = static_cast<std::size_t>(top);
  for (std::size_t start = 0; start < n; start += kBuffer) {
    std::size_t len = std::min(kBuffer, n - start);
    const double* in = y + start;
    double* v = whole;
#pragma omp simd
    for (std::size_t k = 0; k < len; ++k) v[k] = in[k] - mean;
    // Buffers begin at multiples of kBuffer: a pair inside one is a block of the next
    // level, and an odd sum left over at the end of the readings belongs to no block.
    std::size_t level = 0;
    for (;; ++level) {
      Take(levels[level], carries[level], decimated[level], tau0, v, len);
      if (level == topLevel || level == kBufferLevels) break;
      len /= 2;
      if (len == 0) break;
      double* w = v == whole ? halves : whole;
#pragma omp simd
      for (std::size_t k = 0; k < len; ++k) w[k] = v[2 * k] + v[2 * k + 1];
      v = w;
    }
    if (level != kBufferLevels || level == topLevel || len != 1) continue;
    // The buffer's whole sum pairs on with those of the buffers before it.
    double sum = v[0];
    for (std::size_t l = level;; ++l) {
      Carry& c = carries[l];
      if (!c.waiting) {
        c.pending = sum;
        c.waiting = true;
        break;
      }
      c.waiting = false;
      sum += c.pending;
      Take(levels[l + 1], carries[l + 1], decimated[l + 1], tau0, &sum, 1);
      if (l + 1 == topLevel) break;
    }
  }
  for (std::size_t l = 0; l < levels.size(); ++l) levels[l].decimated = {decimated[l].z, decimated[l].filled};
  return result;
}

}  // namespace vq::analysis::detail

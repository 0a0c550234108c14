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
  double head[2] = {0, 0};          // its first two, which the terms across a cut reach back to
  std::int64_t seen = 0;            // block sums so far
  double pending = 0;               // a block sum waiting for its pair
  bool waiting = false;
};

// A level's decimated phase as it is written: `filled` of its `size` points so far, the
// latest `last`. A part after a cut starts from zero and has the phase at the cut added
// when the parts are joined.
struct Decimated {
  double* z = nullptr;
  std::size_t size = 0, filled = 0;
  double last = 0;
};

// The terms a run of consecutive block sums adds at one level, the first two reaching
// back to the sums carried from before.
void Take(BlockLevel& level, Carry& carry, Decimated& out, double tau0, const double* v, std::size_t len) {
  if (len == 0) return;
  for (std::size_t i = 0; i < len && out.filled < out.size; ++i, ++out.filled)
    out.z[out.filled] = out.last = out.last + v[i] * tau0;
  double first = 0, second = 0;
  std::int64_t firstTerms = 0, secondTerms = 0;
  for (std::size_t i = 0; i < len && i < 2; ++i) {
    const double back1 = i == 0 ? carry.last : v[i - 1];
    const double back2 = i == 0 ? carry.beforeLast : carry.last;
    const std::int64_t index = carry.seen + static_cast<std::int64_t>(i);
    if (index < 2) carry.head[index] = v[i];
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

// The terms whose differences reach from the block sums before the cut (`before`, all
// of them) into those after it (`after`, counted from the cut): the sums after the cut
// took only the terms that lie wholly on their side.
void AddAcross(BlockLevel& level, const Carry& before, const Carry& after) {
  const std::int64_t across = std::min<std::int64_t>(after.seen, 2);
  for (std::int64_t i = 0; i < across; ++i) {
    const std::int64_t index = before.seen + i;
    const double v = after.head[i];
    const double back1 = i == 0 ? before.last : after.head[0];
    const double back2 = i == 0 ? before.beforeLast : before.last;
    if (i == 0 && index >= 1) {
      const double d = v - back1;
      level.first += d * d;
      ++level.firstTerms;
    }
    if (index >= 2) {
      const double d = v - (back1 + back1) + back2;
      level.second += d * d;
      ++level.secondTerms;
    }
  }
}

}  // namespace

// The readings [begin, end) and what they add to the levels a buffer holds.
struct FrequencyBlockPass::Part {
  std::size_t begin = 0, end = 0;
  std::vector<BlockLevel> levels;
  std::vector<Carry> carries;
  std::vector<Decimated> decimated;
  std::vector<std::size_t> firstWritten;  // per level, where its decimated phase starts
};

FrequencyBlockPass::FrequencyBlockPass(const double* y, std::size_t n, double mean, double tau0, int top,
                                       std::size_t keep)
    : y_(y), mean_(mean), tau0_(tau0), top_(std::max(top, -1)) {
  std::vector<BlockLevel>& levels = result_.levels;
  levels.resize(static_cast<std::size_t>(top_ + 1));
  if (top_ < 0) return;
  std::vector<std::size_t> sizes(levels.size());
  phase_.resize(levels.size());
  std::size_t total = 0;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    sizes[l] = std::max<std::size_t>(1, std::min(keep, (n >> l) + 1));
    total += sizes[l];
  }
  // Reserved far beyond what it holds: an allocation that large the allocator takes from
  // the system and gives back when it is freed, where a megabyte or two would stay
  // resident in its heap afterwards, beside the phase a later deviation writes. Only the
  // pages written are ever resident.
  constexpr std::size_t kFromTheSystem = std::size_t{64} << 20;  // bytes
  result_.storage.reserve(std::max(total, kFromTheSystem / sizeof(double)));
  result_.storage.resize(total);
  for (std::size_t l = 0, at = 0; l < levels.size(); at += sizes[l], ++l) {
    phase_[l] = {result_.storage.data() + at, sizes[l]};
    phase_[l][0] = 0;
  }
  if (top_ > kBufferLevels) wholes_.resize(n / kBuffer);
  // The cut at a whole number of buffers near the middle, so that each part's buffers
  // begin where the uncut pass's do; too few readings stay in one part.
  const std::size_t cut = n / 2 / kBuffer * kBuffer;
  const std::size_t bounds[] = {0, cut, n};
  const std::size_t inBuffer = static_cast<std::size_t>(std::min(top_, kBufferLevels)) + 1;
  parts_.resize(cut == 0 ? 1 : 2);
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    Part& part = parts_[k];
    part.begin = cut == 0 ? 0 : bounds[k];
    part.end = cut == 0 ? n : bounds[k + 1];
    part.levels.resize(inBuffer);
    part.carries.resize(inBuffer);
    part.decimated.resize(inBuffer);
    part.firstWritten.resize(inBuffer);
    for (std::size_t l = 0; l < inBuffer; ++l) {
      Decimated& out = part.decimated[l];
      out.z = phase_[l].data();
      out.size = sizes[l];
      out.filled = part.firstWritten[l] = std::min(sizes[l], (part.begin >> l) + 1);
    }
  }
}

FrequencyBlockPass::~FrequencyBlockPass() = default;

std::size_t FrequencyBlockPass::Parts() const { return parts_.size(); }

void FrequencyBlockPass::Run(std::size_t index) {
  Part& part = parts_[index];
  // Each level's sums, paired from one buffer into the other.
  std::vector<double> buffer(kBuffer + kBuffer / 2);
  double* const whole = buffer.data();
  double* const halves = whole + kBuffer;
  const std::size_t lastLevel = part.levels.size() - 1;
  for (std::size_t start = part.begin; start < part.end; start += kBuffer) {
    std::size_t len = std::min(kBuffer, part.end - start);
    const double* in = y_ + start;
    double* v = whole;
    const double mean = mean_;
#pragma omp simd
    for (std::size_t k = 0; k < len; ++k) v[k] = in[k] - mean;
    // Buffers begin at multiples of kBuffer: a pair inside one is a block of the next
    // level, and an odd sum left over at the end of the readings belongs to no block.
    std::size_t level = 0;
    for (;; ++level) {
      Take(part.levels[level], part.carries[level], part.decimated[level], tau0_, v, len);
      if (level == lastLevel) break;
      len /= 2;
      if (len == 0) break;
      double* w = v == whole ? halves : whole;
#pragma omp simd
      for (std::size_t k = 0; k < len; ++k) w[k] = v[2 * k] + v[2 * k + 1];
      v = w;
    }
    if (level == kBufferLevels && len == 1 && !wholes_.empty()) wholes_[start / kBuffer] = v[0];
  }
}

FrequencyBlocks FrequencyBlockPass::Join() {
  std::vector<BlockLevel>& levels = result_.levels;
  if (parts_.empty()) return std::move(result_);
  // The levels a buffer holds: the parts' terms and those across the cut.
  std::vector<std::size_t> filled(levels.size());
  const Part& before = parts_[0];
  for (std::size_t l = 0; l < before.levels.size(); ++l) {
    BlockLevel& level = levels[l];
    level = before.levels[l];
    filled[l] = before.decimated[l].filled;
    if (parts_.size() < 2) continue;
    const Part& after = parts_[1];
    AddAcross(level, before.carries[l], after.carries[l]);
    level.first += after.levels[l].first;
    level.second += after.levels[l].second;
    level.firstTerms += after.levels[l].firstTerms;
    level.secondTerms += after.levels[l].secondTerms;
    // The phase after the cut, from zero there: the first part's last point is the phase
    // at the cut wherever the later part wrote any.
    const Decimated& out = after.decimated[l];
    for (std::size_t j = after.firstWritten[l]; j < out.filled; ++j) out.z[j] += before.decimated[l].last;
    filled[l] = std::max(filled[l], out.filled);
  }
  // The larger blocks, from the buffers' sums in order: each pairs on with those of the
  // buffers before it.
  const std::size_t top = static_cast<std::size_t>(top_);
  if (top > kBufferLevels) {
    std::vector<Carry> carries(levels.size());
    std::vector<Decimated> decimated(levels.size());
    for (std::size_t l = kBufferLevels + 1; l <= top; ++l) {
      decimated[l].z = phase_[l].data();
      decimated[l].size = phase_[l].size();
      decimated[l].filled = 1;
    }
    for (double sum : wholes_) {
      for (std::size_t l = kBufferLevels;; ++l) {
        Carry& c = carries[l];
        if (!c.waiting) {
          c.pending = sum;
          c.waiting = true;
          break;
        }
        c.waiting = false;
        sum += c.pending;
        Take(levels[l + 1], carries[l + 1], decimated[l + 1], tau0_, &sum, 1);
        if (l + 1 == top) break;
      }
    }
    for (std::size_t l = kBufferLevels + 1; l <= top; ++l) filled[l] = decimated[l].filled;
  }
  for (std::size_t l = 0; l < levels.size(); ++l) levels[l].decimated = phase_[l].first(filled[l]);
  return std::move(result_);
}

}  // namespace vq::analysis::detail

/*
 * Keeps running sums for the Allan, overlapping Allan, modified, Hadamard and overlapping Hadamard
 * deviations, and derives the time deviation from the modified sums, so a long sample stream can
 * be analysed one value at a time while holding only short windows of recent samples. Push hands
 * each sample to every stream whose decimation divides its position in the current piece; each
 * stream keeps a ring of recent samples, and each level (a factor m on one stream) updates its
 * difference sums and a record for identifying the noise. Factors up to exactFactor run on the
 * undecimated stream, and each further octave gets a new stream at twice the decimation, created
 * when the previous one is half full. Break closes a piece so degrees of freedom can be combined
 * across gaps, and Result turns the sums into deviations with one-sigma bounds.
 */
#include "stability/streaming.hpp"

#include <algorithm>
#include <cmath>

#include "chi_square.hpp"

namespace vq::analysis {

namespace {

// Half of the 68.27 % that a one-sigma interval leaves outside; each bound leaves this much in its
// own tail.
constexpr double kTail = 0.5 * (1 - 0.682689492137086);
// Noise is identified only when every difference order tried has at least this many decimated
// samples.
constexpr int kMinIdentifyPoints = 32;
// Each difference order stops collecting after this many samples; later samples only advance the
// differences.
constexpr std::int64_t kMaxIdentifyPoints = 1 << 16;

// The order matters: these values index pieceTerms, pieces, folded and edf, and Break lists the
// deviations in the same order.
enum Sum { kAdevSum, kOadevSum, kMdevSum, kHdevSum, kOhdevSum };

Sum SumOf(Deviation d) {
  switch (d) {
    case Deviation::kAdev: return kAdevSum;
    case Deviation::kOadev: return kOadevSum;
    case Deviation::kHdev: return kHdevSum;
    case Deviation::kOhdev: return kOhdevSum;
    // Every other deviation, the time deviation included, shares the modified sums.
    default: return kMdevSum;
  }
}

// Four samples per exact factor are enough to look back 3m for the Hadamard differences at any m
// up to exactFactor. The size is a power of two whenever exactFactor is one, so indexes wrap with
// a mask.
std::size_t RingSize(std::int64_t exactFactor) { return static_cast<std::size_t>(4 * exactFactor); }

}  // namespace

// exactFactor is rounded up to a power of two, so 5 becomes 8, and the undecimated stream gets
// levels m = 1, 2, 4, 8, or fewer if maxOctaves runs out first. With maxOctaves 2 only m = 1 and 2
// exist, and no decimated level is ever added.
StreamingDeviations::StreamingDeviations(Options options) : options_(options) {
  if (options_.exactFactor < 1) options_.exactFactor = 1;
  std::int64_t e = 1;
  while (e < options_.exactFactor) e *= 2;
  options_.exactFactor = e;
  options_.maxOctaves = std::clamp(options_.maxOctaves, 1, 62);
  Stream s;
  s.ring.assign(RingSize(e), NAN);
  streams_.push_back(std::move(s));
  for (std::int64_t m = 1; m <= e && static_cast<int>(levels_.size()) < options_.maxOctaves; m *= 2) {
    Level level;
    level.m = m;
    level.d2.assign(static_cast<std::size_t>(m), 0.0);
    levels_.push_back(std::move(level));
  }
}

// The factor in samples of the undecimated series.
std::int64_t StreamingDeviations::Factor(const Level& level) const {
  return level.m * streams_[level.stream].decimation;
}

void StreamingDeviations::AddDecimatedLevel() {
  // Seeded from the finest stream's even samples: it still holds its piece's start, since
  // this happens when that stream is half full.
  const Stream& from = streams_.back();
  std::vector<double> seed;
  // The ring holds 4e samples and the stream has 2e of them, so every even index back to 0 is
  // still present; the new stream starts with e samples at twice the spacing.
  for (std::int64_t k = 0; 2 * k < from.count; ++k) seed.push_back(from.at(2 * k));
  Stream s;
  s.decimation = from.decimation * 2;
  s.ring.assign(RingSize(options_.exactFactor), NAN);
  streams_.push_back(std::move(s));
  Level level;
  level.m = options_.exactFactor;
  level.stream = streams_.size() - 1;
  level.d2.assign(static_cast<std::size_t>(level.m), 0.0);
  levels_.push_back(std::move(level));
  Stream& added = streams_.back();
  for (const double x : seed) {
    const std::int64_t k = added.count++;
    added.ring[static_cast<std::size_t>(k) & (added.ring.size() - 1)] = x;
    // Replaying the seed through UpdateLevel gives the new level the sums it would have had if it
    // had been fed live.
    UpdateLevel(levels_.back(), added, k, x);
  }
}

void StreamingDeviations::UpdateLevel(Level& level, const Stream& s, std::int64_t k, double x) {
  const std::int64_t m = level.m;
  // Every m-th sample feeds the noise identification. v[d] is the d-th difference of the decimated
  // series, taken relative to its first sample, and it is counted only once q >= d samples make it
  // defined.
  if (k % m == 0) {
    // A sample of the decimated series the noise is identified on.
    Identify& id = level.current;
    const std::int64_t q = k / m;
    if (!std::isfinite(x)) id.invalid = true;
    if (q == 0) id.origin = x;
    const double v0 = x - id.origin;
    double v[4] = {v0, v0 - id.prev[0], v0 - 2 * id.prev[0] + id.prev[1],
                   v0 - 3 * id.prev[0] + 3 * id.prev[1] - id.prev[2]};
    for (int d = 0; d <= 3 && d <= q; ++d) {
      if (id.n[d] >= kMaxIdentifyPoints) continue;
      if (id.n[d] == 0) id.first[d] = v[d];
      else id.products[d] += id.last[d] * v[d];
      id.last[d] = v[d];
      id.sum[d] += v[d];
      id.squares[d] += v[d] * v[d];
      ++id.n[d];
    }
    id.prev[2] = id.prev[1];
    id.prev[1] = id.prev[0];
    id.prev[0] = v0;
  }
  // This is the second difference over m starting at j. Every start counts for overlapping Allan,
  // and every m-th start counts for Allan.
  if (k >= 2 * m) {
    const double a = s.at(k - 2 * m), b = s.at(k - m);
    const double d2 = x - 2 * b + a;
    const std::int64_t j = k - 2 * m;
    const bool valid = std::isfinite(d2);
    if (valid) {
      level.oadev += d2 * d2;
      ++level.oadevN;
      ++level.pieceTerms[kOadevSum];
      if (j % m == 0) {
        level.adev += d2 * d2;
        ++level.adevN;
        ++level.pieceTerms[kAdevSum];
      }
    }
    // d2 is a window of the last m second differences, indexed by j % m. A slot's old value leaves
    // the sum only after the window has wrapped, and non-finite values are counted in d2Missing
    // instead of being summed.
    double& slot = level.d2[static_cast<std::size_t>(j % m)];
    if (j >= m) {
      if (std::isfinite(slot)) level.d2Sum -= slot;
      else --level.d2Missing;
    }
    slot = d2;
    if (valid) level.d2Sum += d2;
    else ++level.d2Missing;
    // The running sum gains and loses a difference at every point; summing the window
    // afresh once per window keeps its rounding from building up over days.
    if (++level.sinceResum >= m) {
      level.sinceResum = 0;
      double sum = 0;
      const std::int64_t filled = std::min(j + 1, m);
      for (std::int64_t i = 0; i < filled; ++i) {
        const double v = level.d2[static_cast<std::size_t>(i)];
        if (std::isfinite(v)) sum += v;
      }
      level.d2Sum = sum;
    }
    // Once the window is full and has no missing value, the square of its sum is one modified
    // term.
    if (j >= m - 1 && level.d2Missing == 0) {
      level.mdev += level.d2Sum * level.d2Sum;
      ++level.mdevN;
      ++level.pieceTerms[kMdevSum];
    }
  }
  // Third differences feed the Hadamard sums: overlapping at every k, and non-overlapping when the
  // start is a multiple of m.
  if (k >= 3 * m) {
    const double d3 = x - 3 * s.at(k - m) + 3 * s.at(k - 2 * m) - s.at(k - 3 * m);
    if (std::isfinite(d3)) {
      level.ohdev += d3 * d3;
      ++level.ohdevN;
      ++level.pieceTerms[kOhdevSum];
      if ((k - 3 * m) % m == 0) {
        level.hdev += d3 * d3;
        ++level.hdevN;
        ++level.pieceTerms[kHdevSum];
      }
    }
  }
}

void StreamingDeviations::Push(double x) {
  // p is the position in the current piece, and a stream with decimation D takes the samples at p
  // = 0, D, 2D and so on. With e = 8, the undecimated stream reaches 16 samples at p = 15, and a
  // stream of decimation 2 is seeded with p = 0, 2, ..., 14. That stream reaches 16 samples at p =
  // 30 and seeds a stream of decimation 4.
  const std::int64_t p = piecePoints_++;
  ++points_;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (p % s.decimation != 0) continue;
    const std::int64_t k = s.count++;
    s.ring[static_cast<std::size_t>(k) & (s.ring.size() - 1)] = x;
    for (Level& level : levels_)
      if (level.stream == i) UpdateLevel(level, s, k, x);
  }
  // The next decimation is due once the finest decimated stream is half full, while it
  // still holds its piece's start.
  const Stream& last = streams_.back();
  if (last.count == 2 * options_.exactFactor && static_cast<int>(levels_.size()) < options_.maxOctaves)
    AddDecimatedLevel();
}

void StreamingDeviations::Break() {
  // Nothing was pushed since the last break, so there is no piece to file.
  if (piecePoints_ == 0) return;
  // The test is strictly longer: on a tie, the earlier piece's noise identification is kept.
  const bool longest = piecePoints_ > bestPoints_;
  if (longest) bestPoints_ = piecePoints_;
  for (Level& level : levels_) {
    const std::int64_t length = streams_[level.stream].count;
    for (int t = 0; t < 5; ++t) {
      if (level.pieceTerms[t] == 0) continue;
      // Each sum's term count in this piece is filed together with the piece's length on the
      // level's stream, so its degrees of freedom can be weighted later.
      level.pieces[t].emplace_back(level.pieceTerms[t], length);
      level.pieceTerms[t] = 0;
    }
    if (longest) level.best = level.current;
    level.current = Identify();
    std::fill(level.d2.begin(), level.d2.end(), 0.0);
    level.d2Sum = 0;
    level.d2Missing = 0;
    level.sinceResum = 0;
  }
  // Streams and levels are kept and only their counts restart, so the next piece refills them from
  // position 0.
  for (Stream& s : streams_) s.count = 0;
  piecePoints_ = 0;
  // Many breaks must not grow the bookkeeping without bound: fold the oldest pieces'
  // share of the degrees of freedom at the noise identified by then.
  bool fold = false;
  for (const Level& level : levels_)
    for (const auto& list : level.pieces) fold = fold || list.size() > kMaxPieces;
  if (!fold) return;
  // Only lists longer than half the bound are folded, and each loses its older half. The alpha
  // used is the one Result reports for this level's factor, or 0 if Result reports none.
  for (std::size_t li = 0; li < levels_.size(); ++li) {
    Level& level = levels_[li];
    const Deviation kinds[5] = {Deviation::kAdev, Deviation::kOadev, Deviation::kMdev, Deviation::kHdev,
                                Deviation::kOhdev};
    for (int t = 0; t < 5; ++t) {
      auto& list = level.pieces[t];
      if (list.size() <= kMaxPieces / 2) continue;
      const auto points = Result(kinds[t]);
      int alpha = 0;
      for (const auto& pt : points)
        if (pt.point.factor == Factor(level)) alpha = pt.point.alpha;
      const std::size_t n = list.size() / 2;
      for (std::size_t i = 0; i < n; ++i) {
        const double terms = static_cast<double>(list[i].first);
        level.folded[t] += terms * terms / PieceDegreesOfFreedom(kinds[t], alpha, level.m, list[i].second);
      }
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
}

namespace {

std::optional<int> AlphaFrom(const double* n, const double* first, const double* last, const double* sum,
                             const double* squares, const double* products, int dmax) {
  for (int d = 0; d <= dmax; ++d) {
    if (n[d] < kMinIdentifyPoints) return std::nullopt;
    const double mean = sum[d] / n[d];
    const double den = squares[d] - sum[d] * mean;
    const double num = products[d] - mean * (2 * sum[d] - first[d] - last[d]) + (n[d] - 1) * mean * mean;
    const double r1 = den > 0 ? num / den : 0.0;
    const double delta = r1 / (1 + r1);
    if (delta < 0.25 || d == dmax) {
      const int alpha = static_cast<int>(std::lround(-2 * (delta + d) + 2));
      return std::clamp(alpha, dmax == 3 ? -4 : -2, 2);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<StreamingDeviations::Point> StreamingDeviations::Result(Deviation d) const {
  std::vector<Point> out;
  if (!Supports(d)) return out;
  const Sum sum = SumOf(d);
  const bool hadamard = d == Deviation::kHdev || d == Deviation::kOhdev;
  // Identification uses the current piece when it is the longest so far, and otherwise the longest
  // finished piece.
  const bool currentLongest = piecePoints_ > bestPoints_;
  // alpha is declared outside the loop, so a level whose noise cannot be identified reuses the
  // alpha of the level before it, or 0 if there is none.
  int alpha = 0;
  for (const Level& level : levels_) {
    const Identify& id = currentLongest ? level.current : level.best;
    bool identified = false;
    if (!id.invalid) {
      double n[4];
      for (int i = 0; i < 4; ++i) n[i] = static_cast<double>(id.n[i]);
      if (const auto a = AlphaFrom(n, id.first, id.last, id.sum, id.squares, id.products, hadamard ? 3 : 2)) {
        alpha = *a;
        identified = true;
      }
    }
    double squares = 0;
    std::int64_t terms = 0;
    switch (sum) {
      case kAdevSum: squares = level.adev, terms = level.adevN; break;
      case kOadevSum: squares = level.oadev, terms = level.oadevN; break;
      case kMdevSum: squares = level.mdev, terms = level.mdevN; break;
      case kHdevSum: squares = level.hdev, terms = level.hdevN; break;
      case kOhdevSum: squares = level.ohdev, terms = level.ohdevN; break;
    }
    // A level with no terms yet produces no point.
    if (terms == 0) continue;
    const std::int64_t decimation = streams_[level.stream].decimation;
    const double m = static_cast<double>(level.m);
    // tau = m * decimation * tau0; for example, the level m = 8 on a stream of decimation 4 with
    // tau0 = 1 s gives 32 s.
    const double tau = m * static_cast<double>(decimation) * options_.tau0;
    const double t = static_cast<double>(terms);
    double variance = 0;
    switch (d) {
      case Deviation::kHdev:
      case Deviation::kOhdev: variance = squares / (6 * tau * tau * t); break;
      case Deviation::kMdev: variance = squares / (2 * m * m * tau * tau * t); break;
      case Deviation::kTdev: variance = squares / (6 * m * m * t); break;
      default: variance = squares / (2 * tau * tau * t); break;
    }
    const std::int64_t length = streams_[level.stream].count;
    // The combined denominator is reused while alpha and the number of filed pieces are unchanged
    // and the length has grown by at most edfRefresh times the cached length, for example from
    // 1000 up to 1100 with 0.1. An edfRefresh of 0 or less recomputes it every time.
    Level::EdfCache& cache = level.edf[sum];
    const bool fresh = cache.alpha == alpha && cache.pieces == level.pieces[sum].size() && cache.length >= 0 &&
                       static_cast<double>(length - cache.length) <=
                           options_.edfRefresh * static_cast<double>(cache.length);
    double denominator = cache.denominator;
    if (!fresh || options_.edfRefresh <= 0) {
      // Folded pieces, each filed piece and the open piece each add terms squared over their own
      // degrees of freedom; edf is then the total terms squared divided by that sum.
      denominator = level.folded[sum];
      for (const auto& [pieceTerms, pieceLength] : level.pieces[sum]) {
        const double pt = static_cast<double>(pieceTerms);
        denominator += pt * pt / PieceDegreesOfFreedom(d, alpha, level.m, pieceLength);
      }
      if (level.pieceTerms[sum] > 0) {
        const double pt = static_cast<double>(level.pieceTerms[sum]);
        denominator += pt * pt / PieceDegreesOfFreedom(d, alpha, level.m, length);
      }
      cache = {alpha, level.pieces[sum].size(), length, denominator};
    }
    Point p;
    p.decimation = decimation;
    p.identified = identified;
    p.point.factor = level.m * decimation;
    p.point.tau = tau;
    p.point.terms = terms;
    p.point.alpha = alpha;
    p.point.dev = std::sqrt(variance);
    p.point.edf = t * t / denominator;
    // For the chi-square bounds, the lower bound uses the upper-tail quantile and the upper bound
    // uses the lower-tail quantile.
    p.point.lower = p.point.dev * std::sqrt(p.point.edf / detail::ChiSquareQuantile(1 - kTail, p.point.edf));
    p.point.upper = p.point.dev * std::sqrt(p.point.edf / detail::ChiSquareQuantile(kTail, p.point.edf));
    out.push_back(p);
  }
  return out;
}

// Counts ring and window storage plus the capacity of the piece lists, not the object's other
// members.
std::size_t StreamingDeviations::HistoryBytes() const {
  std::size_t bytes = 0;
  for (const Stream& s : streams_) bytes += s.ring.size() * sizeof(double);
  for (const Level& level : levels_) {
    bytes += level.d2.size() * sizeof(double);
    for (const auto& list : level.pieces) bytes += list.capacity() * sizeof(list[0]);
  }
  return bytes;
}

// Gives a worst-case size for the given options without building an object. For exactFactor 5 and
// maxOctaves 10 there are e = 8, four exact levels, six decimated octaves and a 32-double ring of
// 256 bytes, so the total is 256 + 128 + 6 × (256 + 64) bytes plus the piece lists.
std::size_t StreamingDeviations::BudgetBytes(const Options& options) {
  std::int64_t e = 1;
  while (e < options.exactFactor) e *= 2;
  const auto octaves = static_cast<std::size_t>(std::clamp(options.maxOctaves, 1, 62));
  const auto ring = RingSize(e) * sizeof(double);
  // The undecimated stream with its levels' windows (1 + 2 + ... + e), then per further
  // octave a stream and a window of e, and each level's piece lists at their bound.
  std::size_t exactLevels = 0;
  for (std::int64_t m = 1; m <= e; m *= 2) ++exactLevels;
  // The exact levels are counted even if maxOctaves is smaller; only the remaining octaves get
  // decimated streams.
  const std::size_t decimated = octaves > exactLevels ? octaves - exactLevels : 0;
  const std::size_t pieceLists = octaves * 5 * 2 * (kMaxPieces + 1) * sizeof(std::pair<std::int64_t, std::int64_t>);
  return ring + static_cast<std::size_t>(2 * e) * sizeof(double) +
         decimated * (ring + static_cast<std::size_t>(e) * sizeof(double)) + pieceLists;
}

// Keeps the samples at indices 0, step, 2*step and so on: 7 samples with step 3 give indices 0, 3
// and 6, and a step below 1 gives nothing.
std::vector<double> Decimate(std::span<const double> piece, std::int64_t step) {
  std::vector<double> out;
  if (step < 1) return out;
  for (std::size_t i = 0; i < piece.size(); i += static_cast<std::size_t>(step)) out.push_back(piece[i]);
  return out;
}

}  // namespace vq::analysis

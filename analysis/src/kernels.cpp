#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>

#include "kernel_loops.hpp"

namespace vq::analysis::detail {

// The bulk loops, built for the baseline processor.
namespace base {
#include "kernel_loops.inc"
}  // namespace base

const Loops& BaselineLoops() { return base::kLoops; }

const Loops& FastestLoops() {
  static const Loops& chosen = Avx2Loops() != nullptr ? *Avx2Loops() : BaselineLoops();
  return chosen;
}

namespace {

using base::Present;
using base::Second;
using base::Third;

inline bool WindowPresent(const std::uint32_t* nanBefore, std::size_t from, std::size_t to) {
  return nanBefore == nullptr || nanBefore[to] == nanBefore[from];
}

// The same with missing readings: the finite second differences summed, the others
// counted, and a term kept only when none of its differences is missing.
Sums ModifiedSumsMissing(const double* x, std::size_t m, std::size_t first, std::size_t last) {
  Sums s;
  double inner = 0;
  std::size_t missing = 0;
  for (std::size_t i = first; i < first + m; ++i) {
    const double d = Second(x, i, m);
    if (Present(d)) inner += d;
    else ++missing;
  }
  for (std::size_t j = first; j < last; ++j) {
    if (missing == 0) {
      s.value += inner * inner;
      ++s.terms;
    }
    if (j + 1 == last) break;
    const double out = Second(x, j, m), in = Second(x, j + m, m);
    if (Present(out)) inner -= out;
    else --missing;
    if (Present(in)) inner += in;
    else ++missing;
  }
  return s;
}

// The subsequence z[0, 3m) with its linear trend (from the means of its two halves)
// taken out, extended to 9m points by an uninverted, even reflection at both ends; the
// mean of 6m squared second differences of m-point averages (sums here, divided by m).
// `value(k)` gives z[k]; z[0] is subtracted first so that the running sums stay small.
template <typename Value>
double ReflectedSecondDifferences(Value value, std::size_t m) {
  const std::size_t len = 3 * m, h1 = len / 2, h2 = (len + 1) / 2;
  const double z0 = value(0);
  double mean1 = 0, mean2 = 0;
  for (std::size_t k = 0; k < h1; ++k) mean1 += value(k) - z0;
  for (std::size_t k = h2; k < len; ++k) mean2 += value(k) - z0;
  mean1 /= static_cast<double>(h1);
  mean2 /= static_cast<double>(len - h2);
  const double slope = (mean2 - mean1) / static_cast<double>(h2);
  auto detrended = [&](std::size_t k) { return value(k) - z0 - slope * static_cast<double>(k); };
  auto extended = [&](std::size_t u) {
    if (u < len) return detrended(len - 1 - u);
    if (u < 2 * len) return detrended(u - len);
    return detrended(3 * len - 1 - u);
  };
  double b1 = 0, b2 = 0, b3 = 0;
  for (std::size_t u = 0; u < m; ++u) {
    b1 += extended(u);
    b2 += extended(u + m);
    b3 += extended(u + 2 * m);
  }
  const double inv = 1.0 / static_cast<double>(m);
  double sum = 0;
  for (std::size_t j = 0;; ++j) {
    const double t = (b3 - 2 * b2 + b1) * inv;
    sum += t * t;
    if (j + 1 == 6 * m) break;
    const double e0 = extended(j), e1 = extended(j + m), e2 = extended(j + 2 * m), e3 = extended(j + 3 * m);
    b1 += e1 - e0;
    b2 += e2 - e1;
    b3 += e3 - e2;
  }
  return sum / (6.0 * static_cast<double>(m));
}

Sums ModifiedTotalSums(const double* x, std::size_t m, std::size_t first, std::size_t last,
                       const std::uint32_t* nanBefore) {
  Sums s;
  for (std::size_t i = first; i < last; ++i) {
    if (!WindowPresent(nanBefore, i, i + 3 * m)) continue;
    s.value += ReflectedSecondDifferences([x, i](std::size_t k) { return x[i + k]; }, m);
    ++s.terms;
  }
  return s;
}

// On frequency (phase steps x[k+1] - x[k]); factor 1 is the overlapping Hadamard's.
Sums HadamardTotalSums(const double* x, std::size_t m, std::size_t first, std::size_t last,
                       const std::uint32_t* nanBefore) {
  Sums s;
  for (std::size_t i = first; i < last; ++i) {
    if (!WindowPresent(nanBefore, i, i + 3 * m + 1)) continue;
    s.value += ReflectedSecondDifferences([x, i](std::size_t k) { return x[i + k + 1] - x[i + k]; }, m);
    ++s.terms;
  }
  return s;
}

Sums Theo1Sums(const double* x, std::size_t m, std::size_t first, std::size_t last, const std::uint32_t* nanBefore) {
  Sums s;
  const std::size_t half = m / 2;
  for (std::size_t i = first; i < last; ++i) {
    if (!WindowPresent(nanBefore, i, i + m + 1)) continue;
    double sum = 0;
    for (std::size_t delta = 0; delta < half; ++delta) {
      const double v = (x[i] - x[i - delta + half]) + (x[i + m] - x[i + delta + half]);
      sum += v * v / static_cast<double>(half - delta);
    }
    s.value += sum;
    ++s.terms;
  }
  return s;
}

// The largest peak-to-peak excursion of m + 1 consecutive readings, with the windows'
// maxima and minima kept in monotonic queues; missing readings are passed over.
Sums MtieSums(const double* x, std::size_t m, std::size_t first, std::size_t last, double slope) {
  Sums s;
  std::deque<std::size_t> hi, lo;
  auto at = [x, slope](std::size_t k) { return x[k] + slope * static_cast<double>(k); };
  double best = 0;
  for (std::size_t k = first; k < last + m; ++k) {
    if (Present(x[k])) {
      const double v = at(k);
      while (!hi.empty() && at(hi.back()) <= v) hi.pop_back();
      hi.push_back(k);
      while (!lo.empty() && at(lo.back()) >= v) lo.pop_back();
      lo.push_back(k);
    }
    if (k < first + m) continue;
    const std::size_t start = k - m;
    while (!hi.empty() && hi.front() < start) hi.pop_front();
    while (!lo.empty() && lo.front() < start) lo.pop_front();
    if (hi.empty()) continue;
    best = std::max(best, at(hi.front()) - at(lo.front()));
    ++s.terms;
  }
  s.value = best;
  return s;
}

// The parabolic deviation's term: the weights (m-1)/2 - k over the m readings from i,
// minus the same over the next m. Running sums of x and k x (from the range's first
// reading, in long double, started afresh now and then) keep each term O(1).
Sums ParabolicSums(const double* x, std::size_t m, std::size_t first, std::size_t last,
                   const std::uint32_t* nanBefore) {
  Sums s;
  const double ref = Present(x[first]) ? x[first] : 0.0;
  auto at = [&](std::size_t k) { return Present(x[k]) ? static_cast<long double>(x[k] - ref) : 0.0L; };
  const long double half = (static_cast<long double>(m) - 1) / 2, mm = static_cast<long double>(m);
  const std::size_t refresh = std::max<std::size_t>(4096, m);
  long double s0a = 0, s1a = 0, s0b = 0, s1b = 0;  // over [i, i+m) and [i+m, i+2m)
  for (std::size_t i = first; i < last; ++i) {
    if ((i - first) % refresh == 0) {
      s0a = s1a = s0b = s1b = 0;
      for (std::size_t k = 0; k < m; ++k) {
        const long double a = at(i + k), b = at(i + m + k);
        s0a += a;
        s1a += static_cast<long double>(k) * a;
        s0b += b;
        s1b += static_cast<long double>(k) * b;
      }
    } else {
      // Slide both windows by one: S1(i+1) = S1(i) + m x(i+m) - S0(i+1).
      s0a += at(i - 1 + m) - at(i - 1);
      s1a += mm * at(i - 1 + m) - s0a;
      s0b += at(i - 1 + 2 * m) - at(i - 1 + m);
      s1b += mm * at(i - 1 + 2 * m) - s0b;
    }
    if (!WindowPresent(nanBefore, i, i + 2 * m)) continue;
    const double t = static_cast<double>((half * s0a - s1a) - (half * s0b - s1b));
    s.value += t * t;
    ++s.terms;
  }
  return s;
}

}  // namespace

std::size_t TermStarts(Deviation d, std::size_t n, std::size_t m) {
  if (m < 1) return 0;
  auto count = [n](std::size_t span) { return n > span ? n - span : 0; };
  switch (d) {
    case Deviation::kAdev: return n > 2 * m ? (n - 1 - 2 * m) / m + 1 : 0;
    case Deviation::kOadev: return count(2 * m);
    case Deviation::kHdev: return n > 3 * m ? (n - 1 - 3 * m) / m + 1 : 0;
    case Deviation::kOhdev: return count(3 * m);
    case Deviation::kMdev:
    case Deviation::kTdev:
    case Deviation::kMtotdev:
    case Deviation::kTtotdev: return count(3 * m - 1);
    case Deviation::kTotdev: return (n >= 3 && m <= n - 1) ? n - 2 : 0;
    case Deviation::kHtotdev: return count(3 * m);
    case Deviation::kTheo1: return m % 2 == 0 ? count(m) : 0;
    case Deviation::kMtie:
    case Deviation::kTierms: return count(m);
    case Deviation::kPdev: return count(2 * m);
  }
  return 0;
}

std::size_t TermCost(Deviation d, std::size_t m) {
  switch (d) {
    case Deviation::kMtotdev:
    case Deviation::kTtotdev:
    case Deviation::kHtotdev: return m == 1 && d == Deviation::kHtotdev ? 1 : 40 * m;
    case Deviation::kTheo1: return m / 2 + 1;
    default: return 1;
  }
}

Sums PieceSums(Deviation d, const double* x, std::size_t n, std::size_t m, std::size_t first, std::size_t last,
               bool missing, const std::uint32_t* nanBefore, double slope) {
  if (first >= last) return {};
  const Loops& loops = FastestLoops();
  const std::uint32_t* nb = missing ? nanBefore : nullptr;
  switch (d) {
    case Deviation::kAdev: return loops.differences(2, missing, x, m, m, first, last);
    case Deviation::kOadev: return loops.differences(2, missing, x, m, 1, first, last);
    case Deviation::kHdev: return loops.differences(3, missing, x, m, m, first, last);
    case Deviation::kOhdev: return loops.differences(3, missing, x, m, 1, first, last);
    case Deviation::kMdev:
    case Deviation::kTdev:
      return missing ? ModifiedSumsMissing(x, m, first, last) : loops.modified(x, n, m, first, last, false);
    case Deviation::kTotdev: return loops.total(x, n, m, first, last, missing);
    case Deviation::kMtotdev:
    case Deviation::kTtotdev: return ModifiedTotalSums(x, m, first, last, nb);
    case Deviation::kHtotdev:
      if (m == 1) return loops.differences(3, missing, x, 1, 1, first, last);
      return HadamardTotalSums(x, m, first, last, nb);
    case Deviation::kTheo1: return Theo1Sums(x, m, first, last, nb);
    case Deviation::kMtie: return MtieSums(x, m, first, last, slope);
    case Deviation::kTierms: return loops.tie(x, m, first, last, slope);
    case Deviation::kPdev:
      if (m == 1) return loops.differences(2, missing, x, 1, 1, first, last);
      return ParabolicSums(x, m, first, last, nb);
  }
  return {};
}

void Chain(Deviation d, Sums& into, const Sums& part) {
  if (into.terms == 0) {
    into = part;  // the piece's first range starts from the true running sum
    return;
  }
  if (!part.chained) {
    Combine(d, into, part);
    return;
  }
  // The part ran from `base` where the true running sum was into.next: every value of it
  // moves by the difference.
  const double shift = into.next - part.base, t = static_cast<double>(part.terms);
  into.value += part.value + 2 * shift * part.linear + t * shift * shift;
  into.linear += part.linear + t * shift;
  into.next = part.next + shift;
  into.terms += part.terms;
  into.thirdSquares += part.thirdSquares;
  into.secondSquares += part.secondSquares;
  into.thirdTerms += part.thirdTerms;
}

void Combine(Deviation d, Sums& into, const Sums& part) {
  into.value = d == Deviation::kMtie ? std::max(into.value, part.value) : into.value + part.value;
  into.terms += part.terms;
}

double FromSums(Deviation d, const Sums& s, double tau0, std::int64_t m) {
  const double t = static_cast<double>(s.terms), md = static_cast<double>(m), tau = md * tau0;
  double var = 0;
  switch (d) {
    case Deviation::kAdev:
    case Deviation::kOadev:
    case Deviation::kTotdev:
    case Deviation::kMtotdev: var = s.value / (2 * tau * tau * t); break;
    case Deviation::kHdev:
    case Deviation::kOhdev: var = s.value / (6 * tau * tau * t); break;
    case Deviation::kHtotdev:
      var = m == 1 ? s.value / (6 * tau * tau * t) : s.value / (6 * tau0 * tau0 * t);
      break;
    case Deviation::kMdev: var = s.value / (2 * md * md * tau * tau * t); break;
    case Deviation::kTdev: var = s.value / (6 * md * md * t); break;  // tau^2 / 3 times the modified variance
    case Deviation::kTtotdev: var = s.value / (6 * t); break;
    case Deviation::kTheo1: var = s.value / (0.75 * t * tau * tau); break;
    case Deviation::kMtie: return s.value;
    case Deviation::kTierms: var = s.value / t; break;
    case Deviation::kPdev:
      var = m == 1 ? s.value / (2 * tau * tau * t) : 72 * s.value / (t * md * md * md * md * tau * tau);
      break;
  }
  return std::sqrt(var);
}

}  // namespace vq::analysis::detail

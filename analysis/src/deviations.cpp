#include "stability/deviations.hpp"

#include <algorithm>
#include <cmath>

#include "confidence.hpp"

namespace vq::analysis {

namespace {

struct DeviationInfo {
  Deviation id;
  const char* name;
};
constexpr DeviationInfo kDeviations[] = {
    {Deviation::kAdev, "adev"}, {Deviation::kOadev, "oadev"}, {Deviation::kMdev, "mdev"},
    {Deviation::kTdev, "tdev"}, {Deviation::kHdev, "hdev"},   {Deviation::kOhdev, "ohdev"},
    {Deviation::kTotdev, "totdev"},
};

// Half-width of a one-sigma interval, as the usual tools quote it.
constexpr double kTail = 0.5 * (1 - 0.682689492137086);

bool IsHadamard(Deviation d) { return d == Deviation::kHdev || d == Deviation::kOhdev; }
bool IsModified(Deviation d) { return d == Deviation::kMdev || d == Deviation::kTdev; }
bool IsOverlapping(Deviation d) { return d != Deviation::kAdev && d != Deviation::kHdev; }

struct Sums {
  double squares = 0;
  std::int64_t terms = 0;
};

inline double Second(const double* x, std::size_t i, std::size_t m) { return x[i + 2 * m] - 2 * x[i + m] + x[i]; }
inline double Third(const double* x, std::size_t i, std::size_t m) {
  return x[i + 3 * m] - 3 * x[i + 2 * m] + 3 * x[i + m] - x[i];
}

// Sums of squared differences of the given order at factor m, a term every `stride` points
// (1 overlapping, m not). Four sums side by side: one would wait on each addition.
template <int kOrder, bool kOverlapping>
Sums DifferenceSums(const double* x, std::size_t n, std::size_t m) {
  Sums s;
  const std::size_t span = kOrder * m;
  if (n <= span) return s;
  const std::size_t stride = kOverlapping ? 1 : m;
  const std::size_t last = n - span;  // terms start at 0, stride, ... below this
  auto diff = [x, m](std::size_t i) { return kOrder == 2 ? Second(x, i, m) : Third(x, i, m); };
  double acc0 = 0, acc1 = 0, acc2 = 0, acc3 = 0;
  std::size_t i = 0;
  for (; i + 3 * stride < last; i += 4 * stride) {
    const double d0 = diff(i), d1 = diff(i + stride), d2 = diff(i + 2 * stride), d3 = diff(i + 3 * stride);
    acc0 += d0 * d0;
    acc1 += d1 * d1;
    acc2 += d2 * d2;
    acc3 += d3 * d3;
  }
  for (; i < last; i += stride) {
    const double d = diff(i);
    acc0 += d * d;
  }
  s.squares = (acc0 + acc1) + (acc2 + acc3);
  s.terms = static_cast<std::int64_t>((last - 1) / stride + 1);
  return s;
}

// Each term averages m second differences; running sums keep it O(N) per factor. Four
// stretches of the terms run side by side so that their additions overlap.
Sums ModifiedSums(const double* x, std::size_t n, std::size_t m) {
  Sums s;
  if (n < 3 * m) return s;
  const std::size_t terms = n - 3 * m + 1;
  const std::size_t stretch = (terms + 3) / 4;
  double inner[4] = {0, 0, 0, 0}, acc[4] = {0, 0, 0, 0};
  std::size_t start[4], end[4];
  for (std::size_t k = 0; k < 4; ++k) {
    start[k] = std::min(terms, k * stretch);
    end[k] = std::min(terms, start[k] + stretch);
    if (start[k] < end[k])
      for (std::size_t i = start[k]; i < start[k] + m; ++i) inner[k] += Second(x, i, m);
  }
  for (std::size_t t = 0; t < stretch; ++t) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t j = start[k] + t;
      if (j >= end[k]) continue;
      acc[k] += inner[k] * inner[k];
      // The next term's sum gains the difference at j + m and loses the one at j:
      // together a third difference.
      if (j + 1 < terms) inner[k] += Third(x, j, m);
    }
  }
  s.squares = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  s.terms = static_cast<std::int64_t>(terms);
  return s;
}

// The series continued by reflection at both ends, so that every point has neighbours at
// any factor up to n - 1.
Sums TotalSums(const double* x, std::size_t n, std::size_t m) {
  Sums s;
  if (n < 3 || m > n - 1) return s;
  const auto n1 = static_cast<std::int64_t>(n) - 1;
  auto at = [&](std::int64_t k) {
    if (k < 0) return 2 * x[0] - x[-k];
    if (k > n1) return 2 * x[n1] - x[2 * n1 - k];
    return x[k];
  };
  const auto mm = static_cast<std::int64_t>(m);
  for (std::int64_t i = 1; i < n1; ++i) {
    const double d = at(i - mm) - 2 * x[i] + at(i + mm);
    s.squares += d * d;
    ++s.terms;
  }
  return s;
}

Sums PieceSums(Deviation d, const double* x, std::size_t n, std::size_t m) {
  switch (d) {
    case Deviation::kAdev: return DifferenceSums<2, false>(x, n, m);
    case Deviation::kOadev: return DifferenceSums<2, true>(x, n, m);
    case Deviation::kHdev: return DifferenceSums<3, false>(x, n, m);
    case Deviation::kOhdev: return DifferenceSums<3, true>(x, n, m);
    case Deviation::kMdev:
    case Deviation::kTdev: return ModifiedSums(x, n, m);
    case Deviation::kTotdev: return TotalSums(x, n, m);
  }
  return {};
}

double PieceEdf(Deviation d, int alpha, std::int64_t m, std::int64_t n) {
  if (d == Deviation::kTotdev) return detail::TotalDeviationEdf(alpha, m, n);
  const int order = IsHadamard(d) ? 3 : 2;
  // Phase noise has no variance without the measurement's own bandwidth; frequency noise
  // is modelled on the samples as they are, which matches the closed-form tables.
  const std::int64_t window = IsModified(d) ? 1 : (alpha > 0 ? m : 0);
  return detail::DifferenceVarianceEdf(alpha, order, m, window, IsOverlapping(d) ? m : 1, n);
}

// The variance from the pooled sums, before the square root.
double Variance(Deviation d, const Sums& s, double tau, double m) {
  const double terms = static_cast<double>(s.terms);
  switch (d) {
    case Deviation::kHdev:
    case Deviation::kOhdev: return s.squares / (6 * tau * tau * terms);
    case Deviation::kMdev: return s.squares / (2 * m * m * tau * tau * terms);
    case Deviation::kTdev: return s.squares / (6 * m * m * terms);  // tau^2 / 3 times the modified variance
    default: return s.squares / (2 * tau * tau * terms);
  }
}

}  // namespace

double PieceDegreesOfFreedom(Deviation d, int alpha, std::int64_t m, std::int64_t n) {
  return PieceEdf(d, alpha, m, n);
}

bool ParseDeviation(std::string_view name, Deviation& out) {
  for (const auto& d : kDeviations) {
    if (name == d.name) {
      out = d.id;
      return true;
    }
  }
  return false;
}

const char* DeviationName(Deviation d) {
  for (const auto& i : kDeviations)
    if (i.id == d) return i.name;
  return "?";
}

PhaseSeries::PhaseSeries(std::span<const double> data, double tau0, DataType type) : tau0_(tau0) {
  if (type == DataType::kFrequency) {
    // A constant frequency offset changes none of the deviations; taking the mean out
    // first keeps the integrated phase small and its differences exact.
    double mean = 0;
    std::size_t finite = 0;
    for (double y : data) {
      if (std::isfinite(y)) {
        mean += y;
        ++finite;
      }
    }
    mean = finite ? mean / static_cast<double>(finite) : 0.0;
    owned_.reserve(data.size() + 1);
    bool open = false;
    double x = 0;
    for (double y : data) {
      if (!std::isfinite(y)) {
        if (open) owned_.push_back(NAN);
        open = false;
        continue;
      }
      if (!open) {
        x = 0;
        owned_.push_back(x);
        open = true;
      }
      x += (y - mean) * tau0;
      owned_.push_back(x);
    }
    x_ = owned_;
  } else {
    x_ = data;
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= x_.size(); ++i) {
    if (i == x_.size() || !std::isfinite(x_[i])) {
      if (i - begin >= 2) pieces_.push_back({begin, i});
      begin = i + 1;
    }
  }
}

std::size_t PhaseSeries::longest() const {
  std::size_t n = 0;
  for (const auto& p : pieces_) n = std::max(n, p.size());
  return n;
}

std::int64_t MaxFactor(Deviation d, std::size_t n) {
  if (n < 2) return 0;
  const auto nn = static_cast<std::int64_t>(n);
  switch (d) {
    case Deviation::kMdev:
    case Deviation::kTdev: return nn / 3;
    case Deviation::kHdev:
    case Deviation::kOhdev: return (nn - 1) / 3;
    default: return (nn - 1) / 2;
  }
}

std::vector<std::int64_t> Factors(Deviation d, std::size_t n, FactorSpacing spacing) {
  const std::int64_t max = MaxFactor(d, n);
  std::vector<std::int64_t> out;
  switch (spacing) {
    case FactorSpacing::kAll:
      for (std::int64_t m = 1; m <= max; ++m) out.push_back(m);
      break;
    case FactorSpacing::kOctave:
      for (std::int64_t m = 1; m <= max; m *= 2) out.push_back(m);
      break;
    case FactorSpacing::kDecade:
      for (std::int64_t decade = 1; decade <= max; decade *= 10)
        for (std::int64_t step : {1, 2, 5})
          if (step * decade <= max) out.push_back(step * decade);
      break;
  }
  return out;
}

std::vector<DeviationPoint> Compute(Deviation d, const PhaseSeries& series, std::span<const std::int64_t> factors) {
  std::vector<DeviationPoint> out;
  const double* x = series.x().data();
  const PhaseSeries::Piece* longest = nullptr;
  for (const auto& p : series.pieces())
    if (!longest || p.size() > longest->size()) longest = &p;
  int alpha = 0;  // white frequency noise until the data say otherwise
  for (const std::int64_t m : factors) {
    if (m < 1 || !longest) continue;
    Sums total;
    double edfDenominator = 0;
    if (const auto found = detail::IdentifyAlpha(
            std::span<const double>(x + longest->begin, longest->size()), m, IsHadamard(d) ? 3 : 2)) {
      alpha = *found;
    }
    for (const auto& p : series.pieces()) {
      if (m > MaxFactor(d, p.size())) continue;
      const Sums s = PieceSums(d, x + p.begin, p.size(), static_cast<std::size_t>(m));
      if (s.terms == 0) continue;
      total.squares += s.squares;
      total.terms += s.terms;
      // Pieces are independent: the pooled estimate's degrees of freedom follow from
      // each piece's share of the terms.
      const double t = static_cast<double>(s.terms);
      edfDenominator += t * t / PieceEdf(d, alpha, m, static_cast<std::int64_t>(p.size()));
    }
    if (total.terms == 0) continue;
    DeviationPoint pt;
    pt.factor = m;
    pt.tau = static_cast<double>(m) * series.tau0();
    pt.terms = total.terms;
    pt.alpha = alpha;
    pt.dev = std::sqrt(Variance(d, total, pt.tau, static_cast<double>(m)));
    const double t = static_cast<double>(total.terms);
    pt.edf = t * t / edfDenominator;
    pt.lower = pt.dev * std::sqrt(pt.edf / detail::ChiSquareQuantile(1 - kTail, pt.edf));
    pt.upper = pt.dev * std::sqrt(pt.edf / detail::ChiSquareQuantile(kTail, pt.edf));
    out.push_back(pt);
  }
  return out;
}

}  // namespace vq::analysis

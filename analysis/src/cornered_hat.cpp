// The N-cornered hat: every clock's variance as a weighted sum of variances of
// combinations of the measurements, each computed once by the deviations' own code.
#include "stability/cornered_hat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace vq::analysis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A series as a combination of the measurements: coefficient per measurement.
using Combination = std::vector<double>;

// A term of a clock's estimate: weight times the variance of a combination.
struct Term {
  Combination combination;
  double weight;
};

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument(why); }

// -u has the variance of u: one sign for both, so that they share one computation.
Combination Canonical(Combination c) {
  const auto first = std::find_if(c.begin(), c.end(), [](double v) { return v != 0; });
  if (first != c.end() && *first < 0)
    for (double& v : c) v = -v;
  return c;
}

Combination Sum(const Combination& u, const Combination& v, double sign) {
  Combination c(u.size());
  for (std::size_t m = 0; m < u.size(); ++m) c[m] = u[m] + sign * v[m];
  return c;
}

// What the pairs say about the clocks: x_i - x_j as a combination of the measurements for
// every pair of clocks that can be formed. Joined without a loop, every pair is a
// difference of measurements on the same samples; with loops, the measured pairs alone.
class PairExpressions {
 public:
  PairExpressions(std::size_t clocks, std::span<const ClockPair> pairs) : clocks_(clocks), pairs_(pairs) {
    if (clocks < 3) Refuse("the cornered hat needs three clocks or more");
    if (pairs.empty()) Refuse("no measurements");
    expressions_.assign(clocks * clocks, {});
    for (std::size_t m = 0; m < pairs.size(); ++m) {
      const auto& p = pairs[m];
      if (p.a >= clocks || p.b >= clocks) Refuse("a pair names a clock that is not there");
      if (p.a == p.b) Refuse("a pair compares a clock with itself");
      if (!At(p.a, p.b).empty()) Refuse("the same two clocks are paired twice");
      if (p.data.size() != pairs[0].data.size()) Refuse("the measurements differ in length: one time grid for all");
      Combination c(pairs.size(), 0.0);
      c[m] = 1;
      Set(p.a, p.b, c);
    }
    // Clocks reached from clock 0, each as x_c - x_0 over the measurements.
    std::vector<Combination> fromFirst(clocks);
    std::vector<bool> reached(clocks, false);
    reached[0] = true;
    fromFirst[0].assign(pairs.size(), 0.0);
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t m = 0; m < pairs.size(); ++m) {
        const auto& p = pairs[m];
        if (reached[p.a] == reached[p.b]) continue;
        const std::size_t known = reached[p.a] ? p.a : p.b, other = reached[p.a] ? p.b : p.a;
        // x_a - x_b = measurement m.
        fromFirst[other] = fromFirst[known];
        fromFirst[other][m] += other == p.a ? 1.0 : -1.0;
        reached[other] = grew = true;
      }
    }
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
      Refuse("the pairs do not join every clock to the others");
    tree_ = pairs.size() == clocks - 1;
    if (tree_)
      for (std::size_t i = 0; i < clocks; ++i)
        for (std::size_t j = i + 1; j < clocks; ++j) Set(i, j, Sum(fromFirst[i], fromFirst[j], -1));
  }

  // x_i - x_j; empty when the pair cannot be formed.
  const Combination& At(std::size_t i, std::size_t j) const { return expressions_[i * clocks_ + j]; }
  bool FromReference() const { return tree_; }
  std::size_t clocks() const { return clocks_; }

  // The combination's weights on the clocks: x_a - x_b of measurement m adds to a, takes from b.
  std::vector<double> OnClocks(const Combination& c) const {
    std::vector<double> l(clocks_, 0.0);
    for (std::size_t m = 0; m < c.size(); ++m) {
      l[pairs_[m].a] += c[m];
      l[pairs_[m].b] -= c[m];
    }
    return l;
  }

 private:
  void Set(std::size_t i, std::size_t j, const Combination& c) {
    expressions_[i * clocks_ + j] = c;
    Combination minus = c;
    for (double& v : minus) v = -v;
    expressions_[j * clocks_ + i] = minus;
  }

  std::size_t clocks_;
  std::span<const ClockPair> pairs_;
  std::vector<Combination> expressions_;  // [i * clocks + j]
  bool tree_ = false;
};

// The inverse of a small symmetric matrix by Gauss-Jordan elimination; false when singular.
bool Invert(std::vector<double> a, std::size_t n, std::vector<double>& inverse) {
  inverse.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inverse[i * n + i] = 1;
  double scale = 0;
  for (double v : a) scale = std::max(scale, std::fabs(v));
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
    if (std::fabs(a[pivot * n + col]) <= 1e-12 * scale) return false;
    for (std::size_t k = 0; k < n; ++k) {
      std::swap(a[col * n + k], a[pivot * n + k]);
      std::swap(inverse[col * n + k], inverse[pivot * n + k]);
    }
    const double d = a[col * n + col];
    for (std::size_t k = 0; k < n; ++k) {
      a[col * n + k] /= d;
      inverse[col * n + k] /= d;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col || a[r * n + col] == 0) continue;
      const double f = a[r * n + col];
      for (std::size_t k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[col * n + k];
        inverse[r * n + k] -= f * inverse[col * n + k];
      }
    }
  }
  return true;
}

// Least squares over the pairs that can be formed: sigma_ij^2 = sigma_i^2 + sigma_j^2.
std::vector<std::vector<Term>> ClassicTerms(const PairExpressions& e) {
  const std::size_t n = e.clocks();
  std::vector<std::pair<std::size_t, std::size_t>> rows;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (!e.At(i, j).empty()) rows.emplace_back(i, j);
  std::vector<double> normal(n * n, 0.0), inverse;
  for (const auto& [i, j] : rows) {
    normal[i * n + i] += 1;
    normal[j * n + j] += 1;
    normal[i * n + j] += 1;
    normal[j * n + i] += 1;
  }
  if (!Invert(normal, n, inverse))
    Refuse("the pairs do not determine every clock: the classic hat needs a loop of an odd number of clocks");
  std::vector<std::vector<Term>> terms(n);
  for (std::size_t c = 0; c < n; ++c)
    for (const auto& [i, j] : rows) {
      const double w = inverse[c * n + i] + inverse[c * n + j];
      if (std::fabs(w) > 1e-12) terms[c].push_back({Canonical(e.At(i, j)), w});
    }
  return terms;
}

// The mean over pairs of other clocks j < k of cov(x_c - x_j, x_c - x_k), by polarisation.
std::vector<std::vector<Term>> GroslambertTerms(const PairExpressions& e) {
  const std::size_t n = e.clocks();
  std::vector<std::vector<Term>> terms(n);
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<std::size_t> others;
    for (std::size_t j = 0; j < n; ++j)
      if (j != c && !e.At(c, j).empty()) others.push_back(j);
    if (others.size() < 2) Refuse("the Groslambert covariance needs every clock in two pairs or more");
    const double w = 0.25 / (static_cast<double>(others.size() * (others.size() - 1)) / 2);
    for (std::size_t a = 0; a < others.size(); ++a)
      for (std::size_t b = a + 1; b < others.size(); ++b) {
        const Combination& u = e.At(c, others[a]);
        const Combination& v = e.At(c, others[b]);
        terms[c].push_back({Canonical(Sum(u, v, +1)), w});
        terms[c].push_back({Canonical(Sum(u, v, -1)), -w});
      }
  }
  return terms;
}

// Every term's variance is c' K c, K the measurements' covariances in the estimator's
// sense: the estimate sum w c' K c = sum W_ab K_ab with W = sum w c c'. K_ab, by
// polarisation, is (var(m_a + m_b) - var(m_a) - var(m_b)) / 2, so the same estimate is a
// weighted sum of the variances of single measurements and of sums of two -- at most
// M (M + 1) / 2 series where the terms may hold far more (the Groslambert covariance of N
// clocks against a reference: N (N - 1) (N - 2) / 2 sums of three channels).
std::vector<Term> ThroughCovariances(const std::vector<Term>& terms, std::size_t measurements) {
  std::map<std::pair<std::size_t, std::size_t>, double> w;  // W_ab, a <= b
  for (const auto& t : terms)
    for (std::size_t a = 0; a < measurements; ++a) {
      if (t.combination[a] == 0) continue;
      for (std::size_t b = a; b < measurements; ++b)
        if (t.combination[b] != 0) w[{a, b}] += t.weight * t.combination[a] * t.combination[b];
    }
  double largest = 0;
  for (const auto& [ab, weight] : w) largest = std::max(largest, std::fabs(weight));
  std::vector<double> single(measurements, 0.0);
  std::vector<Term> out;
  for (const auto& [ab, weight] : w) {
    const auto [a, b] = ab;
    if (a == b) {
      single[a] += weight;
      continue;
    }
    single[a] -= weight;
    single[b] -= weight;
    Combination sum(measurements, 0.0);
    sum[a] = sum[b] = 1;
    if (std::fabs(weight) > 1e-12 * largest) out.push_back({sum, weight});
  }
  for (std::size_t a = 0; a < measurements; ++a) {
    if (std::fabs(single[a]) <= 1e-12 * largest) continue;
    Combination alone(measurements, 0.0);
    alone[a] = 1;
    out.push_back({alone, single[a]});
  }
  return out;
}

// The deviation of each combination asked for, computed once, on the measurements with
// the gaps of all of them.
class VarianceTable {
 public:
  VarianceTable(std::span<const ClockPair> pairs, const HatOptions& o) : pairs_(pairs), options_(o) {
    const std::size_t n = pairs[0].data.size();
    gap_.assign(n, 0);
    for (const auto& p : pairs)
      for (std::size_t t = 0; t < n; ++t) {
        if (std::isnan(p.data[t])) gap_[t] = 1;
        else if (std::isinf(p.data[t])) Refuse("a measurement holds an infinite value");
      }
    if (!o.factors.empty()) {
      factors_ = o.factors;
    } else {
      Combination first(pairs.size(), 0.0);
      first[0] = 1;
      const auto data = Materialise(first);
      const PhaseSeries series(data, o.tau0, o.type, GapRule::kBreak);
      factors_ = Factors(o.deviation, series.longest(), o.spacing);
    }
  }

  const std::vector<std::int64_t>& factors() const { return factors_; }

  // The combination's point at each factor, by factor.
  const std::map<std::int64_t, DeviationPoint>& Of(const Combination& c) {
    auto it = cache_.find(c);
    if (it != cache_.end()) return it->second;
    const auto data = Materialise(c);
    const PhaseSeries series(data, options_.tau0, options_.type, GapRule::kBreak);
    std::map<std::int64_t, DeviationPoint> byFactor;
    for (const auto& p : Compute(options_.deviation, series, factors_)) byFactor[p.factor] = p;
    return cache_.emplace(c, std::move(byFactor)).first->second;
  }

 private:
  std::vector<double> Materialise(const Combination& c) const {
    const std::size_t n = gap_.size();
    std::vector<double> s(n, 0.0);
    for (std::size_t m = 0; m < c.size(); ++m) {
      if (c[m] == 0) continue;
      const double k = c[m];
      const double* d = pairs_[m].data.data();
      for (std::size_t t = 0; t < n; ++t) s[t] += k * d[t];
    }
    for (std::size_t t = 0; t < n; ++t)
      if (gap_[t]) s[t] = kNaN;
    return s;
  }

  std::span<const ClockPair> pairs_;
  const HatOptions& options_;
  std::vector<char> gap_;  // 1 where any measurement has no reading
  std::vector<std::int64_t> factors_;
  std::map<Combination, std::map<std::int64_t, DeviationPoint>> cache_;
};

double SignedRoot(double v) { return v < 0 ? -std::sqrt(-v) : std::sqrt(v); }

// The interval of a clock's variance v from its estimate e: the v for which e lies within
// one standard deviation of v, the variance of e worked out with the clock's own variance
// at v and the others' at their estimates, 2 tr(BSBS) / nu = k (c2 v^2 + c1 v + c0).
// Unlike a chi-square interval about the estimate, this holds where the estimate is a
// small difference of large variances, and stays sound where it came out negative.
// False where the equation has no bounded answer.
bool ScoreInterval(double e, double k, double c2, double c1, double c0, double& low, double& high) {
  const double a = 1 - k * c2, b = -(2 * e + k * c1), c = e * e - k * c0;
  const double discriminant = b * b - 4 * a * c;
  if (!(a > 0) || discriminant < 0) return false;
  const double root = std::sqrt(discriminant);
  low = (-b - root) / (2 * a);
  high = (-b + root) / (2 * a);
  // Below zero the clock's own variance adds nothing: e - v within sqrt(k c0).
  if (low < 0) low = std::min(0.0, e - std::sqrt(k * c0));
  return true;
}

// The clock's point from its terms' points at one factor. `model` holds the variances of
// the independent parts (the clocks, then each measurement's own noise where the pairs
// stand as measured), `b` the clock's quadratic form B on them.
ClockPoint Assemble(std::size_t clock, const std::vector<Term>& terms, const std::vector<double>& b,
                    const std::vector<const DeviationPoint*>& points, std::span<const double> model) {
  const std::size_t n = model.size();
  double estimate = 0;
  const DeviationPoint* basis = nullptr;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    estimate += terms[t].weight * points[t]->dev * points[t]->dev;
    if (std::isfinite(points[t]->edf) && points[t]->interval && (basis == nullptr || points[t]->edf < basis->edf))
      basis = points[t];
  }
  ClockPoint out;
  static_cast<DeviationPoint&>(out) = basis != nullptr ? *basis : *points[0];
  out.variance = estimate;
  out.negative = estimate < 0;
  out.dev = SignedRoot(estimate);
  // S = the parts' variances, none below zero.
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = std::max(model[i], 0.0);
  double trBS = 0, trBSBS = 0, c2 = 0, c1 = 0, c0 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    trBS += b[i * n + i] * s[i];
    for (std::size_t j = 0; j < n; ++j) {
      const double bb = b[i * n + j] * b[i * n + j];
      trBSBS += bb * s[i] * s[j];
      if (i == clock && j == clock) c2 += bb;
      else if (i == clock) c1 += 2 * bb * s[j];
      else if (j != clock) c0 += bb * s[i] * s[j];
    }
  }
  if (basis == nullptr || !(trBSBS > 0)) {
    out.lower = out.upper = out.edf = kNaN;
    out.interval = false;
    return out;
  }
  const double nu = basis->edf;
  out.edf = nu * trBS * trBS / trBSBS;
  double low = kNaN, high = kNaN;
  if (!ScoreInterval(estimate, 2 / nu, c2, c1, c0, low, high)) {
    // Too few degrees of freedom for the equation: one standard deviation about the estimate.
    const double sd = std::sqrt(2 * trBSBS / nu);
    low = estimate - sd;
    high = estimate + sd;
  }
  out.lower = SignedRoot(low);
  out.upper = SignedRoot(high);
  return out;
}

}  // namespace

std::vector<std::vector<ClockPoint>> CorneredHat(std::size_t clocks, std::span<const ClockPair> pairs,
                                                 const HatOptions& options) {
  if (options.deviation == Deviation::kMtie) Refuse("MTIE is no variance: the cornered hat cannot separate it");
  if (clocks > kMaxHatClocks)
    Refuse("the cornered hat takes at most " + std::to_string(kMaxHatClocks) + " clocks (24 channels and a reference)");
  if (!(options.tau0 > 0) || !std::isfinite(options.tau0)) Refuse("tau0 must be a positive number");
  const PairExpressions expressions(clocks, pairs);
  auto terms = options.method == HatMethod::kClassic ? ClassicTerms(expressions) : GroslambertTerms(expressions);
  for (auto& t : terms) t = ThroughCovariances(t, pairs.size());
  VarianceTable table(pairs, options);
  // Pairs that stand as measured bring noise of their own, which the model of each
  // estimate's spread takes as one more independent part per measurement.
  const bool measuredNoise = !expressions.FromReference();
  const std::size_t partCount = clocks + (measuredNoise ? pairs.size() : 0);
  // Each clock's B = sum of w l l' over its terms, l a term's weights on the parts (a
  // handful of them: the sums stay sparse).
  std::vector<std::vector<double>> forms(clocks, std::vector<double>(partCount * partCount, 0.0));
  for (std::size_t c = 0; c < clocks; ++c)
    for (const auto& t : terms[c]) {
      auto l = expressions.OnClocks(t.combination);
      if (measuredNoise) l.insert(l.end(), t.combination.begin(), t.combination.end());
      std::vector<std::size_t> nonzero;
      for (std::size_t i = 0; i < l.size(); ++i)
        if (l[i] != 0) nonzero.push_back(i);
      for (const std::size_t i : nonzero)
        for (const std::size_t j : nonzero) forms[c][i * partCount + j] += t.weight * l[i] * l[j];
    }

  std::vector<std::vector<ClockPoint>> result(clocks);
  for (const std::int64_t m : table.factors()) {
    // Every clock's terms at this factor; the estimates first, as each interval takes all.
    std::vector<std::vector<const DeviationPoint*>> points(clocks);
    std::vector<double> model(partCount, 0.0);
    bool complete = true;
    const auto at = [&](const Combination& c) -> const DeviationPoint* {
      const auto& byFactor = table.Of(c);
      const auto it = byFactor.find(m);
      return it == byFactor.end() ? nullptr : &it->second;
    };
    for (std::size_t c = 0; c < clocks && complete; ++c)
      for (const auto& t : terms[c]) {
        const DeviationPoint* p = at(t.combination);
        if (p == nullptr) {
          complete = false;
          break;
        }
        points[c].push_back(p);
        model[c] += t.weight * p->dev * p->dev;
      }
    // Each measurement's noise: what its variance holds beyond its two clocks'.
    for (std::size_t i = 0; measuredNoise && complete && i < pairs.size(); ++i) {
      Combination alone(pairs.size(), 0.0);
      alone[i] = 1;
      const DeviationPoint* p = at(alone);
      if (p == nullptr) {
        complete = false;
        break;
      }
      model[clocks + i] = p->dev * p->dev - std::max(model[pairs[i].a], 0.0) - std::max(model[pairs[i].b], 0.0);
    }
    if (!complete) continue;
    for (std::size_t c = 0; c < clocks; ++c) result[c].push_back(Assemble(c, terms[c], forms[c], points[c], model));
  }
  return result;
}

}  // namespace vq::analysis

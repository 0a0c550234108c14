#include "stability/drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace vq::analysis {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The models change slowly: fitted to the frequency averaged in at most this many blocks,
// the nonlinear ones' searches cost the same on a billion points as on a thousand.
constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;
constexpr int kGridPoints = 81, kRefineSteps = 60;

// Frequency averaged over blocks of intervals: time (s from the first reading), value and
// the number of intervals behind it.
struct Block {
  double t, y, weight;
};

std::vector<Block> Blocks(std::span<const double> data, double tau0, DataType type, std::size_t& intervals) {
  const std::size_t count = type == DataType::kPhase ? (data.size() > 0 ? data.size() - 1 : 0) : data.size();
  const std::size_t per = std::max<std::size_t>(1, (count + kMaxBlocks - 1) / kMaxBlocks);
  std::vector<Block> blocks;
  intervals = 0;
  for (std::size_t first = 0; first < count; first += per) {
    double st = 0, sy = 0, n = 0;
    for (std::size_t i = first; i < std::min(count, first + per); ++i) {
      const double y = type == DataType::kPhase ? (data[i + 1] - data[i]) / tau0 : data[i];
      if (!std::isfinite(y)) continue;
      st += (static_cast<double>(i) + 0.5) * tau0;
      sy += y;
      n += 1;
    }
    if (n == 0) continue;
    blocks.push_back({st / n, sy / n, n});
    intervals += static_cast<std::size_t>(n);
  }
  return blocks;
}

// Weighted least squares of y = p + q u(t); the sum of squared residuals, or infinity
// where u does not vary.
template <typename U>
double LinearFit(const std::vector<Block>& blocks, U u, double& p, double& q) {
  double w = 0, mu = 0, my = 0;
  for (const Block& b : blocks) {
    const double v = u(b.t);
    w += b.weight;
    mu += b.weight * v;
    my += b.weight * b.y;
  }
  mu /= w;
  my /= w;
  double suu = 0, suy = 0;
  for (const Block& b : blocks) {
    const double du = u(b.t) - mu;
    suu += b.weight * du * du;
    suy += b.weight * du * (b.y - my);
  }
  if (!(suu > 0) || !std::isfinite(suu)) return std::numeric_limits<double>::infinity();
  q = suy / suu;
  p = my - q * mu;
  double sse = 0;
  for (const Block& b : blocks) {
    const double r = b.y - p - q * u(b.t);
    sse += b.weight * r * r;
  }
  return sse;
}

// The minimum of cost over log10 of the parameter in [lo, hi]: a grid, then a golden
// section around its best point. Returns the parameter.
template <typename Cost>
double Search(Cost cost, double lo, double hi) {
  double best = lo, bestCost = std::numeric_limits<double>::infinity();
  const double step = (hi - lo) / (kGridPoints - 1);
  for (int k = 0; k < kGridPoints; ++k) {
    const double v = lo + step * k;
    const double c = cost(v);
    if (c < bestCost) {
      bestCost = c;
      best = v;
    }
  }
  double a = std::max(lo, best - step), b = std::min(hi, best + step);
  const double g = 0.5 * (std::sqrt(5.0) - 1);
  double x1 = b - g * (b - a), x2 = a + g * (b - a), f1 = cost(x1), f2 = cost(x2);
  for (int i = 0; i < kRefineSteps; ++i) {
    if (f1 < f2) {
      b = x2, x2 = x1, f2 = f1, x1 = b - g * (b - a), f1 = cost(x1);
    } else {
      a = x1, x1 = x2, f1 = f2, x2 = a + g * (b - a), f2 = cost(x2);
    }
  }
  const double v = f1 < f2 ? x1 : x2;
  return std::min(f1, f2) <= bestCost ? v : best;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// " + 3e-16" or " - 3e-16": a term added with its sign.
std::string Term(double v) { return (std::signbit(v) ? " - " : " + ") + Number(std::fabs(v)); }

}  // namespace

bool ParseDriftModel(std::string_view name, DriftModel& out) {
  if (name == "linear") out = DriftModel::kLinear;
  else if (name == "log") out = DriftModel::kLog;
  else if (name == "diffusion") out = DriftModel::kDiffusion;
  else return false;
  return true;
}

const char* DriftModelName(DriftModel model) {
  switch (model) {
    case DriftModel::kLinear: return "linear";
    case DriftModel::kLog: return "log";
    case DriftModel::kDiffusion: return "diffusion";
  }
  return "";
}

double DriftFit::Frequency(double t) const {
  switch (model) {
    case DriftModel::kLinear: return a + b * t;
    case DriftModel::kLog: return a * std::log1p(b * t) + c;
    case DriftModel::kDiffusion: return a + b * std::sqrt(t + c);
  }
  return kNan;
}

double DriftFit::Phase(double t) const {
  switch (model) {
    case DriftModel::kLinear: return a * t + 0.5 * b * t * t;
    case DriftModel::kLog: {
      // The integral of a ln(b s + 1) + c from 0 to t.
      const double u = b * t;
      return a * ((t + 1 / b) * std::log1p(u) - t) + c * t;
    }
    case DriftModel::kDiffusion:
      return a * t + (2.0 / 3.0) * b * (std::pow(t + c, 1.5) - std::pow(c, 1.5));
  }
  return kNan;
}

std::string DriftFit::Formula() const {
  switch (model) {
    case DriftModel::kLinear: return "y = " + Number(a) + Term(b) + " t";
    case DriftModel::kLog: return "y = " + Number(a) + " ln(" + Number(b) + " t + 1)" + Term(c);
    case DriftModel::kDiffusion: return "y = " + Number(a) + Term(b) + " sqrt(t + " + Number(c) + ")";
  }
  return "";
}

DriftFit FitDrift(DriftModel model, std::span<const double> data, double tau0, DataType type) {
  DriftFit fit;
  fit.model = model;
  const std::vector<Block> blocks = Blocks(data, tau0, type, fit.intervals);
  if (blocks.size() < (model == DriftModel::kLinear ? 2u : 3u)) return fit;
  const double span = std::max(blocks.back().t, tau0);
  double p = 0, q = 0, sse = kNan;
  switch (model) {
    case DriftModel::kLinear:
      sse = LinearFit(blocks, [](double t) { return t; }, p, q);
      fit.a = p, fit.b = q, fit.c = 0;
      break;
    case DriftModel::kLog: {
      // b from a thousandth of the record's inverse span (nearly linear) to ten thousand
      // times it (settled within the first ten-thousandth).
      auto cost = [&](double lb) {
        const double b = std::pow(10.0, lb);
        double pp = 0, qq = 0;
        return LinearFit(blocks, [b](double t) { return std::log1p(b * t); }, pp, qq);
      };
      const double lb = Search(cost, std::log10(1e-3 / span), std::log10(1e4 / span));
      fit.b = std::pow(10.0, lb);
      sse = LinearFit(blocks, [b = fit.b](double t) { return std::log1p(b * t); }, q, p);
      fit.c = q, fit.a = p;
      break;
    }
    case DriftModel::kDiffusion: {
      // c from a ten-thousandth of the span (the square root's bend at the start) to a
      // thousand spans (nearly linear); c = 0 tried on its own.
      auto cost = [&](double lc) {
        const double c = lc < std::log10(1e-4 * span) + 1e-9 ? 0.0 : std::pow(10.0, lc);
        double pp = 0, qq = 0;
        return LinearFit(blocks, [c](double t) { return std::sqrt(t + c); }, pp, qq);
      };
      const double lc = Search(cost, std::log10(1e-4 * span), std::log10(1e3 * span));
      fit.c = lc < std::log10(1e-4 * span) + 1e-9 ? 0.0 : std::pow(10.0, lc);
      sse = LinearFit(blocks, [c = fit.c](double t) { return std::sqrt(t + c); }, p, q);
      fit.a = p, fit.b = q;
      break;
    }
  }
  if (!std::isfinite(sse)) return fit;
  fit.ok = true;
  // The residual over every interval, not the blocks' means.
  double s2 = 0, n = 0;
  const std::size_t count = type == DataType::kPhase ? (data.size() > 0 ? data.size() - 1 : 0) : data.size();
  for (std::size_t i = 0; i < count; ++i) {
    const double y = type == DataType::kPhase ? (data[i + 1] - data[i]) / tau0 : data[i];
    if (!std::isfinite(y)) continue;
    const double r = y - fit.Frequency((static_cast<double>(i) + 0.5) * tau0);
    s2 += r * r;
    n += 1;
  }
  fit.residual = n > 0 ? std::sqrt(s2 / n) : kNan;
  return fit;
}

std::vector<double> RemoveDrift(const DriftFit& fit, std::span<const double> data, double tau0, DataType type) {
  std::vector<double> out(data.begin(), data.end());
  if (!fit.ok) return out;
  if (type == DataType::kPhase) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] -= fit.Phase(static_cast<double>(i) * tau0);
  } else {
    double before = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double after = fit.Phase(static_cast<double>(i + 1) * tau0);
      out[i] -= (after - before) / tau0;
      before = after;
    }
  }
  return out;
}

}  // namespace vq::analysis

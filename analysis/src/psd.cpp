// Welch spectra, their power-law fit and the power-law Allan variances.
#include "stability/psd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "fft.hpp"

namespace vq::analysis {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kMinAutoSegment = 16;
// FFTW counts in int; far beyond any record this library reads.
constexpr std::size_t kMaxSegment = std::size_t{1} << 30;

struct Stretch {
  std::size_t begin, end;
};

std::vector<Stretch> Stretches(std::span<const double> data) {
  std::vector<Stretch> out;
  std::size_t t = 0;
  while (t < data.size()) {
    while (t < data.size() && std::isnan(data[t])) ++t;
    const std::size_t begin = t;
    while (t < data.size() && !std::isnan(data[t])) ++t;
    if (t > begin) out.push_back({begin, t});
  }
  return out;
}

std::size_t AutoSegment(std::size_t longest) {
  if (longest < kMinAutoSegment)
    throw std::invalid_argument("too few readings between gaps for a spectrum: " + std::to_string(longest) +
                                " in the longest stretch, " + std::to_string(kMinAutoSegment) + " needed");
  // The power of two nearest an eighth of the stretch, on a log scale, and within it.
  const double target = std::log2(static_cast<double>(longest) / 8);
  std::size_t segment = std::size_t{1} << static_cast<int>(std::lround(std::max(target, 4.0)));
  while (segment > longest) segment /= 2;
  return std::min(segment, kMaxSegment);
}

// Takes out the segment's mean (frequency) or its least-squares line (phase): a phase
// ramp would leak through the window's side lobes over the whole spectrum.
void TakeOutTrend(std::span<double> s, DataType type) {
  const double n = static_cast<double>(s.size());
  double mean = 0;
  for (double v : s) mean += v;
  mean /= n;
  double slope = 0;
  if (type == DataType::kPhase) {
    const double mid = (n - 1) / 2;
    double sxy = 0, sxx = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
      const double u = static_cast<double>(k) - mid;
      sxy += u * (s[k] - mean);
      sxx += u * u;
    }
    slope = sxy / sxx;
    for (std::size_t k = 0; k < s.size(); ++k) s[k] -= mean + slope * (static_cast<double>(k) - mid);
    return;
  }
  for (double& v : s) v -= mean;
}

}  // namespace

std::size_t SegmentLength(std::span<const double> data, std::size_t segment) {
  std::size_t longest = 0;
  for (const auto& s : Stretches(data)) longest = std::max(longest, s.end - s.begin);
  if (segment == 0) return AutoSegment(longest);
  if (segment < 4 || segment % 2 != 0 || segment > kMaxSegment)
    throw std::invalid_argument("the segment length must be even, at least 4 and at most 2^30");
  if (segment > longest)
    throw std::invalid_argument("no stretch between gaps holds a segment of " + std::to_string(segment) +
                                " readings (the longest has " + std::to_string(longest) + ")");
  return segment;
}

Spectrum Welch(std::span<const double> data, double tau0, DataType type, std::size_t segment) {
  if (!(tau0 > 0) || !std::isfinite(tau0)) throw std::invalid_argument("tau0 must be a positive number");
  for (double v : data)
    if (std::isinf(v)) throw std::invalid_argument("the data hold an infinite value");
  segment = SegmentLength(data, segment);
  const auto stretches = Stretches(data);

  Spectrum out;
  out.segment = segment;
  const std::size_t half = segment / 2;
  std::vector<double> window(segment);
  double windowPower = 0;
  for (std::size_t k = 0; k < segment; ++k) {
    window[k] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(k) / static_cast<double>(segment));
    windowPower += window[k] * window[k];
  }
  detail::RealPower fft(segment);
  std::vector<double> power(half + 1, 0.0);
  std::size_t readings = 0;
  for (const auto& s : stretches) {
    readings += s.end - s.begin;
    if (s.end - s.begin < segment) continue;
    std::size_t start = s.begin;
    for (; start + segment <= s.end; start += half) {
      auto block = fft.Input();
      std::copy(data.begin() + static_cast<std::ptrdiff_t>(start),
                data.begin() + static_cast<std::ptrdiff_t>(start + segment), block.begin());
      TakeOutTrend(block, type);
      for (std::size_t k = 0; k < segment; ++k) block[k] *= window[k];
      fft.Add(power);
      ++out.segments;
    }
    out.used += start - half + segment - s.begin;  // the last segment began at start - half
  }
  out.skipped = readings - out.used;

  out.f.resize(half);
  out.sx.resize(half);
  out.sy.resize(half);
  const double span = static_cast<double>(segment) * tau0;
  // One-sided: every bin but the Nyquist one holds the power of -f as well.
  const double scale = tau0 / (windowPower * static_cast<double>(out.segments));
  for (std::size_t k = 1; k <= half; ++k) {
    const double f = static_cast<double>(k) / span;
    const double s = power[k] * scale * (k == half ? 1.0 : 2.0);
    const double w2 = (2 * kPi * f) * (2 * kPi * f);
    out.f[k - 1] = f;
    out.sx[k - 1] = type == DataType::kPhase ? s : s / w2;
    out.sy[k - 1] = type == DataType::kPhase ? s * w2 : s;
  }
  return out;
}

std::vector<PowerLawBand> FitPowerLaw(std::span<const double> f, std::span<const double> sy) {
  std::vector<PowerLawBand> bands;
  const std::size_t n = std::min(f.size(), sy.size());
  if (n == 0) return bands;
  double high = 0, low = INFINITY;
  for (std::size_t k = 0; k < n; ++k)
    if (f[k] > 0 && std::isfinite(f[k])) {
      high = std::max(high, f[k]);
      low = std::min(low, f[k]);
    }
  if (!(high > 0)) return bands;
  // The lowest bins share the window's main lobe with the mean and line taken out of each
  // segment, which pulls them down: the fit starts at the fourth. Near the Nyquist
  // frequency sampled phase holds the aliases of its higher frequencies (sampled white FM
  // has S_x = S_y / (2 sin(pi f tau0) / tau0)^2, 23 % above the model at half the Nyquist
  // frequency): the fit ends at a quarter of it.
  const double floor = 3.5 * low;
  high /= 4;
  // Decades from the top down, each (high / 10, high], as far as bins remain.
  for (int decade = 0; decade < 64; ++decade) {
    const double top = high * std::pow(10.0, -decade), bottom = top / 10;
    double su = 0, sv = 0, suu = 0, suv = 0, lo = top, hi = 0;
    std::size_t count = 0, below = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!(f[k] >= floor) || !(sy[k] > 0) || !std::isfinite(sy[k])) continue;
      if (f[k] <= bottom) {
        ++below;
        continue;
      }
      if (f[k] > top) continue;
      const double u = std::log10(f[k]), v = std::log10(sy[k]);
      su += u;
      sv += v;
      suu += u * u;
      suv += u * v;
      lo = std::min(lo, f[k]);
      hi = std::max(hi, f[k]);
      ++count;
    }
    if (count >= 4 || (count >= 2 && decade == 0)) {
      PowerLawBand b;
      const double c = static_cast<double>(count);
      const double denominator = suu - su * su / c;
      b.slope = denominator > 0 ? (suv - su * sv / c) / denominator : 0;
      b.alpha = std::clamp(static_cast<int>(std::lround(b.slope)), -4, 2);
      double sum = 0;
      for (std::size_t k = 0; k < n; ++k)
        if (f[k] >= floor && f[k] > bottom && f[k] <= top && sy[k] > 0 && std::isfinite(sy[k]))
          sum += sy[k] / std::pow(f[k], b.alpha);
      b.h = sum / c;
      b.fLow = lo;
      b.fHigh = hi;
      b.bins = count;
      bands.push_back(b);
    }
    if (below == 0) break;
  }
  std::reverse(bands.begin(), bands.end());
  return bands;
}

double AllanVarianceFromPowerLaw(int alpha, double h, double tau, double tau0) {
  const double fh = 1 / (2 * tau0);
  switch (alpha) {
    case 2: return 3 * fh * h / (4 * kPi * kPi * tau * tau);
    case 1: return (1.038 + 3 * std::log(2 * kPi * fh * tau)) * h / (4 * kPi * kPi * tau * tau);
    case 0: return h / (2 * tau);
    case -1: return 2 * std::log(2.0) * h;
    case -2: return 2 * kPi * kPi / 3 * tau * h;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

double PowerLawFromAllanVariance(int alpha, double avar, double tau, double tau0) {
  return avar / AllanVarianceFromPowerLaw(alpha, 1.0, tau, tau0);
}

bool SpectraAvailable() { return detail::HaveFft(); }

}  // namespace vq::analysis

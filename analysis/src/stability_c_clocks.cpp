// The C interface of the cornered hat and the spectra: arguments checked, exceptions
// turned into the calling thread's error text as in the rest of the interface.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "stability/cornered_hat.hpp"
#include "stability/psd.hpp"
#include "vq_stability.h"

namespace vq::analysis::capi {
// Defined alongside the other entries; it writes the calling thread's error text, which
// VQS_LastError returns.
void SetLastError(const std::string& text);
}  // namespace vq::analysis::capi

using namespace vq::analysis;

namespace {

// As in the other entries, it clears the text, runs body, and turns any exception into the text
// plus the failure value.
template <typename T, typename F>
T Guard(T failure, F&& body) {
  try {
    capi::SetLastError("");
    return body();
  } catch (const std::exception& e) {
    capi::SetLastError(e.what());
  } catch (...) {
    capi::SetLastError("unknown failure");
  }
  return failure;
}

int64_t Fail(const std::string& text) {
  capi::SetLastError(text);
  return -1;
}

// Leaves out untouched when value is neither phase nor frequency.
bool ToDataType(int32_t value, vq::analysis::DataType& out) {
  if (value != VQS_PHASE && value != VQS_FREQUENCY) return false;
  out = value == VQS_PHASE ? DataType::kPhase : DataType::kFrequency;
  return true;
}

}  // namespace

extern "C" {

// Each of the pair_count measurements compares the two clocks named at pair_clocks[2i] and
// pair_clocks[2i+1], with data[i] holding count samples; all pairs share count, tau0 and data
// type. The result is a grid with one row of capacity points per clock, so clock c's k-th point
// goes to out[c * capacity + k] and out needs clocks * capacity entries. With 3 clocks and
// capacity 10, clock 2's fifth point lands at out[24]. The return value is the number of points
// per clock, which may exceed capacity.
VQS_API int64_t VQS_CorneredHat(const char* deviation, int32_t clocks, int32_t pair_count, const int32_t* pair_clocks,
                                const double* const* data, int64_t count, double tau0, int32_t data_type,
                                int32_t spacing, const int64_t* factors, int64_t factor_count, int32_t method,
                                VQS_Point* out, int64_t capacity) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    HatOptions o;
    if (deviation == nullptr || !ParseDeviation(deviation, o.deviation)) return Fail("unknown deviation");
    if (clocks < 3 || clocks > static_cast<int32_t>(kMaxHatClocks))
      return Fail("the cornered hat takes 3 to " + std::to_string(kMaxHatClocks) + " clocks");
    if (pair_count < 1 || pair_clocks == nullptr || data == nullptr) return Fail("no measurements");
    // n clocks form at most n(n-1)/2 distinct pairs: 3 for three clocks, 6 for four.
    if (pair_count > clocks * (clocks - 1) / 2) return Fail("more pairs than the clocks can form");
    if (count < 0) return Fail("no data");
    if (!ToDataType(data_type, o.type)) return Fail("data type must be phase or frequency");
    if (method != VQS_HAT_CLASSIC && method != VQS_HAT_GROSLAMBERT) return Fail("method must be classic or Groslambert");
    if (capacity < 0 || (capacity > 0 && out == nullptr)) return Fail("no room for the result");
    o.tau0 = tau0;
    o.method = method == VQS_HAT_CLASSIC ? HatMethod::kClassic : HatMethod::kGroslambert;
    switch (spacing) {
      case VQS_OCTAVE: o.spacing = FactorSpacing::kOctave; break;
      case VQS_DECADE: o.spacing = FactorSpacing::kDecade; break;
      case VQS_ALL: o.spacing = FactorSpacing::kAll; break;
      case VQS_GIVEN:
        // Unlike in the single-series entry, at least one factor must be given and each must be 1
        // or more.
        if (factor_count < 1 || factors == nullptr) return Fail("no factors");
        o.factors.assign(factors, factors + factor_count);
        for (const int64_t m : o.factors)
          if (m < 1) return Fail("factors must be 1 or more");
        break;
      default: return Fail("unknown factor spacing");
    }
    std::vector<ClockPair> pairs;
    for (int32_t i = 0; i < pair_count; ++i) {
      const int32_t a = pair_clocks[2 * i], b = pair_clocks[2 * i + 1];
      if (a < 0 || b < 0 || a >= clocks || b >= clocks) return Fail("a pair names a clock that is not there");
      // A pair's data may be null only when there are no samples.
      if (count > 0 && data[i] == nullptr) return Fail("a pair has no data");
      pairs.push_back({static_cast<std::size_t>(a), static_cast<std::size_t>(b),
                       std::span<const double>(data[i], static_cast<std::size_t>(count))});
    }
    const auto result = CorneredHat(static_cast<std::size_t>(clocks), pairs, o);
    // The count is taken from clock 0's row, and with no rows it is 0.
    const std::size_t points = result.empty() ? 0 : result[0].size();
    for (std::size_t c = 0; c < result.size(); ++c)
      for (std::size_t k = 0; k < result[c].size() && static_cast<int64_t>(k) < capacity; ++k) {
        const auto& p = result[c][k];
        out[static_cast<int64_t>(c) * capacity + static_cast<int64_t>(k)] =
            VQS_Point{p.tau, p.dev, p.lower, p.upper, p.edf, p.factor, p.terms, p.alpha,
                      (p.interval ? 0 : VQS_NO_INTERVAL) | (p.negative ? VQS_NEGATIVE_VARIANCE : 0)};
      }
    return static_cast<int64_t>(points);
  });
}

// Returns the segment length that SegmentLength settles on for these data; passing 0 leaves the
// choice to it.
VQS_API int64_t VQS_SpectrumSegment(const double* data, int64_t count, int64_t segment) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    if (count < 0 || (count > 0 && data == nullptr)) return Fail("no data");
    if (segment < 0) return Fail("the segment length must be 0 (chosen) or positive");
    return static_cast<int64_t>(SegmentLength(std::span<const double>(data, static_cast<std::size_t>(count)),
                                              static_cast<std::size_t>(segment)));
  });
}

// Copies at most capacity bins into each output array that is not null and returns the full number
// of bins, so capacity 0 finds the size. info, if given, receives the segment length and counts.
VQS_API int64_t VQS_Spectrum(const double* data, int64_t count, double tau0, int32_t data_type, int64_t segment,
                             double* f, double* sx, double* sy, int64_t capacity, VQS_SpectrumInfo* info) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    vq::analysis::DataType type{};
    if (count < 0 || (count > 0 && data == nullptr)) return Fail("no data");
    if (!ToDataType(data_type, type)) return Fail("data type must be phase or frequency");
    if (segment < 0) return Fail("the segment length must be 0 (chosen) or positive");
    if (capacity < 0) return Fail("no room for the result");
    const Spectrum s = Welch(std::span<const double>(data, static_cast<std::size_t>(count)), tau0, type,
                             static_cast<std::size_t>(segment));
    for (std::size_t k = 0; k < s.f.size() && static_cast<int64_t>(k) < capacity; ++k) {
      if (f) f[k] = s.f[k];
      if (sx) sx[k] = s.sx[k];
      if (sy) sy[k] = s.sy[k];
    }
    if (info)
      *info = VQS_SpectrumInfo{static_cast<int64_t>(s.segment), static_cast<int64_t>(s.segments),
                               static_cast<int64_t>(s.used), static_cast<int64_t>(s.skipped)};
    return static_cast<int64_t>(s.f.size());
  });
}

// f and sy must each hold count values. At most capacity bands are written, and the full band
// count is returned.
VQS_API int64_t VQS_PowerLawFit(const double* f, const double* sy, int64_t count, VQS_PowerLawBand* out,
                                int64_t capacity) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    if (count < 0 || (count > 0 && (f == nullptr || sy == nullptr))) return Fail("no spectrum");
    if (capacity < 0 || (capacity > 0 && out == nullptr)) return Fail("no room for the result");
    const auto n = static_cast<std::size_t>(count);
    const auto bands = FitPowerLaw(std::span<const double>(f, n), std::span<const double>(sy, n));
    for (std::size_t i = 0; i < bands.size() && static_cast<int64_t>(i) < capacity; ++i) {
      const auto& b = bands[i];
      out[i] = VQS_PowerLawBand{b.fLow, b.fHigh, b.slope, b.h, b.alpha, static_cast<int32_t>(b.bins)};
    }
    return static_cast<int64_t>(bands.size());
  });
}

// Passed straight through, with no Guard and no argument checks.
VQS_API double VQS_AllanVarianceFromPowerLaw(int32_t alpha, double h, double tau, double tau0) {
  return AllanVarianceFromPowerLaw(alpha, h, tau, tau0);
}

}  // extern "C"

// The C interface: every entry checks its arguments and turns any exception into an
// error text, so that nothing escapes into a foreign caller.
#include "vq_stability.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "stability/column_file.hpp"
#include "stability/drift.hpp"
#include "stability/report_series.hpp"

using namespace vq::analysis;

// This is the handle behind the C series functions. The builder takes lines until the series is
// finished, and result is filled once, either by VQS_SeriesFinish or straight away by
// VQS_SeriesReadColumns; once it holds a value, feeding is ignored or refused. notes keeps the
// text made from that result, so the pointer VQS_SeriesNotes hands out stays valid until the
// handle is freed.
struct VQS_Series {
  ReportSeriesBuilder builder;
  std::optional<StabilitySeries> result;
  std::string notes;
};

namespace {

// Each thread has its own error text, so calls on different threads do not overwrite each other.
// Guard clears it at the start of each guarded call, so after a success it reads empty.
thread_local std::string lastError;

// Runs body and returns its value. Any exception leaves its message, or "unknown failure", in the
// error text and makes the entry return failure, so nothing is thrown across the C boundary. A
// body that reports through Fail returns -1 itself and keeps the text it set.
template <typename T, typename F>
T Guard(T failure, F&& body) {
  try {
    lastError.clear();
    return body();
  } catch (const std::exception& e) {
    lastError = e.what();
  } catch (...) {
    lastError = "unknown failure";
  }
  return failure;
}

// Lets an entry report and return in one statement; the int32 entries cast the -1.
int64_t Fail(const std::string& text) {
  lastError = text;
  return -1;
}

VQS_Series* FailNull(const std::string& text) {
  lastError = text;
  return nullptr;
}

// Only linear and log are matched and every other code maps to diffusion, so callers check the
// range before calling.
DriftModel DriftModelOf(int32_t model) {
  return model == VQS_DRIFT_LINEAR ? DriftModel::kLinear : model == VQS_DRIFT_LOG ? DriftModel::kLog
                                                                                    : DriftModel::kDiffusion;
}

// Gaps ("gap at T s: reason") and notes, one a line.
std::string NotesText(const StabilitySeries& s) {
  // A series with no gaps and no notes yields an empty string.
  std::ostringstream text;
  for (const auto& g : s.gaps) text << "gap at " << g.time << " s: " << g.reason << "\n";
  for (const auto& n : s.notes) text << n << "\n";
  return text.str();
}

}  // namespace

// The other files of the C interface report through the same per-thread text.
namespace vq::analysis::capi {
// Defined here so that it writes the same thread_local text that VQS_LastError returns.
void SetLastError(const std::string& text) { lastError = text; }
}  // namespace vq::analysis::capi

extern "C" {

// Checks every argument, optionally fits and removes a drift model, builds the series, picks the
// averaging factors and copies at most capacity points into out. It returns the full number of
// points, which may exceed capacity, so a caller can pass capacity 0 and a null out to learn the
// size first; -1 means failure.
VQS_API int64_t VQS_AnalyseWith(const char* deviation, const double* data, int64_t count, double tau0,
                                int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                                const VQS_Options* options, VQS_Trend* trend, VQS_DriftFit* drift, VQS_Point* out,
                                int64_t capacity) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    // A null options pointer means gaps break the series, drift is kept, and no confidence level
    // or noise is given.
    const VQS_Options o = options != nullptr ? *options : VQS_Options{VQS_GAP_BREAK, VQS_KEEP_DRIFT, 0, 0, 0};
    Deviation d{};
    if (deviation == nullptr || !ParseDeviation(deviation, d)) return Fail("unknown deviation");
    if (count < 0 || (count > 0 && data == nullptr)) return Fail("no data");
    // Written as !(tau0 > 0) so that NaN also fails.
    if (!(tau0 > 0) || !std::isfinite(tau0)) return Fail("tau0 must be a positive number");
    if (data_type != VQS_PHASE && data_type != VQS_FREQUENCY) return Fail("data type must be phase or frequency");
    if (o.gaps != VQS_GAP_MISSING && o.gaps != VQS_GAP_BREAK) return Fail("gaps must be missing or break");
    // The codes from VQS_KEEP_DRIFT to VQS_DRIFT_DIFFUSION are accepted as one range, and those
    // from VQS_DRIFT_LINEAR up are treated as drift models below.
    if (o.detrend < VQS_KEEP_DRIFT || o.detrend > VQS_DRIFT_DIFFUSION)
      return Fail("drift must be kept, removed, or one of the linear, log and diffusion models");
    // A value of 0 keeps the default level of IntervalOptions; NaN fails because every comparison
    // with it is false.
    if (!(o.confidence == 0 || (o.confidence > 0 && o.confidence < 1)))
      return Fail("the confidence level must lie between 0 and 1");
    if (capacity < 0 || (capacity > 0 && out == nullptr)) return Fail("no room for the result");
    IntervalOptions intervals;
    if (o.confidence > 0) intervals.confidence = o.confidence;
    if (o.noise_given != 0) {
      // The Hadamard family accepts noise exponents down to -4 and the others only down to -2,
      // with 2 as the upper end for all. For example, alpha = -3 passes for hdev but fails for
      // adev.
      const int lowest = d == Deviation::kHdev || d == Deviation::kOhdev || d == Deviation::kHtotdev ? -4 : -2;
      if (o.noise_alpha < lowest || o.noise_alpha > 2) return Fail("no such noise for this deviation");
      intervals.noise = o.noise_alpha;
    }
    const DataType type = data_type == VQS_PHASE ? DataType::kPhase : DataType::kFrequency;
    const GapRule gaps = o.gaps == VQS_GAP_MISSING ? GapRule::kMissing : GapRule::kBreak;
    // This is a view of the caller's array, not a copy, and nothing is written back to it.
    std::span<const double> values(data, static_cast<std::size_t>(count));
    // A drift model is taken out of a copy before the series is made; the trend reported
    // stays that of the data as given.
    std::vector<double> cleaned;
    // The model is fitted on the data as given, and the fit is reported even when its ok flag is
    // 0. The trend is taken from a series of the uncorrected values before values is pointed at
    // the cleaned copy; swapping these steps would report the trend after removal.
    if (o.detrend >= VQS_DRIFT_LINEAR) {
      const DriftFit fit = FitDrift(DriftModelOf(o.detrend), values, tau0, type);
      if (drift != nullptr) *drift = VQS_DriftFit{o.detrend, fit.ok ? 1 : 0, fit.a, fit.b, fit.c, fit.residual};
      if (trend != nullptr) {
        const PhaseSeries given(values, tau0, type, gaps);
        *trend = VQS_Trend{given.trend().offset, given.trend().drift};
      }
      cleaned = RemoveDrift(fit, values, tau0, type);
      // values now views cleaned, which lives until the lambda returns, past every use below.
      values = cleaned;
    }
    // Only VQS_REMOVE_DRIFT asks the series to take out drift itself; after a model has been
    // removed, the series is left as it is.
    const PhaseSeries series(values, tau0, type, gaps, o.detrend == VQS_REMOVE_DRIFT ? Detrend::kDrift : Detrend::kNone);
    std::vector<std::int64_t> list;
    switch (spacing) {
      // The standard spacings are built up to the longest stretch of the series. VQS_GIVEN takes
      // the caller's list as it stands, and a factor_count of 0 gives no factors.
      case VQS_OCTAVE: list = Factors(d, series.longest(), FactorSpacing::kOctave); break;
      case VQS_DECADE: list = Factors(d, series.longest(), FactorSpacing::kDecade); break;
      case VQS_ALL: list = Factors(d, series.longest(), FactorSpacing::kAll); break;
      case VQS_GIVEN:
        if (factor_count < 0 || (factor_count > 0 && factors == nullptr)) return Fail("no factors");
        list.assign(factors, factors + factor_count);
        break;
      default: return Fail("unknown factor spacing");
    }
    // When a model was removed, the trend was already written above from the uncorrected data.
    if (trend != nullptr && o.detrend < VQS_DRIFT_LINEAR) *trend = VQS_Trend{series.trend().offset, series.trend().drift};
    const auto points = Compute(d, series, list, intervals);
    for (std::size_t i = 0; i < points.size() && static_cast<int64_t>(i) < capacity; ++i) {
      const auto& p = points[i];
      // The flags combine: no interval, plus at most one bit telling where the noise exponent came
      // from.
      int32_t flags = p.interval ? 0 : VQS_NO_INTERVAL;
      if (p.noise == NoiseOrigin::kNearest) flags |= VQS_NOISE_NEAREST;
      if (p.noise == NoiseOrigin::kAssumed) flags |= VQS_NOISE_ASSUMED;
      if (p.noise == NoiseOrigin::kGiven) flags |= VQS_NOISE_GIVEN;
      out[i] = VQS_Point{p.tau, p.dev, p.lower, p.upper, p.edf, p.factor, p.terms, p.alpha, flags};
    }
    return static_cast<int64_t>(points.size());
  });
}

VQS_API int32_t VQS_FitDrift(const double* data, int64_t count, double tau0, int32_t data_type, int32_t model,
                             VQS_DriftFit* fit) {
  return Guard<int32_t>(-1, [&]() -> int32_t {
    if (count < 0 || (count > 0 && data == nullptr) || fit == nullptr) return static_cast<int32_t>(Fail("no data"));
    if (!(tau0 > 0) || !std::isfinite(tau0)) return static_cast<int32_t>(Fail("tau0 must be a positive number"));
    if (data_type != VQS_PHASE && data_type != VQS_FREQUENCY)
      return static_cast<int32_t>(Fail("data type must be phase or frequency"));
    if (model < VQS_DRIFT_LINEAR || model > VQS_DRIFT_DIFFUSION)
      return static_cast<int32_t>(Fail("the drift model must be linear, log or diffusion"));
    const DriftFit f = FitDrift(DriftModelOf(model), std::span<const double>(data, static_cast<std::size_t>(count)),
                                tau0, data_type == VQS_PHASE ? DataType::kPhase : DataType::kFrequency);
    *fit = VQS_DriftFit{model, f.ok ? 1 : 0, f.a, f.b, f.c, f.residual};
    return 0;
  });
}

// This is the narrower entry: drift can only be kept or removed, the default confidence is used,
// no noise is given and no drift fit is output. Other detrend codes are refused here before
// delegating.
VQS_API int64_t VQS_Analyse(const char* deviation, const double* data, int64_t count, double tau0,
                            int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                            int32_t gaps, int32_t detrend, VQS_Trend* trend, VQS_Point* out, int64_t capacity) {
  if (detrend != VQS_KEEP_DRIFT && detrend != VQS_REMOVE_DRIFT) {
    lastError = "drift must be kept or removed";
    return -1;
  }
  const VQS_Options options{gaps, detrend, 0, 0, 0};
  return VQS_AnalyseWith(deviation, data, count, tau0, data_type, spacing, factors, factor_count, &options, trend,
                         nullptr, out, capacity);
}

// Gaps break the series, drift is kept, and no trend is output.
VQS_API int64_t VQS_Deviation(const char* deviation, const double* data, int64_t count, double tau0,
                              int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                              VQS_Point* out, int64_t capacity) {
  return VQS_Analyse(deviation, data, count, tau0, data_type, spacing, factors, factor_count, VQS_GAP_BREAK,
                     VQS_KEEP_DRIFT, nullptr, out, capacity);
}

VQS_API const char* VQS_DeviationNames(void) {
  // Built once on first use and kept for the whole program, so the returned pointer never dangles.
  // The names are joined by commas, with none before the first.
  static const std::string names = [] {
    std::string s;
    for (const Deviation d : AllDeviations()) s += (s.empty() ? "" : ",") + std::string(DeviationName(d));
    return s;
  }();
  return names.c_str();
}

VQS_API const char* VQS_NoiseName(int32_t alpha) { return NoiseName(alpha); }

// The pointer stays valid until this thread's error text next changes, which any guarded call
// does.
VQS_API const char* VQS_LastError(void) { return lastError.c_str(); }

// The caller owns the returned handle and must pass it to VQS_SeriesFree. A nominal_hz of 0 asks
// for the frequency to be estimated, and NaN and infinities fail.
VQS_API VQS_Series* VQS_SeriesCreate(int32_t channel, double nominal_hz, int32_t use_stamps) {
  return Guard<VQS_Series*>(nullptr, [&]() -> VQS_Series* {
    if (channel < 1 || channel > 24) {
      lastError = "channel must be 1 to 24";
      return nullptr;
    }
    if (!(nominal_hz >= 0) || !std::isfinite(nominal_hz)) {
      lastError = "nominal frequency must be 0 (estimate) or positive";
      return nullptr;
    }
    return new VQS_Series{ReportSeriesBuilder({channel, nominal_hz, use_stamps != 0}), std::nullopt, {}};
  });
}

VQS_API void VQS_SeriesFeed(VQS_Series* series, const char* line) {
  Guard<int>(0, [&] {
    // A null argument or a finished series makes this a silent no-op; only an exception from the
    // builder sets the error text.
    if (series != nullptr && line != nullptr && !series->result) series->builder.Feed(line);
    return 0;
  });
}

VQS_API int32_t VQS_SeriesFeedFile(VQS_Series* series, const char* path) {
  return Guard<int32_t>(-1, [&]() -> int32_t {
    if (series == nullptr || path == nullptr || series->result) return static_cast<int32_t>(Fail("no series"));
    // Binary mode leaves any carriage return before each newline on the line handed to Feed,
    // because getline drops only the newline. A read that stops early ends the loop without an
    // error.
    std::ifstream in(path, std::ios::binary);
    if (!in) return static_cast<int32_t>(Fail(std::string("cannot read ") + path));
    std::string line;
    while (std::getline(in, line)) series->builder.Feed(line);
    return 0;
  });
}

VQS_API int64_t VQS_SeriesFinish(VQS_Series* series) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    if (series == nullptr) return Fail("no series");
    // Finishing happens once: later calls return the same count without rebuilding, and feeding is
    // refused from then on.
    if (!series->result) {
      series->result = series->builder.Finish();
      series->notes = NotesText(*series->result);
    }
    return static_cast<int64_t>(series->result->values.size());
  });
}

VQS_API int32_t VQS_SeriesInfo(const VQS_Series* series, double* tau0, double* nominal_hz,
                               int32_t* nominal_estimated, int32_t* data_type) {
  // Not guarded, so on success the error text is left as it was. Any output pointer may be null to
  // skip it.
  if (series == nullptr || !series->result) return static_cast<int32_t>(Fail("series not finished"));
  const auto& r = *series->result;
  if (tau0) *tau0 = r.tau0;
  if (nominal_hz) *nominal_hz = r.nominal;
  if (nominal_estimated) *nominal_estimated = r.nominalEstimated ? 1 : 0;
  if (data_type) *data_type = r.type == DataType::kPhase ? VQS_PHASE : VQS_FREQUENCY;
  return 0;
}

// Copies the first capacity samples and returns how many were copied, not the total; a negative
// capacity copies none. Either array may be null.
VQS_API int64_t VQS_SeriesCopy(const VQS_Series* series, double* time, double* values, int64_t capacity) {
  if (series == nullptr || !series->result) return Fail("series not finished");
  const auto& r = *series->result;
  int64_t n = 0;
  for (; n < capacity && n < static_cast<int64_t>(r.values.size()); ++n) {
    if (time) time[n] = r.time[static_cast<std::size_t>(n)];
    if (values) values[n] = r.values[static_cast<std::size_t>(n)];
  }
  return n;
}

VQS_API const char* VQS_SeriesNotes(const VQS_Series* series) {
  // Empty until the series is finished.
  return series != nullptr ? series->notes.c_str() : "";
}

// Frees the handle and everything it owns; a null handle is allowed.
VQS_API void VQS_SeriesFree(VQS_Series* series) { delete series; }

VQS_API VQS_Series* VQS_SeriesReadColumns(const char* path, int32_t data_type, double tau0, int32_t tags) {
  return Guard<VQS_Series*>(nullptr, [&]() -> VQS_Series* {
    if (path == nullptr) return FailNull("no path");
    if (data_type != VQS_PHASE && data_type != VQS_FREQUENCY) return FailNull("data type must be phase or frequency");
    if (tags < VQS_TAGS_AUTO || tags > VQS_TAGS_SECONDS) return FailNull("tags must be auto, mjd or seconds");
    const TimeTags t = tags == VQS_TAGS_MJD ? TimeTags::kMjd : tags == VQS_TAGS_SECONDS ? TimeTags::kSeconds : TimeTags::kAuto;
    // The builder is never fed here, because result is set below and that makes every later feed a
    // no-op.
    auto* series = new VQS_Series{ReportSeriesBuilder({1, 0, false}), std::nullopt, {}};
    // If reading throws, the handle is deleted before rethrowing, so Guard can report the error
    // without a leak.
    try {
      series->result = ReadColumnFile(path, {data_type == VQS_PHASE ? DataType::kPhase : DataType::kFrequency, t, tau0});
    } catch (...) {
      delete series;
      throw;
    }
    series->notes = NotesText(*series->result);
    return series;
  });
}

VQS_API double VQS_SeriesStartMjd(const VQS_Series* series) {
  // Returns NaN when there is no handle or the series is not finished.
  return series != nullptr && series->result ? series->result->startMjd : std::nan("");
}

}  // extern "C"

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

#include "stability/report_series.hpp"

using namespace vq::analysis;

struct VQS_Series {
  ReportSeriesBuilder builder;
  std::optional<StabilitySeries> result;
  std::string notes;
};

namespace {

thread_local std::string lastError;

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

int64_t Fail(const std::string& text) {
  lastError = text;
  return -1;
}

}  // namespace

extern "C" {

VQS_API int64_t VQS_Analyse(const char* deviation, const double* data, int64_t count, double tau0,
                            int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                            int32_t gaps, int32_t detrend, VQS_Trend* trend, VQS_Point* out, int64_t capacity) {
  return Guard<int64_t>(-1, [&]() -> int64_t {
    Deviation d{};
    if (deviation == nullptr || !ParseDeviation(deviation, d)) return Fail("unknown deviation");
    if (count < 0 || (count > 0 && data == nullptr)) return Fail("no data");
    if (!(tau0 > 0) || !std::isfinite(tau0)) return Fail("tau0 must be a positive number");
    if (data_type != VQS_PHASE && data_type != VQS_FREQUENCY) return Fail("data type must be phase or frequency");
    if (gaps != VQS_GAP_MISSING && gaps != VQS_GAP_BREAK) return Fail("gaps must be missing or break");
    if (detrend != VQS_KEEP_DRIFT && detrend != VQS_REMOVE_DRIFT) return Fail("drift must be kept or removed");
    if (capacity < 0 || (capacity > 0 && out == nullptr)) return Fail("no room for the result");
    const PhaseSeries series(std::span<const double>(data, static_cast<std::size_t>(count)), tau0,
                             data_type == VQS_PHASE ? DataType::kPhase : DataType::kFrequency,
                             gaps == VQS_GAP_MISSING ? GapRule::kMissing : GapRule::kBreak,
                             detrend == VQS_REMOVE_DRIFT ? Detrend::kDrift : Detrend::kNone);
    std::vector<std::int64_t> list;
    switch (spacing) {
      case VQS_OCTAVE: list = Factors(d, series.longest(), FactorSpacing::kOctave); break;
      case VQS_DECADE: list = Factors(d, series.longest(), FactorSpacing::kDecade); break;
      case VQS_ALL: list = Factors(d, series.longest(), FactorSpacing::kAll); break;
      case VQS_GIVEN:
        if (factor_count < 0 || (factor_count > 0 && factors == nullptr)) return Fail("no factors");
        list.assign(factors, factors + factor_count);
        break;
      default: return Fail("unknown factor spacing");
    }
    if (trend != nullptr) *trend = VQS_Trend{series.trend().offset, series.trend().drift};
    const auto points = Compute(d, series, list);
    for (std::size_t i = 0; i < points.size() && static_cast<int64_t>(i) < capacity; ++i) {
      const auto& p = points[i];
      out[i] = VQS_Point{p.tau, p.dev, p.lower, p.upper, p.edf, p.factor, p.terms, p.alpha,
                         p.interval ? 0 : VQS_NO_INTERVAL};
    }
    return static_cast<int64_t>(points.size());
  });
}

VQS_API int64_t VQS_Deviation(const char* deviation, const double* data, int64_t count, double tau0,
                              int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                              VQS_Point* out, int64_t capacity) {
  return VQS_Analyse(deviation, data, count, tau0, data_type, spacing, factors, factor_count, VQS_GAP_BREAK,
                     VQS_KEEP_DRIFT, nullptr, out, capacity);
}

VQS_API const char* VQS_DeviationNames(void) {
  static const std::string names = [] {
    std::string s;
    for (const Deviation d : AllDeviations()) s += (s.empty() ? "" : ",") + std::string(DeviationName(d));
    return s;
  }();
  return names.c_str();
}

VQS_API const char* VQS_NoiseName(int32_t alpha) { return NoiseName(alpha); }

VQS_API const char* VQS_LastError(void) { return lastError.c_str(); }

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
    if (series != nullptr && line != nullptr && !series->result) series->builder.Feed(line);
    return 0;
  });
}

VQS_API int32_t VQS_SeriesFeedFile(VQS_Series* series, const char* path) {
  return Guard<int32_t>(-1, [&]() -> int32_t {
    if (series == nullptr || path == nullptr || series->result) return static_cast<int32_t>(Fail("no series"));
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
    if (!series->result) {
      series->result = series->builder.Finish();
      std::ostringstream text;
      for (const auto& g : series->result->gaps) text << "gap at " << g.time << " s: " << g.reason << "\n";
      for (const auto& n : series->result->notes) text << n << "\n";
      series->notes = text.str();
    }
    return static_cast<int64_t>(series->result->values.size());
  });
}

VQS_API int32_t VQS_SeriesInfo(const VQS_Series* series, double* tau0, double* nominal_hz,
                               int32_t* nominal_estimated, int32_t* data_type) {
  if (series == nullptr || !series->result) return static_cast<int32_t>(Fail("series not finished"));
  const auto& r = *series->result;
  if (tau0) *tau0 = r.tau0;
  if (nominal_hz) *nominal_hz = r.nominal;
  if (nominal_estimated) *nominal_estimated = r.nominalEstimated ? 1 : 0;
  if (data_type) *data_type = r.type == DataType::kPhase ? VQS_PHASE : VQS_FREQUENCY;
  return 0;
}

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
  return series != nullptr ? series->notes.c_str() : "";
}

VQS_API void VQS_SeriesFree(VQS_Series* series) { delete series; }

}  // extern "C"

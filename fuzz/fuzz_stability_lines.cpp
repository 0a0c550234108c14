// Any bytes as a report-line file into the stability reader, then into the deviations.
//
// Input: byte 0 options (channel, time from stamps or counted, nominal given or
// estimated), the rest the file's text.
// Invariants: no crash or sanitizer report; time and values stay in step, a gap marker
// in one is a gap marker in the other; the measurement count matches the points; no
// deviation comes out negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "stability/report_series.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace vq::analysis;
  const std::uint8_t options = data[0];
  ReportSeriesBuilder builder({1 + options % 4, (options & 0x10) ? 1e7 : 0.0, (options & 0x20) == 0});
  FeedReportLines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), builder);
  const StabilitySeries s = builder.Finish();
  FUZZ_CHECK(s.time.size() == s.values.size());
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    if (std::isnan(s.time[i])) {
      FUZZ_CHECK(std::isnan(s.values[i]));
    } else {
      ++points;
    }
  }
  FUZZ_CHECK(points == s.measurements);
  if (s.measurements == 0 || !(s.tau0 > 0)) return 0;
  const PhaseSeries series(s.values, s.tau0, s.type);
  for (Deviation d : {Deviation::kOadev, Deviation::kMdev, Deviation::kOhdev, Deviation::kTotdev}) {
    for (const auto& p : Compute(d, series, Factors(d, series.longest(), FactorSpacing::kOctave)))
      FUZZ_CHECK(!(p.dev < 0) && p.terms > 0);
  }
  return 0;
}

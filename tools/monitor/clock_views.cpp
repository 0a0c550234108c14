/*
 * Turns a ViewStore snapshot into JSON for two monitor views: cornered-hat deviations per clock,
 * and noise spectra per channel. Both walk the snapshot's per-channel rows in the order of
 * s.channels; the hat reads the long rows and the spectra read the recent ones. Each view reports
 * a failure as a "text" field instead of throwing, so one bad deviation or channel leaves the rest
 * of the answer whole. Non-finite numbers go out as JSON null through Finite.
 */
#include "monitor/clock_views.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "psd_rows.hpp"
#include "stability/cornered_hat.hpp"
#include "stability/psd.hpp"

namespace vqtool::monitor {

using nlohmann::json;
using namespace vq::analysis;

namespace {

// Twenty rows a decade: a smooth curve of some hundred points from thousands of bins.
constexpr int kSpectrumRowsPerDecade = 20;

// JSON has no NaN or infinity, so such values are sent as null.
json Finite(double v) { return std::isfinite(v) ? json(v) : json(); }

// One object per tau. The bounds are null where the point has no interval, and "negative" is
// passed through from the hat's point.
json ClockPoints(const std::vector<ClockPoint>& points) {
  json list = json::array();
  for (const ClockPoint& p : points)
    list.push_back({{"tau", p.tau},
                    {"dev", Finite(p.dev)},
                    {"lower", p.interval ? Finite(p.lower) : json()},
                    {"upper", p.interval ? Finite(p.upper) : json()},
                    {"variance", Finite(p.variance)},
                    {"negative", p.negative},
                    {"terms", p.terms},
                    {"edf", Finite(p.edf)}});
  return list;
}

}  // namespace

json HatJson(const ViewStore::Snapshot& s, const std::vector<Deviation>& deviations) {
  json out;
  const std::size_t n = s.channels.size();
  if (n < 2) {
    out["text"] = "the cornered hat needs two channels or more: with the card's reference, three clocks";
    return out;
  }
  if (deviations.empty()) {
    out["text"] = "the cornered hat separates variances: give --dev a deviation other than MTIE";
    return out;
  }
  json clocks = json::array();
  for (int ch : s.channels) clocks.push_back(ch);
  clocks.push_back(nullptr);  // the card's reference
  out["clocks"] = std::move(clocks);
  out["decimation"] = s.decimation;
  out["rows"] = s.longRows.front().size();
  // Each channel is x_channel - x_reference: the reference is the last clock. The stored
  // points are time error whatever the run measured, so the hat takes them as phase.
  std::vector<ClockPair> pairs;
  // Pair c compares clock c with clock n, the reference. With three channels the hat solves for
  // four clocks, indices 0 to 2 plus reference 3, which matches the trailing null in "clocks".
  for (std::size_t c = 0; c < n; ++c) pairs.push_back({c, n, s.longRows[c]});
  HatOptions options;
  options.type = DataType::kPhase;
  // The long rows keep every decimation-th sample: tau0 0.001 s with decimation 10 spaces points
  // 0.01 s apart.
  options.tau0 = s.tau0 * static_cast<double>(s.decimation);
  json methods = json::object();
  for (const auto& [name, method] : {std::pair{"classic", HatMethod::kClassic},
                                     std::pair{"groslambert", HatMethod::kGroslambert}}) {
    options.method = method;
    json byDeviation = json::object();
    for (const Deviation d : deviations) {
      options.deviation = d;
      // A failing deviation becomes a text entry under its own name, while the other deviations
      // and both methods still run.
      try {
        json perClock = json::array();
        for (const auto& points : CorneredHat(n + 1, pairs, options)) perClock.push_back(ClockPoints(points));
        byDeviation[DeviationName(d)] = std::move(perClock);
      } catch (const std::exception& e) {
        byDeviation[DeviationName(d)] = {{"text", e.what()}};
      }
    }
    methods[name] = std::move(byDeviation);
  }
  out["methods"] = std::move(methods);
  return out;
}

json SpectraJson(const ViewStore::Snapshot& s, const std::map<int, double>& nominal) {
  json out;
  if (!SpectraAvailable()) {
    out["text"] = "this build of vqtool has no FFT library: no spectra";
    return out;
  }
  json channels = json::object();
  for (std::size_t i = 0; i < s.channels.size(); ++i) {
    const int ch = s.channels[i];
    const auto& data = s.recent[i];
    json c;
    // Length of the recent record: samples times tau0, for example 5000 samples at 0.01 s give 50
    // s.
    c["seconds"] = static_cast<double>(data.size()) * s.tau0;
    const auto it = nominal.find(ch);
    // A channel with no nominal frequency gets 0, which leaves sphi and L null below while sy is
    // still filled.
    const double hz = it == nominal.end() ? 0.0 : it->second;
    try {
      const Spectrum spectrum = Welch(data, s.tau0, DataType::kPhase);
      c["segment"] = spectrum.segment;
      c["segments"] = spectrum.segments;
      json f = json::array(), sy = json::array(), sphi = json::array(), lf = json::array();
      for (const SpectrumRow& r : LogBinned(spectrum, kSpectrumRowsPerDecade)) {
        f.push_back(r.f);
        sy.push_back(Finite(r.sy));
        sphi.push_back(hz > 0 ? Finite(Sphi(r.sx, hz)) : json());
        lf.push_back(hz > 0 ? Finite(Lf(r.sx, hz)) : json());
      }
      c["f"] = std::move(f);
      c["sy"] = std::move(sy);
      c["sphi"] = std::move(sphi);
      c["L"] = std::move(lf);
      c["nominal"] = hz;
    } catch (const std::exception& e) {
      c["text"] = e.what();
    }
    channels[std::to_string(ch)] = std::move(c);
  }
  out["channels"] = std::move(channels);
  return out;
}

}  // namespace vqtool::monitor

// Several channels from one stream of report lines, lined up on one time grid.
#include "analysis_input.hpp"

#include <algorithm>
#include <cmath>

namespace vqtool {

using namespace vq::analysis;

ChannelReader::ChannelReader(const std::vector<int>& channels, double nominal) : channels_(channels, nominal) {}

bool ChannelReader::Read(VqApi& api, const ReportReadOptions& o, long long& reports) {
  if (!ReadReports(api, o, channels_, reports)) return false;
  series_ = channels_.Finish();
  return true;
}

std::optional<ChannelGrid> ChannelReader::CommonGrid(std::string& error) {
  ChannelGrid grid;
  for (const auto& s : series_) {
    if (s.measurements < 3 || (s.type == DataType::kPhase && s.nominal <= 0)) {
      error = "too few measurements of channel " + std::to_string(s.channel) + " to analyse";
      return std::nullopt;
    }
    if (s.type != series_[0].type || std::fabs(s.tau0 - series_[0].tau0) > 1e-9 * series_[0].tau0) {
      error = "channels " + std::to_string(series_[0].channel) + " and " + std::to_string(s.channel) +
              " differ in measurement mode or interval";
      return std::nullopt;
    }
  }
  grid.type = series_[0].type;
  grid.tau0 = series_[0].tau0;
  // From the same lines the channels come with the same readings and gaps: taken as they are.
  const bool same = std::all_of(series_.begin(), series_.end(), [&](const StabilitySeries& s) {
    if (s.values.size() != series_[0].values.size()) return false;
    for (std::size_t k = 0; k < s.values.size(); ++k)
      if (std::isnan(s.values[k]) != std::isnan(series_[0].values[k])) return false;
    return true;
  });
  if (same) {
    for (auto& s : series_) grid.values.push_back(s.values);
    return grid;
  }
  // Else by time. The grid is bounded by the readings there are, so that stray time
  // stamps cannot make it grow without end.
  double t0 = INFINITY;
  std::size_t most = 0;
  for (const auto& s : series_) {
    for (const double t : s.time)
      if (std::isfinite(t)) t0 = std::min(t0, t);
    most = std::max(most, s.values.size());
  }
  const std::size_t limit = 2 * most + 16;
  std::size_t length = 0;
  for (auto& s : series_) {
    std::vector<double> v(limit, NAN);
    bool pieceStart = true;
    for (std::size_t k = 0; k < s.values.size(); ++k) {
      if (std::isnan(s.values[k]) || std::isnan(s.time[k])) {
        pieceStart = true;
        continue;
      }
      const double slot = std::round((s.time[k] - t0) / grid.tau0);
      if (!(slot >= 0) || slot >= static_cast<double>(limit) || !std::isnan(v[static_cast<std::size_t>(slot)])) {
        error = "the times of channel " + std::to_string(s.channel) + " do not line up with the others'";
        return std::nullopt;
      }
      const auto at = static_cast<std::size_t>(slot);
      // A new piece may begin with a phase of its own: no term may reach back across it.
      if (pieceStart && at > 0) v[at - 1] = NAN;
      pieceStart = false;
      v[at] = s.values[k];
      length = std::max(length, at + 1);
    }
    grid.values.push_back(std::move(v));
  }
  for (auto& v : grid.values) v.resize(length);
  return grid;
}

void ChannelReader::PrintSummary(std::FILE* out, const std::string& source) const {
  for (const auto& s : series_) {
    std::fprintf(out, "%s, channel %d: %zu %s measurements, tau0 %g s, nominal %.6f Hz%s\n", source.c_str(),
                 s.channel, s.measurements, s.type == DataType::kPhase ? "phase" : "frequency", s.tau0, s.nominal,
                 s.nominalEstimated ? " (estimated)" : "");
    for (const auto& g : s.gaps) std::fprintf(out, "  gap at %.3f s: %s\n", g.time, g.reason.c_str());
    for (const auto& n : s.notes) std::fprintf(out, "  note: %s\n", n.c_str());
  }
}

}  // namespace vqtool

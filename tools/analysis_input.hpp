// Report lines of several channels read at once, for the analyses that take more than one
// channel (the cornered hat) or a channel's whole series (the spectrum).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report_source.hpp"
#include "stability/report_series.hpp"
#include "vqtool.hpp"

namespace vqtool {

// The channels' values on one time grid; NaN where a channel has no reading or a piece
// of its series ends (a break).
struct ChannelGrid {
  vq::analysis::DataType type = vq::analysis::DataType::kPhase;
  double tau0 = 0;
  std::vector<std::vector<double>> values;  // one per channel, in the order asked
};

class ChannelReader {
 public:
  ChannelReader(const std::vector<int>& channels, double nominal);
  // The source, as `vqtool stability` reads it; false when it cannot be opened.
  bool Read(VqApi& api, const ReportReadOptions& o, long long& reports);
  // Nothing, with the reason in error, where a channel has too few readings, the
  // channels differ in data type or interval, or their times do not line up.
  std::optional<ChannelGrid> CommonGrid(std::string& error);
  // The channels' measurements, nominal frequencies, gaps and notes, one line each.
  void PrintSummary(std::FILE* out, const std::string& source) const;
  const std::vector<vq::analysis::StabilitySeries>& series() const { return series_; }

 private:
  ChannelSeries channels_;
  std::vector<vq::analysis::StabilitySeries> series_;
};

}  // namespace vqtool

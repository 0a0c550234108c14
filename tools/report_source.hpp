// Report lines of a report-line file, a recording or a live source, turned into the series
// of one channel or of every channel: what `vqtool stability` and `vqtool export` read.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "stability/report_series.hpp"
#include "vq_api.hpp"

namespace vqtool {

class ChannelSeries {
 public:
  // channels 1-based; empty: every channel the first measurement line carries.
  ChannelSeries(std::vector<int> channels, double nominal);
  void Feed(std::string_view line);
  double Span() const;  // seconds of measurement so far
  // One series per channel, in the order of the channels.
  std::vector<vq::analysis::StabilitySeries> Finish() const;

 private:
  std::vector<int> channels_;
  double nominal_;
  std::vector<vq::analysis::ReportSeriesBuilder> builders_;
  // Lines before the first measurement (time stamps, messages), for the channels' builders
  // once that line tells how many there are; the latest kept where they are many.
  std::deque<std::string> held_;
};

struct ReportReadOptions {
  std::string source;
  double seconds = -1;                // at most this much data; live sources 10 s by default
  std::vector<std::string> commands;  // bytes, sent after opening a live source
  const char* command = "stability";  // the subcommand, for its messages
};

// Reads the source into `series` until its end, the seconds asked or a stop signal; counts
// the lines in `reports`. False (and said on standard error) when it cannot be opened.
bool ReadReports(VqApi& api, const ReportReadOptions& o, ChannelSeries& series, long long& reports);

}  // namespace vqtool

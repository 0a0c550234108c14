// vqtool stability --hat: each clock's stability from channels measured against the
// card's common reference, which is the last clock of the hat.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

#include "analysis_input.hpp"
#include "stability/cornered_hat.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

using namespace vq::analysis;

std::string ClockName(std::size_t c, const std::vector<int>& channels) {
  return c < channels.size() ? "channel " + std::to_string(channels[c]) : std::string("reference");
}

std::string Signed(bool interval, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4e", value);
  return interval ? text : "-";
}

void PrintClock(bool csv, Deviation d, const std::string& clock, const std::vector<ClockPoint>& points) {
  if (csv) {
    for (const auto& p : points)
      std::printf("%s,%s,%.9g,%.6e,%.6e,%.6e,%.6e,%lld,%.1f,%d\n", DeviationName(d), clock.c_str(), p.tau, p.dev,
                  p.lower, p.upper, p.variance, static_cast<long long>(p.terms), p.edf, p.negative ? 1 : 0);
    return;
  }
  std::printf("\n%s, %s\n%12s %13s %13s %13s %10s %9s  %s\n", DeviationName(d), clock.c_str(), "tau (s)", "value",
              "lower", "upper", "terms", "edf", "");
  for (const auto& p : points)
    std::printf("%12.6g %13.4e %13s %13s %10lld %9.1f  %s\n", p.tau, p.dev, Signed(p.interval, p.lower).c_str(),
                Signed(p.interval, p.upper).c_str(), static_cast<long long>(p.terms), p.edf,
                p.negative ? "negative variance (value = -sqrt(-variance))" : "");
}

}  // namespace

int CmdHat(VqApi& api, const StabilityCliOptions& cli) {
  const std::set<int> distinct(cli.hat.begin(), cli.hat.end());
  // A std::set drops repeats, so a size mismatch means a channel was named twice: for example,
  // --hat 1 1 2 gives a set of two against three names. A single channel is also refused, because
  // the reference is added as a further clock.
  if (cli.hat.size() < 2 || distinct.size() != cli.hat.size()) {
    std::fprintf(stderr, "vqtool stability: --hat wants two channels or more, each once (the reference is the "
                         "last clock)\n");
    return 2;
  }
  if (!cli.plot.empty()) {
    std::fprintf(stderr, "vqtool stability: --plot draws one channel's deviations; for the hat's clocks write "
                         "--csv to a file and run python3 -m vq plot-hat FILE --out PNG\n");
    return 2;
  }
  HatOptions options;
  // Any method name other than "groslambert" selects the classic hat. A --factors value other than
  // "decade" or "all" keeps the spacing that HatOptions already holds.
  options.method = cli.hatMethod == "groslambert" ? HatMethod::kGroslambert : HatMethod::kClassic;
  if (cli.factors == "decade") options.spacing = FactorSpacing::kDecade;
  else if (cli.factors == "all") options.spacing = FactorSpacing::kAll;
  std::vector<Deviation> deviations;
  for (const auto& name : cli.deviations) {
    Deviation d{};
    // An unparseable name is refused here with exit status 2, and so is MTIE, since the hat
    // separates variances.
    if (!ParseDeviation(name, d) || d == Deviation::kMtie) {
      std::fprintf(stderr, "vqtool stability: the hat separates variances, not '%s'\n", name.c_str());
      return 2;
    }
    deviations.push_back(d);
  }
  // With no deviation named, the overlapping Allan deviation is the one computed.
  if (deviations.empty()) deviations = {Deviation::kOadev};

  if (!cli.columns.data.empty()) {
    std::fprintf(stderr, "vqtool stability: --hat separates channels of a card; a column file holds one series\n");
    return 2;
  }
  CatchStopSignals();
  ChannelReader reader(cli.hat, cli.nominal);
  long long reports = 0;
  // If reading fails, the command exits; a stop signal that merely ended the reading early still
  // lets what was read be analysed below.
  if (!reader.Read(api, {cli.source, cli.seconds, cli.commands, "stability"}, reports)) return StopExitStatus(1);
  const bool stoppedEarly = StopRequested();
  if (stoppedEarly) std::fprintf(stderr, "stopped reading after %lld reports; analysing what was read\n", reports);
  std::string error;
  const auto grid = reader.CommonGrid(error);
  // In CSV mode the prose goes to standard error, so standard output holds only the header and the
  // CSV rows.
  std::FILE* words = cli.csv ? stderr : stdout;
  // The summary is printed before the grid is checked, so what was read is still shown when the
  // channels have no common grid.
  reader.PrintSummary(words, cli.source);
  if (!grid) {
    std::fprintf(stderr, "vqtool stability: %s\n", error.c_str());
    SayStopped(reports);
    return StopExitStatus(1);
  }
  std::fprintf(words, "%zu clocks: %zu channels and the card's reference, %s\n", cli.hat.size() + 1,
               cli.hat.size(), options.method == HatMethod::kClassic ? "classic hat" : "Groslambert covariance");
  options.type = grid->type;
  options.tau0 = grid->tau0;
  // Each channel is x_channel - x_reference: the reference is the last clock.
  std::vector<ClockPair> pairs;
  // Pair c links clock c to clock hat.size(), the reference, with channel c's values on the common
  // grid. With --hat 3 5 this gives pairs (0,2) and (1,2).
  for (std::size_t c = 0; c < cli.hat.size(); ++c) pairs.push_back({c, cli.hat.size(), grid->values[c]});
  if (cli.csv) std::printf("deviation,clock,tau,dev,lower,upper,variance,terms,edf,negative\n");
  for (const Deviation d : deviations) {
    options.deviation = d;
    std::vector<std::vector<ClockPoint>> clocks;
    try {
      // The clock count is the channels plus the reference. Each element of the result holds one
      // clock's points, and the index after the last channel is printed as "reference".
      clocks = CorneredHat(cli.hat.size() + 1, pairs, options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vqtool stability: %s\n", e.what());
      SayStopped(reports);
      return StopExitStatus(1);
    }
    // ClockName maps an index past the last channel to "reference".
    for (std::size_t c = 0; c < clocks.size(); ++c) PrintClock(cli.csv, d, ClockName(c, cli.hat), clocks[c]);
    std::fflush(stdout);
  }
  SayStopped(reports);
  // A run cut short by a stop signal returns StopExitStatus(0); a complete run returns 0 directly.
  return stoppedEarly ? StopExitStatus(0) : 0;
}

}  // namespace vqtool

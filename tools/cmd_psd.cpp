// vqtool psd: phase noise of one channel -- S_y(f), S_x(f), S_phi(f) and L(f) by Welch's
// method, and the power law fitted per decade.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "analysis_input.hpp"
#include "psd_rows.hpp"
#include "stability/psd.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

using namespace vq::analysis;

// This sets the number of log-spaced rows per decade in the table; CSV output prints every Welch
// bin unbinned.
constexpr int kRowsPerDecade = 10;

}  // namespace

int CmdPsd(VqApi& api, const PsdOptions& o) {
  CatchStopSignals();
  ChannelReader reader({o.channel}, o.nominal);
  long long reports = 0;
  if (!reader.Read(api, {o.source, o.seconds, o.commands, "psd"}, reports)) return StopExitStatus(1);
  const bool stoppedEarly = StopRequested();
  if (stoppedEarly) std::fprintf(stderr, "stopped reading after %lld reports; analysing what was read\n", reports);
  std::FILE* words = o.csv ? stderr : stdout;
  reader.PrintSummary(words, o.source);
  std::string error;
  const auto grid = reader.CommonGrid(error);
  // The series supplies the nominal frequency used below to turn S_x into S_phi and L(f).
  const StabilitySeries& s = reader.series().front();
  Spectrum spectrum;
  try {
    // A missing grid is thrown as an exception, so that it and any failure inside Welch share one
    // message and one exit path.
    if (!grid) throw std::invalid_argument(error);
    spectrum = Welch(grid->values.front(), grid->tau0, grid->type, static_cast<std::size_t>(o.segment));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqtool psd: %s\n", e.what());
    SayStopped(reports);
    return StopExitStatus(1);
  }
  std::fprintf(words, "Welch: %zu segments of %zu readings (Hann window, half overlapping), %zu readings used, "
               "%zu in stretches between gaps too short or at their ends\n",
               spectrum.segments, spectrum.segment, spectrum.used, spectrum.skipped);
  const double nominal = s.nominal;
  // CSV lists each frequency bin as computed, while the table averages bins into kRowsPerDecade
  // rows per decade.
  if (o.csv) {
    std::printf("f,sx,sy,sphi,L\n");
    for (std::size_t k = 0; k < spectrum.f.size(); ++k)
      std::printf("%.9g,%.6e,%.6e,%.6e,%.3f\n", spectrum.f[k], spectrum.sx[k], spectrum.sy[k],
                  Sphi(spectrum.sx[k], nominal), Lf(spectrum.sx[k], nominal));
  } else {
    std::printf("\n%13s %13s %13s %13s %12s\n", "f (Hz)", "S_y (1/Hz)", "S_x (s2/Hz)", "S_phi (rad2/Hz)",
                "L (dBc/Hz)");
    for (const SpectrumRow& r : LogBinned(spectrum, kRowsPerDecade))
      std::printf("%13.5g %13.4e %13.4e %13.4e %12.2f\n", r.f, r.sy, r.sx, Sphi(r.sx, nominal), Lf(r.sx, nominal));
  }
  std::fprintf(words, "\npower law S_y = h f^alpha per decade\n%13s %13s %7s %16s %13s\n", "from (Hz)", "to (Hz)",
               "slope", "noise", "h_alpha");
  // The fit uses the unbinned spectrum even when the table shows binned rows.
  const auto bands = FitPowerLaw(spectrum.f, spectrum.sy);
  if (bands.empty())
    std::fprintf(words, "  none: too few bins between the fourth and a quarter of the Nyquist frequency "
                 "(more readings, or a longer --segment)\n");
  for (const auto& b : bands)
    std::fprintf(words, "%13.5g %13.5g %7.2f %16s %13.4e\n", b.fLow, b.fHigh, b.slope, NoiseName(b.alpha), b.h);
  SayStopped(reports);
  // A run cut short by a stop signal goes through StopExitStatus(0); a complete run returns 0
  // directly.
  return stoppedEarly ? StopExitStatus(0) : 0;
}

}  // namespace vqtool

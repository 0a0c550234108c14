/*
 * Keeps the stop state in two sig_atomic_t globals that the handler writes and the functions below
 * read. gStopSignal holds the latest signal number and never returns to 0, and gStopCount grows
 * with every delivery. Loops see a stop only after CatchStopSignals has installed the handler.
 */
#include "stop_signal.hpp"

#include <csignal>

namespace vqtool {

namespace {

volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gStopCount = 0;

extern "C" void OnToolStopSignal(int signal) {
  gStopSignal = signal;
  gStopCount = gStopCount + 1;
}

}  // namespace

void CatchStopSignals() {
  std::signal(SIGINT, OnToolStopSignal);
  std::signal(SIGTERM, OnToolStopSignal);
}

void ReleaseStopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool StopRequested() { return gStopSignal != 0; }

int StopCount() { return static_cast<int>(gStopCount); }

int StopSignal() { return static_cast<int>(gStopSignal); }

int StopExitStatus(int otherwise) { return gStopSignal != 0 ? 128 + static_cast<int>(gStopSignal) : otherwise; }

void SayStopped(long long reports) {
  if (gStopSignal == 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, "stopped after %lld reports\n", reports);
}

}  // namespace vqtool

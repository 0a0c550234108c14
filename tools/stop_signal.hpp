// Ctrl+C and SIGTERM end a command between two reports instead of in the middle of one: the
// handler only raises a flag, and the command's loop ends, flushes its output and says how
// far it got.
#pragma once

#include <cstdio>

namespace vqtool {

// From here on SIGINT and SIGTERM set the stop flag instead of ending the program.
void CatchStopSignals();
// The default action again: a further Ctrl+C ends the program at once.
void ReleaseStopSignals();
bool StopRequested();
// Stop signals taken so far: a later phase can tell a new Ctrl+C from the one that ended
// the phase before.
int StopCount();
// The signal that asked to stop, 0 if none.
int StopSignal();
// Exit status after a stop: 128 + the signal number, as a shell shows a program the signal
// ended (130 for Ctrl+C, 143 for SIGTERM); `otherwise` when no signal came.
int StopExitStatus(int otherwise);
// The closing line on standard error of a command that a signal stopped; nothing otherwise.
void SayStopped(long long reports);

}  // namespace vqtool

// Another program run by a test, as a user's second program would run beside the library:
// its standard output is collected until it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vq::test {

// How a program is started besides its arguments.
struct TChildOptions {
  std::vector<std::string> environment;  // "NAME=value" set, "NAME" removed; the rest is inherited
  bool captureErrors = false;            // its standard error collected too (else inherited)
};

class TChildProcess {
 public:
  TChildProcess();
  ~TChildProcess();  // ends a program still running
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // false with the reason when the program cannot be started (or not on this system).
  bool Start(const std::vector<std::string>& argv, std::string& error);
  bool Start(const std::vector<std::string>& argv, const TChildOptions& options, std::string& error);
  // Waits up to timeoutMs for the end; false while it still runs.
  bool Wait(int timeoutMs);
  int ExitCode() const;
  // Ends the program at once, as a crash or a power cut would.
  void Kill();
  // Everything the program wrote to its standard output so far.
  std::string Output();
  // What it wrote to its standard error so far (with captureErrors).
  std::string ErrorOutput();
  // Asks it to stop as a user does: Ctrl+C (SIGINT), or SIGTERM; false where that cannot be sent.
  bool Interrupt(bool terminate = false);
  // Whether Interrupt can reach a program on this system (Windows has no such signal).
  static bool CanInterrupt();
  // The signal that ended it, 0 when it exited by itself or still runs.
  int TermSignal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test

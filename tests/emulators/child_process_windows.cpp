#include "emulators/child_process.hpp"

namespace vq::test {

// The data-server tests run their clients as programs of their own only on posix systems.
struct TChildProcess::Impl {};

TChildProcess::TChildProcess() : impl_(std::make_unique<Impl>()) {}
TChildProcess::~TChildProcess() = default;

bool TChildProcess::Start(const std::vector<std::string>&, std::string& error) {
  error = "no child programs on this system";
  return false;
}

bool TChildProcess::Start(const std::vector<std::string>& argv, const TChildOptions&, std::string& error) {
  return Start(argv, error);
}

bool TChildProcess::Wait(int) { return false; }
int TChildProcess::ExitCode() const { return -1; }
void TChildProcess::Kill() {}
std::string TChildProcess::Output() { return {}; }
std::string TChildProcess::ErrorOutput() { return {}; }
bool TChildProcess::Interrupt(bool) { return false; }
int TChildProcess::TermSignal() const { return 0; }

}  // namespace vq::test

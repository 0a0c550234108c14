#include <windows.h>

#include "emulators/pty_endpoint.hpp"

namespace vq::test {

// Windows has no pseudo-terminal that its serial functions accept; tests that need the
// emulated line skip there.
double ThreadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 1e-7;
}

TPtyEndpoint::~TPtyEndpoint() = default;

bool TPtyEndpoint::Open(std::string& error) {
  error = "no pseudo-terminals on this platform";
  return false;
}

void TPtyEndpoint::Close() {}
bool TPtyEndpoint::PeerConnected() { return false; }
void TPtyEndpoint::Wait(bool, int) {}
int TPtyEndpoint::ReadSome(std::uint8_t*, std::size_t) { return -1; }
int TPtyEndpoint::WriteSome(const std::uint8_t*, std::size_t) { return -1; }

}  // namespace vq::test

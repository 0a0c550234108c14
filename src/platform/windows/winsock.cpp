#include "platform/windows/winsock.hpp"

#include <mutex>

#include "platform/windows/win32.hpp"

namespace vq::platform::win {

namespace {
std::mutex gWinsockMutex;       // guards gWinsockStarted
bool gWinsockStarted = false;

struct WinsockText {
  int code;
  const char* text;
};

// Callers and logs know these three by name; every other failure reads as an
// unresponsive stack.
constexpr WinsockText kWinsockTexts[] = {
    {WSAEINPROGRESS, "WSAEInProgress"},
    {WSAENETDOWN, "WSAENetDown"},
    {WSANOTINITIALISED, "WSANotInitialised"},
};
}  // namespace

int EnsureWinsock() {
  std::lock_guard<std::mutex> lock(gWinsockMutex);
  if (gWinsockStarted) return 0;
  WSADATA data{};
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc == 0) gWinsockStarted = true;
  return rc;
}

std::string WinsockErrorText(int code) {
  for (const auto& t : kWinsockTexts)
    if (t.code == code) return t.text;
  return "Winsock is not responding.\"";
}

}  // namespace vq::platform::win

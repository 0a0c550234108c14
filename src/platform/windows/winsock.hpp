// Winsock must be started before any socket call of the process's library instance.
#pragma once

#include <string>

namespace vq::platform::win {

// Starts Winsock 2.2 on first use; returns 0 or the WSAStartup error. A failed start
// is tried again on the next call. Winsock is never cleaned up: WSACleanup is not
// allowed from the unload notification, and the process end releases it.
int EnsureWinsock();

// The text the library reports for a Winsock error number.
std::string WinsockErrorText(int code);

}  // namespace vq::platform::win

#include "platform/system_error.hpp"

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

// Windows numbers are the ones callers compare, so nothing is mapped.
int MapNativeError(int native) { return native; }
int MapSocketError(int native) { return native; }

int LastSystemError() { return static_cast<int>(GetLastError()); }

std::string SystemErrorText(int code) {
  wchar_t buffer[1024];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buffer,
                                 static_cast<DWORD>(sizeof buffer / sizeof buffer[0]), nullptr);
  // The system texts end in ".\r\n"; the library's error lines put their own punctuation.
  DWORD length = n;
  while (length > 0 && (buffer[length - 1] <= L' ' || buffer[length - 1] == L'.')) --length;
  if (length == 0) return "Unknown error " + std::to_string(code);
  return win::Narrow(buffer, length);
}

}  // namespace vq::platform

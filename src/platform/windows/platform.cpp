/*
 * Supplies the Windows side of the platform layer: thread identity, tick and performance counters,
 * local time, sleeping, the host program's path and folder, the shared data root, IPv4 lookup,
 * console detection and conversion to and from the ANSI code page. The main-thread id is captured
 * during static initialisation, so IsMainThread compares against the thread that loaded this code.
 * Both address functions go through ResolveIPv4Into, which starts Winsock on demand.
 */
#include "platform/platform.hpp"

#include <cstring>
#include <utility>

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/winsock.hpp"

namespace vq::platform {

namespace {
// The thread that loads the library counts as the main thread, as it does for the
// application's own runtime: static initialisation runs from the DLL entry point on
// the loading thread (at program start when the core is linked into a program).
const DWORD gMainThreadId = GetCurrentThreadId();

// Resolves to IPv4 addresses in dotted decimal, without duplicates; returns 0 or the
// Winsock error number.
int ResolveIPv4Into(const std::string& host, std::vector<std::string>& result) {
  // Winsock must be running before GetAddrInfoW; a start failure is passed on as its error number.
  const int started = win::EnsureWinsock();
  if (started != 0) return started;
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(win::Widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) return rc;
  for (ADDRINFOW* it = list; it != nullptr; it = it->ai_next) {
    // Also skips any entry without an address, besides those of another family.
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    const auto& b = in->sin_addr.S_un.S_un_b;
    const std::string addr = std::to_string(b.s_b1) + "." + std::to_string(b.s_b2) + "." +
                             std::to_string(b.s_b3) + "." + std::to_string(b.s_b4);
    bool seen = false;
    // A linear search keeps the order of first appearance and drops repeats.
    for (const auto& a : result) seen = seen || a == addr;
    if (!seen) result.push_back(addr);
  }
  FreeAddrInfoW(list);
  return 0;
}
}  // namespace

char PathDelimiter() { return '\\'; }

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(GetCurrentThreadId()); }

bool IsMainThread() { return GetCurrentThreadId() == gMainThreadId; }

// Like GetTickCount, this 32-bit millisecond count wraps after about 49.7 days.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(GetTickCount()); }

std::int64_t PerformanceCounter() {
  LARGE_INTEGER value{};
  QueryPerformanceCounter(&value);
  return static_cast<std::int64_t>(value.QuadPart);
}

std::int64_t PerformanceFrequency() {
  LARGE_INTEGER value{};
  QueryPerformanceFrequency(&value);
  return static_cast<std::int64_t>(value.QuadPart);
}

LocalTime LocalTimeNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

void SleepMs(std::uint32_t ms) { Sleep(static_cast<DWORD>(ms)); }

std::string HostProgramPath() {
  // The path may exceed MAX_PATH; a full buffer means it was cut, so grow and retry.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // Module nullptr means the executable of the process, not a loaded library.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win::Narrow(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string HostProgramFolder() {
  const std::string path = HostProgramPath();
  const auto pos = path.find_last_of("\\/");
  // With no delimiter the current folder ".\" is returned. Otherwise the trailing delimiter is
  // kept, so "C:\app\x.exe" gives "C:\app\".
  if (pos == std::string::npos) return ".\\";
  return path.substr(0, pos + 1);
}

std::string DataRootFolder() {
  // %PUBLIC% is C:\Users\Public; its Documents folder is the shared one.
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"PUBLIC", buffer.data(), 32768);
  // A result of 0 means the variable is unset, and one at or above the buffer size means it did
  // not fit; both fall back to the fixed path.
  if (n == 0 || n >= 32768) return "C:\\Users\\Public\\Documents";
  return win::Narrow(buffer.data(), n) + "\\Documents";
}

std::vector<std::string> ResolveIPv4(const std::string& host) {
  std::vector<std::string> result;
  // Any lookup error is reported only as an empty list.
  if (ResolveIPv4Into(host, result) != 0) result.clear();
  return result;
}

bool HostNameAndAddresses(std::string& host, std::vector<std::string>& addresses,
                          std::string& error) {
  const int started = win::EnsureWinsock();
  if (started != 0) {
    error = win::WinsockErrorText(started);
    return false;
  }
  char name[101] = {};
  // Only 100 bytes are offered, so name[100] stays a terminator however long the name is.
  if (gethostname(name, 100) == SOCKET_ERROR) {
    error = win::WinsockErrorText(WSAGetLastError());
    return false;
  }
  // gethostname returns the name in the ANSI code page, so it is converted before the lookup
  // widens it.
  host = AnsiToInternal(name);
  std::vector<std::string> found;
  const int rc = ResolveIPv4Into(host, found);
  // A lookup that succeeds but yields no IPv4 address also fails, with the text for code 0.
  if (rc != 0 || found.empty()) {
    error = win::WinsockErrorText(rc);
    return false;
  }
  addresses = std::move(found);
  return true;
}

std::string AnsiToInternal(std::string_view ansi) {
  // Empty input returns at once without any code-page call.
  if (ansi.empty()) return {};
  return win::Narrow(win::FromCodePage(CP_ACP, ansi.data(), ansi.size()));
}

std::string InternalToAnsi(const std::string& text) {
  const std::wstring wide = win::Widen(text);
  return win::ToCodePage(CP_ACP, wide.data(), wide.size());
}

bool TextNeedsConversion() { return true; }

bool IsTerminal(int stream) {
  // Stream 2 selects standard error, and any other value selects standard output.
  const HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, so redirected output reports false.
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

}  // namespace vq::platform

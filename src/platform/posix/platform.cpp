/*
 * Wraps the POSIX calls the rest of the program needs for thread ids, clocks, time of day,
 * sleeping, terminal checks, program and data folders, host name lookup and text conversion. Each
 * function stands alone; the only shared state is the process id captured at load, which
 * IsMainThread compares against. Both counters read CLOCK_MONOTONIC, TickCount in milliseconds and
 * PerformanceCounter in nanoseconds, which is why PerformanceFrequency is fixed at one billion.
 */
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vq::platform {

namespace {
// The process id equals the main thread's id on Linux; captured once so that a
// thread started later never mistakes itself for the main thread.
const pid_t gProcessId = getpid();
}  // namespace

char PathDelimiter() { return '/'; }

std::uint32_t CurrentThreadId() {
  // Asked on every report poll and log line: one system call per thread is enough.
  thread_local const auto id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return id;
}

// Calls gettid afresh instead of using CurrentThreadId's cached value; only the thread that
// started the process has an id equal to the process id.
bool IsMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == gProcessId; }

std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncation keeps the low 32 bits, so the count wraps after about 49.7 days and only
  // differences between ticks stay meaningful.
  return static_cast<std::uint32_t>(ms);
}

std::int64_t PerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t PerformanceFrequency() { return 1000000000LL; }

LocalTime LocalTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &parts);
  LocalTime t;
  // tm counts years from 1900 and months from 0, so both are shifted to calendar values.
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

void SleepMs(std::uint32_t ms) {
  // For example, 2500 ms becomes 2 s plus 500000000 ns.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into req, so a sleep cut short by a signal resumes
  // for only the remainder.
  while (nanosleep(&req, &req) == -1 && errno == EINTR) {
  }
}

// Stream 2 selects stderr; any other value selects stdout.
bool IsTerminal(int stream) { return isatty(stream == 2 ? STDERR_FILENO : STDOUT_FILENO) == 1; }

std::string HostProgramPath() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminator, so the returned length bounds the string; a failure gives an
  // empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string HostProgramFolder() {
  std::string path = HostProgramPath();
  const auto pos = path.find_last_of('/');
  // A path without a slash yields "./"; "/usr/bin/app" yields "/usr/bin/" with the slash kept.
  if (pos == std::string::npos) return "./";
  return path.substr(0, pos + 1);
}

std::string DataRootFolder() {
  // XDG_DATA_HOME counts only when absolute; otherwise HOME plus "/.local/share", and /tmp when
  // HOME is unset or empty.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share";
  return "/tmp";
}

std::vector<std::string> ResolveIPv4(const std::string& host) {
  std::vector<std::string> result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    std::string addr(text);
    bool seen = false;
    // Duplicate addresses are dropped, keeping the order of first appearance.
    for (const auto& a : result) seen = seen || a == addr;
    if (!seen) result.push_back(addr);
  }
  freeaddrinfo(list);
  return result;
}

bool HostNameAndAddresses(std::string& host, std::vector<std::string>& addresses,
                          std::string& error) {
  char name[101] = {};
  // The buffer holds 101 zeroed bytes but gethostname may fill only 100, so a truncated name still
  // ends in a terminator.
  if (gethostname(name, 100) != 0) {
    error = errno == EFAULT ? "WSAEInProgress" : "WSANotInitialised";
    return false;
  }
  host = name;
  addresses = ResolveIPv4(host);
  // A host with no IPv4 address fails as a whole, even though the name was found.
  if (addresses.empty()) {
    error = "WSAENetDown";
    return false;
  }
  return true;
}

// Linux programs see UTF-8 where Windows programs see their ANSI code page, so the
// texts pass unchanged.
std::string AnsiToInternal(std::string_view ansi) { return std::string(ansi); }
std::string InternalToAnsi(const std::string& text) { return text; }
// False because both conversions above return their text unchanged.
bool TextNeedsConversion() { return false; }

}  // namespace vq::platform

// Portable declarations of the operating-system services the library needs.
// Each platform folder (posix/, windows/) implements them with the same file names;
// nothing outside src/platform includes an operating-system header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// Path delimiter of this platform ('/' or '\\').
char PathDelimiter();

// Id of the calling thread as the system shows it (used in log lines).
std::uint32_t CurrentThreadId();
// True when the calling thread is the process's main thread.
bool IsMainThread();

// Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
std::uint32_t TickCount();
// High-resolution monotonic counter and its frequency in counts per second.
std::int64_t PerformanceCounter();
std::int64_t PerformanceFrequency();

// Broken-down local wall-clock time.
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime LocalTimeNow();

void SleepMs(std::uint32_t ms);

// Folder of the executable that loaded the library, with a trailing delimiter.
std::string HostProgramFolder();
// Where the library keeps data of its own unless told otherwise, without a trailing delimiter:
// on Windows the public documents folder; on posix the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share): a folder others may write to would let them plant files in the archive.
std::string DataRootFolder();

// Local host name and the IPv4 addresses it resolves to (dotted decimal).
// On failure returns false and puts the documented Winsock-style text into error.
bool HostNameAndAddresses(std::string& host, std::vector<std::string>& addresses,
                          std::string& error);

// Resolves a host name to its IPv4 addresses; empty when it cannot be resolved.
std::vector<std::string> ResolveIPv4(const std::string& host);

// Texts cross the export boundary in the system ANSI code page; the library keeps UTF-8.
std::string AnsiToInternal(std::string_view ansi);
std::string InternalToAnsi(const std::string& text);
// False where the ANSI code page is the internal text form and texts pass unchanged.
bool TextNeedsConversion();

// True when the process's standard output (1) or error (2) goes to a terminal.
bool IsTerminal(int stream);

// Name of the running program's file, for log headers and diagnostics.
std::string HostProgramPath();

}  // namespace vq::platform

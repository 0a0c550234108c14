#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cwctype>
#include <string>

#include "emulators/child_process.hpp"

namespace vq::test {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string LastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  char text[512] = {};
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                   nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return what + ": " + message + " (" + std::to_string(code) + ")";
}

// One argument as the C runtime's command-line parser reads it back: quoted where it holds a
// blank or a quote, backslashes doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring NameOf(const std::wstring& entry) {
  // "=C:=C:\..." entries keep their leading '=' in the name.
  const std::size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The test's environment with the given names replaced or removed, as CreateProcessW takes it.
std::wstring EnvironmentBlock(const std::vector<std::string>& changes) {
  std::vector<std::wstring> replaced;
  for (const auto& c : changes) replaced.push_back(NameOf(Wide(c)));
  std::wstring block;
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* e = own; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring entry = e;
    bool drop = false;
    for (const auto& name : replaced) drop = drop || name == NameOf(entry);
    if (!drop) block.append(entry).push_back(L'\0');
  }
  if (own != nullptr) ::FreeEnvironmentStringsW(own);
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) block.append(Wide(c)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Programs write their standard output in text mode, which ends lines with CR LF here: the
// tests read them as the lines a posix program writes.
std::string TextLines(const std::string& written) {
  std::string lines;
  lines.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i)
    if (written[i] != '\r' || i + 1 >= written.size() || written[i + 1] != '\n') lines.push_back(written[i]);
  return lines;
}

}  // namespace

struct TChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD exitCode = 0;
  bool ended = false;
  bool killed = false;
  std::string output;
  std::string errors;

  // The pipes are read without blocking: a write end inherited by a sibling started at the same
  // time would hold off the end of the pipe, so the end of the program is taken from its handle.
  static void DrainOne(HANDLE pipe, std::string& into) {
    if (pipe == nullptr) return;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
      char buffer[4096];
      DWORD n = 0;
      if (!::ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) || n == 0)
        return;
      into.append(buffer, n);
    }
  }
  void Drain() {
    DrainOne(out, output);
    DrainOne(err, errors);
  }
  void Reap() {
    ::WaitForSingleObject(process, INFINITE);
    ::GetExitCodeProcess(process, &exitCode);
    ended = true;
    Drain();
  }
};

TChildProcess::TChildProcess() : impl_(std::make_unique<Impl>()) {}

TChildProcess::~TChildProcess() {
  Kill();
  for (HANDLE h : {impl_->process, impl_->out, impl_->err})
    if (h != nullptr) ::CloseHandle(h);
}

bool TChildProcess::Start(const std::vector<std::string>& argv, std::string& error) {
  return Start(argv, TChildOptions{}, error);
}

bool TChildProcess::Start(const std::vector<std::string>& argv, const TChildOptions& options, std::string& error) {
  if (argv.empty()) {
    error = "no program to start";
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  // Large pipes: a program that writes much before it is read goes on without waiting.
  constexpr DWORD kPipeBytes = 1 << 20;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, kPipeBytes) ||
      (options.captureErrors && !::CreatePipe(&errRead, &errWrite, &inherit, kPipeBytes))) {
    error = LastError("pipe");
    for (HANDLE h : {outRead, outWrite}) if (h != nullptr) ::CloseHandle(h);
    return false;
  }
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  if (errRead != nullptr) ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
  HANDLE errors = errWrite;
  if (errors == nullptr) {
    // The test's own standard error, made inheritable for the program.
    HANDLE own = ::GetStdHandle(STD_ERROR_HANDLE);
    if (own != nullptr && own != INVALID_HANDLE_VALUE)
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &errors, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errors;
  std::wstring commandLine;
  for (const auto& a : argv) AppendQuoted(commandLine, Wide(a));
  std::wstring environment = EnvironmentBlock(options.environment);
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(Wide(argv[0]).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                                        &startup, &info);
  if (!started) error = LastError("start " + argv[0]);
  for (HANDLE h : {input, outWrite, errors})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!started) {
    for (HANDLE h : {outRead, errRead}) if (h != nullptr) ::CloseHandle(h);
    return false;
  }
  ::CloseHandle(info.hThread);
  impl_->process = info.hProcess;
  impl_->out = outRead;
  impl_->err = errRead;
  return true;
}

bool TChildProcess::Wait(int timeoutMs) {
  if (impl_->process == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!impl_->ended) {
    impl_->Drain();
    if (::WaitForSingleObject(impl_->process, timeoutMs == 0 ? 0 : 10) == WAIT_OBJECT_0) {
      impl_->Reap();
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  return true;
}

void TChildProcess::Kill() {
  if (impl_->process == nullptr || impl_->ended) return;
  ::TerminateProcess(impl_->process, 1);
  impl_->killed = true;
  impl_->Reap();
}

int TChildProcess::ExitCode() const {
  return impl_->ended && !impl_->killed ? static_cast<int>(impl_->exitCode) : -1;
}

std::string TChildProcess::Output() {
  impl_->Drain();
  return TextLines(impl_->output);
}

std::string TChildProcess::ErrorOutput() {
  impl_->Drain();
  return TextLines(impl_->errors);
}

// A program started without a console of its own hears no Ctrl+C, and Windows has no other
// polite stop that the C runtime turns into SIGINT or SIGTERM.
bool TChildProcess::Interrupt(bool) { return false; }
bool TChildProcess::CanInterrupt() { return false; }

int TChildProcess::TermSignal() const { return 0; }

}  // namespace vq::test

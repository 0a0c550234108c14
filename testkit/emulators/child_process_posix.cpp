/*
 * Runs a program through posix_spawn with its standard output, and with captureErrors its standard
 * error, on pipes, and collects what it writes by polling those pipes. Start builds the child's
 * environment from the test's own plus the given changes, and resets SIGINT, SIGTERM and SIGPIPE
 * to their defaults with no signals blocked. Wait, Output and ErrorOutput all drain the pipes into
 * Impl's strings. Reaping with waitpid stores the status that ExitCode and TermSignal read. The
 * destructor kills and reaps a program that is still running.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "emulators/child_process.hpp"

extern char** environ;

namespace vq::test {

struct TChildProcess::Impl {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int status = -1;
  bool ended = false;
  std::string output;
  std::string errors;

  // Reads as long as poll reports data. On end of file or a read error it closes the pipe and sets
  // fd to -1, so later calls skip it.
  static void DrainOne(int& fd, std::string& into, int timeoutMs) {
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        return;
      }
      into.append(buffer, static_cast<std::size_t>(n));
      // After the first read it no longer waits, so it returns as soon as the pipe is empty rather
      // than after another full timeout.
      timeoutMs = 0;
    }
  }
  // Only the output pipe is given the wait. Standard error is read at once before and after it, so
  // neither pipe is left unread during the wait.
  void Drain(int timeoutMs) {
    DrainOne(err, errors, 0);
    DrainOne(out, output, timeoutMs);
    DrainOne(err, errors, 0);
  }
};

TChildProcess::TChildProcess() : impl_(std::make_unique<Impl>()) {}

TChildProcess::~TChildProcess() {
  if (impl_->pid > 0 && !impl_->ended) {
    ::kill(impl_->pid, SIGKILL);
    ::waitpid(impl_->pid, &impl_->status, 0);
  }
  if (impl_->out >= 0) ::close(impl_->out);
  if (impl_->err >= 0) ::close(impl_->err);
}

bool TChildProcess::Start(const std::vector<std::string>& argv, std::string& error) {
  return Start(argv, TChildOptions{}, error);
}

bool TChildProcess::Start(const std::vector<std::string>& argv, const TChildOptions& options, std::string& error) {
  int pipeFds[2];
  int errFds[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 file actions still give the
  // child descriptors 1 and 2, because dup2 clears that flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0 || (options.captureErrors && ::pipe2(errFds, O_CLOEXEC) != 0)) {
    error = std::strerror(errno);
    return false;
  }
  // The environment: the test's own, with the given names replaced or removed.
  std::vector<std::string> env;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Names are compared up to the first '='. An entry without '=' only removes the name, and one
    // with '=' also adds it below.
    for (const auto& o : options.environment) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const auto& o : options.environment)
    if (o.find('=') != std::string::npos) env.push_back(o);
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay unchanged until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (options.captureErrors) posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
  // The test runner may ignore SIGINT (a background job): the program gets the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&impl_->pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (errFds[1] >= 0) ::close(errFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    if (errFds[0] >= 0) ::close(errFds[0]);
    error = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    impl_->pid = -1;
    return false;
  }
  impl_->out = pipeFds[0];
  impl_->err = errFds[0];
  return true;
}

bool TChildProcess::Wait(int timeoutMs) {
  if (impl_->pid <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!impl_->ended) {
    // With timeoutMs 0 this makes one pass, then returns false if the program still runs.
    // Otherwise each pass waits up to 10 ms for output instead of spinning.
    impl_->Drain(timeoutMs == 0 ? 0 : 10);
    if (::waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) {
      impl_->ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  // Once reaped, output still buffered in the pipes is collected.
  impl_->Drain(100);
  return true;
}

void TChildProcess::Kill() {
  if (impl_->pid <= 0 || impl_->ended) return;
  ::kill(impl_->pid, SIGKILL);
  ::waitpid(impl_->pid, &impl_->status, 0);
  impl_->ended = true;
}

int TChildProcess::ExitCode() const {
  // -1 while the program runs or when a signal ended it.
  return impl_->ended && WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

std::string TChildProcess::Output() {
  impl_->Drain(0);
  return impl_->output;
}

std::string TChildProcess::ErrorOutput() {
  impl_->Drain(0);
  return impl_->errors;
}

bool TChildProcess::Interrupt(bool terminate) {
  if (impl_->pid <= 0 || impl_->ended) return false;
  return ::kill(impl_->pid, terminate ? SIGTERM : SIGINT) == 0;
}

bool TChildProcess::CanInterrupt() { return true; }

int TChildProcess::TermSignal() const {
  return impl_->ended && WIFSIGNALED(impl_->status) ? WTERMSIG(impl_->status) : 0;
}

}  // namespace vq::test

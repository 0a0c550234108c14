/*
 * Runs a child program with its stdout on a pipe and gathers what it writes. Start spawns it, Wait
 * and Output drain the pipe into Impl::output, and Kill or the destructor kill and reap a child
 * that is still running.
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
  int status = -1;
  bool ended = false;
  std::string output;

  // Waits up to timeoutMs only for the first chunk, then reads without waiting until the pipe is
  // empty. A read of zero or less closes the pipe for good.
  void Drain(int timeoutMs) {
    if (out < 0) return;
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(out);
        out = -1;
        return;
      }
      output.append(buffer, static_cast<std::size_t>(n));
      timeoutMs = 0;
    }
  }
};

TChildProcess::TChildProcess() : impl_(std::make_unique<Impl>()) {}

TChildProcess::~TChildProcess() {
  if (impl_->pid > 0 && !impl_->ended) {
    ::kill(impl_->pid, SIGKILL);
    ::waitpid(impl_->pid, &impl_->status, 0);
  }
  if (impl_->out >= 0) ::close(impl_->out);
}

bool TChildProcess::Start(const std::vector<std::string>& argv, std::string& error) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 onto descriptor 1 becomes its stdout.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is taken as a path; PATH is not searched.
  const int rc = ::posix_spawn(&impl_->pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next, so reads see end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    error = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    impl_->pid = -1;
    return false;
  }
  impl_->out = pipeFds[0];
  return true;
}

bool TChildProcess::Wait(int timeoutMs) {
  if (impl_->pid <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!impl_->ended) {
    // Draining while polling keeps the child from blocking on a full pipe; a timeout of 0 means a
    // single pass.
    impl_->Drain(timeoutMs == 0 ? 0 : 10);
    if (::waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) {
      impl_->ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  // Collects output written just before the exit.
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
  // Returns -1 while the child is running, or when it died by a signal, as after Kill.
  return impl_->ended && WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

std::string TChildProcess::Output() {
  impl_->Drain(0);
  return impl_->output;
}

}  // namespace vq::test

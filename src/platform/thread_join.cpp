/*
 * Ends stopped threads under a process-wide join switch: a thread ending itself is detached,
 * otherwise joined when allowed, else awaited on its finished signal up to the timeout, then
 * detached and counted.
 */
#include "platform/thread_join.hpp"

#include <atomic>

namespace vq::platform {

namespace {
std::atomic<bool> gThreadJoinAllowed{true};
std::atomic<int> gDetached{0};
}  // namespace

bool ThreadJoinAllowed() { return gThreadJoinAllowed.load(); }

void SetThreadJoinAllowed(bool allowed) { gThreadJoinAllowed.store(allowed); }

int TakeDetachedThreadCount() { return gDetached.exchange(0); }

bool EndStoppedThread(std::thread& thread, Event& finished, std::uint32_t timeoutMs) {
  if (!thread.joinable()) return true;
  // A thread cannot join itself, so it is detached instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return true;
  }
  if (ThreadJoinAllowed()) {
    thread.join();
    return true;
  }
  const bool confirmed = finished.Wait(timeoutMs);
  thread.detach();
  gDetached.fetch_add(1);
  return confirmed;
}

}  // namespace vq::platform

#include "platform/event.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vq::platform {

struct Event::Impl {
  std::mutex mutex;  // guards signalled
  std::condition_variable cv;
  bool signalled = false;
};

Event::Event(const std::string& name) : impl_(std::make_unique<Impl>()), name_(name) {}
Event::~Event() = default;

void Event::Set() {
  // Notified under the lock: a waiter may free the event as soon as its wait returns,
  // and it cannot return before the lock is released.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = true;
  impl_->cv.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = false;
}

std::uintptr_t Event::NativeHandle() const { return 0; }

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->signalled;
}

bool Event::Wait(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (timeoutMs == kInfinite) {
    impl_->cv.wait(lock, [this] { return impl_->signalled; });
    return true;
  }
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return impl_->signalled; });
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // On the steady clock this is a single wait to an absolute monotonic time.
  return impl_->cv.wait_until(lock, deadline, [this] { return impl_->signalled; });
}

}  // namespace vq::platform

// The point where a test's threads start together. std::latch and std::barrier wait on an
// atomic, and MinGW's libstdc++ 12 (no futex there) can lose the wake-up of such a wait: a
// thread stayed asleep after the count had reached zero, the others long gone. A mutex and a
// condition variable have no such gap, on every build the tests run on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vq::test {

class TThreadBarrier {
 public:
  explicit TThreadBarrier(std::size_t count) : waiting_(count) {}

  // Counts this thread in and waits until all have arrived.
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (waiting_ > 0 && --waiting_ == 0) {
      arrived_.notify_all();
      return;
    }
    arrived_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards waiting_
  std::condition_variable arrived_;
  std::size_t waiting_;
};

}  // namespace vq::test

/*
 * TOutbox is a deque guarded by one mutex, with a condition variable. Producers Push at the back;
 * the publisher takes from the front with WaitPop or TryPop and returns an undelivered message
 * with PushFront. A push into a full queue drops one message and counts it in two places:
 * pending_, which TakeDrops hands over and resets, and total_, which only grows.
 */
#include "bridge/outbox.hpp"

#include <algorithm>
#include <utility>

namespace vqtool::bridge {

// A capacity of 0 becomes 1, so the newest push is always kept.
TOutbox::TOutbox(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// The caller holds mutex_. A dropped message carrying 50 lines adds 1 to messages and 50 to items
// in both tallies.
void TOutbox::CountDropLocked(const TMessage& message) {
  for (TDrops* d : {&pending_, &total_}) {
    d->messages += 1;
    d->items += message.items;
  }
}

void TOutbox::Push(TMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each push adds exactly one message, so the size never passes capacity and one drop is
    // enough.
    if (queue_.size() >= capacity_) {
      CountDropLocked(queue_.front());
      queue_.pop_front();
    }
    queue_.push_back(std::move(message));
  }
  changed_.notify_one();
}

void TOutbox::PushFront(TMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= capacity_) {
      CountDropLocked(queue_.back());
      queue_.pop_back();
    }
    queue_.push_front(std::move(message));
  }
  changed_.notify_one();
}

bool TOutbox::WaitPop(TMessage& message, const std::function<bool()>& ready, const std::function<bool()>& other,
                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under the lock before each wait and after each wakeup; false here
  // means the deadline passed with it still false.
  if (!changed_.wait_until(lock, deadline, [&] { return closed_ || other() || (!queue_.empty() && ready()); }))
    return false;
  // A wakeup for closed_ or other() returns no message unless one is queued and ready() holds, so
  // a closed outbox still hands out ready messages.
  if (queue_.empty() || !ready()) return false;
  message = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// TryPop ignores ready() and closed_.
bool TOutbox::TryPop(TMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  message = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void TOutbox::Wake() {
  // Taking the lock orders the change before a waiter's next look at ready().
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

void TOutbox::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool TOutbox::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

TDrops TOutbox::TakeDrops() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(pending_, TDrops{});
}

TDrops TOutbox::TotalDrops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace vqtool::bridge

// The bounded queue between the bridge's poll thread and its publisher. Polling never waits
// for the network: it only takes this queue's lock for a push. While the broker is away the
// queue fills; when it is full the oldest message goes first, and what went is counted so
// that the publisher can report it once the broker is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vqtool::bridge {

struct TMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  // Report lines or records the message carries, so that a drop is told in lines too.
  std::size_t items = 1;
};

struct TDrops {
  std::uint64_t messages = 0;
  std::uint64_t items = 0;
};

class TOutbox {
 public:
  explicit TOutbox(std::size_t capacity);

  std::size_t Capacity() const { return capacity_; }
  // Queues at the end; a full queue drops its oldest message first.
  void Push(TMessage message);
  // Returns a message the publisher took but could not hand over, ahead of the rest. It may
  // push the newest message out of a full queue: the order of what is kept matters more.
  void PushFront(TMessage message);
  // Waits until a message is queued and ready() holds, or until other() holds, the deadline or
  // Close(); false without a message in all but the first case. Both are evaluated under the
  // queue's lock; whoever changes what they read calls Wake().
  bool WaitPop(TMessage& message, const std::function<bool()>& ready, const std::function<bool()>& other,
               std::chrono::steady_clock::time_point deadline);
  bool TryPop(TMessage& message);
  void Wake();
  void Close();
  bool Empty() const;
  // Drops since the last call.
  TDrops TakeDrops();
  TDrops TotalDrops() const;

 private:
  void CountDropLocked(const TMessage& message);

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards queue_, pending_, total_, closed_
  std::condition_variable changed_;
  std::deque<TMessage> queue_;
  TDrops pending_;
  TDrops total_;
  bool closed_ = false;
};

}  // namespace vqtool::bridge

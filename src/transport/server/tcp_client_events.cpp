/*
 * Keeps a bounded first-in, first-out record of client events under a lock. Add drops the oldest
 * entry when the record is full, and Next hands out and removes the oldest.
 */
#include "transport/server/tcp_client_events.hpp"

#include <utility>

namespace vq {

void TTcpClientEvents::Add(TTcpClientEvent event) {
  std::lock_guard<std::mutex> lock(FLock);
  // At kMaxClientEvents (1024) entries, adding the 1025th first drops the oldest.
  if (FEvents.size() >= kMaxClientEvents) FEvents.pop_front();
  FEvents.push_back(std::move(event));
}

bool TTcpClientEvents::Next(TTcpClientEvent& event) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FEvents.empty()) return false;
  event = std::move(FEvents.front());
  FEvents.pop_front();
  return true;
}

}  // namespace vq

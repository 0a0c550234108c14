/*
 * Answers each application-data string with the owner's handler when one is set and accepts it,
 * and otherwise keeps the string in a bounded first-in, first-out list for Take, answering "OK".
 * FCount mirrors the list's size so HasData can be read without the lock.
 */
#include "transport/server/tcp_app_mailbox.hpp"

#include <utility>

namespace vq {

std::string TTcpAppMailbox::Answer(const std::string& data) {
  TAppDataHandler handler;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The handler is copied under the lock and called after it is released, so a handler may call
    // SetHandler or Take without deadlock, and a handler replaced meanwhile still finishes this
    // call.
    handler = FHandler;
  }
  std::string response;
  if (!handler || !handler(data, response)) {
    std::lock_guard<std::mutex> lock(FLock);
    // With kMaxAppData at 100, a list of 100 still accepts, so the 101st string is kept and the
    // 102nd is refused.
    if (FList.size() <= kMaxAppData) {
      FList.push_back(data);
      FCount = FList.size();
      response = "OK";
    } else {
      response = "ERR: Too many strings";
    }
  }
  return response;
}

std::string TTcpAppMailbox::Take() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FList.empty()) return {};
  std::string data = std::move(FList.front());
  FList.pop_front();
  FCount = FList.size();
  return data;
}

void TTcpAppMailbox::SetHandler(TAppDataHandler handler) {
  std::lock_guard<std::mutex> lock(FLock);
  FHandler = std::move(handler);
}

}  // namespace vq

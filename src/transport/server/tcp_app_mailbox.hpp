// The server's mailbox for application data: the strings clients send with APPDATA, either
// answered by the owner's handler or kept for the owner to fetch.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vq {

// Returns true with `response` to answer the request, false to leave it to the default
// handling (the server's own list of application data).
using TAppDataHandler = std::function<bool(const std::string& data, std::string& response)>;

class TTcpAppMailbox {
 public:
  static constexpr std::size_t kMaxAppData = 100;  // the list takes one more: 101 strings

  // Request thread: the handler's answer, or the default one ("OK", or the refusal when the
  // list is full). The handler runs with no lock of the library held; an empty answer is
  // left to the caller.
  std::string Answer(const std::string& data);

  bool HasData() const { return FCount.load() > 0; }
  // The oldest string kept; empty when there is none.
  std::string Take();
  // An empty handler restores the default handling.
  void SetHandler(TAppDataHandler handler);

 private:
  mutable std::mutex FLock;
  std::deque<std::string> FList;  // guarded by FLock
  std::atomic<std::size_t> FCount{0};  // FList's size, written under FLock, read without it
  TAppDataHandler FHandler;       // guarded by FLock
};

}  // namespace vq

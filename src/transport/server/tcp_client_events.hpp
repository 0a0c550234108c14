// The data server's record of clients served and ended, for an owner that logs its clients.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace vq {

// One line per data connection served and per data connection ended, for an owner that logs
// its clients: "connected <host>:<port> <mode>" or "ended <host>:<port> <mode>: <why>, <n>
// lines sent".
struct TTcpClientEvent {
  bool Connected = false;
  std::string Peer;  // host:port of the client's data server
  std::string Text;
};

class TTcpClientEvents {
 public:
  // Events kept for the owner to fetch; beyond, the oldest are dropped.
  static constexpr std::size_t kMaxClientEvents = 1024;

  void Add(TTcpClientEvent event);
  // The oldest event not fetched yet; false when there is none.
  bool Next(TTcpClientEvent& event);

 private:
  std::mutex FLock;
  std::deque<TTcpClientEvent> FEvents;  // guarded by FLock
};

}  // namespace vq

// The data server's request desk: the request connections, one thread each, and who gets a
// slot when they are all taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_join.hpp"

namespace vq {

namespace platform {
class TcpConnection;
}  // namespace platform

class TTcpRequestDesk {
 public:
  // The protocol has no authentication: no host takes more than its share of request slots.
  static constexpr int kMaxRequestConnectionsPerPeer = 8;
  static constexpr int kMaxRequestConnections = 64;

  // stopping: the server's, checked under the desk's lock before a thread is started.
  TTcpRequestDesk(int logId, const std::atomic<bool>& stopping);

  // Steady milliseconds, the clock of the connections' idle times.
  static std::int64_t NowMs();

  enum class TAdmission { Taken, Refused, Stopping };
  // Accept thread: gives the connection from `peer` a slot and starts `serve` on its own
  // thread, with the clock serve keeps of its wait for the next line. With every slot it may
  // take in use, an idle connection (idle idleEvictMs or more) gives its own up first, then
  // the host holding the most yields one; else `refuse` is called, the desk's lock held.
  TAdmission Admit(const std::shared_ptr<platform::TcpConnection>& connection, const std::string& peer,
                   int idleEvictMs, const std::function<void()>& refuse,
                   std::function<void(std::shared_ptr<std::atomic<std::int64_t>>)> serve);
  // Wakes every request thread (its connection ends); Reap(true) then joins them.
  void ShutdownAll();
  // Joins the threads that ended, or all of them.
  void Reap(bool all);
  // Request connections open now.
  int Count();

 private:
  // The request threads with their connections, so that a stop can wake and join them.
  struct TRequestThread {
    std::shared_ptr<platform::TcpConnection> Connection;
    std::string Peer;
    std::unique_ptr<platform::LibraryThread> Thread;
    std::shared_ptr<std::atomic<bool>> Done;
    // Since when (steady milliseconds) the thread waits for the next request line; 0 while
    // it answers one. Written by the request thread, read by the accept thread.
    std::shared_ptr<std::atomic<std::int64_t>> IdleSince;
    bool Evicted = false;  // its slot was given to a newcomer; it is on its way out
  };
  // With the slots of `among` (a host, or all when empty) taken: frees the one idle longest,
  // if any has waited long enough, for the newcomer. FLock held.
  bool EvictIdle(const std::string& among, const std::string& newcomer, int idleEvictMs);
  // With every slot taken by connections that keep asking: the host holding the most gives up
  // its oldest connection, if it holds at least two more than the newcomer's host does
  // (newcomerHolds). FLock held.
  bool YieldToNewcomer(const std::string& newcomer, int newcomerHolds);

  const int FLogId;
  const std::atomic<bool>& FStopping;
  std::mutex FLock;
  std::vector<TRequestThread> FRequests;  // guarded by FLock
};

}  // namespace vq

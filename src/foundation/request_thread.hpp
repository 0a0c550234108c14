// A management request that runs on a thread of its own (the probe of a silent card, the
// hard-feature query of an ESP card), so that the caller's poll never waits for the network.
// The owner joins it; it never frees itself, so nothing it touches can be gone before it ends.
// A cancel ends its wait for the card's answer at once (a connect still on its way ends within
// its deadline), so a close does not wait ten seconds for a card that does not answer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread_join.hpp"

namespace vq {

namespace platform {
class TcpConnection;
}

// The connection a request is waiting on, so that another thread can end the wait.
class TVQ_RequestCancel {
 public:
  // A request's connection attached for the scope of its wait; a null cancel attaches nothing.
  class TScope {
   public:
    TScope(TVQ_RequestCancel* cancel, platform::TcpConnection* connection)
        : FCancel(cancel), FAttached(cancel == nullptr || cancel->Attach(connection)) {}
    ~TScope() {
      if (FCancel != nullptr && FAttached) FCancel->Detach();
    }
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;
    // false: cancelled already; the request is not to be sent.
    bool Attached() const { return FAttached; }

   private:
    TVQ_RequestCancel* const FCancel;
    const bool FAttached;
  };

  // false: cancelled already; the request is not to be sent.
  bool Attach(platform::TcpConnection* connection);
  void Detach();
  void Cancel();
  void Reset();

 private:
  std::mutex FLock;
  platform::TcpConnection* FConnection = nullptr;  // guarded by FLock
  bool FCancelled = false;                         // guarded by FLock
};

class TVQ_RequestThread {
 public:
  // A request waits at most a connect and an answer time; a cancel shortens the answer.
  static constexpr std::uint32_t kEndWaitMs = 4000;
  TVQ_RequestThread() = default;
  ~TVQ_RequestThread() { CancelAndJoin(); }
  TVQ_RequestThread(const TVQ_RequestThread&) = delete;
  TVQ_RequestThread& operator=(const TVQ_RequestThread&) = delete;

  // Runs `request` on a new thread; false (nothing started) while the last one still runs.
  bool Start(std::function<void(TVQ_RequestCancel&)> request);
  bool Running() const { return FRunning; }
  void Join();
  void CancelAndJoin();

 private:
  TVQ_RequestCancel FCancel;
  std::atomic<bool> FRunning{false};
  // Start may come from the data thread (hard-feature query) while the caller's thread joins.
  std::mutex FLock;
  platform::LibraryThread FThread;  // guarded by FLock
};

}  // namespace vq

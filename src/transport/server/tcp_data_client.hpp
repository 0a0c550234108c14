// One data connection of the data server: listed and fed by the client fan-out, written by the
// network writer. Its queue is the one thing both touch, under the connection's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/tcp_server_request.hpp"
#include "transport/server/tcp_client_events.hpp"

namespace vq {

namespace platform {
class TcpConnection;
}  // namespace platform

class TTimePrefix;

// A socket error on one of the server's connections, as the server tells it.
std::string TcpServerSocketText(int error);

// The bytes queued for the live lines of one host's connections.
struct TTcpHostBudget {
  std::string Host;
  std::atomic<std::size_t> Bytes{0};
};

class TTcpDataClient {
 public:
  using TClock = std::chrono::steady_clock;
  // What a queued line costs beyond its text (its share pointer, its block, the queue's slot).
  static constexpr std::size_t kLineOverhead = 96;

  // serverBytes: the server's count of the bytes queued for live lines, kept along with the
  // client's own; it outlives the client's queue.
  TTcpDataClient(std::shared_ptr<platform::TcpConnection> connection, const std::string& host, std::uint16_t port,
                 const TTcpConnectOptions& options, std::atomic<std::size_t>& serverBytes);

  const std::shared_ptr<platform::TcpConnection> Connection;
  const std::string Host;
  const std::uint16_t Port;
  const TTcpConnectOptions Options;

  // The fan-out's bookkeeping, under its lock.
  bool Sent7901 = false;
  bool Sent7902 = false;
  std::int32_t SendCount = 0;
  std::vector<std::uint64_t> ListedLogs;
  // Live lines are counted against the host's and the server's bounds; archive pieces are
  // bounded by their transfer's window instead. Set before the connection is listed.
  std::shared_ptr<TTcpHostBudget> Budget;
  // Connections of one group have equal prefixes: set before the connection is listed.
  std::uint64_t FormatGroup = 0;
  // The time prefixes asked for, shared with every connection asking with the same picture:
  // set before the connection is listed, used under the fan-out's lock.
  std::shared_ptr<TTimePrefix> UtcPrefix, TrvPrefix;

  std::atomic<bool> Failed{false};
  std::atomic<bool> Removed{false};
  // An archive transfer (a request thread's) is queuing to the connection.
  std::atomic<bool> Transferring{false};

  // The network writer's only: since when the queue waits for room on the connection.
  TClock::time_point WaitingSince{};
  bool Waiting = false;
  // Statistics: written by the network writer, read by the caller's thread.
  std::atomic<std::uint64_t> StringCount{0};
  std::atomic<double> TimeSumMicro{0};

  std::string Text() const;
  // The event of the connection's start, or of its end and why.
  TTcpClientEvent Event(bool connected, const std::string& why) const;
  std::size_t ChargeOf(const std::string& chunk) const { return Budget ? chunk.size() + kLineOverhead : 0; }
  // The charge of the live lines queued now.
  std::size_t Cost() const { return FCost.load(); }

  // ---- the queue, each call under FQueueLock ----
  // A live line (charge: its cost against the bounds, 0 for none). False when the queue was
  // given up; first: the queue was empty, the writer has to be woken.
  bool Push(std::shared_ptr<const std::string> chunk, std::size_t charge, bool& first);
  // A piece of an archive transfer, once less than `window` bytes wait before it: false when
  // the client failed, was removed, the server stops, or nothing left within `patience`.
  // target: the count the piece's sending makes, for WaitSent.
  bool PushPaced(std::shared_ptr<const std::string> chunk, std::size_t window, std::chrono::milliseconds patience,
                 const std::atomic<bool>& stopping, bool& first, std::uint64_t& target);
  // True once the pieces up to target are sent; false as PushPaced.
  bool WaitSent(std::uint64_t target, std::chrono::milliseconds patience, const std::atomic<bool>& stopping);
  // The queue is given up: nothing is queued or counted any more. The first message is kept.
  void Fail(const std::string& message);
  // Removed by its server: the queue given up, the connection closed. False with the error
  // when the close failed.
  bool Stop(std::string& error);
  std::string ErrorMessage() const;
  std::size_t Remaining() const;
  std::size_t QueuedBytes() const;

  // ---- the network writer's side ----
  struct TQueueState {
    bool HasChunks = false;
    std::size_t Bytes = 0;
    TClock::time_point FirstQueuedAt{};
  };
  TQueueState State() const;
  // Appends the head of the queue to `into`, up to `most` bytes in all.
  void Gather(std::string& into, std::size_t most) const;
  // `sent` bytes of the head left on the connection in one send that took `micro`.
  void TakeSent(std::size_t sent, double micro);

 private:
  // FQueueLock held.
  void Release();
  // Waits until done() or the transfer cannot go on; true for done. FQueueLock held by lock.
  template <class TDone>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience, const std::atomic<bool>& stopping,
               TDone done);

  std::atomic<std::size_t>& FServerBytes;

  mutable std::mutex FQueueLock;
  std::condition_variable FFlushed;                        // a chunk left the queue, or the client failed
  std::deque<std::shared_ptr<const std::string>> FChunks;  // guarded by FQueueLock
  std::size_t FHeadOffset = 0;                             // guarded by FQueueLock
  std::size_t FQueuedBytes = 0;                            // guarded by FQueueLock
  std::uint64_t FChunksQueued = 0;                         // guarded by FQueueLock
  std::uint64_t FChunksSent = 0;                           // guarded by FQueueLock
  TClock::time_point FFirstQueuedAt{};                     // guarded by FQueueLock: when the queue last filled
  std::string FErrorMessage;                               // guarded by FQueueLock
  bool FReleased = false;                                  // guarded by FQueueLock
  std::atomic<std::size_t> FCost{0};                       // written under FQueueLock
};

}  // namespace vq

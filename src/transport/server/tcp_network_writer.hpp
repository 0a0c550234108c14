// The data server's network writer: one thread that owns the writing to every data connection.
// It waits on all of them at once, writes each one's queue with one send per pass, and gives up
// a client that went away or stopped taking data (kSendTimeoutMs for live lines,
// TTcpServerLimits::ArchiveStallMs for an archive transfer, which its reader paces).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/thread_join.hpp"
#include "transport/server/tcp_server_limits.hpp"

namespace vq {

namespace platform {
class SocketPoller;
}  // namespace platform

class TTcpClientFanOut;
class TTcpDataClient;

class TTcpNetworkWriter {
 public:
  static constexpr int kSendTimeoutMs = 500;
  // A connection's lines are written together once the first has waited this long or this
  // much has gathered: a send per line to each of many clients would cost more than the lines.
  static constexpr int kCoalesceMs = 4;
  static constexpr std::size_t kCoalesceBytes = 16 * 1024;

  // limits, stopping: the server's. fanOut: the connections to write to.
  TTcpNetworkWriter(int logId, const TTcpServerLimits& limits, const std::atomic<bool>& stopping,
                    TTcpClientFanOut& fanOut);
  ~TTcpNetworkWriter();
  TTcpNetworkWriter(const TTcpNetworkWriter&) = delete;
  TTcpNetworkWriter& operator=(const TTcpNetworkWriter&) = delete;

  // Caller's thread, as the server starts and stops. The thread ends once the server stops and
  // the fan-out lists no connection any more.
  void Start();
  void Stop();
  // Any thread while the writer runs (a no-op while it does not): something to write, or a
  // connection gone from the list.
  void Wake();
  // Passes since the start: an idle writer makes about one a second.
  std::uint64_t Passes() const { return FPasses.load(); }

 private:
  void Loop();
  // How long a connection may take nothing of what waits for it before it is given up.
  int StallMs(const TTcpDataClient& client) const;
  // One send of what waits for `client`, once the poller found room for it.
  void Send(TTcpDataClient& client);

  const int FLogId;
  const TTcpServerLimits& FLimits;
  const std::atomic<bool>& FStopping;
  TTcpClientFanOut& FFanOut;

  // Made by Start and freed by Stop on the caller's thread, once the thread has ended: used by
  // the thread and by Wake in between.
  std::unique_ptr<platform::SocketPoller> FPoller;
  platform::LibraryThread FThread;
  std::atomic<bool> FWakePending{false};
  std::atomic<std::uint64_t> FPasses{0};
  std::string FScratch;  // the writer's thread only: one send's bytes
};

}  // namespace vq

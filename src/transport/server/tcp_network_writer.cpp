#include "transport/server/tcp_network_writer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "transport/server/tcp_client_fanout.hpp"

namespace vq {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kIdlePassMs = 1000;
constexpr std::size_t kSendChunk = 256 * 1024;

}  // namespace

TTcpNetworkWriter::TTcpNetworkWriter(int logId, const TTcpServerLimits& limits, const std::atomic<bool>& stopping,
                                     TTcpClientFanOut& fanOut)
    : FLogId(logId), FLimits(limits), FStopping(stopping), FFanOut(fanOut) {}

TTcpNetworkWriter::~TTcpNetworkWriter() = default;

void TTcpNetworkWriter::Start() {
  FPoller = std::make_unique<platform::SocketPoller>();
  FThread.Start([this] { Loop(); });
}

void TTcpNetworkWriter::Stop() {
  Wake();
  FThread.End();
  FPoller.reset();
}

void TTcpNetworkWriter::Wake() {
  // Many lines queued between two passes cost one wake-up.
  if (!FWakePending.exchange(true) && FPoller) FPoller->Wake();
}

int TTcpNetworkWriter::StallMs(const TTcpDataClient& client) const {
  return client.Options.Mode == kTcpModeArchive ? FLimits.ArchiveStallMs : kSendTimeoutMs;
}

void TTcpNetworkWriter::Loop() {
  std::vector<std::shared_ptr<TTcpDataClient>> clients;
  std::vector<platform::TcpConnection*> connections;
  std::vector<bool> wantWrite;
  std::vector<std::uint8_t> ready;
  std::vector<char> sink(64 * 1024);
  for (;;) {
    FWakePending = false;
    ++FPasses;
    FFanOut.Snapshot(clients);
    if (FStopping && clients.empty()) break;
    connections.clear();
    wantWrite.clear();
    int timeoutMs = kIdlePassMs;
    const auto now = SteadyClock::now();
    for (const auto& c : clients) {
      connections.push_back(c->Connection.get());
      const TTcpDataClient::TQueueState queue = c->State();
      bool due = queue.HasChunks && !c->Failed;
      // A write in progress goes on; a fresh queue waits a moment for the lines behind it.
      if (due && !c->Waiting && queue.Bytes < kCoalesceBytes && !FStopping) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - queue.FirstQueuedAt).count();
        if (waited < kCoalesceMs) {
          due = false;
          timeoutMs = std::min<int>(timeoutMs, static_cast<int>(kCoalesceMs - waited));
        }
      }
      wantWrite.push_back(due);
    }
    // A client with data waiting is looked at again when its time to take some would run out.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      TTcpDataClient& c = *clients[i];
      if (!wantWrite[i]) {
        c.Waiting = false;
        continue;
      }
      if (!c.Waiting) {
        c.Waiting = true;
        c.WaitingSince = now;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            c.WaitingSince + std::chrono::milliseconds(StallMs(c)) - now)
                            .count();
      timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<long long>(left, 0)) + 1);
    }
    if (const int e = FPoller->Wait(connections, wantWrite, ready, timeoutMs); e != 0) {
      log::Error(FLogId, "TCP-Server network wait failed: " + OneLine(platform::SystemErrorText(e)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      TTcpDataClient& c = *clients[i];
      if (c.Failed || c.Removed) continue;
      if ((ready[i] & platform::SocketPoller::kReadable) != 0) {
        // A data connection carries nothing towards the server: what comes is dropped, and
        // the end of the stream is the client going away.
        // Taken in large bites: a peer flooding its data connection must not make this thread
        // come round once for every few hundred bytes.
        std::size_t read = 0;
        const int e = c.Connection->Read(sink.data(), sink.size(), read, 0);
        if (e != 0) {
          c.Fail(e == platform::syserr::kConnectionClosed ? "TCP connection closed by the client"
                                                          : TcpServerSocketText(e));
          continue;
        }
      }
      if ((ready[i] & platform::SocketPoller::kEnded) != 0) {
        c.Fail("TCP connection ended");
        continue;
      }
      if (!wantWrite[i]) continue;
      if ((ready[i] & platform::SocketPoller::kWritable) == 0) {
        if (SteadyClock::now() - c.WaitingSince < std::chrono::milliseconds(StallMs(c))) continue;
        if (c.Options.Mode == kTcpModeArchive)
          c.Fail("the reader at " + c.Host + ":" + std::to_string(c.Port) + " took no archive data for " +
                 std::to_string(StallMs(c)) + " ms");
        else
          c.Fail("Writing to " + c.Host + ":" + std::to_string(c.Port) + " timed out");
        continue;
      }
      Send(c);
    }
    clients.clear();
  }
}

void TTcpNetworkWriter::Send(TTcpDataClient& client) {
  // As much of the queue as fits the chunk. One buffer serves every connection in turn, so
  // that many connections do not each keep one of their own.
  FScratch.clear();
  client.Gather(FScratch, kSendChunk);
  if (FScratch.empty()) return;
  const auto started = SteadyClock::now();
  std::size_t sent = 0;
  const int e = client.Connection->SendSome(FScratch.data(), FScratch.size(), sent);
  const double micro = std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count();
  if (e != 0) {
    client.Fail(TcpServerSocketText(e));
    return;
  }
  if (sent == 0) return;
  client.WaitingSince = SteadyClock::now();
  client.TakeSent(sent, micro);
}

}  // namespace vq

/*
 * Implements one data connection's queue of shared chunks under FQueueLock. Push and PushPaced
 * append chunks, while Gather and TakeSent let the network writer read and drop the sent head.
 * Live-line charges are added to the connection, its host budget and the server counter together,
 * and taken back per sent chunk or all at once by Release. FFlushed wakes paced pushers and
 * WaitSent when chunks leave or the connection fails or is removed.
 */
#include "transport/server/tcp_data_client.hpp"

#include <algorithm>

#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/network_request.hpp"

namespace vq {

// Running out of open files gets a plain text of its own; every other error goes through the
// shared network wording.
std::string TcpServerSocketText(int error) {
  if (error == platform::syserr::kSocketTooManyOpen || error == platform::syserr::kTooManyOpenFiles)
    return "the server is at its limit of open files";
  return NetworkSocketErrorText(error, OneLine(platform::SystemErrorText(error)), "No connection to data server",
                                "TCP-Server");
}

TTcpDataClient::TTcpDataClient(std::shared_ptr<platform::TcpConnection> connection, const std::string& host,
                               std::uint16_t port, const TTcpConnectOptions& options,
                               std::atomic<std::size_t>& serverBytes)
    : Connection(std::move(connection)), Host(host), Port(port), Options(options), FServerBytes(serverBytes) {}

std::string TTcpDataClient::Text() const {
  return "TcpDataClient: Peer=" + Host + ":" + std::to_string(Port) + ", Mode=" + TcpModeText(Options.Mode);
}

TTcpClientEvent TTcpDataClient::Event(bool connected, const std::string& why) const {
  TTcpClientEvent event;
  event.Connected = connected;
  event.Peer = Host + ":" + std::to_string(Port);
  event.Text = (connected ? "connected " : "ended ") + event.Peer + " " + TcpModeText(Options.Mode);
  if (!connected) event.Text += ": " + why + ", " + std::to_string(StringCount.load()) + " lines sent";
  return event;
}

void TTcpDataClient::Release() {
  // Runs at most once, from Fail or Stop; afterwards Push and TakeSent see FReleased and neither
  // queue nor count anything more.
  if (FReleased) return;
  FReleased = true;
  // Subtracts the whole outstanding charge from the host budget and the server counter at once, so
  // both stay equal to the sum over live queues.
  const std::size_t cost = FCost.exchange(0);
  if (Budget) Budget->Bytes -= cost;
  FServerBytes -= cost;
  FChunks.clear();
  FHeadOffset = 0;
  FQueuedBytes = 0;
}

bool TTcpDataClient::Push(std::shared_ptr<const std::string> chunk, std::size_t charge, bool& first) {
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FReleased) return false;
  // An empty queue before this push means the writer may be idle; the caller uses `first` to wake
  // it.
  first = FChunks.empty();
  if (first) FFirstQueuedAt = TClock::now();
  FQueuedBytes += chunk->size();
  FCost += charge;
  if (Budget) Budget->Bytes += charge;
  FServerBytes += charge;
  FChunks.push_back(std::move(chunk));
  ++FChunksQueued;
  return true;
}

template <class TDone>
bool TTcpDataClient::WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience,
                             const std::atomic<bool>& stopping, TDone done) {
  // Failure, removal and stopping also end the wait, but the result is true only when done() holds
  // and none of them does; a timeout gives false.
  return FFlushed.wait_for(lock, patience, [&] { return done() || Failed || Removed || stopping; }) && !Failed &&
         !Removed && !stopping;
}

bool TTcpDataClient::PushPaced(std::shared_ptr<const std::string> chunk, std::size_t window,
                               std::chrono::milliseconds patience, const std::atomic<bool>& stopping, bool& first,
                               std::uint64_t& target) {
  std::unique_lock<std::mutex> lock(FQueueLock);
  // Archive pieces carry no charge; the window counts FQueuedBytes, which includes the unsent rest
  // of the head.
  if (!WaitFor(lock, patience, stopping, [&] { return FQueuedBytes < window; }) || FReleased) return false;
  first = FChunks.empty();
  if (first) FFirstQueuedAt = TClock::now();
  FQueuedBytes += chunk->size();
  FChunks.push_back(std::move(chunk));
  // The piece's ordinal, e.g. 3 for the third piece, is what WaitSent compares FChunksSent
  // against.
  target = ++FChunksQueued;
  return true;
}

bool TTcpDataClient::WaitSent(std::uint64_t target, std::chrono::milliseconds patience,
                              const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(FQueueLock);
  return WaitFor(lock, patience, stopping, [&] { return FChunksSent >= target; });
}

void TTcpDataClient::Fail(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FErrorMessage.empty()) FErrorMessage = message;
    Failed = true;
    Release();
  }
  FFlushed.notify_all();
}

bool TTcpDataClient::Stop(std::string& error) {
  // Set before the waiters are woken, so WaitFor returns false for them.
  Removed = true;
  Connection->Shutdown();
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    Release();
  }
  FFlushed.notify_all();
  // A close that finds no socket counts as done.
  if (const int e = Connection->Close(); e != 0 && e != platform::syserr::kNotSocket) {
    error = "ERR Disconnect from data server failed: " + OneLine(platform::SystemErrorText(e));
    return false;
  }
  return true;
}

std::string TTcpDataClient::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FErrorMessage;
}

std::size_t TTcpDataClient::Remaining() const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FChunks.size();
}

std::size_t TTcpDataClient::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FQueuedBytes;
}

TTcpDataClient::TQueueState TTcpDataClient::State() const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return {!FChunks.empty(), FQueuedBytes, FFirstQueuedAt};
}

void TTcpDataClient::Gather(std::string& into, std::size_t most) const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  std::size_t offset = FHeadOffset;
  // Starts past FHeadOffset: with a head of 10 bytes, offset 4 and most 100, it appends 6 bytes,
  // then the following chunks; nothing is removed here.
  for (const auto& chunk : FChunks) {
    const std::size_t take = std::min(chunk->size() - offset, most - into.size());
    into.append(*chunk, offset, take);
    offset = 0;
    if (into.size() >= most) break;
  }
}

void TTcpDataClient::TakeSent(std::size_t sent, double micro) {
  std::uint64_t lines = 0;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    // A queue given up meanwhile was emptied and uncounted already.
    if (FReleased) return;
    std::size_t left = sent;
    FQueuedBytes -= sent;
    std::size_t freed = 0;
    // With chunks of 10 and 20 bytes, offset 4 and 16 sent, the 6 left of the head are popped,
    // then the offset becomes 10 in the next chunk.
    while (left > 0 && !FChunks.empty()) {
      const std::size_t rest = FChunks.front()->size() - FHeadOffset;
      if (left < rest) {
        FHeadOffset += left;
        break;
      }
      left -= rest;
      // The charge is recomputed from the chunk with ChargeOf rather than remembered.
      freed += ChargeOf(*FChunks.front());
      FChunks.pop_front();
      FHeadOffset = 0;
      ++FChunksSent;
      ++lines;
    }
    FCost -= freed;
    if (Budget) Budget->Bytes -= freed;
    FServerBytes -= freed;
  }
  StringCount += lines;
  // The load-then-store is not one atomic add; it relies on only the network writer writing this
  // sum.
  TimeSumMicro = TimeSumMicro.load() + micro;
  FFlushed.notify_all();
}

}  // namespace vq

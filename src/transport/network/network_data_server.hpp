// The server a network card connects back to with its measurement data. It listens on all
// local addresses, takes only connections that come from the card's own address (any other
// host could otherwise replace the card's stream or end the source) and reads the card's
// connection on one data thread.
//
// Threads: the owner (the caller's thread) starts and stops; the accept thread accepts,
// replaces and joins the data thread; the data thread reads and hands the bytes to the sink.
// Stop joins both, so no thread outlives the server and none frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.hpp"
#include "platform/socket.hpp"
#include "platform/thread_join.hpp"

namespace vq {

// What the data thread reports; called on the data thread (Refused on the accept thread).
class TVQ_NetworkDataSink {
 public:
  virtual ~TVQ_NetworkDataSink() = default;
  virtual void DataConnected(const std::string& peer, std::uint16_t peerPort) = 0;
  // One read: whatever arrived within the read time-out (empty when nothing did).
  virtual void DataReceived(std::string_view bytes) = 0;
  // The connection ended; `replaced`: a newer connection of the card took its place.
  virtual void DataDropped(bool replaced) = 0;
  virtual void Refused(const std::string& peer, std::uint16_t peerPort) = 0;
};

class TVQ_NetworkDataServer {
 public:
  static constexpr int kReadTimeoutMs = 1000;
  static constexpr std::size_t kReadChunk = 64 * 1024;

  TVQ_NetworkDataServer(TVQ_NetworkDataSink& sink, std::string cardAddress);
  ~TVQ_NetworkDataServer();  // stops
  TVQ_NetworkDataServer(const TVQ_NetworkDataServer&) = delete;
  TVQ_NetworkDataServer& operator=(const TVQ_NetworkDataServer&) = delete;

  // port 0: the system picks one (Port() tells which). A mapped socket error, 0 on success.
  int Start(std::uint16_t port);
  // Closes the listener and the data connection and joins both threads. Never call it from
  // the sink: the data thread would wait for itself.
  void Stop();
  // No new connections; the data connection stays. Safe from the data thread.
  void StopListening() { FListener.Close(); }
  bool Active() const { return FActive; }
  std::uint16_t Port() const { return FPort; }
  bool DataConnected() const { return FDataConnected; }
  // Ends the data connection (the sink is told as for a drop). Safe from any thread.
  void CloseDataConnection();

 private:
  void AcceptLoop();
  void DataLoop(std::shared_ptr<platform::TcpConnection> connection);
  void EndDataThread(bool replaced);

  TVQ_NetworkDataSink& FSink;
  const std::string FCardAddress;
  platform::TcpListener FListener;
  std::uint16_t FPort = 0;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FDataConnected{false};
  platform::LibraryThread FAcceptThread;  // started and ended by the owner
  // Guards FData; the data thread itself is started and joined by the accept thread only.
  std::mutex FDataLock;
  std::shared_ptr<platform::TcpConnection> FData;
  platform::LibraryThread FDataThread;  // accept thread only
  std::atomic<bool> FReplacing{false};
  std::atomic<bool> FDataShutdown{false};  // set under FDataLock before the data connection's Shutdown
};

}  // namespace vq

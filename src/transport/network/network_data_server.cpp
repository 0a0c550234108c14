/*
 * Accepts the card's connection back and reads its data on one thread. Start listens and runs
 * AcceptLoop on the accept thread. Each accepted connection from the card's address replaces the
 * previous one: EndDataThread shuts down and joins the old data thread before the new connection
 * goes into FData and DataLoop starts. DataLoop passes every read, empty ones included, to the
 * sink until an error or a shutdown. Stop closes the listener to end the blocking Accept, and
 * AcceptLoop ends the last data thread on its way out.
 */
#include "transport/network/network_data_server.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace vq {

TVQ_NetworkDataServer::TVQ_NetworkDataServer(TVQ_NetworkDataSink& sink, std::string cardAddress)
    : FSink(sink), FCardAddress(std::move(cardAddress)) {}

TVQ_NetworkDataServer::~TVQ_NetworkDataServer() { Stop(); }

int TVQ_NetworkDataServer::Start(std::uint16_t port) {
  // A second Start returns 0 without listening again, whatever port it is given.
  if (FActive) return 0;
  const int error = FListener.Listen("", port);
  if (error != 0) return error;
  // For port 0 this is the port the system chose.
  FPort = FListener.Port();
  FStopping = false;
  FActive = true;
  FAcceptThread.Start([this] { AcceptLoop(); });
  return 0;
}

void TVQ_NetworkDataServer::Stop() {
  FStopping = true;
  FListener.Close();
  FAcceptThread.End();
  FActive = false;
}

void TVQ_NetworkDataServer::CloseDataConnection() {
  std::lock_guard<std::mutex> lock(FDataLock);
  if (!FData) return;
  FDataShutdown = true;
  FData->Shutdown();
}

void TVQ_NetworkDataServer::AcceptLoop() {
  while (!FStopping) {
    std::unique_ptr<platform::TcpConnection> accepted;
    const int error = FListener.Accept(accepted, -1);
    // Closing the listener makes the blocking Accept return; the loop then ends whatever error
    // that Accept gave.
    if (FStopping || !FListener.IsOpen()) break;
    if (error != 0 || !accepted) {
      // A failed accept (a connection reset before it was taken) must not spin.
      platform::SleepMs(10);
      continue;
    }
    if (accepted->PeerAddress() != FCardAddress) {
      FSink.Refused(accepted->PeerAddress(), accepted->PeerPort());
      accepted->Close();
      continue;
    }
    // Passing true makes the old data loop report DataDropped(true), so the sink treats the drop
    // as a replacement.
    EndDataThread(true);
    // Shared between FData and the data thread, so EndDataThread can release FData while DataLoop
    // still uses its own copy.
    std::shared_ptr<platform::TcpConnection> connection(std::move(accepted));
    {
      std::lock_guard<std::mutex> lock(FDataLock);
      FData = connection;
      FDataShutdown = false;
    }
    FDataThread.Start([this, connection] { DataLoop(connection); });
  }
  EndDataThread(false);
}

void TVQ_NetworkDataServer::EndDataThread(bool replaced) {
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    if (FData) {
      // FReplacing and FDataShutdown are set before Shutdown so that DataLoop sees them once its
      // read returns.
      FReplacing = replaced;
      FDataShutdown = true;
      FData->Shutdown();
    }
  }
  // The join runs outside FDataLock: the sink may call CloseDataConnection, which takes that lock,
  // on the data thread being joined.
  FDataThread.End();
  std::lock_guard<std::mutex> lock(FDataLock);
  FData.reset();
  FReplacing = false;
}

void TVQ_NetworkDataServer::DataLoop(std::shared_ptr<platform::TcpConnection> connection) {
  FDataConnected = true;
  FSink.DataConnected(connection->PeerAddress(), connection->PeerPort());
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    std::size_t read = 0;
    const int error = connection->Read(buffer.data(), buffer.size(), read, kReadTimeoutMs);
    if (error != 0) break;
    if (read == 0) {
      // Shutdown ends a read as a time-out does; only a real time-out is an empty read.
      if (FDataShutdown || FStopping) break;
    }
    FSink.DataReceived(std::string_view(buffer.data(), read));
  }
  connection->Shutdown();
  FDataConnected = false;
  // A drop during Stop is reported as a replacement too, so the sink does not handle it as an
  // unexpected loss.
  FSink.DataDropped(FReplacing || FStopping);
}

}  // namespace vq

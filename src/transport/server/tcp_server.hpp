// A source's TCP data server: other programs (usually another instance of this library) ask
// on its request port for a data connection back to them, and receive the source's report
// lines, its log lines, or records of its archive there.
//
// Threads:
// - the caller's thread (polling the source, under its gate) distributes through the client
//   fan-out; it never writes to a socket;
// - the network writer's thread owns the writing to every data connection;
// - an accept thread, and one request thread per request connection, which answer requests,
//   open the connections back (connect and the "AUTH=VQ-TCP-Server" line), stream archive
//   records through the connection's queue, and call the application-data handler without
//   any lock of the library held.
// Stop wakes and joins every one of them: no handler runs after StopServer has returned.
//
// This class is the front; its parts each own their lock and what it guards:
// - the client fan-out (TTcpClientFanOut): the data connections served, their budgets and
//   the distribution of lines to them; each connection's queue (TTcpDataClient) has a lock
//   of its own;
// - the network writer (TTcpNetworkWriter): its thread and its poller;
// - the request desk (TTcpRequestDesk): the request connections and their slots;
// - the application-data mailbox (TTcpAppMailbox), the archive host (TTcpArchiveHost), the
//   client events (TTcpClientEvents) and the last error (TTcpServerError).
// Lock order, outer first; a lock not listed under another is never taken while it is held:
// 1. the fan-out's lock
// 2.   one connection's queue lock (never two at once)
// The writer's wake-up takes no lock and is called with none of the server's held. The
// request desk's, the mailbox's, the archive host's, the events' and the error's lock are each
// taken with no other lock of the server held (the request desk and the archive host log
// under theirs: the logger's lock comes after every lock of the server).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/datetime.hpp"
#include "foundation/vq_types.hpp"
#include "platform/thread_join.hpp"
#include "protocol/tcp_server_request.hpp"
#include "transport/server/tcp_app_mailbox.hpp"
#include "transport/server/tcp_archive_host.hpp"
#include "transport/server/tcp_client_events.hpp"
#include "transport/server/tcp_client_fanout.hpp"
#include "transport/server/tcp_data_client.hpp"
#include "transport/server/tcp_network_writer.hpp"
#include "transport/server/tcp_request_desk.hpp"
#include "transport/server/tcp_server_error.hpp"
#include "transport/server/tcp_server_limits.hpp"

namespace vq {

namespace platform {
class TcpListener;
}  // namespace platform

class TVQ_TcpServer {
 public:
  static constexpr int kSendTimeoutMs = TTcpNetworkWriter::kSendTimeoutMs;
  static constexpr int kConnectTimeoutMs = 5000;
  // A request is one short line; anything longer is no request and ends the connection.
  static constexpr std::size_t kMaxRequestLine = 8 * 1024;
  static constexpr int kMaxConnectionsPerPeer = TTcpClientFanOut::kMaxConnectionsPerPeer;
  static constexpr int kMaxConnections = TTcpClientFanOut::kMaxConnections;
  static constexpr int kMaxRequestConnectionsPerPeer = TTcpRequestDesk::kMaxRequestConnectionsPerPeer;
  static constexpr int kMaxRequestConnections = TTcpRequestDesk::kMaxRequestConnections;
  static constexpr std::size_t kMaxAppData = TTcpAppMailbox::kMaxAppData;
  static constexpr std::size_t kLineOverhead = TTcpDataClient::kLineOverhead;
  // Open files left to the rest of the process when the server takes another connection.
  static constexpr std::uint64_t kDescriptorReserve = 64;
  // The open-file limit the server asks for: every connection it may hold at full caps, twice
  // (a socket and its wake-up), with the reserve.
  static constexpr std::uint64_t kDescriptorsWanted = 4096;
  // Events kept for the owner to fetch; beyond, the oldest are dropped.
  static constexpr std::size_t kMaxClientEvents = TTcpClientEvents::kMaxClientEvents;
  static constexpr int kCoalesceMs = TTcpNetworkWriter::kCoalesceMs;
  static constexpr std::size_t kCoalesceBytes = TTcpNetworkWriter::kCoalesceBytes;
  // An archive transfer queues no more than this ahead of what the client has taken, in
  // pieces of at most kArchivePiece: a record of any size is never held whole.
  static constexpr std::size_t kArchiveWindow = 1024 * 1024;
  static constexpr std::size_t kArchivePiece = 64 * 1024;

  explicit TVQ_TcpServer(int logId);
  ~TVQ_TcpServer();
  TVQ_TcpServer(const TVQ_TcpServer&) = delete;
  TVQ_TcpServer& operator=(const TVQ_TcpServer&) = delete;

  // ---- caller's thread ----
  // port 0: the system picks one; Port() tells which. address: the local IPv4 address to
  // listen on, "" for all.
  bool StartServer(std::uint16_t port, const std::string& address = {});
  bool StopServer();
  bool Active() const { return FActive; }
  std::uint16_t Port() const { return FPort; }
  void SetLowLevelLog(bool value) { FLowLevelLog = value; }
  // While the server is stopped only: its threads read the limits without a lock.
  void SetLimits(const TTcpServerLimits& limits) { FLimits = limits; }
  const TTcpServerLimits& Limits() const { return FLimits; }
  // Called on a request thread between the slot's reservation and the connect back (tests
  // hold requests there to meet each other). While the server is stopped only.
  void SetConnectBackHook(std::function<void()> hook) { FConnectBackHook = std::move(hook); }

  void TakeDllData(const std::string& line) { FFanOut.TakeDllData(line); }
  // cardTime: the line's card time, NaN when it has none.
  void TakeLogData(const std::string& line, int logType, double cardTime) {
    FFanOut.TakeLogData(line, logType, cardTime);
  }
  void SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode) {
    FFanOut.SaveLogData(line, logType, code, subCode);
  }
  void ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode) {
    FFanOut.ClearLogData(logType, code, subCode);
  }

  void ArchiveData(const std::string& entry) { FArchive.ArchiveData(entry); }
  // A report payload: the archive makes its entry, or tells why it takes none. Only queued
  // here; the archive's own writer thread writes the files.
  void ArchivePayload(std::string_view payload) { FArchive.ArchivePayload(payload); }
  void SetStorageEnabled(bool enabled) { FArchive.SetStorageEnabled(enabled); }
  // Empty when taken; the refusal text while an archive is in use on another root, or why
  // the archive could not be created there while the server runs.
  std::string SetStorageRoot(const std::string& root) { return FArchive.SetStorageRoot(root); }
  // Why the running server has no archive (another program holds its root, say); empty
  // while it has one or does not run. Switching archiving on, or a new root, tries again.
  std::string ArchiveFailure() const { return FArchive.Failure(); }
  std::string StoragePath() const { return FArchive.StoragePath(); }
  // The archive's clock (UTC), taken by the next StartServer; the system's when never set.
  void SetArchiveClock(std::function<TDateTime()> clock) { FArchive.SetClock(std::move(clock)); }

  bool HasAppData() const { return FAppData.HasData(); }
  std::string GetAppData() { return FAppData.Take(); }
  // An empty handler restores the default handling.
  void SetOnAppData(TAppDataHandler handler) { FAppData.SetHandler(std::move(handler)); }

  std::string ErrorMessage() const { return FError.Message(); }
  TVQ_Result ErrorCode() const { return FError.Code(); }

  // The oldest event not fetched yet; false when there is none.
  bool NextClientEvent(TTcpClientEvent& event) { return FEvents.Next(event); }

  int GetClientCount() const { return FFanOut.Count(); }
  // Bytes queued for live lines in all, as counted against the bounds (lines and their cost).
  std::size_t QueuedBytes() const { return FFanOut.QueuedBytes(); }
  // Bytes of lines and archive pieces queued for every connection now.
  std::size_t HeldBytes() const { return FFanOut.HeldBytes(); }
  // Passes of the network thread since the start: an idle server makes about one a second.
  std::uint64_t NetworkPasses() const { return FWriter.Passes(); }
  // Request connections open now.
  int GetRequestConnectionCount() { return FRequestDesk.Count(); }
  std::string GetClientsRemainingDataCount() const { return FFanOut.RemainingDataText(); }
  std::string GetClientsSendCount() const { return FFanOut.SendCountText(); }
  std::string GetClientString() const { return FFanOut.ClientText(); }
  std::string GetClientsTimeString() const { return FFanOut.TimeText(); }

 private:
  void SetError(TVQ_Result code, const std::string& message) { FError.Set(code, message); }
  void Log(const std::string& text) const;
  void LogError(const std::string& text) const;

  // ---- accept and request threads ----
  void AcceptLoop();
  void RequestLoop(std::shared_ptr<platform::TcpConnection> connection, std::shared_ptr<std::atomic<std::int64_t>> idleSince);
  // peer: the address the request came from.
  // local: the server's own address on that connection, where connections back start from.
  std::string Answer(const std::string& line, const std::string& peer, const std::string& local);
  // Empty when a new data connection for `peer` is within the caps; the fan-out then holds
  // the slot for it until Serve lists the connection or gives up.
  std::string ReserveSlot(const std::string& peer);
  // Empty while the process has open files to spare; otherwise the refusal.
  std::string DescriptorRefusal() const;
  std::string Connect(const TTcpRequest& r, const std::string& local);
  std::string Disconnect(const TTcpRequest& r);
  std::string TryBaby(const TTcpRequest& r);
  std::string Archive(const TTcpRequest& r, const std::string& local);
  std::string GetData(const TTcpRequest& r);
  // The records of the hour file at `path` from `start` on, through the client's queue; "OK"
  // once the last is written, or the refusal.
  std::string SendArchive(TTcpDataClient& client, const std::string& path, TDateTime start, const std::string& who);
  std::string AppData(const TTcpRequest& r);
  // Connects back and sends the greeting; the error text of a failure.
  std::shared_ptr<TTcpDataClient> OpenClient(const TTcpRequest& r, const TTcpConnectOptions& options,
                                             const std::string& local, std::string& error);
  // Opens the connection back and serves it; "OK" or the refusal.
  std::string Serve(const TTcpRequest& r, const TTcpConnectOptions& options, const std::string& local);

  const int FLogId;
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FActive{false};
  std::atomic<std::uint16_t> FPort{0};
  std::string FAddress;                    // caller's thread: where the server listens, "" all
  TTcpServerLimits FLimits;                // caller's thread; read by the server's threads while it runs
  std::function<void()> FConnectBackHook;  // as FLimits
  std::uint64_t FDescriptorLimit = 0;      // set by StartServer; 0: the system sets none

  TTcpServerError FError;  // its own lock, taken with no other held

  // Owned by the caller's thread between StartServer and StopServer.
  std::unique_ptr<platform::TcpListener> FListener;
  platform::LibraryThread FAcceptThread;

  std::atomic<bool> FStopping{false};
  TTcpRequestDesk FRequestDesk{FLogId, FStopping};  // its own lock

  TTcpClientEvents FEvents;  // its own lock, taken with no other held

  // The data connections: the fan-out lists and feeds them, the writer writes them.
  TTcpClientFanOut FFanOut{FLogId, FLimits, FStopping, FEvents, [this] { FWriter.Wake(); }};
  TTcpNetworkWriter FWriter{FLogId, FLimits, FStopping, FFanOut};

  TTcpAppMailbox FAppData;  // its own lock, taken with no other held

  // The archive: created by StartServer, freed by StopServer, used by request threads. Its
  // own lock, taken with no other of the server's held.
  TTcpArchiveHost FArchive{FLogId, FActive, FPort, FError};
};

}  // namespace vq

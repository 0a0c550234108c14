// A source's TCP data server: other programs (usually another instance of this library) ask
// on its request port for a data connection back to them, and receive the source's report
// lines, its log lines, or records of its archive there.
//
// Threads:
// - the caller's thread (polling the source, under its gate) distributes: a line is formatted
//   once per group of connections with the same prefixes and queued to each of them; it never
//   writes to a socket;
// - one network thread owns the writing to every data connection: it waits on all of them at
//   once, writes each one's queue with one send per pass, and notices a client that went away
//   or stopped taking data (500 ms for live lines, TTcpServerLimits::ArchiveStallMs for an
//   archive transfer, which its reader paces);
// - an accept thread, and one request thread per request connection, which answer requests,
//   open the connections back (connect and the "AUTH=VQ-TCP-Server" line), stream archive
//   records through the connection's queue, and call the application-data handler without
//   any lock of the library held.
// Stop wakes and joins every one of them: no handler runs after StopServer has returned.
//
// Parts, each owning its lock and what it guards:
// - the application-data mailbox (TTcpAppMailbox), the archive host (TTcpArchiveHost), the
//   client events (TTcpClientEvents) and the last error (TTcpServerError);
// - the request desk (TTcpRequestDesk): the request connections and their slots;
// - still in this class: the client fan-out (FClientsLock, and each connection's QueueLock)
//   and the network writer (its poller).
// Lock order, outer first; a lock not listed under another is never taken while it is held:
// 1. FClientsLock
// 2.   one connection's QueueLock (never two at once)
// 3.     the poller's wake-up (WakeNetwork)
// The request desk's, the mailbox's, the archive host's, the events' and the error's lock are each
// taken with no other lock of the server held (the request desk and the archive host log
// under theirs: the logger's lock comes after every lock of the server).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/datetime.hpp"
#include "foundation/vq_types.hpp"
#include "platform/thread_join.hpp"
#include "protocol/tcp_server_request.hpp"
#include "transport/server/tcp_app_mailbox.hpp"
#include "transport/server/tcp_archive_host.hpp"
#include "transport/server/tcp_client_events.hpp"
#include "transport/server/tcp_request_desk.hpp"
#include "transport/server/tcp_server_error.hpp"
#include "transport/server/time_prefix.hpp"

namespace vq {

namespace platform {
class TcpConnection;
class TcpListener;
class SocketPoller;
}  // namespace platform

class TStoreDataClass;

// The bounds that hold against peers; the defaults serve any real client with room to spare.
// Bytes queued are counted with what holding a line costs beyond its text.
struct TTcpServerLimits {
  // A request connection that has not completed its next request line within this is closed.
  int RequestLineMs = 10000;
  // With every request slot taken, a newcomer takes the slot of the connection that has waited
  // longest for its line, once that wait is this long: idle peers cannot lock others out.
  // Peers that keep asking cannot either: the host holding the most slots then yields one.
  int RequestIdleEvictMs = 1000;
  // A data connection over this is dropped; a host's or the server's connections over theirs
  // lose the one with the most queued.
  std::size_t ClientQueueBytes = 8u * 1024 * 1024;
  std::size_t HostQueueBytes = 32u * 1024 * 1024;
  std::size_t ServerQueueBytes = 128u * 1024 * 1024;
  // An archive transfer goes at its reader's pace (the receiver takes records as its
  // application makes room): a reader is given up only when it has taken nothing this long.
  int ArchiveStallMs = 60000;
};

class TVQ_TcpServer {
 public:
  static constexpr int kSendTimeoutMs = 500;
  static constexpr int kConnectTimeoutMs = 5000;
  // A request is one short line; anything longer is no request and ends the connection.
  static constexpr std::size_t kMaxRequestLine = 8 * 1024;
  // The protocol has no authentication: a host serves itself only, and no host takes more
  // than its share of connections.
  static constexpr int kMaxConnectionsPerPeer = 32;
  static constexpr int kMaxConnections = 512;
  static constexpr int kMaxRequestConnectionsPerPeer = TTcpRequestDesk::kMaxRequestConnectionsPerPeer;
  static constexpr int kMaxRequestConnections = TTcpRequestDesk::kMaxRequestConnections;
  static constexpr std::size_t kMaxAppData = TTcpAppMailbox::kMaxAppData;
  // What a queued line costs beyond its text (its share pointer, its block, the queue's slot).
  static constexpr std::size_t kLineOverhead = 96;
  // Open files left to the rest of the process when the server takes another connection.
  static constexpr std::uint64_t kDescriptorReserve = 64;
  // The open-file limit the server asks for: every connection it may hold at full caps, twice
  // (a socket and its wake-up), with the reserve.
  static constexpr std::uint64_t kDescriptorsWanted = 4096;
  // Events kept for the owner to fetch; beyond, the oldest are dropped.
  static constexpr std::size_t kMaxClientEvents = TTcpClientEvents::kMaxClientEvents;
  // A connection's lines are written together once the first has waited this long or this
  // much has gathered: a send per line to each of many clients would cost more than the lines.
  static constexpr int kCoalesceMs = 4;
  static constexpr std::size_t kCoalesceBytes = 16 * 1024;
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

  void TakeDllData(const std::string& line);
  // cardTime: the line's card time, NaN when it has none.
  void TakeLogData(const std::string& line, int logType, double cardTime);
  void SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode);
  void ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode);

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

  int GetClientCount() const;
  // Bytes queued for live lines in all, as counted against the bounds (lines and their cost).
  std::size_t QueuedBytes() const { return FQueuedTotal.load(); }
  // Bytes of lines and archive pieces queued for every connection now.
  std::size_t HeldBytes() const;
  // Passes of the network thread since the start: an idle server makes about one a second.
  std::uint64_t NetworkPasses() const { return FNetworkPasses.load(); }
  // Request connections open now.
  int GetRequestConnectionCount() { return FRequestDesk.Count(); }
  std::string GetClientsRemainingDataCount() const;
  std::string GetClientsSendCount() const;
  std::string GetClientString() const;
  std::string GetClientsTimeString() const;

 private:
  struct TSavedLog {
    std::uint64_t Id;
    std::uint32_t LogType;  // 16 + log type
    std::uint32_t Code;
    std::uint32_t SubCode;
    std::string Data;
  };
  struct TClient;
  struct THostBudget;

  void SetError(TVQ_Result code, const std::string& message) { FError.Set(code, message); }
  void Log(const std::string& text) const;
  void LogError(const std::string& text) const;

  // ---- accept and request threads ----
  void AcceptLoop();
  // peer: the address the request came from.
  // local: the server's own address on that connection, where connections back start from.
  std::string Answer(const std::string& line, const std::string& peer, const std::string& local);
  // Empty when a new data connection for `peer` is within the caps; the slot is then held
  // for it in FPendingHosts until Serve lists the connection or gives up.
  std::string ReserveSlot(const std::string& peer);
  // Empty while the process has open files to spare; otherwise the refusal.
  std::string DescriptorRefusal() const;
  std::string Connect(const TTcpRequest& r, const std::string& local);
  std::string Disconnect(const TTcpRequest& r);
  std::string TryBaby(const TTcpRequest& r);
  std::string Archive(const TTcpRequest& r, const std::string& local);
  std::string GetData(const TTcpRequest& r);
  std::string AppData(const TTcpRequest& r);
  // Connects back and sends the greeting; the error text of a failure.
  std::shared_ptr<TClient> OpenClient(const TTcpRequest& r, const TTcpConnectOptions& options, const std::string& local,
                                      std::string& error);
  // Opens the connection back and serves it; "OK" or the refusal.
  std::string Serve(const TTcpRequest& r, const TTcpConnectOptions& options, const std::string& local);
  std::shared_ptr<TClient> FindClient(const std::string& host, std::uint16_t port) const;
  bool StopClient(TClient& client, std::string& error);

  // ---- distribution (caller's thread, FClientsLock held) ----
  void DeliverSavedLogs(double cardTime);
  // A line with the client's prefixes, CR LF ended. Made once per group of connections; now:
  // the UTC time of the line.
  static std::shared_ptr<const std::string> Format(TClient& client, const std::string& text, double cardTime,
                                                   TDateTime now);
  bool Queue(TClient& client, std::string text, double cardTime);
  bool QueueChunk(TClient& client, std::shared_ptr<const std::string> chunk);
  // The bounds of the host and the server: drops the connections with the most queued until
  // `charge` more fits; false when `client` itself had to go.
  bool MakeRoom(TClient& client, std::size_t charge);
  void Fail(TClient& client, const std::string& message);
  // Distribution of one line to the connections of one mode, formatted once per group.
  void Distribute(std::uint8_t mode, const std::string& line, double cardTime);
  void RemoveFailed(const char* where);
  // Takes the failed connections out of FClients (FClientsLock held); the caller logs them
  // with LogRemoved once the lock is released.
  void TakeFailed(std::vector<std::shared_ptr<TClient>>& failed);
  void LogRemoved(const char* where, const std::vector<std::shared_ptr<TClient>>& failed);
  void AddEvent(bool connected, const TClient& client, const std::string& why);

  // ---- network thread ----
  void NetworkLoop();
  // How long a connection may take nothing of what waits for it before it is given up.
  int StallMs(const TClient& client) const;
  void WakeNetwork();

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

  void RequestLoop(std::shared_ptr<platform::TcpConnection> connection, std::shared_ptr<std::atomic<std::int64_t>> idleSince);
  std::atomic<bool> FStopping{false};
  TTcpRequestDesk FRequestDesk{FLogId, FStopping};  // its own lock

  std::unique_ptr<platform::SocketPoller> FPoller;
  platform::LibraryThread FNetworkThread;
  std::atomic<bool> FWakePending{false};
  std::atomic<std::uint64_t> FNetworkPasses{0};
  std::string FScratch;  // network thread only: one send's bytes

  // The served connections and everything distribution decides with: guarded by FClientsLock.
  mutable std::mutex FClientsLock;
  std::vector<std::shared_ptr<TClient>> FClients;
  std::vector<TSavedLog> FSavedLogs;
  std::uint64_t FNextSavedLogId = 1;
  std::string F7901, F7902;
  std::uint8_t FReceivedModeTRV = 0;
  std::atomic<std::uint8_t> FReceivedLogs{0};  // written under FClientsLock, read by CONNECT
  std::vector<std::string> FPendingHosts;  // guarded by FClientsLock: slots reserved for connects in progress
  std::vector<std::shared_ptr<THostBudget>> FHostBudgets;  // guarded by FClientsLock
  std::uint64_t FNextFormatGroup = 0;                      // guarded by FClientsLock
  TTimePrefixes FTimePrefixes;                             // guarded by FClientsLock
  // Guarded by FClientsLock: the line being distributed, formatted once per group.
  std::unordered_map<std::uint64_t, std::shared_ptr<const std::string>> FGroupChunks;
  std::atomic<std::size_t> FQueuedTotal{0};

  TTcpClientEvents FEvents;  // its own lock, taken with no other held

  TTcpAppMailbox FAppData;  // its own lock, taken with no other held

  // The archive: created by StartServer, freed by StopServer, used by request threads. Its
  // own lock, taken with no other of the server's held.
  TTcpArchiveHost FArchive{FLogId, FActive, FPort, FError};
};

}  // namespace vq

// The data server's client fan-out: the data connections served, what each of them and each
// host may hold queued, and the distribution of the source's lines to them. A line is formatted
// once per group of connections with the same prefixes and queued to each; nothing here writes
// to a socket (the network writer does).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/datetime.hpp"
#include "protocol/tcp_server_request.hpp"
#include "transport/server/tcp_data_client.hpp"
#include "transport/server/tcp_server_limits.hpp"
#include "transport/server/time_prefix.hpp"

namespace vq {

class TTcpClientEvents;

class TTcpClientFanOut {
 public:
  // The protocol has no authentication: a host serves itself only, and no host takes more
  // than its share of connections.
  static constexpr int kMaxConnectionsPerPeer = 32;
  static constexpr int kMaxConnections = 512;

  // limits, stopping: the server's. events: where connections ended are told. wake: wakes the
  // network writer once lines wait for it; called with no lock of the fan-out held.
  TTcpClientFanOut(int logId, const TTcpServerLimits& limits, const std::atomic<bool>& stopping,
                   TTcpClientEvents& events, std::function<void()> wake);

  // ---- request threads ----
  // A connection to serve, not listed yet, counted with this fan-out's bounds.
  std::shared_ptr<TTcpDataClient> MakeClient(std::shared_ptr<platform::TcpConnection> connection,
                                             const std::string& host, std::uint16_t port,
                                             const TTcpConnectOptions& options);
  // Empty when one more data connection for `peer` is within the caps; the slot is then held
  // for it until List gives it back.
  std::string Reserve(const std::string& peer);
  // Gives back the slot Reserve held for `host` and lists `client` (a null one: the connect
  // back failed) with the prefixes it asked for, made beforehand. False when nothing was listed:
  // no client, or the server stops.
  bool List(const std::string& host, const std::shared_ptr<TTcpDataClient>& client,
            std::shared_ptr<TTimePrefix> utcPrefix, std::shared_ptr<TTimePrefix> trvPrefix);
  // The listed connection to host:port that is not removed; null when there is none.
  std::shared_ptr<TTcpDataClient> Find(const std::string& host, std::uint16_t port) const;
  // Takes the connection to host:port off the list; null when none is listed.
  std::shared_ptr<TTcpDataClient> Unlist(const std::string& host, std::uint16_t port);
  // False for a log mode whose lines the source has not given since its measurement class
  // last changed.
  bool ModeAvailable(std::uint8_t mode) const;

  // ---- caller's thread ----
  void TakeDllData(const std::string& line);
  // cardTime: the line's card time, NaN when it has none.
  void TakeLogData(const std::string& line, int logType, double cardTime);
  void SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode);
  void ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode);
  // At the stop: every connection off the list, for the server to end them.
  std::vector<std::shared_ptr<TTcpDataClient>> UnlistAll();
  // Once the server's threads have ended: no host budget or reserved slot is left.
  void Reset();

  // ---- network writer ----
  // The connections listed now; those that failed are first taken off the list (the socket
  // of one that ended would wake every wait at once) and told.
  void Snapshot(std::vector<std::shared_ptr<TTcpDataClient>>& clients);

  // ---- statistics ----
  int Count() const;
  // Bytes queued for live lines in all, as counted against the bounds.
  std::size_t QueuedBytes() const { return FQueuedTotal.load(); }
  // Bytes of lines and archive pieces queued for every connection now.
  std::size_t HeldBytes() const;
  std::string RemainingDataText() const;
  std::string SendCountText() const;
  std::string ClientText() const;
  std::string TimeText() const;

 private:
  struct TSavedLog {
    std::uint64_t Id;
    std::uint32_t LogType;  // 16 + log type
    std::uint32_t Code;
    std::uint32_t SubCode;
    std::string Data;
  };
  using TClients = std::vector<std::shared_ptr<TTcpDataClient>>;

  // ---- distribution, FLock held ----
  void DeliverSavedLogs(double cardTime);
  // A line with the client's prefixes, CR LF ended. Made once per group of connections; now:
  // the UTC time of the line.
  static std::shared_ptr<const std::string> Format(TTcpDataClient& client, const std::string& text,
                                                   double cardTime, TDateTime now);
  bool Queue(TTcpDataClient& client, const std::string& text, double cardTime);
  bool QueueChunk(TTcpDataClient& client, std::shared_ptr<const std::string> chunk);
  // The bounds of the host and the server: drops the connections with the most queued until
  // `charge` more fits; false when `client` itself had to go.
  bool MakeRoom(TTcpDataClient& client, std::size_t charge);
  // Distribution of one line to the connections of one mode, formatted once per group.
  void Distribute(std::uint8_t mode, const std::string& line, double cardTime);
  // Takes the failed connections off the list into `failed`.
  void TakeFailed(TClients& failed);

  // With FLock released: the failed connections logged and told as ended; the writer woken
  // for what was queued.
  void AfterDistribution(const char* where, const TClients& failed);
  void LogRemoved(const char* where, const TClients& failed);

  const int FLogId;
  const TTcpServerLimits& FLimits;
  const std::atomic<bool>& FStopping;
  TTcpClientEvents& FEvents;
  const std::function<void()> FWake;

  // The served connections and everything distribution decides with.
  mutable std::mutex FLock;
  TClients FClients;                                   // guarded by FLock
  std::vector<TSavedLog> FSavedLogs;                   // guarded by FLock
  std::uint64_t FNextSavedLogId = 1;                   // guarded by FLock
  std::string F7901, F7902;                            // guarded by FLock
  std::uint8_t FReceivedModeTRV = 0;                   // guarded by FLock
  std::atomic<std::uint8_t> FReceivedLogs{0};          // written under FLock, read by CONNECT
  std::vector<std::string> FPendingHosts;              // guarded by FLock: slots reserved for connects in progress
  std::vector<std::shared_ptr<TTcpHostBudget>> FHostBudgets;  // guarded by FLock
  std::uint64_t FNextFormatGroup = 0;                  // guarded by FLock
  TTimePrefixes FTimePrefixes;                         // guarded by FLock
  // Guarded by FLock: the line being distributed, formatted once per group.
  std::unordered_map<std::uint64_t, std::shared_ptr<const std::string>> FGroupChunks;
  bool FWakeDue = false;  // guarded by FLock: a queue filled since the writer was last woken
  // Counted by the connections' queues, each under its own lock.
  std::atomic<std::size_t> FQueuedTotal{0};
};

}  // namespace vq

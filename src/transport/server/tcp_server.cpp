#include "transport/server/tcp_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/datetime_picture.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/open_files.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "protocol/network_request.hpp"
#include "transport/server/archive_store.hpp"

namespace vq {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAnswerWriteMs = 5000;
constexpr int kIdleWaitMs = 1000;
constexpr std::size_t kSendChunk = 256 * 1024;

std::string SocketText(int error) {
  if (error == platform::syserr::kSocketTooManyOpen || error == platform::syserr::kTooManyOpenFiles)
    return "the server is at its limit of open files";
  return NetworkSocketErrorText(error, OneLine(platform::SystemErrorText(error)), "No connection to data server",
                                "TCP-Server");
}

// The measurement class of a report line by its first character: 1 phase, 2 frequency, 4 phase
// difference; 0 for any other line.
std::uint8_t MeasurementClass(const std::string& line) {
  if (line.empty()) return 0;
  switch (line[0]) {
    case '0': case '1': case '8': case '9': return 1;
    case '2': case '3': case 'A': case 'B': return 2;
    case '4': case '5': case 'C': case 'D': return 4;
    default: return 0;
  }
}

}  // namespace

// The bytes queued for the live lines of one host's connections.
struct TVQ_TcpServer::THostBudget {
  std::string Host;
  std::atomic<std::size_t> Bytes{0};
};

// One served data connection. Settings and the distribution's bookkeeping are the caller's
// (under FClientsLock); the queue is shared with the network thread under QueueLock.
struct TVQ_TcpServer::TClient {
  std::shared_ptr<platform::TcpConnection> Connection;
  std::string Host;
  std::uint16_t Port = 0;
  TTcpConnectOptions Options;

  // Under FClientsLock.
  bool Sent7901 = false;
  bool Sent7902 = false;
  std::int32_t SendCount = 0;
  std::vector<std::uint64_t> ListedLogs;

  std::mutex QueueLock;
  std::condition_variable Flushed;                      // a chunk left the queue, or the client failed
  std::deque<std::shared_ptr<const std::string>> Chunks;  // guarded by QueueLock
  std::size_t HeadOffset = 0;                           // guarded by QueueLock
  std::size_t QueuedBytes = 0;                          // guarded by QueueLock
  std::uint64_t ChunksQueued = 0;                       // guarded by QueueLock
  std::uint64_t ChunksSent = 0;                         // guarded by QueueLock
  SteadyClock::time_point FirstQueuedAt{};              // guarded by QueueLock: when the queue last filled
  std::string ErrorMessage;                             // guarded by QueueLock
  // The queue was given up (failed or stopped): nothing is queued or counted any more.
  bool Released = false;                                // guarded by QueueLock
  // Live lines are counted against the host's and the server's bounds; archive pieces are
  // bounded by their transfer's window instead. Set before the connection is listed.
  std::shared_ptr<THostBudget> Budget;
  std::atomic<std::size_t> Cost{0};                     // written under QueueLock
  std::atomic<bool> Failed{false};
  std::atomic<bool> Removed{false};

  // Connections of one group have equal prefixes: set before the connection is listed.
  std::uint64_t FormatGroup = 0;
  // The time prefixes asked for, shared with every connection asking with the same picture:
  // set before the connection is listed, used under FClientsLock.
  std::shared_ptr<TTimePrefix> UtcPrefix, TrvPrefix;

  // Network thread only.
  SteadyClock::time_point WaitingSince{};
  bool Waiting = false;
  // Statistics: written by the network thread, read by the caller's.
  std::atomic<std::uint64_t> StringCount{0};
  std::atomic<double> TimeSumMicro{0};

  std::string Text() const {
    return "TcpDataClient: Peer=" + Host + ":" + std::to_string(Port) + ", Mode=" + TcpModeText(Options.Mode);
  }
  std::size_t Remaining() {
    std::lock_guard<std::mutex> lock(QueueLock);
    return Chunks.size();
  }
  std::size_t ChargeOf(const std::string& chunk) const { return Budget ? chunk.size() + kLineOverhead : 0; }
  // QueueLock held.
  void Release(std::atomic<std::size_t>& total) {
    if (Released) return;
    Released = true;
    const std::size_t cost = Cost.exchange(0);
    if (Budget) Budget->Bytes -= cost;
    total -= cost;
    Chunks.clear();
    HeadOffset = 0;
    QueuedBytes = 0;
  }
};

TVQ_TcpServer::TVQ_TcpServer(int logId) : FLogId(logId) {}

TVQ_TcpServer::~TVQ_TcpServer() { StopServer(); }

void TVQ_TcpServer::Log(const std::string& text) const { log::Info(FLogId, text); }
void TVQ_TcpServer::LogError(const std::string& text) const { log::Error(FLogId, text); }

// ---- start and stop ----

bool TVQ_TcpServer::StartServer(std::uint16_t port, const std::string& address) {
  if (FActive && (port == 0 || port == FPort) && address == FAddress) return true;
  if (FActive) StopServer();
  if (!address.empty() && !platform::IsDottedIPv4(address)) {
    SetError(VQ_Err_StartServerFailed, "Not an IPv4 address to listen on: " + address);
    LogError("TCP-Server start failed: " + ErrorMessage());
    return false;
  }
  auto listener = std::make_unique<platform::TcpListener>();
  // The backlog holds a burst of clients while the accept thread starts their threads.
  if (const int e = listener->Listen(address, port, 64); e != 0) {
    SetError(VQ_Err_StartServerFailed, OneLine("Could not bind socket. Address and port are already in use. (" +
                                               std::to_string(e) + ") " + platform::SystemErrorText(e)));
    LogError("TCP-Server start on port " + std::to_string(port) + " failed: " + ErrorMessage());
    return false;
  }
  FPort = listener->Port();
  FAddress = address;
  FListener = std::move(listener);
  FStopping = false;
  FActive = true;
  Log("TCP-Server started on port: " + std::to_string(FPort) + (address.empty() ? "" : " of " + address));
  FDescriptorLimit = platform::RaiseOpenFileLimit(kDescriptorsWanted);
  if (FDescriptorLimit != 0 && FDescriptorLimit < kDescriptorsWanted)
    Log("TCP-Server: the process may open " + std::to_string(FDescriptorLimit) +
        " files; connections beyond what that allows are refused");
  FArchive.Open();
  FPoller = std::make_unique<platform::SocketPoller>();
  FNetworkThread.Start([this] { NetworkLoop(); });
  FAcceptThread.Start([this] { AcceptLoop(); });
  return true;
}

bool TVQ_TcpServer::StopServer() {
  if (!FActive) return true;
  FStopping = true;
  // The archive gives its folder up before the port is free: a server that gets this port
  // next (in another process too) finds the folder of the port unlocked. An archive transfer
  // still running keeps it until it ends.
  FArchive.Close();
  FListener->Close();
  FAcceptThread.End();
  FRequestDesk.ShutdownAll();
  // The connections end before the request threads are joined: an archive transfer that waits
  // for its connection is woken by its end.
  bool ok = true;
  std::vector<std::shared_ptr<TClient>> clients;
  {
    std::lock_guard<std::mutex> lock(FClientsLock);
    clients.swap(FClients);
  }
  for (const auto& client : clients) {
    std::string error;
    if (!StopClient(*client, error)) ok = false;
    AddEvent(false, *client, "server stopped");
  }
  FRequestDesk.Reap(true);
  WakeNetwork();
  FNetworkThread.End();
  FPoller.reset();
  FListener.reset();
  {
    std::lock_guard<std::mutex> lock(FClientsLock);
    FHostBudgets.clear();
    FPendingHosts.clear();
  }
  FActive = false;
  Log("TCP-Server stopped on port: " + std::to_string(FPort));
  return ok;
}

// ---- requests ----

void TVQ_TcpServer::AcceptLoop() {
  // A run of failed accepts (the process out of files, typically) is logged once, not at
  // every retry.
  std::uint64_t failedAccepts = 0;
  while (!FStopping) {
    std::unique_ptr<platform::TcpConnection> accepted;
    const int e = FListener->Accept(accepted, kIdleWaitMs);
    FRequestDesk.Reap(false);
    if (e != 0) {
      if (FStopping) break;
      if (failedAccepts++ == 0) LogError("TCP-Server accept failed: " + SocketText(e) + " (" + OneLine(platform::SystemErrorText(e)) + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!accepted) continue;
    if (failedAccepts > 0) {
      Log("TCP-Server accepts again after " + std::to_string(failedAccepts) + " failed attempts");
      failedAccepts = 0;
    }
    std::shared_ptr<platform::TcpConnection> connection(std::move(accepted));
    const std::string peer = connection->PeerAddress();
    if (FLowLevelLog) Log("TCP-Server connect " + peer + ":" + std::to_string(connection->PeerPort()));
    const auto refuse = [&](const std::string& why) {
      // Told why, then closed; the request threads of the others go on.
      const std::string refusal = "ERR too many request connections" + (why.empty() ? "" : ": " + why) + "\r\n";
      connection->WriteAll(refusal.data(), refusal.size(), 100);
      LogError("TCP-Server: request connection from " + peer + " refused: " + (why.empty() ? "too many" : why));
    };
    if (const std::string why = DescriptorRefusal(); !why.empty()) {
      refuse(why);
      continue;
    }
    const auto admission = FRequestDesk.Admit(connection, peer, FLimits.RequestIdleEvictMs, [&] { refuse({}); },
                                               [this, connection](std::shared_ptr<std::atomic<std::int64_t>> idleSince) {
                                                 RequestLoop(connection, std::move(idleSince));
                                               });
    if (admission == TTcpRequestDesk::TAdmission::Stopping) break;
  }
}

void TVQ_TcpServer::RequestLoop(std::shared_ptr<platform::TcpConnection> connection,
                                std::shared_ptr<std::atomic<std::int64_t>> idleSince) {
  const std::string peer = connection->PeerAddress() + ":" + std::to_string(connection->PeerPort());
  const int lineMs = FLimits.RequestLineMs;
  // Each request line must be complete within lineMs of the last answer (or of the connect):
  // empty lines and a byte now and then do not keep a connection that asks nothing.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(lineMs);
  while (!FStopping) {
    std::string line;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    const int e = left <= 0 ? platform::syserr::kSocketTimedOut
                            : connection->ReadLine(line, kMaxRequestLine, static_cast<int>(left));
    if (e == platform::syserr::kSocketTimedOut) {
      LogError("TCP-Server: request connection of " + peer + " sent no complete request within " +
               std::to_string(lineMs) + " ms, closed");
      break;
    }
    if (e == platform::syserr::kConnectionClosed || e == platform::syserr::kOperationAborted) {
      if (FLowLevelLog) Log("TCP-Server disconnect " + peer);
      break;
    }
    if (e == platform::syserr::kLineTooLong) {
      const std::string refusal = "ERR request too long\r\n";
      connection->WriteAll(refusal.data(), refusal.size(), kAnswerWriteMs);
      LogError("TCP-Server: request of " + peer + " over " + std::to_string(kMaxRequestLine) + " bytes, connection closed");
      // What the client still sends is read and dropped for a moment: closing with it unread
      // would reset the connection and could destroy the answer before the client reads it.
      connection->Discard(100, 4u * 1024 * 1024);
      break;
    }
    if (e != 0) {
      SetError(VQ_Err_ReceiveServerFailed,
               "TCP-Server.ServerExecute.SocketException: " + OneLine(platform::SystemErrorText(e)));
      LogError(ErrorMessage() + " (" + peer + ")");
      break;
    }
    if (line.empty()) continue;
    idleSince->store(0);
    const std::string answer = Answer(line, connection->PeerAddress(), connection->LocalAddress()) + "\r\n";
    if (FLowLevelLog) Log("TCP-Server request " + peer + ": " + line + " -> " + answer.substr(0, answer.size() - 2));
    if (const int w = connection->WriteAll(answer.data(), answer.size(), kAnswerWriteMs); w != 0) {
      SetError(VQ_Err_ReceiveServerFailed,
               "TCP-Server.ServerExecute.SocketException: " + OneLine(platform::SystemErrorText(w)));
      break;
    }
    deadline = SteadyClock::now() + std::chrono::milliseconds(lineMs);
    idleSince->store(TTcpRequestDesk::NowMs());
  }
  connection->Close();
}

std::string TVQ_TcpServer::Answer(const std::string& line, const std::string& peer, const std::string& local) {
  const TTcpRequestParse parsed = ParseTcpRequest(line);
  if (!parsed.Request) return parsed.Refusal;
  const TTcpRequest& r = *parsed.Request;
  // No request may make the server connect to, or act for, a host other than the one asking.
  if (r.Address != peer) return "ERR not the requesting host: " + r.Address;
  switch (r.Kind) {
    case TTcpRequestKind::Connect: return Connect(r, local);
    case TTcpRequestKind::Disconn: return Disconnect(r);
    case TTcpRequestKind::TryBaby: return TryBaby(r);
    case TTcpRequestKind::Archive: return Archive(r, local);
    case TTcpRequestKind::GetData: return GetData(r);
    case TTcpRequestKind::AppData: return AppData(r);
  }
  return "ERR request not supported: " + line.substr(0, 7);
}

std::string TVQ_TcpServer::DescriptorRefusal() const {
  if (FDescriptorLimit == 0) return {};
  const std::uint64_t open = platform::OpenFileCount();
  if (open == 0 || open + kDescriptorReserve < FDescriptorLimit) return {};
  return "the server is at its limit of open files (" + std::to_string(FDescriptorLimit) + ")";
}

std::string TVQ_TcpServer::ReserveSlot(const std::string& peer) {
  if (std::string why = DescriptorRefusal(); !why.empty()) {
    LogError("TCP-Server: data connection for " + peer + " refused: " + why);
    return "ERR too many connections: " + why;
  }
  std::lock_guard<std::mutex> lock(FClientsLock);
  const std::size_t total = FClients.size() + FPendingHosts.size();
  if (total >= static_cast<std::size_t>(kMaxConnections)) return "ERR too many connections";
  const auto fromPeer = std::count_if(FClients.begin(), FClients.end(), [&](const auto& c) { return c->Host == peer; }) +
                        std::count(FPendingHosts.begin(), FPendingHosts.end(), peer);
  if (fromPeer >= kMaxConnectionsPerPeer) return "ERR too many connections from " + peer;
  FPendingHosts.push_back(peer);
  return {};
}

std::shared_ptr<TVQ_TcpServer::TClient> TVQ_TcpServer::OpenClient(const TTcpRequest& r,
                                                                  const TTcpConnectOptions& options,
                                                                  const std::string& local, std::string& error) {
  std::unique_ptr<platform::TcpConnection> connection;
  // From the address the request came in on, so that a client on a host with several
  // addresses sees its server's address on the connection back.
  int e = platform::ConnectTcp(r.Address, r.Port, kConnectTimeoutMs, connection, local);
  if (e == 0) {
    const std::string greeting = std::string(kTcpServerGreeting) + "\r\n";
    e = connection->WriteAll(greeting.data(), greeting.size(), kSendTimeoutMs);
  }
  if (e != 0) {
    error = SocketText(e);
    SetError(VQ_Err_ConnectFailed, error);
    LogError("TCP-Server connect to data server " + r.Address + ":" + std::to_string(r.Port) + " failed: " + error);
    return nullptr;
  }
  auto client = std::make_shared<TClient>();
  client->Connection = std::move(connection);
  client->Host = r.Address;
  client->Port = r.Port;
  client->Options = options;
  return client;
}

std::string TVQ_TcpServer::Connect(const TTcpRequest& r, const std::string& local) {
  const auto options = ParseTcpConnectOptions(r.Data);
  if (!options) return "ERR mode not available: " + r.Data;
  if (options->Mode >= kTcpModeFirstLog && options->Mode <= kTcpModeLastLog &&
      (FReceivedLogs.load() & (1u << (options->Mode - kTcpModeFirstLog))) == 0)
    return "ERR mode not available: " + r.Data;
  return Serve(r, *options, local);
}

std::string TVQ_TcpServer::Serve(const TTcpRequest& r, const TTcpConnectOptions& options, const std::string& local) {
  // The slot is held from the check to the listing, across the connect back, so that requests
  // arriving together cannot all pass one check.
  if (std::string refusal = ReserveSlot(r.Address); !refusal.empty()) return refusal;
  if (FConnectBackHook) FConnectBackHook();
  std::string error;
  std::shared_ptr<TClient> client = OpenClient(r, options, local, error);
  auto utcPrefix = client && options.WithUtcTime ? std::make_shared<TTimePrefix>(options.UtcFormat) : nullptr;
  auto trvPrefix = client && options.WithTrvTime ? std::make_shared<TTimePrefix>(options.TrvFormat) : nullptr;
  {
    std::lock_guard<std::mutex> lock(FClientsLock);
    if (const auto it = std::find(FPendingHosts.begin(), FPendingHosts.end(), r.Address); it != FPendingHosts.end())
      FPendingHosts.erase(it);
    if (!client) return "ERR Connect to data server failed: " + error;
    if (FStopping) return "ERR Connect to data server failed: server stopped";
    if (options.Mode != kTcpModeArchive) {
      std::erase_if(FHostBudgets, [](const auto& b) { return b.use_count() == 1 && b->Bytes == 0; });
      auto it = std::find_if(FHostBudgets.begin(), FHostBudgets.end(), [&](const auto& b) { return b->Host == r.Address; });
      if (it == FHostBudgets.end()) {
        FHostBudgets.push_back(std::make_shared<THostBudget>());
        FHostBudgets.back()->Host = r.Address;
        it = FHostBudgets.end() - 1;
      }
      client->Budget = *it;
    }
    const auto same = std::find_if(FClients.begin(), FClients.end(), [&](const auto& c) {
      const TTcpConnectOptions& o = c->Options;
      return o.WithUtcTime == options.WithUtcTime && o.WithTrvTime == options.WithTrvTime &&
             (!o.WithUtcTime || o.UtcFormat == options.UtcFormat) && (!o.WithTrvTime || o.TrvFormat == options.TrvFormat);
    });
    client->FormatGroup = same != FClients.end() ? (*same)->FormatGroup : ++FNextFormatGroup;
    if (utcPrefix) client->UtcPrefix = FTimePrefixes.Share(std::move(utcPrefix));
    if (trvPrefix) client->TrvPrefix = FTimePrefixes.Share(std::move(trvPrefix));
    FClients.push_back(client);
  }
  Log("TCP-Server: " + client->Text() + " connected");
  AddEvent(true, *client, {});
  WakeNetwork();
  return "OK";
}

bool TVQ_TcpServer::StopClient(TClient& client, std::string& error) {
  client.Removed = true;
  client.Connection->Shutdown();
  {
    std::lock_guard<std::mutex> lock(client.QueueLock);
    client.Release(FQueuedTotal);
  }
  client.Flushed.notify_all();
  if (const int e = client.Connection->Close(); e != 0 && e != platform::syserr::kNotSocket) {
    error = "ERR Disconnect from data server failed: " + OneLine(platform::SystemErrorText(e));
    return false;
  }
  return true;
}

std::shared_ptr<TVQ_TcpServer::TClient> TVQ_TcpServer::FindClient(const std::string& host, std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  for (const auto& c : FClients)
    if (c->Host == host && c->Port == port && !c->Removed) return c;
  return nullptr;
}

std::string TVQ_TcpServer::Disconnect(const TTcpRequest& r) {
  std::shared_ptr<TClient> client;
  {
    std::lock_guard<std::mutex> lock(FClientsLock);
    const auto it = std::find_if(FClients.begin(), FClients.end(),
                                 [&](const auto& c) { return c->Host == r.Address && c->Port == r.Port; });
    if (it == FClients.end()) return "";
    client = *it;
    FClients.erase(it);
  }
  WakeNetwork();
  std::string error;
  if (!StopClient(*client, error)) {
    SetError(VQ_Err_StopServerFailed, error);
    return error;
  }
  Log("TCP-Server: " + client->Text() + " disconnected");
  AddEvent(false, *client, "DISCONN");
  return "OK";
}

std::string TVQ_TcpServer::TryBaby(const TTcpRequest& r) {
  if (FindClient(r.Address, r.Port)) return "OK";
  return "Unknown client: " + r.Address + ":" + std::to_string(r.Port);
}

std::string TVQ_TcpServer::AppData(const TTcpRequest& r) {
  const std::string unknown = "ERR: Unknown client: " + r.Address + ":" + std::to_string(r.Port);
  if (!FindClient(r.Address, r.Port)) return unknown;
  // The caller's handler runs on this request thread with no lock of the library held.
  const std::string response = FAppData.Answer(r.Data);
  return response.empty() ? unknown : response;
}

// ---- distribution ----

std::shared_ptr<const std::string> TVQ_TcpServer::Format(TClient& client, const std::string& text, double cardTime,
                                                         TDateTime now) {
  const std::string* utc = client.UtcPrefix ? &client.UtcPrefix->Text(now) : nullptr;
  const std::string* trv = nullptr;
  if (client.TrvPrefix) trv = std::isnan(cardTime) ? &client.TrvPrefix->NoTime() : &client.TrvPrefix->Text(cardTime);
  std::string line;
  line.reserve(text.size() + 4 + (utc ? utc->size() + 1 : 0) + (trv ? trv->size() + 1 : 0));
  if (utc) line.append(*utc).append(" ");
  if (trv) {
    if (utc) line += " ";
    line.append(*trv).append(" ");
  }
  line += text;
  line += "\r\n";
  return std::make_shared<const std::string>(std::move(line));
}

bool TVQ_TcpServer::Queue(TClient& client, std::string text, double cardTime) {
  if (client.Failed || client.Removed) return false;
  return QueueChunk(client, Format(client, text, cardTime, UtcNow()));
}

bool TVQ_TcpServer::QueueChunk(TClient& client, std::shared_ptr<const std::string> chunk) {
  if (client.Failed || client.Removed) return false;
  const std::size_t charge = client.ChargeOf(*chunk);
  if (client.Cost + charge > FLimits.ClientQueueBytes) {
    Fail(client, "more than " + std::to_string(FLimits.ClientQueueBytes) + " bytes waiting: the client takes no data");
    return false;
  }
  if (charge != 0 && !MakeRoom(client, charge)) return false;
  std::lock_guard<std::mutex> lock(client.QueueLock);
  if (client.Released) return false;
  const bool wake = client.Chunks.empty();
  if (wake) client.FirstQueuedAt = SteadyClock::now();
  client.QueuedBytes += chunk->size();
  client.Cost += charge;
  if (client.Budget) client.Budget->Bytes += charge;
  FQueuedTotal += charge;
  client.Chunks.push_back(std::move(chunk));
  ++client.ChunksQueued;
  ++client.SendCount;
  if (wake) WakeNetwork();
  return true;
}

bool TVQ_TcpServer::MakeRoom(TClient& client, std::size_t charge) {
  // A host's connections share its bound and all connections the server's: the one that has
  // fallen furthest behind goes, whichever connection's line found the bound reached.
  for (const bool perHost : {true, false}) {
    const std::size_t bound = perHost ? FLimits.HostQueueBytes : FLimits.ServerQueueBytes;
    const std::atomic<std::size_t>& used = perHost ? client.Budget->Bytes : FQueuedTotal;
    while (used.load() + charge > bound) {
      TClient* largest = nullptr;
      for (const auto& c : FClients) {
        if (c->Failed || (perHost && c->Budget != client.Budget)) continue;
        if (largest == nullptr || c->Cost > largest->Cost) largest = c.get();
      }
      if (largest == nullptr || largest->Cost == 0) largest = &client;
      Fail(*largest, std::string("the ") + (perHost ? "host's" : "server's") + " connections hold more than " +
                         std::to_string(bound) + " bytes waiting, this one the most");
      if (largest == &client) return false;
    }
  }
  return true;
}

void TVQ_TcpServer::Fail(TClient& client, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(client.QueueLock);
    if (client.ErrorMessage.empty()) client.ErrorMessage = message;
    client.Failed = true;
    client.Release(FQueuedTotal);
  }
  client.Flushed.notify_all();
}

void TVQ_TcpServer::Distribute(std::uint8_t mode, const std::string& line, double cardTime) {
  // Connections with the same prefixes share one formatted line. Their group was found when
  // they connected, so a line costs no comparison of the pictures of every pair of clients.
  FGroupChunks.clear();
  const TDateTime now = UtcNow();
  for (const auto& client : FClients) {
    if (client->Options.Mode != mode || client->Failed || client->Removed) continue;
    auto& chunk = FGroupChunks[client->FormatGroup];
    if (!chunk) chunk = Format(*client, line, cardTime, now);
    QueueChunk(*client, chunk);
  }
  FGroupChunks.clear();
}

void TVQ_TcpServer::DeliverSavedLogs(double cardTime) {
  if (FSavedLogs.empty()) return;
  for (const auto& client : FClients) {
    for (const TSavedLog& item : FSavedLogs) {
      if (item.LogType != client->Options.Mode) continue;
      if (std::find(client->ListedLogs.begin(), client->ListedLogs.end(), item.Id) != client->ListedLogs.end()) continue;
      if (Queue(*client, item.Data, cardTime)) client->ListedLogs.push_back(item.Id);
    }
  }
}

void TVQ_TcpServer::TakeFailed(std::vector<std::shared_ptr<TClient>>& failed) {
  for (auto it = FClients.begin(); it != FClients.end();) {
    if ((*it)->Failed) {
      (*it)->Removed = true;
      failed.push_back(*it);
      it = FClients.erase(it);
    } else {
      ++it;
    }
  }
}

void TVQ_TcpServer::LogRemoved(const char* where, const std::vector<std::shared_ptr<TClient>>& failed) {
  for (const auto& client : failed) {
    std::string message;
    {
      std::lock_guard<std::mutex> lock(client->QueueLock);
      message = client->ErrorMessage;
    }
    client->Connection->Shutdown();
    LogError(std::string(where) + ": lösche Client " + client->Text() + (message.empty() ? "" : " (" + message + ")"));
    AddEvent(false, *client, message.empty() ? std::string("failed") : message);
  }
}

void TVQ_TcpServer::RemoveFailed(const char* where) {
  if (std::none_of(FClients.begin(), FClients.end(), [](const auto& c) { return c->Failed.load(); })) return;
  std::vector<std::shared_ptr<TClient>> failed;
  TakeFailed(failed);
  LogRemoved(where, failed);
  if (!failed.empty()) WakeNetwork();
}

void TVQ_TcpServer::AddEvent(bool connected, const TClient& client, const std::string& why) {
  TTcpClientEvent event;
  event.Connected = connected;
  event.Peer = client.Host + ":" + std::to_string(client.Port);
  event.Text = (connected ? "connected " : "ended ") + event.Peer + " " + TcpModeText(client.Options.Mode);
  if (!connected) event.Text += ": " + why + ", " + std::to_string(client.StringCount.load()) + " lines sent";
  FEvents.Add(std::move(event));
}

void TVQ_TcpServer::TakeDllData(const std::string& line) {
  std::lock_guard<std::mutex> lock(FClientsLock);
  DeliverSavedLogs(std::nan(""));
  if (line.rfind("7901", 0) == 0) F7901 = line;
  if (line.rfind("7902", 0) == 0) F7902 = line;
  if (const std::uint8_t c = MeasurementClass(line); c != 0) {
    // Another measurement class: the log lines of the old one are no longer what a log
    // client of these kinds would get.
    if (c != FReceivedModeTRV) FReceivedLogs &= static_cast<std::uint8_t>(~0x07u);
    FReceivedModeTRV = c;
  }
  const double none = std::nan("");
  const bool is7901 = line == F7901, is7902 = line == F7902;
  for (const auto& client : FClients) {
    if (client->Options.Mode != kTcpModeAllReports) continue;
    if (!F7901.empty() && !is7901 && !client->Sent7901) client->Sent7901 = Queue(*client, F7901, none);
    if (!F7902.empty() && !is7902 && !client->Sent7902) client->Sent7902 = Queue(*client, F7902, none);
    if (is7901) client->Sent7901 = true;
    if (is7902) client->Sent7902 = true;
  }
  Distribute(kTcpModeAllReports, line, none);
  RemoveFailed("TcpServer.TakeDllData");
}

void TVQ_TcpServer::TakeLogData(const std::string& line, int logType, double cardTime) {
  std::lock_guard<std::mutex> lock(FClientsLock);
  DeliverSavedLogs(cardTime);
  if (logType < 0 || logType >= kTcpLogTypes) {
    LogError("TcpServer.TakeLogData: invalid log type " + std::to_string(logType));
    return;
  }
  FReceivedLogs |= static_cast<std::uint8_t>(1u << logType);
  Distribute(static_cast<std::uint8_t>(kTcpModeFirstLog + logType), line, cardTime);
  RemoveFailed("TcpServer.TakeLogData");
}

void TVQ_TcpServer::SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode) {
  if (logType < 0 || logType >= kTcpLogTypes) {
    LogError("TcpServer.SaveLogData: invalid log type " + std::to_string(logType));
    return;
  }
  const auto type = static_cast<std::uint32_t>(kTcpModeFirstLog + logType);
  std::lock_guard<std::mutex> lock(FClientsLock);
  auto it = std::find_if(FSavedLogs.begin(), FSavedLogs.end(), [&](const TSavedLog& s) {
    return s.LogType == type && s.Code == code && s.SubCode == subCode;
  });
  if (it == FSavedLogs.end()) {
    FSavedLogs.push_back({FNextSavedLogId++, type, code, subCode, line});
    it = FSavedLogs.end() - 1;
  } else {
    it->Data = line;
  }
  // The connections served now have had their log lines; only later ones get the kept line.
  for (const auto& client : FClients)
    if (client->Options.Mode == type &&
        std::find(client->ListedLogs.begin(), client->ListedLogs.end(), it->Id) == client->ListedLogs.end())
      client->ListedLogs.push_back(it->Id);
}

void TVQ_TcpServer::ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode) {
  const auto type = static_cast<std::uint32_t>(kTcpModeFirstLog + logType);
  std::lock_guard<std::mutex> lock(FClientsLock);
  const auto it = std::find_if(FSavedLogs.begin(), FSavedLogs.end(), [&](const TSavedLog& s) {
    return s.LogType == type && s.Code == code && s.SubCode == subCode;
  });
  if (it == FSavedLogs.end()) return;
  for (const auto& client : FClients) std::erase(client->ListedLogs, it->Id);
  FSavedLogs.erase(it);
}

// ---- network thread ----

void TVQ_TcpServer::WakeNetwork() {
  // Many lines queued between two passes cost one wake-up.
  if (!FWakePending.exchange(true) && FPoller) FPoller->Wake();
}

int TVQ_TcpServer::StallMs(const TClient& client) const {
  return client.Options.Mode == kTcpModeArchive ? FLimits.ArchiveStallMs : kSendTimeoutMs;
}

void TVQ_TcpServer::NetworkLoop() {
  std::vector<std::shared_ptr<TClient>> clients;
  std::vector<platform::TcpConnection*> connections;
  std::vector<bool> wantWrite;
  std::vector<std::uint8_t> ready;
  std::vector<std::shared_ptr<TClient>> failed;
  std::vector<char> sink(64 * 1024);
  for (;;) {
    FWakePending = false;
    ++FNetworkPasses;
    {
      std::lock_guard<std::mutex> lock(FClientsLock);
      // A connection that failed leaves at once: its socket, once ended, would wake every
      // wait at once and keep this thread spinning until the source's next line.
      TakeFailed(failed);
      clients.assign(FClients.begin(), FClients.end());
    }
    if (!failed.empty()) {
      LogRemoved("TcpServer.Network", failed);
      failed.clear();
    }
    if (FStopping && clients.empty()) break;
    connections.clear();
    wantWrite.clear();
    int timeoutMs = kIdleWaitMs;
    const auto now = SteadyClock::now();
    for (const auto& c : clients) {
      connections.push_back(c->Connection.get());
      std::lock_guard<std::mutex> lock(c->QueueLock);
      bool due = !c->Chunks.empty() && !c->Failed;
      // A write in progress goes on; a fresh queue waits a moment for the lines behind it.
      if (due && !c->Waiting && c->QueuedBytes < kCoalesceBytes && !FStopping) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->FirstQueuedAt).count();
        if (waited < kCoalesceMs) {
          due = false;
          timeoutMs = std::min<int>(timeoutMs, static_cast<int>(kCoalesceMs - waited));
        }
      }
      wantWrite.push_back(due);
    }
    // A client with data waiting is looked at again when its time to take some would run out.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      TClient& c = *clients[i];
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
      LogError("TCP-Server network wait failed: " + OneLine(platform::SystemErrorText(e)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      TClient& c = *clients[i];
      if (c.Failed || c.Removed) continue;
      if ((ready[i] & platform::SocketPoller::kReadable) != 0) {
        // A data connection carries nothing towards the server: what comes is dropped, and
        // the end of the stream is the client going away.
        // Taken in large bites: a peer flooding its data connection must not make this thread
        // come round once for every few hundred bytes.
        std::size_t read = 0;
        const int e = c.Connection->Read(sink.data(), sink.size(), read, 0);
        if (e != 0) {
          Fail(c, e == platform::syserr::kConnectionClosed ? "TCP connection closed by the client" : SocketText(e));
          continue;
        }
      }
      if ((ready[i] & platform::SocketPoller::kEnded) != 0) {
        Fail(c, "TCP connection ended");
        continue;
      }
      if (!wantWrite[i]) continue;
      if ((ready[i] & platform::SocketPoller::kWritable) == 0) {
        if (SteadyClock::now() - c.WaitingSince < std::chrono::milliseconds(StallMs(c))) continue;
        if (c.Options.Mode == kTcpModeArchive)
          Fail(c, "the reader at " + c.Host + ":" + std::to_string(c.Port) + " took no archive data for " +
                      std::to_string(StallMs(c)) + " ms");
        else
          Fail(c, "Writing to " + c.Host + ":" + std::to_string(c.Port) + " timed out");
        continue;
      }
      // One send per pass: as much of the queue as fits the chunk. One buffer serves every
      // connection in turn, so that many connections do not each keep one of their own.
      FScratch.clear();
      {
        std::lock_guard<std::mutex> lock(c.QueueLock);
        std::size_t offset = c.HeadOffset;
        for (const auto& chunk : c.Chunks) {
          const std::size_t take = std::min(chunk->size() - offset, kSendChunk - FScratch.size());
          FScratch.append(*chunk, offset, take);
          offset = 0;
          if (FScratch.size() >= kSendChunk) break;
        }
      }
      if (FScratch.empty()) continue;
      const auto started = SteadyClock::now();
      std::size_t sent = 0;
      const int e = c.Connection->SendSome(FScratch.data(), FScratch.size(), sent);
      const double micro =
          std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count();
      if (e != 0) {
        Fail(c, SocketText(e));
        continue;
      }
      if (sent == 0) continue;
      c.WaitingSince = SteadyClock::now();
      std::uint64_t lines = 0;
      {
        std::lock_guard<std::mutex> lock(c.QueueLock);
        // A queue given up meanwhile was emptied and uncounted already.
        if (c.Released) continue;
        std::size_t left = sent;
        c.QueuedBytes -= sent;
        std::size_t freed = 0;
        while (left > 0 && !c.Chunks.empty()) {
          const std::size_t rest = c.Chunks.front()->size() - c.HeadOffset;
          if (left < rest) {
            c.HeadOffset += left;
            break;
          }
          left -= rest;
          freed += c.ChargeOf(*c.Chunks.front());
          c.Chunks.pop_front();
          c.HeadOffset = 0;
          ++c.ChunksSent;
          ++lines;
        }
        c.Cost -= freed;
        if (c.Budget) c.Budget->Bytes -= freed;
        FQueuedTotal -= freed;
      }
      c.StringCount += lines;
      c.TimeSumMicro = c.TimeSumMicro.load() + micro;
      c.Flushed.notify_all();
    }
    clients.clear();
  }
}

// ---- archive ----

std::string TVQ_TcpServer::Archive(const TTcpRequest& r, const std::string& local) {
  std::shared_ptr<TStoreDataClass> store;
  TDateTime start = 0;
  if (std::string refusal = FArchive.CheckRequest(r, store, start); !refusal.empty()) return refusal;
  TTcpConnectOptions options;
  options.Mode = kTcpModeArchive;
  return Serve(r, options, local);
}

std::string TVQ_TcpServer::GetData(const TTcpRequest& r) {
  std::shared_ptr<TStoreDataClass> store;
  TDateTime start = 0;
  if (std::string refusal = FArchive.CheckRequest(r, store, start); !refusal.empty()) return refusal;
  const std::string who = r.Address + ":" + std::to_string(r.Port);
  const std::shared_ptr<TClient> client = FindClient(r.Address, r.Port);
  if (!client) return "ERR unknown client: " + who;
  // Records go only where no report lines go, so that a reader never finds the two mixed.
  if (client->Options.Mode != kTcpModeArchive) return "ERR not an archive connection: " + who;
  // The hour file is streamed in pieces: neither an hour of a fast source nor one record of
  // many megabytes is held whole, for any number of clients asking at once.
  TArchiveFileReader file;
  std::string error;
  if (!file.Open(store->GetArchiveFilename(start), error)) {
    SetError(VQ_DLL_internalError, error);
    return "ERR sending archive data failed: " + error;
  }
  // Through the connection's queue, a window ahead of what the client has taken, and the
  // answer only once the last record is written.
  // The network thread gives a reader that takes nothing up after ArchiveStallMs; the wait
  // here only outlasts that.
  const auto patience = std::chrono::milliseconds(FLimits.ArchiveStallMs + kSendTimeoutMs);
  const auto sent = [&](std::unique_lock<std::mutex>& lock, auto done) {
    return client->Flushed.wait_for(lock, patience, [&] {
      return done() || client->Failed || client->Removed || FStopping;
    }) && !client->Failed && !client->Removed && !FStopping;
  };
  std::uint64_t target = 0;
  const auto push = [&](std::string bytes) {
    auto chunk = std::make_shared<const std::string>(std::move(bytes));
    std::unique_lock<std::mutex> lock(client->QueueLock);
    if (!sent(lock, [&] { return client->QueuedBytes < kArchiveWindow; }) || client->Released) return false;
    const bool wake = client->Chunks.empty();
    if (wake) client->FirstQueuedAt = SteadyClock::now();
    client->QueuedBytes += chunk->size();
    client->Chunks.push_back(std::move(chunk));
    target = ++client->ChunksQueued;
    if (wake) WakeNetwork();
    return true;
  };
  TDateTime recordStart = 0, recordEnd = 0;
  std::string header, piece;
  bool stopped = false, midRecord = false;
  while (!stopped && file.NextHeader(recordStart, recordEnd, header, error)) {
    if (recordEnd < start) continue;
    stopped = !push(std::move(header));
    midRecord = !stopped;
    while (!stopped && file.Left() > 0) {
      if (!file.NextPiece(piece, kArchivePiece, error)) break;
      stopped = !push(std::move(piece));
    }
    if (!error.empty() || stopped) break;
    midRecord = false;
  }
  if ((midRecord || stopped) && !client->Failed && !client->Removed && !FStopping) {
    // A record announced and not sent whole: whatever came next would be taken for its data.
    Fail(*client, "archive record cut" + (error.empty() ? std::string() : ": " + error));
    WakeNetwork();
  }
  if (!error.empty()) {
    SetError(VQ_DLL_internalError, error);
    LogError("TcpDataClient.SendArchiv failed on " + who + ": " + error);
    return "ERR sending archive data failed: " + error;
  }
  std::unique_lock<std::mutex> lock(client->QueueLock);
  if (sent(lock, [&] { return client->ChunksSent >= target; })) return "OK";
  const std::string why = client->ErrorMessage.empty() ? std::string("not written in time") : client->ErrorMessage;
  LogError("TcpDataClient.SendArchiv.Write failed: " + why);
  return "ERR sending archive data failed: " + why;
}

// ---- statistics ----

int TVQ_TcpServer::GetClientCount() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  return static_cast<int>(FClients.size());
}

std::size_t TVQ_TcpServer::HeldBytes() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  std::size_t held = 0;
  for (const auto& c : FClients) {
    std::lock_guard<std::mutex> queue(c->QueueLock);
    held += c->QueuedBytes;
  }
  return held;
}

std::string TVQ_TcpServer::GetClientsRemainingDataCount() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClients[i]->Remaining()) + " ";
  return s;
}

std::string TVQ_TcpServer::GetClientsSendCount() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClients[i]->SendCount) + " ";
  return s;
}

std::string TVQ_TcpServer::GetClientString() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i) s += std::to_string(i) + ": " + FClients[i]->Text() + " ";
  return s;
}

std::string TVQ_TcpServer::GetClientsTimeString() const {
  std::lock_guard<std::mutex> lock(FClientsLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i) {
    const std::uint64_t count = FClients[i]->StringCount;
    const double mean = count == 0 ? 0.0 : FClients[i]->TimeSumMicro.load() / static_cast<double>(count);
    char b[48];
    std::snprintf(b, sizeof b, "%.2f", mean);
    s += std::to_string(i) + ": per string=" + b + " ";
  }
  return s;
}

}  // namespace vq

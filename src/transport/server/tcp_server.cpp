#include "transport/server/tcp_server.hpp"

#include <chrono>
#include <thread>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/open_files.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/archive_store.hpp"
#include "transport/server/time_prefix.hpp"

namespace vq {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAnswerWriteMs = 5000;
constexpr int kIdleWaitMs = 1000;

}  // namespace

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
  FWriter.Start();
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
  for (const auto& client : FFanOut.UnlistAll()) {
    std::string error;
    if (!client->Stop(error)) ok = false;
    FEvents.Add(client->Event(false, "server stopped"));
  }
  FRequestDesk.Reap(true);
  FWriter.Stop();
  FListener.reset();
  FFanOut.Reset();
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
      if (failedAccepts++ == 0) LogError("TCP-Server accept failed: " + TcpServerSocketText(e) + " (" + OneLine(platform::SystemErrorText(e)) + ")");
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
  return FFanOut.Reserve(peer);
}

std::shared_ptr<TTcpDataClient> TVQ_TcpServer::OpenClient(const TTcpRequest& r, const TTcpConnectOptions& options,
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
    error = TcpServerSocketText(e);
    SetError(VQ_Err_ConnectFailed, error);
    LogError("TCP-Server connect to data server " + r.Address + ":" + std::to_string(r.Port) + " failed: " + error);
    return nullptr;
  }
  return FFanOut.MakeClient(std::move(connection), r.Address, r.Port, options);
}

std::string TVQ_TcpServer::Connect(const TTcpRequest& r, const std::string& local) {
  const auto options = ParseTcpConnectOptions(r.Data);
  if (!options || !FFanOut.ModeAvailable(options->Mode)) return "ERR mode not available: " + r.Data;
  return Serve(r, *options, local);
}

std::string TVQ_TcpServer::Serve(const TTcpRequest& r, const TTcpConnectOptions& options, const std::string& local) {
  // The slot is held from the check to the listing, across the connect back, so that requests
  // arriving together cannot all pass one check.
  if (std::string refusal = ReserveSlot(r.Address); !refusal.empty()) return refusal;
  if (FConnectBackHook) FConnectBackHook();
  std::string error;
  std::shared_ptr<TTcpDataClient> client = OpenClient(r, options, local, error);
  auto utcPrefix = client && options.WithUtcTime ? std::make_shared<TTimePrefix>(options.UtcFormat) : nullptr;
  auto trvPrefix = client && options.WithTrvTime ? std::make_shared<TTimePrefix>(options.TrvFormat) : nullptr;
  if (!FFanOut.List(r.Address, client, std::move(utcPrefix), std::move(trvPrefix))) {
    if (!client) return "ERR Connect to data server failed: " + error;
    return "ERR Connect to data server failed: server stopped";
  }
  Log("TCP-Server: " + client->Text() + " connected");
  FEvents.Add(client->Event(true, {}));
  FWriter.Wake();
  return "OK";
}

std::string TVQ_TcpServer::Disconnect(const TTcpRequest& r) {
  const std::shared_ptr<TTcpDataClient> client = FFanOut.Unlist(r.Address, r.Port);
  if (!client) return "";
  FWriter.Wake();
  std::string error;
  if (!client->Stop(error)) {
    SetError(VQ_Err_StopServerFailed, error);
    return error;
  }
  Log("TCP-Server: " + client->Text() + " disconnected");
  FEvents.Add(client->Event(false, "DISCONN"));
  return "OK";
}

std::string TVQ_TcpServer::TryBaby(const TTcpRequest& r) {
  if (FFanOut.Find(r.Address, r.Port)) return "OK";
  return "Unknown client: " + r.Address + ":" + std::to_string(r.Port);
}

std::string TVQ_TcpServer::AppData(const TTcpRequest& r) {
  const std::string unknown = "ERR: Unknown client: " + r.Address + ":" + std::to_string(r.Port);
  if (!FFanOut.Find(r.Address, r.Port)) return unknown;
  // The caller's handler runs on this request thread with no lock of the library held.
  const std::string response = FAppData.Answer(r.Data);
  return response.empty() ? unknown : response;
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
  const std::shared_ptr<TTcpDataClient> client = FFanOut.Find(r.Address, r.Port);
  if (!client) return "ERR unknown client: " + who;
  // Records go only where no report lines go, so that a reader never finds the two mixed.
  if (client->Options.Mode != kTcpModeArchive) return "ERR not an archive connection: " + who;
  // Nor two transfers at once: the records of one would be cut into those of the other.
  if (client->Transferring.exchange(true)) return "ERR archive transfer in progress: " + who;
  std::string answer = SendArchive(*client, store->GetArchiveFilename(start), start, who);
  client->Transferring = false;
  return answer;
}

std::string TVQ_TcpServer::SendArchive(TTcpDataClient& client, const std::string& path, TDateTime start,
                                       const std::string& who) {
  // The hour file is streamed in pieces: neither an hour of a fast source nor one record of
  // many megabytes is held whole, for any number of clients asking at once.
  TArchiveFileReader file;
  std::string error;
  if (!file.Open(path, error)) {
    SetError(VQ_DLL_internalError, error);
    return "ERR sending archive data failed: " + error;
  }
  // Through the connection's queue, a window ahead of what the client has taken, and the
  // answer only once the last record is written.
  // The network writer gives a reader that takes nothing up after ArchiveStallMs; the wait
  // here only outlasts that.
  const auto patience = std::chrono::milliseconds(FLimits.ArchiveStallMs + kSendTimeoutMs);
  std::uint64_t target = 0;
  const auto push = [&](std::string bytes) {
    bool first = false;
    if (!client.PushPaced(std::make_shared<const std::string>(std::move(bytes)), kArchiveWindow, patience, FStopping,
                           first, target))
      return false;
    if (first) FWriter.Wake();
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
  if ((midRecord || stopped) && !client.Failed && !client.Removed && !FStopping) {
    // A record announced and not sent whole: whatever came next would be taken for its data.
    client.Fail("archive record cut" + (error.empty() ? std::string() : ": " + error));
    FWriter.Wake();
  }
  if (!error.empty()) {
    SetError(VQ_DLL_internalError, error);
    LogError("TcpDataClient.SendArchiv failed on " + who + ": " + error);
    return "ERR sending archive data failed: " + error;
  }
  if (client.WaitSent(target, patience, FStopping)) return "OK";
  const std::string message = client.ErrorMessage();
  const std::string why = message.empty() ? std::string("not written in time") : message;
  LogError("TcpDataClient.SendArchiv.Write failed: " + why);
  return "ERR sending archive data failed: " + why;
}

}  // namespace vq

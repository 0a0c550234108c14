// The source's TCP data server part: it owns the server from the first start request on, keeps
// the archive flag and path given before the server exists, and is where the report path hands
// its lines, its payloads for the archive, and takes the clients' application data from.
// Used on the caller's thread only, which the source's gate serialises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/vq_types.hpp"
#include "transport/server/tcp_server.hpp"

namespace vq {

class TSourceLogs;

class TSourceServer {
 public:
  explicit TSourceServer(TSourceLogs& logs) : FLogs(logs) {}
  ~TSourceServer();
  TSourceServer(const TSourceServer&) = delete;
  TSourceServer& operator=(const TSourceServer&) = delete;

  // port in: wanted (0 = the system picks), out: in use. address: where to listen, "" all.
  // Asked to archive, a server that started without its archive is a failure too (it serves
  // on; Error() tells why).
  TVQ_Result Start(std::uint16_t& port, bool lowLevelLog, const std::string& address = {});
  bool Running() const { return FServer && FServer->Active(); }
  // true when a server exists and its stop failed.
  bool Stop();
  std::string Error() const { return FServer ? FServer->ErrorMessage() : std::string(); }
  // A failure when archiving is switched on while the running server has no archive.
  TVQ_Result EnableArchive(bool enabled);
  // The refusal, or why the running server could not create the archive on the new path.
  std::string SetArchivePath(const std::string& path);
  void ReportLog(const std::string& line, int logType, double cardTime);
  void SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode);
  void ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode);
  // VQ_Err_ServerDown without a server.
  TVQ_Result SetAppDataHandler(TAppDataHandler handler);
  int ClientCount() const { return FServer ? FServer->GetClientCount() : 0; }
  std::string ClientsRemainingDataCounts() const { return FServer ? FServer->GetClientsRemainingDataCount() : ""; }
  std::string ClientsTimeString() const { return FServer ? FServer->GetClientsTimeString() : ""; }
  // The oldest client event not fetched yet (TTcpClientEvent::Text); false when there is none.
  bool NextClientEvent(std::string& text);

  // ---- the report path ----
  // A client's application data waiting: taken, true.
  bool TakeAppData(std::string& data);
  void Serve(const std::string& line) {
    if (FServer) FServer->TakeDllData(line);
  }
  // A binary report payload of the card, for the archive.
  void Archive(std::string_view payload);

 private:
  // Why a running server asked to archive has no archive; empty otherwise.
  std::string ArchiveFailure() const;

  TSourceLogs& FLogs;
  std::unique_ptr<TVQ_TcpServer> FServer;
  bool FArchiveEnabled = false;
  std::string FArchivePath;
};

}  // namespace vq

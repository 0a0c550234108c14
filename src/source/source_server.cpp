/*
 * Wraps a TCP data server made by the first Start and kept until destruction. The archive flag and
 * path live in fields, so values given before the server exists are applied when it is made, and
 * later changes also reach the running server. While no server exists the forwarding methods do
 * nothing or return an empty, zero or failing value. Archive failure is checked after a start and
 * after enabling, since a server asked to archive may still run without one.
 */
#include "source/source_server.hpp"

#include "source/source_logs.hpp"

namespace vq {

TSourceServer::~TSourceServer() {
  // The server is stopped before the unique_ptr destroys it.
  if (FServer) FServer->StopServer();
}

TVQ_Result TSourceServer::Start(std::uint16_t& port, bool lowLevelLog, const std::string& address) {
  // Made once and kept across Stop and Start; the stored archive settings are applied at that
  // making.
  if (!FServer) {
    FServer = std::make_unique<TVQ_TcpServer>(FLogs.LogId());
    FServer->SetLowLevelLog(lowLevelLog);
    FServer->SetStorageEnabled(FArchiveEnabled);
    FServer->SetStorageRoot(FArchivePath);
  }
  if (!FServer->StartServer(port, address)) {
    FLogs.Error(".StartTcpServer failed: " + FServer->ErrorMessage());
    return VQ_Err_StartServerFailed;
  }
  // A wanted port of 0 comes back as the port the system picked.
  port = FServer->Port();
  FLogs.Info(".StartTcpServer port " + std::to_string(port));
  // Asked to archive, and the archive was refused: the server serves on, but the caller is
  // told, rather than finding an empty archive later.
  if (const std::string failure = ArchiveFailure(); !failure.empty()) {
    FLogs.Error(".StartTcpServer without archive: " + failure);
    return VQ_Err_CreateServerFailed;
  }
  return VQ_No_Err;
}

bool TSourceServer::NextClientEvent(std::string& text) {
  TTcpClientEvent event;
  if (!FServer || !FServer->NextClientEvent(event)) return false;
  text = std::move(event.Text);
  return true;
}

// True only when a server exists and its stop failed; having no server is not a failure.
bool TSourceServer::Stop() { return FServer && !FServer->StopServer(); }

TVQ_Result TSourceServer::EnableArchive(bool enabled) {
  FArchiveEnabled = enabled;
  if (FServer) FServer->SetStorageEnabled(enabled);
  // Switching archiving off never fails, as ArchiveFailure is empty while the flag is off.
  return ArchiveFailure().empty() ? VQ_No_Err : VQ_Err_CreateServerFailed;
}

std::string TSourceServer::ArchiveFailure() const {
  return FServer && FArchiveEnabled ? FServer->ArchiveFailure() : std::string();
}

std::string TSourceServer::SetArchivePath(const std::string& path) {
  FArchivePath = path;
  // The path is kept for a server made later; a running server takes it now and its answer is
  // returned.
  return FServer ? FServer->SetStorageRoot(path) : std::string();
}

void TSourceServer::ReportLog(const std::string& line, int logType, double cardTime) {
  // Empty lines are not passed on.
  if (FServer && !line.empty()) FServer->TakeLogData(line, logType, cardTime);
}

void TSourceServer::SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode) {
  if (FServer) FServer->SaveLogData(line, logType, code, subCode);
}

void TSourceServer::ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode) {
  if (FServer) FServer->ClearLogData(logType, code, subCode);
}

TVQ_Result TSourceServer::SetAppDataHandler(TAppDataHandler handler) {
  // Without a server the handler is dropped; an empty handler means default handling, as the log
  // line says.
  if (!FServer) return VQ_Err_ServerDown;
  FLogs.Info(handler ? "TVQ_TcpServer.SetOnAppData user defined handling" : "TVQ_TcpServer.SetOnAppData default handling");
  FServer->SetOnAppData(std::move(handler));
  return VQ_No_Err;
}

bool TSourceServer::TakeAppData(std::string& data) {
  if (!FServer || !FServer->HasAppData()) return false;
  data = FServer->GetAppData();
  return true;
}

void TSourceServer::Archive(std::string_view payload) {
  // Archived only with a server, archiving on and a non-empty payload.
  if (!FServer || !FArchiveEnabled || payload.empty()) return;
  FServer->ArchivePayload(payload);
}

}  // namespace vq

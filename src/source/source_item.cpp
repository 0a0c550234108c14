#include "source/source_item.hpp"

#include <filesystem>
#include <random>
#include <system_error>

#include "foundation/datetime.hpp"
#include "foundation/device_info.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/version.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"
#include "source/connection_string.hpp"
#include "source/tcp_log_address.hpp"

namespace vq {

namespace {
std::string VersionHeader(bool reportLog, bool lowLevelLog) {
  return std::string("VQ-DLL Version: ") + kLibraryVersionText + ", ReportLog=" + BoolText(reportLog) +
         ", LowLevelLog=" + BoolText(lowLevelLog);
}

std::string WithDelimiter(std::string path) {
  const char d = platform::PathDelimiter();
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += d;
  return path;
}
}  // namespace

TSourceItem::TSourceItem(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent)
    : FMultiId(id), FReceiveEvent(receiveEvent), FDoResetEvent(doResetEvent) {
  FLogId = log::Create();
  FLogIdStream = log::Create();
  log::SetLimit(FLogIdStream, logCreateNew, 0);
  FLogIdStreamDbg = log::Create();
  log::SetLimit(FLogIdStreamDbg, logCreateNew, 0);
  FDbgTag = "TSourceItem[" + std::to_string(id) + "]";
  const std::string header = VersionHeader(FReportLog, FLowLevelLog);
  log::SetHeaderLines(FLogId, {header, ""});
  log::SetHeaderLines(FLogIdStream, {header, "", GetDebugLogStreamColumns()});
  FOutputPath = WithDelimiter(platform::HostProgramFolder());
  log::SetSaveEnabled(FLogId, true);
  log::SetSavePath(FLogId, FOutputPath);
}

TSourceItem::~TSourceItem() {
  try {
    CloseConnection();
    StopSaveReportData();
    log::SetFileName(FLogId, "", FErrorLog);
    log::SetFileName(FLogIdStream, "", FErrorLogStream);
    log::SetFileName(FLogIdStreamDbg, "", FErrorLogStream);
  } catch (const std::exception& e) {
    log::Exception(FLogId, FDbgTag + ".Destroy failed", e);
  }
}

void TSourceItem::LogInfo(const std::string& text) const { log::Info(FLogId, FDbgTag + text); }
void TSourceItem::LogError(const std::string& text) const { log::Error(FLogId, FDbgTag + text); }

void TSourceItem::UpdateMainHeader() {
  const std::string header = VersionHeader(FReportLog, FLowLevelLog);
  auto replace = [&](std::vector<std::string>& lines) {
    for (auto& l : lines)
      if (l.rfind("VQ-DLL Version: ", 0) == 0) l = header;
  };
  log::EditHeaderLines(FLogId, replace);
  log::EditHeaderLines(FLogIdStream, replace);
}

void TSourceItem::SetOpt7019(bool on) {
  if (on == FOpt7019) return;
  FOpt7019 = on;
  LogInfo(std::string(".SetOpt7019=") + BoolText(on));
}

// ---- connection ----

TVQ_Result TSourceItem::OpenConnectionEx(const std::string& connection, bool blocking, bool tool,
                                        std::string& message) {
  TConnectionString cs;
  if (SplitConnectionString(connection, cs, [](const std::string& f) { return platform::FileExists(f); }) !=
      VQ_No_Err) {
    message = "Invalid connection string: " + connection;
    LogError(".SplitConnectionString: " + message);
    return VQ_Err_BadFormat;
  }
  for (const auto& note : cs.notes) LogInfo(note);
  FisRawTRV = cs.rawTrv;
  FHostFlag = cs.host;
  FTrnFlag = cs.trn;
  FileDataLoopForEver = cs.loopForEver;
  FileDataWait = cs.waitInterval;
  FReportStructKept = false;
  LogInfo(".Multi_OpenConnection_i: UserID=" + std::to_string(cs.userId) + ", Port=" + cs.port + ", Baud=" + cs.baud);
  CloseConnection();
  TVQ_Result r = VQ_Err_Exception;
  try {
    r = OpenConnection(cs, blocking, tool);
    message = FErrorMessage;
  } catch (const std::exception& e) {
    message = "Open connection failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    r = VQ_Err_Exception;
  }
  if (r != VQ_No_Err) {
    if (r == VQ_Err_BadFormat) message += connection;
    LogError(".Multi_OpenConnection_i: " + message);
  }
  return r;
}

TVQ_Result TSourceItem::OpenConnection(const TConnectionString& cs, bool blocking, bool tool) {
  (void)blocking;
  (void)tool;
  FErrorMessage.clear();
  TConnectionTarget target;
  std::string formatError;
  if (ClassifyConnection(cs, target, formatError) != VQ_No_Err) {
    FErrorMessage = formatError;
    return VQ_Err_BadFormat;
  }
  static constexpr const char* kKindNames[] = {"CAN", "TCP-Server", "TCP-Archive", "simulator",
                                                "closed-library network device", "network device (host name)",
                                                "network device", "local device or file"};
  LogInfo(std::string(".OpenConnection selected ") + kKindNames[static_cast<int>(target.kind)] + ": " + cs.port);
  // Device classes join here as their transports are built; until then every
  // selection ends as the lookup among local cards does when it finds nothing.
  FErrorMessage = "V+Q Device " + cs.port + " not found";
  if (target.kind == TConnectionKind::LocalOrFile) FErrorMessage = "No V+Q Devices found";
  LogInfo(".OpenConnection END");
  return VQ_DeviceNotFound;
}

void TSourceItem::CloseConnection() {}

TVQ_Result TSourceItem::RemoteLogin(std::int32_t password, std::string& message) {
  // The login block: 85 12, then password and a fresh random number interleaved.
  static std::mt19937 random{std::random_device{}()};
  const std::uint32_t masked = static_cast<std::uint32_t>(password) ^ 0x5A3C96E1u;
  const std::uint32_t nonce = random() & 0x7FFFFFFFu;
  std::string command = "\x85\x12";
  for (int i = 0; i < 4; ++i) {
    command += static_cast<char>(masked >> (8 * (3 - i)));
    command += static_cast<char>(nonce >> (8 * (3 - i)));
  }
  const TVQ_Result r = SendCommand(command);
  if (r != VQ_No_Err) message = command;
  return r;
}

TVQ_Result TSourceItem::RequestConnectedUser() {
  LogError(".RequestConnectedUser: no device");
  return VQ_DeviceNotFound;
}

TVQ_Result TSourceItem::ResetDevice() {
  LogError(".ResetDevice: no device");
  return VQ_DeviceNotFound;
}

bool TSourceItem::GetDeviceInfo(TVQ_DeviceInfo& info) {
  (void)info;
  LogInfo(".GetDeviceInfo=nil");
  return false;
}

// ---- reports ----

TVQ_Result TSourceItem::GetReport(std::string& line, std::int64_t& deviceMs) {
  line.clear();
  deviceMs = -1;
  return VQ_No_Err;
}

void TSourceItem::GetReportStruct(TVQ_ReportStruct& record) { record.Clear(); }

TVQ_Result TSourceItem::GetToolsData(std::string& text) {
  text = "No connection";
  return VQ_DeviceNotConnected;
}

// ---- commands ----

TVQ_Result TSourceItem::SendCommand(std::string& command) {
  command = "No connection, Command ignored: " + BytesToHex(command);
  LogInfo(".SendCommand " + command);
  return VQ_CmdIgnored;
}

// ---- settings ----

void TSourceItem::SetDecimalSeparator(char separator) {
  TFormatSettings next;
  if (separator == '.') next = {'.', ','};
  else if (separator == ',') next = {',', '.'};
  else return;
  if (next.DecimalSeparator == FFormatSettings.DecimalSeparator) return;
  FFormatSettings = next;
  LogInfo(std::string(".SetDecimalSeparator ") + separator);
}

void TSourceItem::SetWQDMode(int mode) {
  if (mode >= 0 && mode < 3) FWQDMode = mode;
}

bool TSourceItem::SetCalibFactorFloatToInt(int factor) {
  if (factor <= 0) {
    LogError(".SetCalibFactorFloatToInt invalid " + std::to_string(factor));
    return false;
  }
  if (factor != FCalibFactorFloatToInt) {
    LogInfo(".SetCalibFactorFloatToInt old=" + std::to_string(FCalibFactorFloatToInt) +
            ", new=" + std::to_string(factor));
    FCalibFactorFloatToInt = factor;
  }
  return true;
}

void TSourceItem::SetIsWQDonly(bool on) {
  if (on == FIsWQDonly) return;
  FIsWQDonly = on;
  LogInfo(std::string(".SetIsWQDonly ") + BoolText(on));
}

TVQ_Result TSourceItem::SetWQDCalibrationData(const std::string&) { return VQ_DeviceNotFound; }
TVQ_Result TSourceItem::ReadFHRData() { return VQ_DeviceNotFound; }
TVQ_Result TSourceItem::SetFHRData(const std::string&) { return VQ_DeviceNotFound; }

TVQ_Result TSourceItem::ConfigSimulatorChannel(int, double, double) {
  log::Info(FLogId, "TSourceItem.ConfigSimulatorChannel: no simul device");
  return VQ_DeviceNotFound;
}

// ---- logs and output path ----

std::string TSourceItem::SetOutputPath(const std::string& path) {
  const std::string folder = WithDelimiter(path);
  try {
    std::filesystem::create_directories(std::filesystem::path(folder));
    const std::string probe = folder + "test.txt";
    bool writable = false;
    {
      platform::File f;
      writable = f.Open(probe, platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                        platform::FileShare::DenyNone);
    }
    writable = writable && platform::DeleteFileAt(probe);
    if (!writable) {
      LogError(".SetOutputPath no write permission: " + folder);
      return "Invalid path(" + folder + "): no write permission";
    }
    FOutputPath = folder;
    log::SetSavePath(FLogId, FOutputPath);
    return {};
  } catch (const std::exception& e) {
    log::Exception(FLogId, FDbgTag + ".SetOutputPath(" + folder + ") failed", e);
    return "Invalid path(" + folder + "): " + e.what();
  }
}

std::string TSourceItem::SetDebugLog(bool on, const std::string& tag, bool errorOnly) {
  if (on) {
    FErrorLog = errorOnly;
    log::SetFileName(FLogId, FOutputPath + "VQ_DLL_LOG_" + tag + ".txt", errorOnly);
  } else {
    log::SetFileName(FLogId, "", FErrorLog);
  }
  return log::ErrorMessage(FLogId);
}

std::string TSourceItem::SetDebugLogStream(bool on, const std::string& tag, bool errorOnly) {
  if (on) {
    FErrorLogStream = errorOnly;
    log::SetFileName(FLogIdStream, FOutputPath + "VQ_Stream_LOG_" + tag + ".txt", errorOnly);
    const std::string columns = GetDebugLogStreamColumns();
    log::EditHeaderLines(FLogIdStream, [&](std::vector<std::string>& lines) {
      while (lines.size() < 3) lines.emplace_back();
      lines[2] = columns;
    });
    log::SetFileName(FLogIdStreamDbg, FOutputPath + "VQ_StreamDbg_LOG_" + tag + ".txt", errorOnly);
  } else {
    log::SetFileName(FLogIdStream, "", FErrorLogStream);
    log::SetFileName(FLogIdStreamDbg, "", FErrorLogStream);
  }
  return log::ErrorMessage(FLogIdStream);
}

std::string TSourceItem::GetDebugFilename() const { return log::FileName(FLogId); }

void TSourceItem::SetReportLog(bool on) {
  if (on == FReportLog) return;
  FReportLog = on;
  LogInfo(std::string(".SetReportLog=") + BoolText(on));
  UpdateMainHeader();
}

void TSourceItem::SetLowLevelLog(bool on) {
  if (on == FLowLevelLog) return;
  FLowLevelLog = on;
  LogInfo(std::string(".SetLowLevelLog=") + BoolText(on));
  UpdateMainHeader();
}

void TSourceItem::SetDebugLimit(int type, std::uint32_t size) {
  if (type < logUnlimited || type > logCreateNew) {
    LogError(".SetDebugLimit invalid type " + std::to_string(type));
    return;
  }
  log::SetLimit(FLogId, static_cast<TLogLimitType>(type), size);
}

// ---- recording ----

bool TSourceItem::StartSaveBinaryData(const std::string& tag) {
  LogError(".StartSaveBinaryData(" + tag + "): no device");
  return false;
}

bool TSourceItem::StopSaveBinaryData() { return false; }

void TSourceItem::StartSaveReportData(const std::string& tag) {
  FReportStream.Close();
  const std::string name =
      FOutputPath + FormatFileStamp(platform::LocalTimeNow()) + "_" + tag + "_VQ_ReportData.txt";
  if (!FReportStream.Open(name, platform::FileAccess::Write, platform::FileCreation::OpenOrCreate,
                          platform::FileShare::DenyWrite)) {
    throw EVQ_Exception("Report file not created: " + name);
  }
  FReportStream.Truncate();
  LogInfo(".SaveReportData to " + name);
}

bool TSourceItem::StopSaveReportData() {
  if (!FReportStream.IsOpen()) return false;
  FReportStream.Close();
  LogInfo(".StopSaveReportData");
  return true;
}

void TSourceItem::WriteReport(const std::string& line) {
  if (!FReportStream.IsOpen()) return;
  const std::string text = line + "\r\n";
  if (!FReportStream.Write(text.data(), text.size()))
    throw EVQ_Exception("Report file write failed");
}

void TSourceItem::WriteReport(const TVQ_ReportStruct& record) {
  WriteReport(record.ReportLine(FFormatSettings.DecimalSeparator));
}

// ---- TCP data server, archive, TCP logs ----

TVQ_Result TSourceItem::StartTcpServer(std::uint16_t& port, std::string& error) {
  (void)port;
  FTcpServerError = "TCP data server not available";
  error = FTcpServerError;
  LogError(".StartTcpServer failed: " + FTcpServerError);
  return VQ_Err_StartServerFailed;
}

bool TSourceItem::StopTcpServer() { return true; }

void TSourceItem::EnableArchive(bool on) { FArchiveEnabled = on; }

TVQ_Result TSourceItem::SetupArchive(const std::string& path, std::string& message) {
  message = "Archive not available: " + path;
  LogError(".SetupArchive " + message);
  return VQ_Err_RequestFailed;
}

TVQ_Result TSourceItem::TcpAppData(std::string& data) {
  data = "No TCP-Server connection";
  return VQ_Err_ServerDown;
}

TVQ_Result TSourceItem::OpenTcpLog(const std::string& address, const std::string& logName,
                                   const std::string& timeFormat, const std::string& cardTimeFormat,
                                   std::string& message) {
  const TVQ_Result checked = CheckTcpLogAddress(address, timeFormat, cardTimeFormat, message);
  if (checked != VQ_No_Err) {
    LogError(".OpenTcpLog " + message);
    return checked;
  }
  message = "TCP receiver not available: MODE=" + logName;
  LogError(".OpenTcpLog " + message);
  return VQ_Err_ConnectFailed;
}

void TSourceItem::CloseTcpLog() {}

TVQ_Result TSourceItem::GetTcpLog(std::string& line) {
  line = "No TCP-Server connection";
  return VQ_Err_ServerDown;
}

}  // namespace vq

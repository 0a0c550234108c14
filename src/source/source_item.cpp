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
#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "source/connection_string.hpp"
#include "source/source_hooks.hpp"
#include "transport/simulator/simul_device.hpp"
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
  FConverter = TVQ_ReportConverter(FLogId, FDbgTag);
  FHooks = std::make_unique<Hooks>(*this);
  FConverter.SetHooks(FHooks.get());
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

void TSourceItem::SetOptRawData(bool on) {
  FOptRawData = on;
  FConverter.SetOptRawData(on);
}

void TSourceItem::SetOpt7019(bool on) {
  if (on == FOpt7019) return;
  FOpt7019 = on;
  LogInfo(std::string(".SetOpt7019=") + BoolText(on));
}

// ---- settings ----

void TSourceItem::SetDecimalSeparator(char separator) {
  TFormatSettings next;
  if (separator == '.') next = {'.', ','};
  else if (separator == ',') next = {',', '.'};
  else return;
  if (next.DecimalSeparator == FFormatSettings.DecimalSeparator) return;
  FFormatSettings = next;
  FConverter.SetDecimalSeparator(separator);
  if (FDevice) FDevice->SetFormatSettings({next.DecimalSeparator, next.ThousandSeparator});
  LogInfo(std::string(".SetDecimalSeparator ") + separator);
}

void TSourceItem::SetWQDMode(int mode) {
  if (mode < 0 || mode >= 3) return;
  FWQDMode = mode;
  FConverter.SetWQDMode(mode);
}

void TSourceItem::SetSend7016(bool on) {
  Fsend7016 = on;
  FConverter.SetSend7016(on);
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
    FConverter.SetCalibFactorFloatToInt(factor);
    if (FDevice) FDevice->SetCalibFactorFloatToInt(factor);
  }
  return true;
}

void TSourceItem::SetIsWQDonly(bool on) {
  if (on == FIsWQDonly) return;
  FIsWQDonly = on;
  LogInfo(std::string(".SetIsWQDonly ") + BoolText(on));
  if (on && FDevice) FDevice->SetReadTimeoutMs(1200);
}

TVQ_Result TSourceItem::ConfigSimulatorChannel(int channel, double base, double stddev) {
  auto* simul = dynamic_cast<TVQ_SimulDevice*>(FDevice.get());
  if (simul == nullptr) {
    log::Info(FLogId, "TSourceItem.ConfigSimulatorChannel: no simul device");
    return VQ_DeviceNotFound;
  }
  simul->ConfigChannel(channel, base, stddev);
  return VQ_No_Err;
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
  if (FActualDevice) FActualDevice->SetLogReport(on);
  UpdateMainHeader();
}

void TSourceItem::SetLowLevelLog(bool on) {
  if (on == FLowLevelLog) return;
  FLowLevelLog = on;
  LogInfo(std::string(".SetLowLevelLog=") + BoolText(on));
  if (FDevice) FDevice->SetLowLevelLog(on);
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
  if (!FDevice) {
    LogError(".StartSaveBinaryData(" + tag + "): no device");
    return false;
  }
  const TVQ_DeviceType t = FDevice->DevType();
  // Only live links carry received bytes worth recording.
  if (!(t == VQ_Serial || IsUsbType(t) || t == VQ_Remote || t == VQ_CAN_Dizid)) {
    LogError(".StartSaveBinaryData(" + tag + "): device cannot record");
    return false;
  }
  const std::string name =
      FOutputPath + FormatFileStamp(platform::LocalTimeNow()) + "_" + tag + "_VQ_BinaryData.bin";
  return FDevice->StartSaveBinaryData(name);
}

bool TSourceItem::StopSaveBinaryData() { return FDevice && FDevice->StopSaveBinaryData(); }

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

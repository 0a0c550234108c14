/*
 * Ties one source's parts together: the connection, its logs, the reader and the text settings.
 * OpenConnectionEx parses the connection string, closes any previous connection and opens the new
 * one. OpenConnection classifies the target, opens the device and attaches it through
 * SetActualDevice, which passes the settings on, informs the reader and only then publishes the
 * source as open. Setting changes go to the converter and to whichever device is currently
 * attached.
 */
#include "source/source_item.hpp"

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"
#include "source/connection_string.hpp"
#include "source/tcp_log_address.hpp"
#include "transport/network/network_device.hpp"
#include "transport/server/tcp_device.hpp"

namespace vq {

TSourceItem::TSourceItem(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent)
    : FMultiId(id), FLogs(id), FConnection(id, receiveEvent, doResetEvent, FLogs, FGate) {
  FReader.SetServer(&FServer);
}

TSourceItem::~TSourceItem() {
  // Exceptions are caught here so that none leaves the destructor.
  try {
    CloseConnection();
    StopSaveReportData();
    FLogs.CloseFiles();
  } catch (const std::exception& e) {
    FLogs.Exception(".Destroy failed", e);
  }
}

// ---- opening ----

TVQ_Result TSourceItem::OpenConnectionEx(const std::string& connection, bool blocking, bool tool,
                                        std::string& message) {
  TConnectionString cs;
  // File existence is handed in as a check, so the splitter can tell file names from other ports.
  if (SplitConnectionString(connection, cs, [](const std::string& f) { return platform::FileExists(f); }) !=
      VQ_No_Err) {
    message = "Invalid connection string: " + connection;
    LogError(".SplitConnectionString: " + message);
    return VQ_Err_BadFormat;
  }
  for (const auto& note : cs.notes) LogInfo(note);
  FReader.SetReplayOptions(cs.loopForEver, cs.waitInterval);
  LogInfo(".Multi_OpenConnection_i: UserID=" + std::to_string(cs.userId) + ", Port=" + cs.port + ", Baud=" + cs.baud);
  // The old connection closes only after the string has parsed, so a bad string leaves it open.
  CloseConnection();
  TVQ_Result r = VQ_Err_Exception;
  try {
    r = OpenConnection(cs, blocking, tool, message);
  } catch (const std::exception& e) {
    message = "Open connection failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    LogError(".OpenConnection failed: " + message);
    // Detaches any device attached before the exception was thrown.
    SetActualDevice(nullptr);
    r = VQ_Err_Exception;
  }
  if (r != VQ_No_Err) {
    // For a format error the whole connection string is appended, so message "X" with connection
    // "abc" becomes "Xabc".
    if (r == VQ_Err_BadFormat) message += connection;
    LogError(".Multi_OpenConnection_i: " + message);
  }
  return r;
}

TVQ_Result TSourceItem::OpenConnection(const TConnectionString& cs, bool blocking, bool tool, std::string& message) {
  FReader.StartConnection();
  message.clear();
  TConnectionTarget target;
  std::string formatError;
  if (ClassifyConnection(cs, target, formatError) != VQ_No_Err) {
    message = formatError;
    return VQ_Err_BadFormat;
  }
  static constexpr const char* kKindNames[] = {"CAN", "TCP-Server", "TCP-Archive", "simulator",
                                                "closed-library network device", "network device (host name)",
                                                "network device", "local device or file"};
  // The array is indexed by the kind's numeric value, so its order must follow the declaration
  // order of TConnectionKind.
  LogInfo(std::string(".OpenConnection selected ") + kKindNames[static_cast<int>(target.kind)] + ": " + cs.port);
  std::unique_ptr<TVQ_BaseDevice> device;
  bool checkUsers = false;
  TVQ_Result r = FConnection.OpenDevice(cs, target, blocking, tool, FLogs.LowLevelLog(), device, checkUsers, message);
  // The device is attached before the user check so that the reader can query it; a refusal then
  // closes the connection again.
  if (r == VQ_No_Err) SetActualDevice(std::move(device));
  if (r == VQ_No_Err && checkUsers) {
    std::string refusal;
    const TVQ_Result users = FReader.CheckTooManyUsers(blocking, refusal);
    if (users != VQ_No_Err) {
      LogError(".OpenConnection failed " + ResultName(users));
      message = refusal;
      CloseConnection();
      r = users;
    }
  }
  // Runs after success and failure alike.
  FReader.ResetPhaseData();
  LogInfo(".OpenConnection END");
  return r;
}

void TSourceItem::SetActualDevice(std::unique_ptr<TVQ_BaseDevice> device) {
  if (!device) {
    FConnection.Detach();
    return;
  }
  TDeviceSetup setup;
  setup.LowLevelLog = FLogs.LowLevelLog();
  setup.Format = FTextSettings.Format();
  setup.CalibFactorFloatToInt = FTextSettings.CalibFactorFloatToInt();
  setup.ReportLog = FLogs.ReportLog();
  setup.StreamLogId = FLogs.StreamLogId();
  FConnection.Attach(std::move(device), setup);
  // Attach has just stored a non-null device, so this reference is valid.
  const TVQ_BaseDevice& attached = *FConnection.Device();
  FReader.FollowDevice(attached.PeerType(), attached.DevType(), FConnection.RequestedUserID());
  // The connected-users line marks this library's own entry: a network card lists the
  // address its data comes to, a local card the kind of its link.
  TConnectedUserKind own = cuNone;
  std::string ownAddress;
  if (const auto* network = dynamic_cast<const TVQ_NetworkDevice*>(&attached)) {
    own = cuNetwork;
    ownAddress = network->ServerIPAndPort();
  } else if (attached.IsUSBDevice()) {
    own = cuUsb;
  } else if (attached.IsCANDevice()) {
    own = cuCan;
  } else if (attached.IsSerialDevice()) {
    own = cuSerial;
  }
  // ownAddress stays empty for every kind except a network card.
  FReader.Converter().SetConnectionIdentity(own, ownAddress);
  FLogs.SetStreamColumns(GetDebugLogStreamColumns());
  // Last, so the source counts as open only after the reader, the converter and the logs all know
  // the device.
  FConnection.PublishOpen();
}

std::string TSourceItem::GetDebugLogStreamColumns() const {
  const TVQ_BaseDevice* device = FConnection.Device();
  return device != nullptr ? StreamLogColumns(device->PeerType()) : std::string();
}

TVQ_Result TSourceItem::GetToolsData(std::string& text) {
  TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr) {
    text = "No connection";
    return VQ_DeviceNotConnected;
  }
  // The tool bytes are returned as hex text.
  text = BytesToHex(device->ToolsReadAllAnsi());
  return VQ_No_Err;
}

// ---- settings every part follows ----

void TSourceItem::SetDecimalSeparator(char separator) {
  // A false return stops the change from reaching the converter and the device.
  if (!FTextSettings.SetDecimalSeparator(separator)) return;
  FReader.Converter().SetDecimalSeparator(separator);
  if (TVQ_BaseDevice* device = FConnection.Device()) device->SetFormatSettings(FTextSettings.Format());
  LogInfo(std::string(".SetDecimalSeparator ") + separator);
}

void TSourceItem::SetWQDMode(int mode) {
  if (FTextSettings.SetWQDMode(mode)) FReader.Converter().SetWQDMode(mode);
}

void TSourceItem::SetSend7016(bool on) {
  FTextSettings.SetSend7016(on);
  FReader.Converter().SetSend7016(on);
}

bool TSourceItem::SetCalibFactorFloatToInt(int factor) {
  bool changed = false;
  // A rejected factor returns false; an accepted factor equal to the current one returns true
  // without touching the converter or the device.
  if (!FTextSettings.SetCalibFactorFloatToInt(factor, changed)) return false;
  if (changed) {
    FReader.Converter().SetCalibFactorFloatToInt(factor);
    if (TVQ_BaseDevice* device = FConnection.Device()) device->SetCalibFactorFloatToInt(factor);
  }
  return true;
}

void TSourceItem::SetReportLog(bool on) {
  if (!FLogs.SetReportLog(on)) return;
  if (TVQ_ReportDevice* reports = FConnection.ReportDevice()) reports->SetLogReport(on);
  FLogs.UpdateMainHeader();
}

void TSourceItem::SetLowLevelLog(bool on) {
  if (!FLogs.SetLowLevelLog(on)) return;
  if (TVQ_BaseDevice* device = FConnection.Device()) device->SetLowLevelLog(on);
  FLogs.UpdateMainHeader();
}

// ---- TCP data server, archive, TCP logs ----

TVQ_Result TSourceItem::SetupArchive(const std::string& path, std::string& message) {
  message = FServer.SetArchivePath(path);
  // An empty message from the server means the path was accepted.
  return message.empty() ? VQ_No_Err : VQ_Err_RequestDenied;
}

TVQ_Result TSourceItem::TcpAppData(std::string& data) {
  // An open TCP log takes precedence over a TCP-Server device.
  if (FTcpLog.IsOpen()) return FTcpLog.SendAppData(data);
  if (auto* tcp = dynamic_cast<TVQ_TcpDevice*>(FConnection.Device())) return tcp->SendAppData(data);
  data = "No TCP-Server connection";
  return VQ_Err_ServerDown;
}

TVQ_Result TSourceItem::OpenTcpLog(const std::string& address, const std::string& logName,
                                   const std::string& timeFormat, const std::string& cardTimeFormat,
                                   std::string& message) {
  const TVQ_Result r = FTcpLog.Open(address, logName, timeFormat, cardTimeFormat, message);
  if (r != VQ_No_Err) LogError(".OpenTcpLog " + message);
  return r;
}

TVQ_Result TSourceItem::GetTcpLog(std::string& line) { return FTcpLog.Get(line); }

}  // namespace vq

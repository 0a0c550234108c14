// Opening and closing a source: the connection string selects a device class, the
// device is created, opened and wrapped in its report device.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>

#include "device/base_device.hpp"
#include "transport/replay/file_device.hpp"
#include "device/report_device.hpp"
#include "foundation/device_info.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "source/connection_string.hpp"
#include "source/source_item.hpp"
#include "platform/serial_port.hpp"
#include "transport/serial/serial_device.hpp"
#include "transport/simulator/simul_device.hpp"

namespace vq {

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
    LogError(".OpenConnection failed: " + message);
    SetActualDevice(nullptr);
    r = VQ_Err_Exception;
  }
  if (r != VQ_No_Err) {
    if (r == VQ_Err_BadFormat) message += connection;
    LogError(".Multi_OpenConnection_i: " + message);
  }
  return r;
}

TVQ_Result TSourceItem::OpenConnection(const TConnectionString& cs, bool blocking, bool tool) {
  FFlow.ResetCounters();
  FConverter.SetWQDReceived(false);
  FdasSindASCIIdaten = FdasSindGepackteDaten = FdasSindMessdaten = false;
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
  TVQ_Result r = VQ_DeviceNotFound;
  switch (target.kind) {
    case TConnectionKind::Simulator:
      r = OpenDevice(std::make_unique<TVQ_SimulDevice>(FLogId, static_cast<int>(FMultiId), FReceiveEvent, FDoResetEvent),
                     blocking, tool, cs.userId);
      break;
    case TConnectionKind::LocalOrFile: {
      // A serial port given by its device path opens even when no enumeration lists it.
      if (platform::IsCharacterDevice(cs.port)) {
        char* end = nullptr;
        const unsigned long baud = std::strtoul(cs.baud.c_str(), &end, 10);
        const bool numeric = !cs.baud.empty() && end != nullptr && *end == '\0' && baud > 0;
        r = OpenDevice(std::make_unique<TVQ_SerialDevice>(FLogId, static_cast<int>(FMultiId), FReceiveEvent,
                                                          FDoResetEvent, cs.port,
                                                          numeric ? static_cast<std::uint32_t>(baud)
                                                                  : TVQ_SerialDevice::kDefaultBaud),
                       blocking, tool, cs.userId);
        if (r == VQ_No_Err) {
          std::string message;
          const TVQ_Result users = CheckTooManyUsers(blocking, message);
          if (users != VQ_No_Err) {
            LogError(".OpenConnection failed " + ResultName(users));
            FErrorMessage = message;
            CloseConnection();
            r = users;
          }
        }
        break;
      }
      // No local card is attached that could carry this name; a file of that name replays.
      const std::string lookup = "No V+Q Devices found";
      if (!platform::FileExists(cs.port)) {
        FErrorMessage = lookup;
        break;
      }
      std::unique_ptr<TVQ_FileDeviceItem> file;
      try {
        file = std::make_unique<TVQ_FileDeviceItem>(FLogId, static_cast<int>(FMultiId), FReceiveEvent, FDoResetEvent,
                                                    cs.port);
      } catch (const std::exception& e) {
        log::Exception(FLogId, FDbgTag + ".OpenConnection as file failed", e);
        FErrorMessage = e.what();
        break;
      }
      file->LoopForEver = cs.loopForEver;
      r = OpenDevice(std::move(file), blocking, tool, cs.userId);
      break;
    }
    default:
      // Device classes join here as their transports are built; until then the
      // selection ends as the lookup among local cards does when it finds nothing.
      FErrorMessage = "V+Q Device " + cs.port + " not found";
      break;
  }
  ResetPhaseData();
  LogInfo(".OpenConnection END");
  return r;
}

TVQ_Result TSourceItem::OpenDevice(std::unique_ptr<TVQ_BaseDevice> device, bool blocking, bool tool,
                                   std::uint8_t userId) {
  device->SetLowLevelLog(FLowLevelLog);
  device->SetBlockingIO(blocking);
  if (tool) device->SetContextTool(true);
  device->SetUserID(userId);
  FUserID = userId;
  FErrorMessage.clear();
  if (!device->OpenPort(FErrorMessage)) {
    const TVQ_Result r = device->ErrorCode() != VQ_No_Err ? device->ErrorCode() : VQ_DeviceNotConnected;
    if (FErrorMessage.empty()) FErrorMessage = device->ErrorMessage();
    return r;
  }
  SetActualDevice(std::move(device));
  return VQ_No_Err;
}

void TSourceItem::SetActualDevice(std::unique_ptr<TVQ_BaseDevice> device) {
  LogInfo(device ? ".SetActualDevice " + DeviceTypeName(device->DevType()) : std::string(".SetActualDevice nil"));
  FIsOpen.store(false);
  FActualDevice.reset();
  FDevice = std::move(device);
  if (!FDevice) return;
  FDevice->SetLowLevelLog(FLowLevelLog);
  FDevice->SetFormatSettings({FFormatSettings.DecimalSeparator, FFormatSettings.ThousandSeparator});
  FDevice->SetCalibFactorFloatToInt(FCalibFactorFloatToInt);
  FActualDevice = std::make_unique<TVQ_ReportDevice>(FDevice.get(), FLogId, static_cast<int>(FMultiId));
  FActualDevice->SetLogReport(FReportLog);
  FActualDevice->SetStreamLogId(FLogIdStream);
  FDevice->SetOpt7019(FOpt7019);
  FConverter.SetPeerType(FDevice->PeerType() == ptUnknown ? ptColdfire : FDevice->PeerType());
  FConverter.SetRequestedUserID(FUserID);
  const std::string columns = GetDebugLogStreamColumns();
  log::EditHeaderLines(FLogIdStream, [&](std::vector<std::string>& lines) {
    while (lines.size() < 3) lines.emplace_back();
    lines[2] = columns;
  });
  FdasSindASCIIdaten = FDevice->DevType() == VQ_TxtFile || FDevice->DevType() == VQ_TCP_Device;
  FIsOpen.store(true);
}

void TSourceItem::CloseConnection() {
  if (!FDevice) return;
  try {
    LogInfo(".CloseConnection");
    try {
      FDevice->ClosePort();
    } catch (const std::exception& e) {
      log::Exception(FLogId, FDbgTag + ".CloseConnection FActualDevice.Device.ClosePort failed", e);
    }
    SetActualDevice(nullptr);
  } catch (const std::exception& e) {
    log::Exception(FLogId, FDbgTag + ".CloseConnection failed", e);
  }
}

TVQ_Result TSourceItem::CheckTooManyUsers(bool blocking, std::string& message) {
  FProcessStringReceived.clear();
  message.clear();
  const bool native = FDevice->PeerType() == ptESP || FDevice->DevType() == VQ_Simul;
  const int attempts = blocking ? 3 : 100;
  for (int i = 1; i <= attempts; ++i) {
    LogInfo(".CheckTooManyUsers: CallCounter=" + std::to_string(i));
    std::string text;
    TVQ_ReportStruct record;
    TVQ_Result r = VQ_No_Err;
    if (native) {
      FReportStructKept = true;
      r = FActualDevice->GetReportStruct(record);
      if (record.Type() == rt_Error) {
        r = record.Result();
        text = record.DataText();
      } else if (record.Type() == rt_Message) {
        text = record.DataText();
      }
    } else {
      r = ProcessString(text);
    }
    if (r == VQ_Err_ReceiveBufferCleared || r == VQ_Err_ReceiveBufferOverflow) r = VQ_No_Err;
    if (r != VQ_No_Err && text.find("unexpected end character received") != std::string::npos) {
      LogInfo(".CheckTooManyUsers: Formatfehler ignorieren");
      r = VQ_No_Err;
      text.clear();
    }
    if (r != VQ_No_Err) {
      message = text;
      return r;
    }
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("too many users") == std::string::npos) {
      if (record.Type() != rt_None) {
        // The first report is kept in both forms; the first read of either kind drops the other.
        FActualDevice->SetSavedReport(record);
        FProcessStringReceived_ASCII = record.ReportLine(FFormatSettings.DecimalSeparator);
        return VQ_No_Err;
      }
      if (!text.empty()) {
        FProcessStringReceived = text;
        FReportStructKept = false;
        return VQ_No_Err;
      }
      LogInfo(".CheckTooManyUsers - nichts empfangen");
      if (FDevice->ReceiveEvent() != nullptr) FDevice->ReceiveEvent()->Wait(100);
      else platform::SleepMs(1);
      continue;
    }
    // Another user holds the card.
    std::string code;
    if (record.Type() != rt_None) {
      code = IntToHex(static_cast<std::uint32_t>(record.ReportCode()), 4);
    } else if (text.size() >= 2) {
      code = IntToHex((static_cast<std::uint8_t>(text[0]) << 8) | static_cast<std::uint8_t>(text[1]), 4);
      text.erase(0, 2);
    }
    message = code + ": " + (FUserID == 255 ? text : "UserID " + std::to_string(FUserID) + " already in use");
    const std::string user = FDevice->UserConnected();
    if (!user.empty()) message += " " + user;
    FReportStructKept = false;
    return VQ_TooManyUser;
  }
  FReportStructKept = false;
  return VQ_No_Err;
}

void TSourceItem::ResetPhaseData() {
  FConverter.ResetPhaseData();
  FFlow.Reset();
  LogInfo(".ResetPhaseData -> reset data/timestamp checks");
}

void TSourceItem::ResetDataFlowChecks(const std::string& reason) {
  LogInfo(reason);
  FFlow.Reset();
}

std::string TSourceItem::GetDebugLogStreamColumns() const {
  if (!FDevice) return {};
  switch (FDevice->PeerType()) {
    case ptColdfire: return "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
    case ptESP: return "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
    default: return {};
  }
}

// ---- device management on the command path ----

TVQ_Result TSourceItem::RemoteLogin(std::int32_t password, std::string& message) {
  if (FDevice && FDevice->DevType() != VQ_Remote) {
    message = "No network connection";
    return VQ_CmdIgnored;
  }
  // The login block: 85 12, then password (masked) and a fresh random number interleaved.
  // Per thread: sources run their exports on several threads at once.
  thread_local std::mt19937 random{std::random_device{}()};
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
  if (!FDevice) {
    LogError(".RequestConnectedUser: no device");
    return VQ_DeviceNotFound;
  }
  const TVQ_DeviceType t = FDevice->DevType();
  const TVQ_PeerType peer = FDevice->PeerType();
  const int fw = FirmwareVersion();
  const char* refusal = nullptr;
  if (t == VQ_CAN_Dizid || t == VQ_Simul || IsRawDataType(t)) refusal = ".RequestConnectedUser: not supported device";
  else if (peer == ptESP && fw <= 100) refusal = ".RequestConnectedUser: not supported ESP firmware";
  else if (peer == ptColdfire && fw < 45) refusal = ".RequestConnectedUser: not supported CF firmware";
  else if (peer == ptColdfire && t == VQ_Serial) refusal = ".RequestConnectedUser: not supported CF serial";
  if (refusal != nullptr) {
    LogError(refusal);
    return VQ_DLL_internalError;
  }
  std::string command("\x85\x42\x01", 3);
  return SendCommand(command);
}

TVQ_Result TSourceItem::ResetDevice() {
  if (!FDevice) {
    LogError(".ResetDevice: no device");
    return VQ_DeviceNotFound;
  }
  const TVQ_DeviceType t = FDevice->DevType();
  const TVQ_PeerType peer = FDevice->PeerType();
  if (t == VQ_CAN_Dizid || t == VQ_Simul || IsRawDataType(t) || (peer == ptColdfire && t == VQ_Serial) ||
      (peer != ptESP && peer != ptColdfire)) {
    LogError(".ResetDevice: not supported");
    return VQ_DLL_internalError;
  }
  std::string command = peer == ptESP ? std::string("\x85\x51", 2) : std::string("\x85\x50", 2);
  LogInfo(".ResetDevice " + BytesToHex(command));
  return SendCommand(command);
}

bool TSourceItem::GetDeviceInfo(TVQ_DeviceInfo& info) {
  if (!FDevice) {
    LogInfo(".GetDeviceInfo=nil");
    return false;
  }
  auto found = FDevice->GetDeviceInfo();
  if (!found) return false;
  info = *found;
  if (FDevice->DevType() == VQ_Remote) info.FIPAddress = FDevice->GetDeviceIP();
  return true;
}

// ---- device queries ----

bool TSourceItem::PortUsable() const { return FDevice && FDevice->PortIsOpened(); }
int TSourceItem::BufferAmount() const { return FDevice ? FDevice->BufferAmount() : 0; }
int TSourceItem::TransmitBufferAmount() const { return FDevice ? FDevice->DeviceBufferAmount() : 0; }
int TSourceItem::UserID() const { return FDevice ? FDevice->UserID() : 255; }
bool TSourceItem::IsFileDevice() const { return FDevice && IsFileType(FDevice->DevType()); }
bool TSourceItem::IsSerialDevice() const { return FDevice && FDevice->DevType() == VQ_Serial; }
void* TSourceItem::ActualDevice() const { return FActualDevice.get(); }
int TSourceItem::HardFeature() const { return FDevice ? FDevice->HardFeature() : 0; }
int TSourceItem::SerialNumber() const { return FDevice ? FDevice->GetSerialNumberValue() : -1; }
int TSourceItem::DeviceStartState() const { return FDevice ? FDevice->DeviceStartState() : ds_unknown; }
int TSourceItem::PendingCommands() const { return FActualDevice ? FActualDevice->PendingCmdsCount() : 0; }

int TSourceItem::FirmwareVersion() const {
  if (!FDevice) return -1;
  const int parsed = FActualDevice ? FActualDevice->Version().FVersion : -1;
  return parsed > 0 ? parsed : FDevice->FirmwareVersionNumber();
}

// ---- card data blocks ----

TVQ_Result TSourceItem::SetWQDCalibrationData(const std::string& data) {
  if (!FDevice) return VQ_DeviceNotFound;
  const TVQ_PeerType peer = FDevice->PeerType();
  const int fw = FirmwareVersion();
  if (FDevice->DevType() == VQ_Simul || FDevice->DevType() == VQ_Serial || (peer == ptColdfire && fw < 62) ||
      (peer == ptESP && fw < 109))
    return VQ_DLL_internalError;
  return FDevice->SetCalibrationDataString(data) ? VQ_No_Err : VQ_CmdIgnored;
}

TVQ_Result TSourceItem::ReadFHRData() {
  if (!FDevice) return VQ_DeviceNotFound;
  const TVQ_PeerType peer = FDevice->PeerType();
  const int fw = FirmwareVersion();
  if (FDevice->DevType() == VQ_Simul || (peer == ptColdfire && fw < 67) || (peer == ptESP && fw < 109))
    return VQ_DLL_internalError;
  if (FDevice->FHRReadCountLast() != -1) {
    LogInfo("Multi_ReadFHRData is running (slice=" + std::to_string(FDevice->FHRReadCountLast()) + ") -> ignore");
    return VQ_No_Err;
  }
  return FDevice->ReadFHRData(FActualDevice.get()) ? VQ_No_Err : VQ_CmdIgnored;
}

TVQ_Result TSourceItem::SetFHRData(const std::string& data) {
  if (!FDevice) return VQ_DeviceNotFound;
  const TVQ_PeerType peer = FDevice->PeerType();
  const int fw = FirmwareVersion();
  if (FDevice->DevType() == VQ_Simul || (peer == ptColdfire && fw < 67) || (peer == ptESP && fw < 109))
    return VQ_DLL_internalError;
  return FDevice->SetFHRDataString(data) ? VQ_No_Err : VQ_CmdIgnored;
}

}  // namespace vq

#include "source/source_connection.hpp"

#include <cstdlib>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/datetime.hpp"
#include "foundation/device_info.hpp"
#include "foundation/text_format.hpp"
#include "device/usb_device.hpp"
#include "platform/platform.hpp"
#include "source/local_devices.hpp"
#include "source/source_gate.hpp"
#include "transport/can/can_device.hpp"
#include "transport/network/network_device.hpp"
#include "transport/replay/file_device.hpp"
#include "transport/serial/serial_device.hpp"
#include "transport/simulator/simul_device.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/tcp_device.hpp"
#include "transport/trn/trn_device.hpp"

namespace vq {

TSourceConnection::TSourceConnection(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent,
                                     const TSourceLogs& logs, TSourceGate& gate)
    : FMultiId(id), FReceiveEvent(receiveEvent), FDoResetEvent(doResetEvent), FLogs(logs), FGate(gate) {}

TSourceConnection::~TSourceConnection() = default;

TVQ_Result TSourceConnection::OpenDevice(const TConnectionString& cs, const TConnectionTarget& target, bool blocking,
                                         bool tool, bool lowLevelLog, std::unique_ptr<TVQ_BaseDevice>& opened,
                                         bool& checkUsers, std::string& message) {
  checkUsers = false;
  const int logId = FLogs.LogId();
  const int multiId = static_cast<int>(FMultiId);
  std::unique_ptr<TVQ_BaseDevice> device;
  switch (target.kind) {
    case TConnectionKind::Can:
      try {
        device = TVQ_CANDeviceItem::Create(logId, multiId, FReceiveEvent, FDoResetEvent, "DIZID", target.canAddress,
                                           target.canChannel, target.canType);
      } catch (const std::exception& e) {
        FLogs.Exception(".OpenConnection CAN device failed", e);
        message = e.what();
        return VQ_CAN_Err;
      }
      break;
    case TConnectionKind::Simulator:
      device = std::make_unique<TVQ_SimulDevice>(logId, multiId, FReceiveEvent, FDoResetEvent);
      break;
    case TConnectionKind::LocalOrFile: {
      char* end = nullptr;
      const unsigned long baud = std::strtoul(cs.baud.c_str(), &end, 10);
      const bool numeric = !cs.baud.empty() && end != nullptr && *end == '\0' && baud > 0;
      const std::uint32_t baudRate = numeric ? static_cast<std::uint32_t>(baud) : TVQ_SerialDevice::kDefaultBaud;
      std::string lookup;
      auto entry = LocalDevices().Find(cs.port, logId, lookup);
      if (!entry && !cs.baud.empty()) entry = LocalDevices().Find(cs.port + ":" + cs.baud, logId, lookup);
      if (entry) device = CreateLocalDevice(*entry, logId, multiId, FReceiveEvent, FDoResetEvent, baudRate);
      if (auto* usb = dynamic_cast<TVQ_UsbDevice*>(device.get()); usb != nullptr && !usb->IsValidUsbState()) {
        message = "USB state of V+Q Device is invalid. Please re-power V+Q Device and try again";
        return VQ_System_Err;
      }
      if (device) {
        checkUsers = true;
        break;
      }
      // A serial port given by its device path opens even when no enumeration lists it.
      if (platform::IsCharacterDevice(cs.port)) {
        device = std::make_unique<TVQ_SerialDevice>(logId, multiId, FReceiveEvent, FDoResetEvent, cs.port, baudRate);
        checkUsers = true;
        break;
      }
      // No local card is attached that could carry this name; a file of that name replays.
      if (!platform::FileExists(cs.port)) {
        message = lookup;
        return VQ_DeviceNotFound;
      }
      std::unique_ptr<TVQ_FileDeviceItem> file;
      try {
        file = std::make_unique<TVQ_FileDeviceItem>(logId, multiId, FReceiveEvent, FDoResetEvent, cs.port);
      } catch (const std::exception& e) {
        FLogs.Exception(".OpenConnection as file failed", e);
        message = e.what();
        return VQ_DeviceNotFound;
      }
      file->LoopForEver = cs.loopForEver;
      device = std::move(file);
      break;
    }
    case TConnectionKind::NetworkIp:
    case TConnectionKind::NetworkHost: {
      std::string ip = cs.port;
      if (target.kind == TConnectionKind::NetworkHost) {
        const auto addresses = platform::ResolveIPv4(cs.port);
        if (addresses.size() != 1) {
          FLogs.Info(".OpenConnection hostname not found " + cs.port);
          message = "V+Q Device " + cs.port + " not found";
          return VQ_DeviceNotFound;
        }
        ip = addresses.front();
        FLogs.Info("hostname " + cs.port + " -> " + ip);
      }
      auto network = std::make_unique<TVQ_NetworkDevice>(logId, multiId, FReceiveEvent, FDoResetEvent, ip,
                                                         target.kind == TConnectionKind::NetworkHost ? cs.port : "");
      network->SetServerPort(static_cast<std::uint16_t>(target.tcpPort));
      device = std::move(network);
      break;
    }
    case TConnectionKind::Tcp:
      device = std::make_unique<TVQ_TcpDevice>(logId, multiId, FReceiveEvent, FDoResetEvent, target.address,
                                               static_cast<std::uint16_t>(target.tcpPort));
      break;
    case TConnectionKind::Archive: {
      const auto start = ParseArchiveStartTime(target.archiveStart);
      const auto end = target.archiveEnd.empty() ? std::optional<TDateTime>(0.0) : ParseArchiveStartTime(target.archiveEnd);
      if (!start || !end) {
        message = "Invalid TCP-Archive time: " + cs.port;
        return VQ_Err_BadFormat;
      }
      device = std::make_unique<TVQ_TcpDevice>(logId, multiId, FReceiveEvent, FDoResetEvent, target.address,
                                               static_cast<std::uint16_t>(target.tcpPort), *start, *end);
      break;
    }
    case TConnectionKind::Trn:
      try {
        device = std::make_unique<TVQ_TRNDevice>(logId, multiId, FReceiveEvent, FDoResetEvent, cs.port);
      } catch (const std::exception& e) {
        // A missing companion library is the caller's to know, and tried again at the next open.
        FLogs.Exception(".OpenConnection TRN device not created", e);
        message = e.what();
        return VQ_DLL_internalError;
      }
      break;
    default:
      // Device classes join here as their transports are built; until then the
      // selection ends as the lookup among local cards does when it finds nothing.
      message = "V+Q Device " + cs.port + " not found";
      return VQ_DeviceNotFound;
  }
  device->SetLowLevelLog(lowLevelLog);
  device->SetBlockingIO(blocking);
  if (tool) device->SetContextTool(true);
  device->SetUserID(cs.userId);
  device->SetStreamLogIds(FLogs.StreamLogId(), FLogs.StreamDebugLogId());
  FUserID = cs.userId;
  message.clear();
  if (!device->OpenPort(message)) {
    checkUsers = false;
    const TVQ_Result r = device->ErrorCode() != VQ_No_Err ? device->ErrorCode() : VQ_DeviceNotConnected;
    if (message.empty()) message = device->ErrorMessage();
    return r;
  }
  opened = std::move(device);
  return VQ_No_Err;
}

void TSourceConnection::Attach(std::unique_ptr<TVQ_BaseDevice> device, const TDeviceSetup& setup) {
  if (!device) {
    Detach();
    return;
  }
  FLogs.Info(".SetActualDevice " + DeviceTypeName(device->DevType()));
  FIsOpen.store(false);
  if (FDevice) FGate.ForgetDevice(FDevice.get());
  FActualDevice.reset();
  FDevice = std::move(device);
  FDevice->SetLowLevelLog(setup.LowLevelLog);
  FDevice->SetFormatSettings(setup.Format);
  FDevice->SetCalibFactorFloatToInt(setup.CalibFactorFloatToInt);
  FActualDevice = std::make_unique<TVQ_ReportDevice>(FDevice.get(), FLogs.LogId(), static_cast<int>(FMultiId));
  FActualDevice->SetLogReport(setup.ReportLog);
  FActualDevice->SetStreamLogId(setup.StreamLogId);
  FDevice->SetOpt7019(FOpt7019);
}

void TSourceConnection::Detach() {
  FLogs.Info(".SetActualDevice nil");
  FIsOpen.store(false);
  if (FDevice) FGate.ForgetDevice(FDevice.get());
  FActualDevice.reset();
  FDevice.reset();
}

void TSourceConnection::Close() {
  if (!FDevice) return;
  try {
    FLogs.Info(".CloseConnection");
    try {
      FDevice->ClosePort();
    } catch (const std::exception& e) {
      FLogs.Exception(".CloseConnection FActualDevice.Device.ClosePort failed", e);
    }
    Detach();
  } catch (const std::exception& e) {
    FLogs.Exception(".CloseConnection failed", e);
  }
}

bool TSourceConnection::PortUsable() const { return FActualDevice && FDevice && FDevice->PortIsOpened(); }

void TSourceConnection::SetOpt7019(bool on) {
  if (on == FOpt7019) return;
  FOpt7019 = on;
  FLogs.Info(std::string(".SetOpt7019=") + BoolText(on));
}

void TSourceConnection::SetIsWQDonly(bool on) {
  if (on == FIsWQDonly) return;
  FIsWQDonly = on;
  FLogs.Info(std::string(".SetIsWQDonly ") + BoolText(on));
  if (on && FDevice) FDevice->SetReadTimeoutMs(1200);
}

// ---- queries ----

int TSourceConnection::BufferAmount() const { return FDevice ? FDevice->BufferAmount() : 0; }
int TSourceConnection::TransmitBufferAmount() const { return FDevice ? FDevice->DeviceBufferAmount() : 0; }
int TSourceConnection::UserID() const { return FDevice ? FDevice->UserID() : 255; }
bool TSourceConnection::IsFileDevice() const { return FDevice && IsFileType(FDevice->DevType()); }
bool TSourceConnection::IsSerialDevice() const { return FDevice && FDevice->DevType() == VQ_Serial; }
int TSourceConnection::HardFeature() const { return FDevice ? FDevice->HardFeature() : 0; }
int TSourceConnection::SerialNumber() const { return FDevice ? FDevice->GetSerialNumberValue() : -1; }
int TSourceConnection::DeviceStartState() const { return FDevice ? FDevice->DeviceStartState() : ds_unknown; }
int TSourceConnection::PendingCommands() const { return FActualDevice ? FActualDevice->PendingCmdsCount() : 0; }

int TSourceConnection::FirmwareVersion() const {
  if (!FDevice) return -1;
  const int parsed = FActualDevice ? FActualDevice->Version().FVersion : -1;
  return parsed > 0 ? parsed : FDevice->FirmwareVersionNumber();
}

bool TSourceConnection::GetDeviceInfo(TVQ_DeviceInfo& info) const {
  if (!FDevice) {
    FLogs.Info(".GetDeviceInfo=nil");
    return false;
  }
  auto found = FDevice->GetDeviceInfo();
  if (!found) return false;
  info = *found;
  if (FDevice->DevType() == VQ_Remote) info.FIPAddress = FDevice->GetDeviceIP();
  return true;
}

// ---- recording of received bytes, simulator ----

bool TSourceConnection::StartSaveBinaryData(const std::string& tag) {
  if (!FDevice) {
    FLogs.Error(".StartSaveBinaryData(" + tag + "): no device");
    return false;
  }
  const TVQ_DeviceType t = FDevice->DevType();
  // Only live links carry received bytes worth recording.
  if (!(t == VQ_Serial || IsUsbType(t) || t == VQ_Remote || t == VQ_CAN_Dizid)) {
    FLogs.Error(".StartSaveBinaryData(" + tag + "): device cannot record");
    return false;
  }
  const std::string name =
      FLogs.OutputPath() + FormatFileStamp(platform::LocalTimeNow()) + "_" + tag + "_VQ_BinaryData.bin";
  // Only the caller's tag asks for raw blocks: a folder that happens to be named "Raw..." does not.
  return FDevice->StartSaveBinaryData(name, tag.find("Raw") != std::string::npos);
}

bool TSourceConnection::StopSaveBinaryData() { return FDevice && FDevice->StopSaveBinaryData(); }

TVQ_Result TSourceConnection::ConfigSimulatorChannel(int channel, double base, double stddev) {
  auto* simul = dynamic_cast<TVQ_SimulDevice*>(FDevice.get());
  if (simul == nullptr) {
    // Without the source's tag: the line has always read so.
    FLogs.Untagged("TSourceItem.ConfigSimulatorChannel: no simul device");
    return VQ_DeviceNotFound;
  }
  simul->ConfigChannel(channel, base, stddev);
  return VQ_No_Err;
}

}  // namespace vq

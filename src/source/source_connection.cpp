/*
 * Builds the device a connection target selects, opens its port, and keeps it attached together
 * with the report device that reads it. MakeDevice dispatches on the target kind to one maker per
 * transport, and each maker returns a TMade holding either the device or a result and a message.
 * OpenDevice applies the logging, blocking and user settings, then opens the port, and hands the
 * device out only when that succeeds. Attach and Detach swap the device pair, telling the gate to
 * forget the old device before it is destroyed. The queries return fixed defaults while nothing is
 * attached.
 */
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

namespace {

// What every device of one source is made with.
struct TMakeContext {
  int LogId;
  int MultiId;
  platform::Event* ReceiveEvent;
  bool DoResetEvent;
  // A reference to the source's logs, so a context must not outlive the TSourceLogs it was built
  // from.
  const TSourceLogs& Logs;
};

// A made device, or the result and message saying why there is none. CheckUsers: a local
// card another user may hold.
struct TMade {
  std::unique_ptr<TVQ_BaseDevice> Device;
  TVQ_Result Result = VQ_No_Err;
  std::string Message;
  bool CheckUsers = false;
};

// A success always carries VQ_No_Err and an empty message; only local cards pass checkUsers as
// true.
TMade Made(std::unique_ptr<TVQ_BaseDevice> device, bool checkUsers = false) {
  return {std::move(device), VQ_No_Err, {}, checkUsers};
}

// CheckUsers is false here because there is no device whose users could be checked.
TMade NotMade(TVQ_Result result, std::string message) { return {nullptr, result, std::move(message), false}; }

// Constructors that throw where the device cannot be made: the exception becomes `failure`
// with its text as the message.
template <class Make>
TMade Guarded(const TMakeContext& c, const char* logText, TVQ_Result failure, Make make) {
  // Only exceptions derived from std::exception are turned into `failure`; any other exception
  // leaves Guarded and reaches the caller.
  try {
    return make();
  } catch (const std::exception& e) {
    c.Logs.Exception(logText, e);
    return NotMade(failure, e.what());
  }
}

TMade MakeCan(const TMakeContext& c, const TConnectionTarget& target) {
  return Guarded(c, ".OpenConnection CAN device failed", VQ_CAN_Err, [&] {
    return Made(TVQ_CANDeviceItem::Create(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, "DIZID",
                                          target.canAddress, target.canChannel, target.canType));
  });
}

TMade MakeSimulator(const TMakeContext& c) {
  return Made(std::make_unique<TVQ_SimulDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent));
}

// The baud text must parse whole as a positive decimal, or the serial default is used: "115200"
// gives 115200, while "", "96x" (end stops at 'x') and "0" (not > 0) all give kDefaultBaud.
std::uint32_t BaudRateOf(const TConnectionString& cs) {
  char* end = nullptr;
  const unsigned long baud = std::strtoul(cs.baud.c_str(), &end, 10);
  const bool numeric = !cs.baud.empty() && end != nullptr && *end == '\0' && baud > 0;
  return numeric ? static_cast<std::uint32_t>(baud) : TVQ_SerialDevice::kDefaultBaud;
}

// A card the enumeration lists, a serial port by its device path, else a file to replay.
TMade MakeLocalOrFile(const TMakeContext& c, const TConnectionString& cs) {
  const std::uint32_t baudRate = BaudRateOf(cs);
  std::string lookup;
  // The bare port is looked up first, and "port:baud" only when a baud was given: port "COM3" with
  // baud "9600" tries "COM3" and then "COM3:9600". `lookup` receives the text later used as the
  // not-found message.
  auto entry = LocalDevices().Find(cs.port, c.LogId, lookup);
  if (!entry && !cs.baud.empty()) entry = LocalDevices().Find(cs.port + ":" + cs.baud, c.LogId, lookup);
  std::unique_ptr<TVQ_BaseDevice> device;
  if (entry) device = CreateLocalDevice(*entry, c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, baudRate);
  // An invalid USB state refuses the card before any open is tried; the made device is destroyed
  // when the function returns.
  if (auto* usb = dynamic_cast<TVQ_UsbDevice*>(device.get()); usb != nullptr && !usb->IsValidUsbState())
    return NotMade(VQ_System_Err, "USB state of V+Q Device is invalid. Please re-power V+Q Device and try again");
  if (device) return Made(std::move(device), true);
  // A serial port given by its device path opens even when no enumeration lists it.
  if (platform::IsCharacterDevice(cs.port))
    return Made(std::make_unique<TVQ_SerialDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, cs.port,
                                                   baudRate),
                true);
  // No local card is attached that could carry this name; a file of that name replays.
  if (!platform::FileExists(cs.port)) return NotMade(VQ_DeviceNotFound, lookup);
  // A file whose device constructor throws is also reported as VQ_DeviceNotFound, with the
  // exception text as the message.
  return Guarded(c, ".OpenConnection as file failed", VQ_DeviceNotFound, [&] {
    auto file = std::make_unique<TVQ_FileDeviceItem>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, cs.port);
    // Set before OpenDevice opens the port, so the replay loops from its first pass.
    file->LoopForEver = cs.loopForEver;
    return Made(std::move(file));
  });
}

TMade MakeNetwork(const TMakeContext& c, const TConnectionString& cs, const TConnectionTarget& target) {
  // NetworkIp and NetworkHost share this maker; only a host name is resolved, and an IP is used as
  // given.
  const bool byName = target.kind == TConnectionKind::NetworkHost;
  std::string ip = cs.port;
  if (byName) {
    const auto addresses = platform::ResolveIPv4(cs.port);
    // Exactly one IPv4 address is required: a name that resolves to none, or to several, is
    // refused as not found.
    if (addresses.size() != 1) {
      c.Logs.Info(".OpenConnection hostname not found " + cs.port);
      return NotMade(VQ_DeviceNotFound, "V+Q Device " + cs.port + " not found");
    }
    ip = addresses.front();
    c.Logs.Info("hostname " + cs.port + " -> " + ip);
  }
  // The host name is passed only when the device was found by name; otherwise it gets an empty
  // name.
  auto network = std::make_unique<TVQ_NetworkDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, ip,
                                                     byName ? cs.port : "");
  network->SetServerPort(static_cast<std::uint16_t>(target.tcpPort));
  return Made(std::move(network));
}

TMade MakeTcp(const TMakeContext& c, const TConnectionTarget& target) {
  return Made(std::make_unique<TVQ_TcpDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, target.address,
                                              static_cast<std::uint16_t>(target.tcpPort)));
}

TMade MakeArchive(const TMakeContext& c, const TConnectionString& cs, const TConnectionTarget& target) {
  const auto start = ParseArchiveStartTime(target.archiveStart);
  // An empty end becomes a TDateTime of 0.0 without parsing, while the start must always parse;
  // either parse failing refuses the target as bad format.
  const auto end = target.archiveEnd.empty() ? std::optional<TDateTime>(0.0) : ParseArchiveStartTime(target.archiveEnd);
  if (!start || !end) return NotMade(VQ_Err_BadFormat, "Invalid TCP-Archive time: " + cs.port);
  return Made(std::make_unique<TVQ_TcpDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, target.address,
                                              static_cast<std::uint16_t>(target.tcpPort), *start, *end));
}

// A missing companion library is the caller's to know, and tried again at the next open.
TMade MakeTrn(const TMakeContext& c, const TConnectionString& cs) {
  // Any std::exception thrown while constructing the TRN device is reported as
  // VQ_DLL_internalError with its text.
  return Guarded(c, ".OpenConnection TRN device not created", VQ_DLL_internalError, [&] {
    return Made(std::make_unique<TVQ_TRNDevice>(c.LogId, c.MultiId, c.ReceiveEvent, c.DoResetEvent, cs.port));
  });
}

// No default: a new kind of connection fails the build (-Wswitch) until it is made here.
TMade MakeDevice(const TMakeContext& c, const TConnectionString& cs, const TConnectionTarget& target) {
  // Each case returns, so the statement after the switch is reached only when no case matched.
  switch (target.kind) {
    case TConnectionKind::Can: return MakeCan(c, target);
    case TConnectionKind::Simulator: return MakeSimulator(c);
    case TConnectionKind::LocalOrFile: return MakeLocalOrFile(c, cs);
    case TConnectionKind::NetworkIp:
    case TConnectionKind::NetworkHost: return MakeNetwork(c, cs, target);
    case TConnectionKind::Tcp: return MakeTcp(c, target);
    case TConnectionKind::Archive: return MakeArchive(c, cs, target);
    case TConnectionKind::Trn: return MakeTrn(c, cs);
  }
  // Only a value outside the enumeration gets here.
  return NotMade(VQ_DeviceNotFound, "V+Q Device " + cs.port + " not found");
}

}  // namespace

TVQ_Result TSourceConnection::OpenDevice(const TConnectionString& cs, const TConnectionTarget& target, bool blocking,
                                         bool tool, bool lowLevelLog, std::unique_ptr<TVQ_BaseDevice>& opened,
                                         bool& checkUsers, std::string& message) {
  // The context is built fresh for every open from the current logs and this connection's fixed
  // fields.
  const TMakeContext context{FLogs.LogId(), static_cast<int>(FMultiId), FReceiveEvent, FDoResetEvent, FLogs};
  TMade made = MakeDevice(context, cs, target);
  // Taken from the maker even on failure, where NotMade has already set it to false.
  checkUsers = made.CheckUsers;
  if (!made.Device) {
    message = std::move(made.Message);
    return made.Result;
  }
  TVQ_BaseDevice& device = *made.Device;
  // Every setting is applied before OpenPort, so the open itself already runs with them.
  device.SetLowLevelLog(lowLevelLog);
  device.SetBlockingIO(blocking);
  if (tool) device.SetContextTool(true);
  device.SetUserID(cs.userId);
  device.SetStreamLogIds(FLogs.StreamLogId(), FLogs.StreamDebugLogId());
  // Recorded before the port opens, so a failed open still leaves the requested user ID here.
  FUserID = cs.userId;
  // Cleared so that any text OpenPort writes is the only message on failure.
  message.clear();
  if (!device.OpenPort(message)) {
    // No device is handed out on this path, so no user check must follow.
    checkUsers = false;
    // A device that fails to open yet reports VQ_No_Err is given VQ_DeviceNotConnected; an empty
    // message falls back to the device's own error text.
    const TVQ_Result r = device.ErrorCode() != VQ_No_Err ? device.ErrorCode() : VQ_DeviceNotConnected;
    if (message.empty()) message = device.ErrorMessage();
    return r;
  }
  // Only here does the caller receive the device; on every failure path made.Device is destroyed
  // at return.
  opened = std::move(made.Device);
  return VQ_No_Err;
}

void TSourceConnection::Attach(std::unique_ptr<TVQ_BaseDevice> device, const TDeviceSetup& setup) {
  if (!device) {
    Detach();
    return;
  }
  FLogs.Info(".SetActualDevice " + DeviceTypeName(device->DevType()));
  // Cleared first, so readers that do not hold the gate see the source closed while the device
  // pair is replaced; only PublishOpen sets it again.
  FIsOpen.store(false);
  // The gate must drop its pointer before the old device is destroyed, or a waiting Enter could
  // wake a device that no longer exists.
  if (FDevice) FGate.ForgetDevice(FDevice.get());
  // The report device reads the old device, so it is reset before that device is replaced.
  FActualDevice.reset();
  FDevice = std::move(device);
  FDevice->SetLowLevelLog(setup.LowLevelLog);
  FDevice->SetFormatSettings(setup.Format);
  FDevice->SetCalibFactorFloatToInt(setup.CalibFactorFloatToInt);
  // The report device gets a raw pointer to FDevice; FDevice is declared first and so outlives it.
  FActualDevice = std::make_unique<TVQ_ReportDevice>(FDevice.get(), FLogs.LogId(), static_cast<int>(FMultiId));
  FActualDevice->SetLogReport(setup.ReportLog);
  FActualDevice->SetStreamLogId(setup.StreamLogId);
  // The connection's current Opt7019 value, which SetOpt7019 only stores, reaches the device here.
  FDevice->SetOpt7019(FOpt7019);
}

void TSourceConnection::Detach() {
  FLogs.Info(".SetActualDevice nil");
  FIsOpen.store(false);
  // The same order as in Attach: the gate forgets the device, then the report device goes before
  // the device it reads.
  if (FDevice) FGate.ForgetDevice(FDevice.get());
  FActualDevice.reset();
  FDevice.reset();
}

void TSourceConnection::Close() {
  // Without a device, Close does nothing and does not log.
  if (!FDevice) return;
  try {
    FLogs.Info(".CloseConnection");
    try {
      // A failing ClosePort is logged, and the device is still detached afterwards.
      FDevice->ClosePort();
    } catch (const std::exception& e) {
      FLogs.Exception(".CloseConnection FActualDevice.Device.ClosePort failed", e);
    }
    Detach();
  } catch (const std::exception& e) {
    FLogs.Exception(".CloseConnection failed", e);
  }
}

// All three are required: a device whose port has closed is not usable, even while it is still
// attached.
bool TSourceConnection::PortUsable() const { return FActualDevice && FDevice && FDevice->PortIsOpened(); }

void TSourceConnection::SetOpt7019(bool on) {
  // An unchanged value is neither stored nor logged; the attached device is not updated here.
  if (on == FOpt7019) return;
  FOpt7019 = on;
  FLogs.Info(std::string(".SetOpt7019=") + BoolText(on));
}

void TSourceConnection::SetIsWQDonly(bool on) {
  if (on == FIsWQDonly) return;
  FIsWQDonly = on;
  FLogs.Info(std::string(".SetIsWQDonly ") + BoolText(on));
  // The 1200 ms read timeout is applied only when the option is switched on and a device is
  // attached.
  if (on && FDevice) FDevice->SetReadTimeoutMs(1200);
}

// ---- queries ----

int TSourceConnection::BufferAmount() const { return FDevice ? FDevice->BufferAmount() : 0; }
int TSourceConnection::TransmitBufferAmount() const { return FDevice ? FDevice->Counters().DeviceBufferAmount() : 0; }
// 255 is the same "no user" value that FUserID starts with.
int TSourceConnection::UserID() const { return FDevice ? FDevice->UserID() : 255; }
bool TSourceConnection::IsFileDevice() const { return FDevice && IsFileType(FDevice->DevType()); }
bool TSourceConnection::IsSerialDevice() const { return FDevice && FDevice->DevType() == VQ_Serial; }
int TSourceConnection::HardFeature() const { return FDevice ? FDevice->Card().HardFeature() : 0; }
int TSourceConnection::SerialNumber() const { return FDevice ? FDevice->GetSerialNumberValue() : -1; }
int TSourceConnection::DeviceStartState() const { return FDevice ? FDevice->DeviceStartState() : ds_unknown; }
int TSourceConnection::PendingCommands() const { return FActualDevice ? FActualDevice->PendingCmdsCount() : 0; }

int TSourceConnection::FirmwareVersion() const {
  if (!FDevice) return -1;
  // A version the report device has parsed wins when it is positive; otherwise, for example before
  // a version line arrives, the card's firmware number is returned.
  const int parsed = FActualDevice ? FActualDevice->Version().FVersion : -1;
  return parsed > 0 ? parsed : FDevice->Card().FirmwareVersionNumber();
}

bool TSourceConnection::GetDeviceInfo(TVQ_DeviceInfo& info) const {
  if (!FDevice) {
    FLogs.Info(".GetDeviceInfo=nil");
    return false;
  }
  // On false, `info` is left untouched; a remote card's IP address replaces the one in the found
  // info.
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
  // For example, tag "RawTest" gives a name of the form <output path><time
  // stamp>_RawTest_VQ_BinaryData.bin, and because the tag contains "Raw" it asks for raw blocks.
  const std::string name =
      FLogs.OutputPath() + FormatFileStamp(platform::LocalTimeNow()) + "_" + tag + "_VQ_BinaryData.bin";
  // Only the caller's tag asks for raw blocks: a folder that happens to be named "Raw..." does not.
  return FDevice->StartSaveBinaryData(name, tag.find("Raw") != std::string::npos);
}

// False when no device is attached; otherwise the result of stopping the recording.
bool TSourceConnection::StopSaveBinaryData() { return FDevice && FDevice->Recording().Stop(); }

TVQ_Result TSourceConnection::ConfigSimulatorChannel(int channel, double base, double stddev) {
  // Only a simulator can be configured; any other device, or none, gives VQ_DeviceNotFound.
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

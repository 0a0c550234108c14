/*
 * Sends commands to a source's card through its connection. A command is refused when there is no
 * connection, when the pending-command limit is passed, or when the card's type and firmware do
 * not allow it. SendCommand treats its text as in-out: after a refusal or failure it holds the
 * message for the caller instead of the command bytes. The login, connected-user and reset
 * requests build their command and go through SendCommand. The calibration and FHR calls work on
 * the device's blocks directly, after their own type and firmware checks.
 */
#include "source/source_commands.hpp"

#include <random>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "protocol/command.hpp"
#include "source/command_check.hpp"

namespace vq {

TVQ_Result TSourceCommands::SendCommand(std::string& command, bool rawDataOption) {
  try {
    if (!FConnection.PortUsable()) {
      command = "No connection, Command ignored: " + BytesToHex(command);
      FLogs.Info(".SendCommand " + command);
      return VQ_CmdIgnored;
    }
    TVQ_ReportDevice& reports = *FConnection.ReportDevice();
    TVQ_BaseDevice& device = *FConnection.Device();
    // A limit of 0 means no limit. With a limit of 10, a command still goes out with 10 pending
    // and is refused with 11.
    if (FCmdLimit != 0 && static_cast<std::uint32_t>(reports.PendingCmdsCount()) > FCmdLimit) {
      command = "Command FiFo full, Command ignored: " + BytesToHex(command);
      FLogs.Info(".SendCommand " + command);
      return VQ_CmdIgnored;
    }
    TCommandContext ctx;
    ctx.peer = device.PeerType();
    ctx.deviceType = device.DevType();
    // A negative firmware version is passed to the check as 0.
    ctx.firmware = FConnection.FirmwareVersion() < 0 ? 0 : FConnection.FirmwareVersion();
    ctx.hardFeature = device.Card().HardFeature();
    ctx.rawDataOption = rawDataOption;
    ctx.channelCount = device.TRVChannelCount();
    const TCommandVerdict v = CheckCommandForCard(command, ctx);
    // The check's notes are logged even when it accepts the command.
    for (const auto& note : v.notes) FLogs.Info(note);
    if (!v.accepted) {
      command = v.message;
      FLogs.Info(".SendCommand failed: " + command);
      return VQ_CmdIgnored;
    }
    const TVQ_Result r = reports.SendCommand(command);
    if (r != VQ_No_Err) {
      // The report device's error text comes first and the device's second; when both are empty,
      // command keeps its bytes.
      const std::string text = reports.LastCommandError().empty() ? device.ErrorMessage() : reports.LastCommandError();
      if (!text.empty()) command = text;
    }
    return r;
  } catch (const std::exception& e) {
    command = "Command failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    FLogs.Error(".SendCommand failed");
    return VQ_Err_Exception;
  }
}

TVQ_Result TSourceCommands::RemoteLogin(std::int32_t password, bool rawDataOption, std::string& message) {
  const TVQ_BaseDevice* device = FConnection.Device();
  // Only a non-remote device is refused here; with no device the call goes on, and SendCommand's
  // connection check decides.
  if (device != nullptr && device->DevType() != VQ_Remote) {
    message = "No network connection";
    return VQ_CmdIgnored;
  }
  // The password goes out masked, with a fresh random number.
  // Per thread: sources run their exports on several threads at once.
  thread_local std::mt19937 random{std::random_device{}()};
  const std::uint32_t masked = static_cast<std::uint32_t>(password) ^ 0x5A3C96E1u;
  // Kept to 31 bits, 0..0x7FFFFFFF.
  const std::uint32_t nonce = random() & 0x7FFFFFFFu;
  std::string command = CommandText(BuildLoginCmd(masked, nonce));
  const TVQ_Result r = SendCommand(command, rawDataOption);
  // On failure, message takes the text that SendCommand left in command.
  if (r != VQ_No_Err) message = command;
  return r;
}

const TVQ_BaseDevice* TSourceCommands::DeviceFor(const char* request) const {
  const TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr) FLogs.Error(std::string(request) + ": no device");
  return device;
}

TVQ_Result TSourceCommands::RequestConnectedUser(bool rawDataOption) {
  const TVQ_BaseDevice* device = DeviceFor(".RequestConnectedUser");
  if (device == nullptr) return VQ_DeviceNotFound;
  const TVQ_DeviceType t = device->DevType();
  const TVQ_PeerType peer = device->PeerType();
  const int fw = FConnection.FirmwareVersion();
  const char* refusal = nullptr;
  // Refusals are tested in this order and logged, and each gives VQ_DLL_internalError. An ESP card
  // needs firmware above 100. A Coldfire card needs at least 45 and a link other than serial.
  if (t == VQ_CAN_Dizid || t == VQ_Simul || IsRawDataType(t)) refusal = ".RequestConnectedUser: not supported device";
  else if (peer == ptESP && fw <= 100) refusal = ".RequestConnectedUser: not supported ESP firmware";
  else if (peer == ptColdfire && fw < 45) refusal = ".RequestConnectedUser: not supported CF firmware";
  else if (peer == ptColdfire && t == VQ_Serial) refusal = ".RequestConnectedUser: not supported CF serial";
  if (refusal != nullptr) {
    FLogs.Error(refusal);
    return VQ_DLL_internalError;
  }
  std::string command = CommandText(BuildReadConnectedUsersCmd());
  return SendCommand(command, rawDataOption);
}

TVQ_Result TSourceCommands::ResetDevice(bool rawDataOption) {
  const TVQ_BaseDevice* device = DeviceFor(".ResetDevice");
  if (device == nullptr) return VQ_DeviceNotFound;
  const TVQ_DeviceType t = device->DevType();
  const TVQ_PeerType peer = device->PeerType();
  if (t == VQ_CAN_Dizid || t == VQ_Simul || IsRawDataType(t) || (peer == ptColdfire && t == VQ_Serial) ||
      (peer != ptESP && peer != ptColdfire)) {
    FLogs.Error(".ResetDevice: not supported");
    return VQ_DLL_internalError;
  }
  std::string command = CommandText(BuildResetCmd(peer));
  // The command bytes are logged in hex before they are sent.
  FLogs.Info(".ResetDevice " + BytesToHex(command));
  return SendCommand(command, rawDataOption);
}

// ---- card data blocks ----

TVQ_Result TSourceCommands::SetWQDCalibrationData(const std::string& data) {
  // Unlike the requests above, these refusals are not logged. No device, a simulator or serial
  // type, Coldfire firmware below 62 or ESP firmware below 109 returns only an error code.
  TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr) return VQ_DeviceNotFound;
  const TVQ_PeerType peer = device->PeerType();
  const int fw = FConnection.FirmwareVersion();
  if (device->DevType() == VQ_Simul || device->DevType() == VQ_Serial || (peer == ptColdfire && fw < 62) ||
      (peer == ptESP && fw < 109))
    return VQ_DLL_internalError;
  return device->Blocks().SetCalibrationDataString(data) ? VQ_No_Err : VQ_CmdIgnored;
}

namespace {
// FHR blocks need a card that keeps them: not the simulator, nor old firmware.
bool KeepsFHRData(const TVQ_BaseDevice& device, int firmware) {
  // Coldfire firmware must be 67 or more and ESP firmware 109 or more.
  const TVQ_PeerType peer = device.PeerType();
  return !(device.DevType() == VQ_Simul || (peer == ptColdfire && firmware < 67) || (peer == ptESP && firmware < 109));
}
}  // namespace

TVQ_Result TSourceCommands::ReadFHRData() {
  TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr) return VQ_DeviceNotFound;
  if (!KeepsFHRData(*device, FConnection.FirmwareVersion())) return VQ_DLL_internalError;
  // A value other than -1 means a read is under way, so a second call returns success without
  // starting another.
  if (device->Blocks().FHRReadCountLast() != -1) {
    FLogs.Info("Multi_ReadFHRData is running (slice=" + std::to_string(device->Blocks().FHRReadCountLast()) + ") -> ignore");
    return VQ_No_Err;
  }
  // The report device is handed to the read, and a false result becomes VQ_CmdIgnored.
  return device->ReadFHRData(FConnection.ReportDevice()) ? VQ_No_Err : VQ_CmdIgnored;
}

TVQ_Result TSourceCommands::SetFHRData(const std::string& data) {
  TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr) return VQ_DeviceNotFound;
  if (!KeepsFHRData(*device, FConnection.FirmwareVersion())) return VQ_DLL_internalError;
  // A block the device does not take gives VQ_CmdIgnored.
  return device->Blocks().SetFHRDataString(data) ? VQ_No_Err : VQ_CmdIgnored;
}

}  // namespace vq

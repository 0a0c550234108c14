/*
 * Maps the numeric values of the shared enumerations to printable names by looking each up in a
 * constant table indexed by value. Each function picks its own answer for values outside its
 * table: results fall back to a fixed text, command-response types to "unknown" plus the number,
 * FPGA, report and device types to the bare number. Peer types instead return false and leave the
 * caller's string as it was.
 */
#include "foundation/vq_types.hpp"

#include <array>
#include <string_view>

namespace vq {

namespace {
// Indexed by value; the printed name of 1 is deliberately that of 0, and the
// closed-library values 45..48 have no printed name.
constexpr std::array<std::string_view, 51> kResultNames = {
    "VQ_No_Err", "VQ_No_Err", "VQ_No_Err_Recovered", "VQ_System_Err", "VQ_Err_BadFormat",
    "VQ_Err_BadFormatIgnore", "VQ_Err_ReceiveBufferCleared", "VQ_Err_ReceiveBufferOverflow",
    "VQ_Err_DataTransferInterrupted", "VQ_DLL_internalError", "VQ_CmdIgnored", "VQ_WriteError",
    "VQ_DeviceNotConnected", "VQ_DeviceNotFound", "VQ_TooManyUser", "VQ_HardwareFault",
    "VQ_Err_Exception", "VQ_Err_SourceNotFound", "VQ_Err_DeviceResetted", "VQ_CAN_Err",
    "VQ_Err_EndOfFile", "VQ_FTDI_ConfigError", "VQ_FTDI_LoadError", "VQ_FTDI_ReadError",
    "VQ_FTDI_VCPError", "VQ_Err_ServerDown", "VQ_RpcCallFailed", "VQ_RpcCallDenied",
    "VQ_RpcResponseBadFormat", "VQ_ServerNotConnected", "VQ_NetworkNotConnected", "VQ_SocketError",
    "VQ_Err_CreateServerFailed", "VQ_Err_StartServerFailed", "VQ_Err_StopServerFailed",
    "VQ_Err_ConnectFailed", "VQ_Err_RequestTimeout", "VQ_Err_RequestDenied", "VQ_Err_RequestFailed",
    "VQ_Err_ReceiveServerFailed", "VQ_Err_RepeatRequest", "VQ_Err_PingFailed",
    "VQ_Err_Reconnected", "VQ_Err_Disconnected", "VQ_Err_AlreadyConnected", "", "", "", "",
    "VQ_Err_NoWatch", "VQ_Err_WatchErrorMsg"};

// Fallback for ResultName on any value outside 0..50 or whose table entry is empty.
constexpr std::string_view kNoResult = "kein VQ_Result";

template <std::size_t N>
std::string NameOr(const std::array<std::string_view, N>& names, int value, std::string fallback) {
  // value >= 0 is tested first, so the cast to size_t never sees a negative number.
  if (value >= 0 && static_cast<std::size_t>(value) < N) return std::string(names[static_cast<std::size_t>(value)]);
  return fallback;
}
}  // namespace

std::string ResultName(int result) {
  // The bound 50 matches the table's 51 entries; an empty entry counts as no name, e.g. 46 gives
  // the fallback text.
  if (result < 0 || result > 50 || kResultNames[static_cast<std::size_t>(result)].empty())
    return std::string(kNoResult);
  return std::string(kResultNames[static_cast<std::size_t>(result)]);
}

std::string CmdResponseName(int type) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "none", "interval", "mode", "scrambler", "channel", "PhaseReset", "Login", "readNVS"};
  // A value outside 0..7 gives the number with its prefix, e.g. 9 gives "unknown 9".
  return NameOr(kNames, type, "unknown " + std::to_string(type));
}

bool PeerTypeName(int type, std::string& name) {
  static constexpr std::array<std::string_view, 3> kNames = {"unknown", "Coldfire", "ESP"};
  // Type 3 and every other value outside 0..2 return false with name untouched.
  if (type < 0 || type > 2) return false;
  name = std::string(kNames[static_cast<std::size_t>(type)]);
  return true;
}

std::string FPGATypeName(int type) {
  static constexpr std::array<std::string_view, 3> kNames = {"unknown", "Altera", "MicroSemi"};
  // A value outside 0..2 prints as its number, e.g. 5 gives "5".
  return NameOr(kNames, type, std::to_string(type));
}

std::string ReportTypeName(int type) {
  static constexpr std::array<std::string_view, 6> kNames = {"None", "Error", "Message",
                                                             "Phase", "Double", "Int32"};
  // Same order as TVQ_ReportType, so 3 gives "Phase" and 6 gives "6".
  return NameOr(kNames, type, std::to_string(type));
}

std::string DeviceTypeName(int type) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "VQ_Serial", "VQ_HID", "VQ_CDC", "VQ_Remote", "VQ_BinFile", "VQ_TxtFile", "VQ_RawFile",
      "VQ_CAN_Dizid", "VQ_TCP_Device", "VQ_TCP_Archive", "VQ_Simul", "VQ_FPGAUSB", "VQ_FPGANet",
      "VQ_TRNNet"};
  return NameOr(kNames, type, std::to_string(type));
}

}  // namespace vq

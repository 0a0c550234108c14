// The small vocabulary every layer shares: result codes and the one-byte enumerations.
#pragma once

#include <cstdint>
#include <string>

namespace vq {

// kResultNames in vq_types.cpp is indexed by these numbers, so a new value or a renumbering needs
// the same change in that table.
enum TVQ_Result : std::uint8_t {
  VQ_No_Err = 0,
  // Counts as success; ResultName prints it with the name of 0.
  VQ_No_Err_ASCII = 1,
  VQ_No_Err_Recovered = 2,
  VQ_System_Err = 3,
  VQ_Err_BadFormat = 4,
  VQ_Err_BadFormatIgnore = 5,
  VQ_Err_ReceiveBufferCleared = 6,
  VQ_Err_ReceiveBufferOverflow = 7,
  VQ_Err_DataTransferInterrupted = 8,
  VQ_DLL_internalError = 9,
  VQ_CmdIgnored = 10,
  VQ_WriteError = 11,
  VQ_DeviceNotConnected = 12,
  VQ_DeviceNotFound = 13,
  VQ_TooManyUser = 14,
  VQ_HardwareFault = 15,
  VQ_Err_Exception = 16,
  VQ_Err_SourceNotFound = 17,
  VQ_Err_DeviceResetted = 18,
  VQ_CAN_Err = 19,
  VQ_Err_EndOfFile = 20,
  VQ_FTDI_ConfigError = 21,
  VQ_FTDI_LoadError = 22,
  VQ_FTDI_ReadError = 23,
  VQ_FTDI_VCPError = 24,
  VQ_Err_ServerDown = 25,
  VQ_RpcCallFailed = 26,
  VQ_RpcCallDenied = 27,
  VQ_RpcResponseBadFormat = 28,
  VQ_ServerNotConnected = 29,
  VQ_NetworkNotConnected = 30,
  VQ_SocketError = 31,
  VQ_Err_CreateServerFailed = 32,
  VQ_Err_StartServerFailed = 33,
  VQ_Err_StopServerFailed = 34,
  VQ_Err_ConnectFailed = 35,
  VQ_Err_RequestTimeout = 36,
  VQ_Err_RequestDenied = 37,
  VQ_Err_RequestFailed = 38,
  VQ_Err_ReceiveServerFailed = 39,
  VQ_Err_RepeatRequest = 40,
  VQ_Err_PingFailed = 41,
  VQ_Err_Reconnected = 42,
  VQ_Err_Disconnected = 43,
  VQ_Err_AlreadyConnected = 44,
  // These four have empty entries in kResultNames, so ResultName gives its fallback text for them.
  VQ_TRN_BufferToSmall = 45,
  VQ_TRN_LibIdNotFound = 46,
  VQ_TRN_LastError = 47,
  VQ_TRN_Error = 48,
  VQ_Err_NoWatch = 49,
  VQ_Err_WatchErrorMsg = 50,
};

// Relies on the numeric order: only 0, 1 and 2 count as success, e.g. VQ_System_Err (3) does not.
inline bool IsSuccess(TVQ_Result r) { return r <= VQ_No_Err_Recovered; }

// ptTRN has no printed name; PeerTypeName returns false for it.
enum TVQ_PeerType : std::uint8_t { ptUnknown = 0, ptColdfire = 1, ptESP = 2, ptTRN = 3 };

// DeviceTypeName indexes its 14 names by these values, so they must stay in this order.
enum TVQ_DeviceType : std::uint8_t {
  VQ_Serial = 0,
  VQ_HID = 1,
  VQ_CDC = 2,
  VQ_Remote = 3,
  VQ_BinFile = 4,
  VQ_TxtFile = 5,
  VQ_RawFile = 6,
  VQ_CAN_Dizid = 7,
  VQ_TCP_Device = 8,
  VQ_TCP_Archive = 9,
  VQ_Simul = 10,
  VQ_FPGAUSB = 11,
  VQ_FPGANet = 12,
  VQ_TRNNet = 13,
};

enum TVQ_FPGAType : std::uint8_t { ft_unknown = 0, ft_Altera = 1, ft_MicroSemi = 2 };

// Stored as the first byte of a report record, which TVQ_ReportStruct::Type casts back;
// ReportTypeName's table follows this order.
enum TVQ_ReportType : std::uint8_t {
  rt_None = 0,
  rt_Error = 1,
  rt_Message = 2,
  rt_Phase = 3,
  rt_Double = 4,
  rt_Int32 = 5,
};

enum TVQ_DeviceStartState : std::uint8_t { ds_unknown = 0, ds_ColdStart = 1, ds_WarmStart = 2 };

// CmdResponseName's table follows this order, e.g. 5 prints as "PhaseReset" and 7 as "readNVS".
enum TCmdResponseType : std::uint8_t {
  crt_none = 0,
  crt_interval = 1,
  crt_mode = 2,
  crt_scrambler = 3,
  crt_channel = 4,
  crt_phaseReset = 5,
  crt_login = 6,
  crt_ReadNVS = 7,
};

// Device-type groups that several layers test.
inline bool IsUsbType(TVQ_DeviceType t) { return t == VQ_HID || t == VQ_CDC; }
// Binary, text and raw files all count; no other type does.
inline bool IsFileType(TVQ_DeviceType t) { return t == VQ_BinFile || t == VQ_TxtFile || t == VQ_RawFile; }
// Only the two FPGA types count; VQ_RawFile is a file type and not included here.
inline bool IsRawDataType(TVQ_DeviceType t) { return t == VQ_FPGAUSB || t == VQ_FPGANet; }
// The two TCP server types; VQ_Remote is not included.
inline bool IsRemoteServerType(TVQ_DeviceType t) { return t == VQ_TCP_Device || t == VQ_TCP_Archive; }

// Printable names. Values without a name follow the rules of each function.
std::string ResultName(int result);
std::string CmdResponseName(int type);
// Peer type 3 has no name: the caller's text is left as it was, so this returns false.
bool PeerTypeName(int type, std::string& name);
std::string FPGATypeName(int type);
std::string ReportTypeName(int type);
std::string DeviceTypeName(int type);

}  // namespace vq

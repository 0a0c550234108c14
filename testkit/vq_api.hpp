// Loads the library at run time and resolves every export by name, as an
// application does; vqtool and the export tests share it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "VQ_Library_64.h"
#include "host.hpp"

#define VQ_EXPORTS(X)                                                                                         \
  X(CreateMultiSource) X(Multi_ConfigGlobalReceiveEvent) X(Multi_Option) X(Multi_GetDLLVersion)              \
  X(Multi_GetHostAndIPs) X(Multi_EnumerateDevices) X(Multi_GetEnumerateDevicesErrorMsg)                      \
  X(Multi_OpenConnection) X(Multi_OpenConnectionTool) X(Multi_OpenConnectionEx) X(Multi_CloseConnection)     \
  X(Multi_RemoteLogin) X(Multi_RequestConnectedUser) X(Multi_ResetDevice) X(Multi_GetReport)                 \
  X(Multi_GetReportEx) X(Multi_GetReportStruct) X(Multi_GetToolsData) X(Multi_SendCommand)                   \
  X(Multi_SetCommandLimit) X(Multi_GetPendingCmdsCount) X(Multi_GetBufferAmount)                             \
  X(Multi_GetTransmitBufferAmount) X(Multi_GetUserID) X(Multi_IsFileDevice) X(Multi_IsSerialDevice)          \
  X(Multi_GetActualDevice) X(Multi_GetHardFeature) X(Multi_HasFRam) X(Multi_GetFirmwareVersion)              \
  X(Multi_GetSerialNumber) X(Multi_GetDeviceStartState) X(Multi_SetDecimalSeparator) X(Multi_SetWQD)         \
  X(Multi_SetSend7016) X(Multi_GetCalibFactorFloatToInt) X(Multi_SetCalibFactorFloatToInt)                   \
  X(Multi_SetWQDCalibrationData) X(Multi_ReadFHRData) X(Multi_SetFHRData) X(Multi_Debug)                     \
  X(Multi_Debug_ErrorOnly) X(Multi_DebugStream) X(Multi_DebugGetFilename) X(Multi_DebugFlags)                \
  X(Multi_DebugLogLimit) X(Multi_DebugDefault) X(Multi_SetOutputPath) X(Multi_GetOutputPath)                 \
  X(Multi_StartSaveBinaryData) X(Multi_StopSaveBinaryData) X(Multi_StartSaveReportData)                      \
  X(Multi_StopSaveReportData) X(Multi_StartTcpServer) X(Multi_StopTcpServer) X(Multi_GetTcpServerError)      \
  X(Multi_StartTcpServerAt) X(Multi_GetTcpServerClientEvent)                                                 \
  X(Multi_EnableArchive) X(Multi_SetupArchive) X(Multi_TcpReportLog) X(Multi_TcpReportLogTime)               \
  X(Multi_TcpClearLogData) X(Multi_TcpSaveLogData) X(Multi_SetTcpAppDataCallback) X(Multi_TcpAppData)        \
  X(Multi_OpenTcpLog) X(Multi_OpenTcpLogTime) X(Multi_OpenTcpLogType) X(Multi_OpenTcpLogTypeTrv)             \
  X(Multi_CloseTcpLog) X(Multi_GetTcpLog) X(Multi_ConfigSimulator) X(Multi_ConfigSimulatorChannel)           \
  X(Multi_SimulatorFHR) X(VQ_GetDLLVersion) X(VQ_GetUserID) X(VQ_GetCFBufferAmount) X(VQ_SetOutputPath)       \
  X(StartSaveBinaryData) X(StopSaveBinaryData) X(StartSaveReportData) X(StopSaveReportData)                   \
  X(VQ_EnumerateDevices) X(VQ_GetEnumerateDevicesErrorMsg) X(LV_EnumerateDevices) X(VQ_StartTcpServer)        \
  X(VQ_StopTcpServer) X(VQ_GetTcpServerError) X(VQ_TcpReportLog) X(VQ_CloseTcpLog) X(VQ_OpenTcpLog)           \
  X(LV_OpenTcpLog) X(VQ_GetTcpLog) X(LV_GetTcpLog) X(VQ_IsFileDevice) X(TR_ClosePort) X(LV_OpenPort)          \
  X(Java_OpenPort) X(TR_OpenPort) X(TR_OpenPortBlockingIO) X(TR_GetReport) X(LE_ReadMonPha) X(LV_GetReport)   \
  X(Java_GetToolsData) X(Java_SendCommand) X(LV_SendCommand) X(TR_SendCommand) X(VQ_GetPendingCmdsCount)      \
  X(VQ_SetCommandLimit) X(TR_Debug) X(VQ_Debug) X(TR_Log) X(TR_DebugFlags) X(TR_DebugLogLimit)                \
  X(VQ_GetHostAndIPs) X(TR_GetTRH)

// Gives run-time access to the library: call LoadFirst once, then call the exports through the
// members.
struct VqApi {
  // Owns the loaded module; the pointers below point into it and are valid only while it stays
  // loaded.
  vq::kit::DynamicLibrary library;
// Each member has the exact pointer type of the header's declaration, so a call through it is
// checked against that prototype. It stays nullptr until LoadFirst resolves it.
#define VQ_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
  VQ_EXPORTS(VQ_DECLARE_POINTER)
#undef VQ_DECLARE_POINTER

  // Loads the first candidate that works and resolves every export; on failure
  // returns false with the reasons in error.
  bool LoadFirst(const std::vector<std::string>& candidates, std::string& error) {
    // Candidates are tried in order and the first that loads wins; reasons from the ones before it
    // stay in error even when a later one succeeds.
    for (const auto& c : candidates) {
      if (library.Load(c)) break;
      error += c + ": " + library.Error() + "\n";
    }
    // No candidate loaded, or the list was empty: nothing is resolved and the pointers are left
    // untouched.
    if (!library.IsLoaded()) return false;
    // A missing export does not stop the loop, so error lists every missing name in one pass and
    // the found ones are still set. complete ends up false if any was missing.
    bool complete = true;
#define VQ_RESOLVE(name)                                           \
  name = library.Function<decltype(&::name)>(#name);               \
  if (name == nullptr) {                                           \
    error += "export " #name " missing\n";                         \
    complete = false;                                              \
  }
    // Expands to one lookup per name, in VQ_EXPORTS order.
    VQ_EXPORTS(VQ_RESOLVE)
#undef VQ_RESOLVE
    return complete;
  }
  // Resolved pointers are not reset here, so none may be called after Unload until LoadFirst runs
  // again.
  void Unload() { library.Unload(); }
};

// One connection as the caller sees it: created empty, opened with a connection
// string, read and commanded, closed and opened again. Every method runs on a
// caller's thread while that thread holds the source's gate (TSourceGate); only
// Id, LogId, DbgTag, IsOpen, Gate and TryEnterPoll may be called without it.
//
// The source owns its parts and wires them together: its logs, the report file, the
// report text settings, the connection, the line path (reader), the record path and
// the command path. Each part keeps its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/report_struct.hpp"
#include "foundation/vq_event.hpp"
#include "foundation/vq_types.hpp"
#include "source/report_recording.hpp"
#include "source/report_text_settings.hpp"
#include "source/source_commands.hpp"
#include "source/source_connection.hpp"
#include "source/source_gate.hpp"
#include "source/source_logs.hpp"
#include "source/source_record_path.hpp"
#include "source/source_report_reader.hpp"
#include "source/source_server.hpp"
#include "source/source_tcp_log.hpp"

namespace vq {

class TVQ_DeviceInfo;
class TVQ_BaseDevice;
struct TConnectionString;

class TSourceItem {
 public:
  TSourceItem(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent);
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  std::uint32_t Id() const { return FMultiId; }
  TSourceGate& Gate() { return FGate; }
  // Whether a device is attached, for callers that do not hold the gate.
  bool IsOpen() const { return FConnection.IsOpen(); }
  // A poll holding the gate starts and ends its reads; false when an export waits.
  // A poll's entry through the gate; false when the source is held or wanted.
  bool TryEnterPoll() {
    return FGate.TryEnterPoll([this] { return FConnection.Device(); });
  }
  void LeavePoll() { FGate.LeavePoll(); }
  int LogId() const { return FLogs.LogId(); }
  const std::string& DbgTag() const { return FLogs.DbgTag(); }

  // Options handed down from the library-wide settings.
  void SetOptRawData(bool on) { FReader.Converter().SetOptRawData(on); }
  bool OptRawData() const { return FReader.Converter().OptRawData(); }
  void SetOpt7019(bool on) { FConnection.SetOpt7019(on); }
  bool Opt7019() const { return FConnection.Opt7019(); }

  // Connection.
  TVQ_Result OpenConnectionEx(const std::string& connection, bool blocking, bool tool, std::string& message);
  void CloseConnection() { FConnection.Close(); }
  bool HasDevice() const { return FConnection.ReportDevice() != nullptr; }
  TVQ_Result RemoteLogin(std::int32_t password, std::string& message) {
    return FCommands.RemoteLogin(password, OptRawData(), message);
  }
  TVQ_Result RequestConnectedUser() { return FCommands.RequestConnectedUser(OptRawData()); }
  TVQ_Result ResetDevice() { return FCommands.ResetDevice(OptRawData()); }
  // Identity of the attached card for the library's device list; false without one.
  bool GetDeviceInfo(TVQ_DeviceInfo& info) { return FConnection.GetDeviceInfo(info); }

  // Reports.
  TVQ_Result GetReport(std::string& line, std::int64_t& deviceMs) { return FReader.GetReport(line, deviceMs); }
  void GetReportStruct(TVQ_ReportStruct& record) { FRecords.GetReportStruct(record); }
  TVQ_Result GetToolsData(std::string& text);

  // Commands.
  TVQ_Result SendCommand(std::string& command) { return FCommands.SendCommand(command, OptRawData()); }
  void SetCommandLimit(std::uint32_t limit) { FCommands.SetCommandLimit(limit); }
  int PendingCommands() const { return FConnection.PendingCommands(); }

  // Device queries; the defaults are the answers without device.
  int BufferAmount() const { return FConnection.BufferAmount(); }
  int TransmitBufferAmount() const { return FConnection.TransmitBufferAmount(); }
  int UserID() const { return FConnection.UserID(); }
  bool IsFileDevice() const { return FConnection.IsFileDevice(); }
  bool IsSerialDevice() const { return FConnection.IsSerialDevice(); }
  void* ActualDevice() const { return FConnection.ReportDevice(); }
  int HardFeature() const { return FConnection.HardFeature(); }
  int FirmwareVersion() const { return FConnection.FirmwareVersion(); }
  int SerialNumber() const { return FConnection.SerialNumber(); }
  int DeviceStartState() const { return FConnection.DeviceStartState(); }
  TVQ_BaseDevice* Device() const { return FConnection.Device(); }

  // Report text settings.
  void SetDecimalSeparator(char separator);
  char DecimalSeparator() const { return FTextSettings.DecimalSeparator(); }
  void SetWQDMode(int mode);
  int WQDMode() const { return FTextSettings.WQDMode(); }
  void SetSend7016(bool on);
  bool Send7016() const { return FTextSettings.Send7016(); }
  int CalibFactorFloatToInt() const { return FTextSettings.CalibFactorFloatToInt(); }
  bool SetCalibFactorFloatToInt(int factor);
  void SetIsWQDonly(bool on) { FConnection.SetIsWQDonly(on); }

  // Card data blocks; answered by the device layer.
  TVQ_Result SetWQDCalibrationData(const std::string& data) { return FCommands.SetWQDCalibrationData(data); }
  TVQ_Result ReadFHRData() { return FCommands.ReadFHRData(); }
  TVQ_Result SetFHRData(const std::string& data) { return FCommands.SetFHRData(data); }
  TVQ_Result ConfigSimulatorChannel(int channel, double base, double stddev) {
    return FConnection.ConfigSimulatorChannel(channel, base, stddev);
  }

  // Logs and output path.
  std::string SetOutputPath(const std::string& path) { return FLogs.SetOutputPath(path); }
  const std::string& GetOutputPath() const { return FLogs.OutputPath(); }
  std::string SetDebugLog(bool on, const std::string& tag, bool errorOnly) {
    return FLogs.SetDebugLog(on, tag, errorOnly);
  }
  std::string SetDebugLogStream(bool on, const std::string& tag, bool errorOnly) {
    return FLogs.SetDebugLogStream(on, tag, errorOnly, GetDebugLogStreamColumns());
  }
  std::string GetDebugFilename() const { return FLogs.DebugFilename(); }
  std::string GetDebugLogStreamColumns() const;
  void SetReportLog(bool on);
  void SetLowLevelLog(bool on);
  bool ReportLog() const { return FLogs.ReportLog(); }
  bool LowLevelLog() const { return FLogs.LowLevelLog(); }
  void SetDebugLimit(int type, std::uint32_t size) { FLogs.SetDebugLimit(type, size); }

  // Recording.
  bool StartSaveBinaryData(const std::string& tag) { return FConnection.StartSaveBinaryData(tag); }
  bool StopSaveBinaryData() { return FConnection.StopSaveBinaryData(); }
  void StartSaveReportData(const std::string& tag) { FRecording.Start(tag); }
  bool StopSaveReportData() { return FRecording.Stop(); }
  void WriteReport(const std::string& line) { FRecording.Write(line); }
  void WriteReport(const TVQ_ReportStruct& record) {
    FRecording.Write(record.ReportLine(FTextSettings.DecimalSeparator()));
  }

  // TCP data server and archive.
  // address: the local IPv4 address to listen on, "" all.
  TVQ_Result StartTcpServer(std::uint16_t& port, const std::string& address = {}) {
    return FServer.Start(port, FLogs.LowLevelLog(), address);
  }
  bool StopTcpServer() { return FServer.Stop(); }
  std::string TcpServerError() const { return FServer.Error(); }
  TVQ_Result EnableArchive(bool enabled) { return FServer.EnableArchive(enabled); }
  bool TcpServerRunning() const { return FServer.Running(); }
  TVQ_Result SetupArchive(const std::string& path, std::string& message);
  TSourceServer& Server() { return FServer; }

  // TCP logs: the log lines of another instance's data server.
  TVQ_Result TcpAppData(std::string& data);
  TVQ_Result OpenTcpLog(const std::string& address, const std::string& logName, const std::string& timeFormat,
                        const std::string& cardTimeFormat, std::string& message);
  void CloseTcpLog() { FTcpLog.Close(); }
  TVQ_Result GetTcpLog(std::string& line);

  void LogInfo(const std::string& text) const { FLogs.Info(text); }
  void LogError(const std::string& text) const { FLogs.Error(text); }

 private:
  TVQ_Result OpenConnection(const TConnectionString& cs, bool blocking, bool tool, std::string& message);
  // Attaches an opened device (or none) and tells every part about it.
  void SetActualDevice(std::unique_ptr<TVQ_BaseDevice> device);

  const std::uint32_t FMultiId;
  TSourceGate FGate;
  // The parts, in the order they need each other; destroyed in reverse.
  TSourceLogs FLogs;
  TSourceServer FServer{FLogs};
  TSourceTcpLog FTcpLog{FLogs};
  TReportTextSettings FTextSettings{FLogs};
  TReportRecording FRecording{FLogs};
  TSourceConnection FConnection;
  TSourceReportReader FReader{FConnection, FLogs, FRecording, FTextSettings};
  TSourceRecordPath FRecords{FReader, FConnection, FLogs, FRecording, FTextSettings};
  TSourceCommands FCommands{FConnection, FLogs};
};

}  // namespace vq

// One connection as the caller sees it: created empty, opened with a connection
// string, read and commanded, closed and opened again. Every method runs on a
// caller's thread while that thread holds the source's gate (TSourceGate); only
// Id, LogId, DbgTag, IsOpen and Gate may be called without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "reports/report_converter.hpp"
#include "foundation/report_struct.hpp"
#include "source/data_flow_checks.hpp"
#include "source/source_gate.hpp"
#include "foundation/vq_event.hpp"
#include "foundation/vq_types.hpp"
#include "platform/file.hpp"

namespace vq {

class TVQ_DeviceInfo;
class TVQ_BaseDevice;
class TVQ_ReportDevice;
struct TConnectionString;
struct TConnectionTarget;

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};

class TSourceItem {
 public:
  TSourceItem(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent);
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  std::uint32_t Id() const { return FMultiId; }
  TSourceGate& Gate() { return FGate; }
  // Whether a device is attached, for callers that do not hold the gate.
  bool IsOpen() const { return FIsOpen.load(); }
  // A poll holding the gate starts and ends its reads; false when an export waits.
  bool BeginReads() { return FGate.BeginReads(FDevice.get()); }
  void EndReads() { FGate.EndReads(); }
  int LogId() const { return FLogId; }
  const std::string& DbgTag() const { return FDbgTag; }

  // Options handed down from the library-wide settings.
  void SetOptRawData(bool on);
  bool OptRawData() const { return FOptRawData; }
  void SetOpt7019(bool on);
  bool Opt7019() const { return FOpt7019; }

  // Connection.
  TVQ_Result OpenConnectionEx(const std::string& connection, bool blocking, bool tool, std::string& message);
  void CloseConnection();
  bool HasDevice() const { return FActualDevice != nullptr; }
  TVQ_Result RemoteLogin(std::int32_t password, std::string& message);
  TVQ_Result RequestConnectedUser();
  TVQ_Result ResetDevice();
  // Identity of the attached card for the library's device list; false without one.
  bool GetDeviceInfo(TVQ_DeviceInfo& info);

  // Reports.
  TVQ_Result GetReport(std::string& line, std::int64_t& deviceMs);
  void GetReportStruct(TVQ_ReportStruct& record);
  TVQ_Result GetToolsData(std::string& text);

  // Commands.
  TVQ_Result SendCommand(std::string& command);
  void SetCommandLimit(std::uint32_t limit) { FCmdLimit = limit; }
  int PendingCommands() const;

  // Device queries; the defaults are the answers without device.
  int BufferAmount() const;
  int TransmitBufferAmount() const;
  int UserID() const;
  bool IsFileDevice() const;
  bool IsSerialDevice() const;
  void* ActualDevice() const;
  int HardFeature() const;
  int FirmwareVersion() const;
  int SerialNumber() const;
  int DeviceStartState() const;
  TVQ_BaseDevice* Device() const { return FDevice.get(); }

  // Report text settings.
  void SetDecimalSeparator(char separator);
  char DecimalSeparator() const { return FFormatSettings.DecimalSeparator; }
  void SetWQDMode(int mode);
  int WQDMode() const { return FWQDMode; }
  void SetSend7016(bool on);
  bool Send7016() const { return Fsend7016; }
  int CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }
  bool SetCalibFactorFloatToInt(int factor);
  void SetIsWQDonly(bool on);

  // Card data blocks; answered by the device layer.
  TVQ_Result SetWQDCalibrationData(const std::string& data);
  TVQ_Result ReadFHRData();
  TVQ_Result SetFHRData(const std::string& data);
  TVQ_Result ConfigSimulatorChannel(int channel, double base, double stddev);

  // Logs and output path.
  std::string SetOutputPath(const std::string& path);
  const std::string& GetOutputPath() const { return FOutputPath; }
  std::string SetDebugLog(bool on, const std::string& tag, bool errorOnly);
  std::string SetDebugLogStream(bool on, const std::string& tag, bool errorOnly);
  std::string GetDebugFilename() const;
  std::string GetDebugLogStreamColumns() const;
  void SetReportLog(bool on);
  void SetLowLevelLog(bool on);
  bool ReportLog() const { return FReportLog; }
  bool LowLevelLog() const { return FLowLevelLog; }
  void SetDebugLimit(int type, std::uint32_t size);

  // Recording.
  bool StartSaveBinaryData(const std::string& tag);
  bool StopSaveBinaryData();
  void StartSaveReportData(const std::string& tag);
  bool StopSaveReportData();
  void WriteReport(const std::string& line);
  void WriteReport(const TVQ_ReportStruct& record);

  // TCP data server, archive and TCP logs.
  TVQ_Result StartTcpServer(std::uint16_t& port, std::string& error);
  bool StopTcpServer();
  std::string TcpServerError() const { return FTcpServerError; }
  void EnableArchive(bool on);
  TVQ_Result SetupArchive(const std::string& path, std::string& message);
  TVQ_Result TcpAppData(std::string& data);
  TVQ_Result OpenTcpLog(const std::string& address, const std::string& logName, const std::string& timeFormat,
                        const std::string& cardTimeFormat, std::string& message);
  void CloseTcpLog();
  TVQ_Result GetTcpLog(std::string& line);

  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;

 private:
  class Hooks;
  friend class Hooks;

  void UpdateMainHeader();
  void InsertVersionHeader(const std::string& line);
  // Open and close.
  TVQ_Result OpenConnection(const TConnectionString& cs, bool blocking, bool tool);
  TVQ_Result OpenDevice(std::unique_ptr<TVQ_BaseDevice> device, bool blocking, bool tool, std::uint8_t userId);
  void SetActualDevice(std::unique_ptr<TVQ_BaseDevice> device);
  // Reads the card's first answer after opening a local card; VQ_TooManyUser when
  // another user holds it. The first report is kept for the first read.
  TVQ_Result CheckTooManyUsers(bool blocking, std::string& message);
  void ResetPhaseData();
  void ResetDataFlowChecks(const std::string& reason);
  // CheckDataPerSecondCounter for the report just read, with the source's logging.
  std::string CheckDataFlow(std::uint32_t header, bool prefix);
  // Report retrieval.
  TVQ_Result ProcessString(std::string& payload);
  std::string DeviceFailureText(TVQ_Result r, const std::string& deviceText, bool& close);
  void AfterReport(const std::string& line, TVQ_Result r);
  // The channel count of the card as its last measurement line shows it.
  void FollowChannelCount(const std::string& line);
  bool PortUsable() const;
  // Record path.
  void RecordFromLine(TVQ_ReportStruct& record);
  void NativeRecord(TVQ_ReportStruct& record);
  void FinishRecord(TVQ_ReportStruct& record, bool native);

  const std::uint32_t FMultiId;
  TSourceGate FGate;
  std::atomic<bool> FIsOpen{false};  // mirrors FActualDevice for readers without the gate
  TVQ_Event* FReceiveEvent;
  bool FDoResetEvent;
  bool FOptRawData = false;
  bool FOpt7019 = false;
  std::string FOutputPath;
  int FLogId = -1;
  int FLogIdStream = -1;
  int FLogIdStreamDbg = -1;
  std::string FDbgTag;
  bool FErrorLog = false;
  bool FErrorLogStream = false;
  int FWQDMode = 0;
  bool FIsWQDonly = false;
  bool FisRawTRV = false;
  bool FHostFlag = false;
  bool FTrnFlag = false;
  bool FileDataLoopForEver = false;
  bool FileDataWait = false;
  bool FReportStructKept = false;  // FReportStruct: the open kept the first report in both forms
  std::string FDeviceVersion = "Device Version not received yet";
  bool FLowLevelLog = false;
  bool FReportLog = false;
  std::string FErrorMessage;
  TFormatSettings FFormatSettings;
  int FCalibFactorFloatToInt = 1000;
  std::uint32_t FCmdLimit = 0;
  bool Fsend7016 = false;
  bool FFirstCheckDataPerSecondCounter = true;
  std::uint32_t FLastTrvHeader = 0x10000;
  std::uint32_t FDataHeader = 0x10000;
  bool FArchiveEnabled = false;
  std::string FArchivePath;
  std::string FTcpServerError;
  platform::File FReportStream;

  // The attached device and its report device: none while closed. The report
  // device reads the device, so it goes first and is destroyed first.
  std::unique_ptr<TVQ_BaseDevice> FDevice;
  std::unique_ptr<TVQ_ReportDevice> FActualDevice;
  std::unique_ptr<Hooks> FHooks;
  TVQ_ReportConverter FConverter;
  TDataFlowChecks FFlow;
  std::uint8_t FUserID = 255;
  std::string FreceivedString;
  std::string FProcessStringReceived;
  std::string FProcessStringReceived_ASCII;
  std::string FLastDeviceErrorMessage;
  std::string FKeptRecordMessage;  // data-flow message of the record path, delivered next as 7F22
  bool FdasSindASCIIdaten = false;
  bool FdasSindGepackteDaten = false;
  bool FdasSindMessdaten = false;
};

}  // namespace vq

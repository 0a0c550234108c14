// The framing layer between a device and its source. Each call cuts the next report out of
// the device's receive buffer with the rule of the device's transport and peer type, keeps
// the card's identity up to date from version reports, and alternates between delivering
// reports and sending the next queued command.
//
// A report is handed out as bytes: a report payload (code + data) for binary devices, a
// report line for text files and TCP devices, or the error text when the result is an
// error. ptESP cards and the simulator also deliver structured records directly.
//
// Threads: only the caller's thread (under the export lock, or the source's request slot)
// calls in; the transports fill the receive buffer concurrently through its own lock. The
// object itself therefore holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/base_device.hpp"
#include "device/device_clock.hpp"
#include "reports/version_strings.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"
#include "foundation/device_info.hpp"
#include "foundation/device_statistics.hpp"
#include "foundation/report_struct.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

enum TReadModes : std::uint8_t { rxData, rxCommand };

class TVQ_ReportDevice : public TVQ_CommandSender {
 public:
  static constexpr int kSavedReportCount = 16;
  static constexpr std::uint32_t kHeartbeatSilenceMs = 5000;
  static constexpr std::uint32_t kNVSAnswerMs = 500;
  static constexpr std::uint32_t kFPGATimeModulo = 20000;

  // aDevice is not owned and may be null (then every read is empty). clock null: system ticks.
  TVQ_ReportDevice(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock = nullptr);
  ~TVQ_ReportDevice() override = default;
  TVQ_ReportDevice(const TVQ_ReportDevice&) = delete;
  TVQ_ReportDevice& operator=(const TVQ_ReportDevice&) = delete;

  // ---- reading ----
  // The next report (payload, line, or error text); empty when nothing is there.
  TVQ_Result DeviceGetReport(std::string& report);
  // The next record (ptESP cards and the simulator); cleared when nothing is there.
  TVQ_Result GetReportStruct(TVQ_ReportStruct& record);

  // ---- commands ----
  TVQ_Result SendCommand(const std::string& Value) override;
  // Commands queued here plus those the device still holds.
  int PendingCmdsCount() const;

  // ---- state the source reads or resets ----
  TVQ_BaseDevice* Device() const { return FDevice; }
  std::int64_t DeviceMs() const { return FDeviceMs; }
  void ReSync();
  void ResetLastFPGA();
  // Read-and-reset: the serial card cleared its buffer after a command.
  bool SerialBufferCleared();
  TVQ_Statistics GetStatistics() const;
  // Records prepared ahead of the structured path; the source hands back the first record
  // it read while opening.
  void ClearSavedReport();
  void SetSavedReport(const TVQ_ReportStruct& Value);
  // Version fields of the last parsed version report.
  const TVQ_VersionFields& Version() const { return FVersion; }
  std::string GetFWVersionNumberString() const;
  bool IsWQDonly() const { return FVersion.IsWQDonly(); }

  // ---- wiring by the source ----
  void SetLogReport(bool on) { LogReport = on; }
  // The stream log of the source: raw answer bytes and record dumps go there (-1: none).
  void SetStreamLogId(int id) { FStreamLogId = id; }
  // The library's list of known cards; ptESP version reports add their card (null: none).
  void SetDeviceInfoList(TVQ_DeviceInfoList* list) { FDeviceInfoList = list; }

  // ---- inspection (logs, tests) ----
  TReadModes RxMode() const { return FRxMode; }
  bool VersionReceived() const { return FVersionReceived; }
  bool IgnoreNextFormatError() const { return FIgnoreNextFormatError; }
  std::size_t QueuedCommands() const { return FCmdList.size(); }
  std::int64_t LastFPGA() const { return FLastFPGA; }
  std::uint32_t Device100ms() const { return FDevice100ms; }

 private:
  using TGetReportFn = TVQ_Result (TVQ_ReportDevice::*)(std::string&);
  using TProcessCommandFn = TVQ_Result (TVQ_ReportDevice::*)(std::string&);
  using TGetReportStructFn = TVQ_Result (TVQ_ReportDevice::*)(TVQ_ReportStruct&);
  using TProcessCommandStructFn = TVQ_Result (TVQ_ReportDevice::*)(TVQ_ReportStruct&);

  // What the measurement check decided.
  enum class TMeasCheck : std::uint8_t { mcAccept, mcNoVersion };
  // What the version check decided about a 7001 message.
  enum class TVersionCheck : std::uint8_t { vcDeliver, vcDrop };
  // Outcome of reading one transmit report.
  struct TTransmitRead {
    TVQ_Result Result = VQ_No_Err;
    std::string Text;  // error text
    bool Empty = true;
    TTransmitReport Report;  // views into FTrv, valid until the next read
  };

  // ---- common (report_device.cpp) ----
  void ChooseHandlers();
  void SwitchToESP(const char* logText);
  void Log(std::string_view text) const;
  void LogErr(std::string_view text) const;
  void LogBoth(std::string_view text) const;
  void StreamAppend(std::string_view text) const;
  std::uint32_t Ticks() const;
  TVQ_Result CheckDeviceError(std::string& report);
  void CmdModeIfWaiting();
  bool WriteToDevice(const std::string& data);
  void TrackDeviceTime(std::span<const std::uint8_t> payload);
  void UpdateIdentityFromFrame(std::string& report, bool dropRepeatedVersion, const char* tag);
  void NotifyFileTimestamp();
  bool IsBinFile() const;
  void LogFramedReport(std::string_view report) const;
  static void CommandAsRecord(TVQ_Result result, const std::string& text, TVQ_ReportStruct& record);
  // Receive-buffer access. While a binary file's kind is being found they never ask for more
  // than is queued, so the probe cannot run the replay into its end.
  std::string Peek(std::size_t n);
  bool PeekByte(std::uint8_t& b);
  std::string PeekAvailable(std::size_t limit);
  void Consume(std::size_t n);
  std::uint64_t RecordTime() const { return FDeviceMs < 0 ? 0 : static_cast<std::uint64_t>(FDeviceMs); }

  TVQ_Result BaseProcessCommand(std::string& report);
  TVQ_Result BaseProcessCommandStruct(TVQ_ReportStruct& record);
  TVQ_Result UnknownGetReportStruct(TVQ_ReportStruct& record);
  TVQ_Result NoReportHandler(std::string& report);

  // ---- ptColdfire frames, files, CAN (report_device_frames.cpp) ----
  TVQ_Result USBGetReport(std::string& report);
  TVQ_Result CANGetReport(std::string& report);
  TVQ_Result FileGetBinReport(std::string& report);
  TVQ_Result FileGetTextReport(std::string& report);
  TVQ_Result FileProcessCommand(std::string& report);
  TVQ_Result FileProcessCommandStruct(TVQ_ReportStruct& record);
  // Skips to the next frame end after a format error; false while none has arrived yet.
  bool SkipMissingBF();
  void ResetFraming();
  void TrackTextLineTime(std::string_view line);

  // ---- ptColdfire serial links (report_device_serial.cpp) ----
  TVQ_Result SerialGetReport(std::string& report);
  TVQ_Result ProcessCommandSerial(std::string& report);
  // Writes one protocol byte; on failure the device's error becomes the result.
  bool SerialWrite(std::uint8_t byte, const char* logTag, TVQ_Result& result, std::string& report);
  void SerialTimeout();

  // ---- TCP strings, archive records, simulator records (report_device_streams.cpp) ----
  TVQ_Result TCPGetReport(std::string& report);
  TVQ_Result ArchiveGetReport(std::string& report);
  TVQ_Result DemoGetReport(std::string& report);
  TVQ_Result DemoGetReportStruct(TVQ_ReportStruct& record);
  TVQ_Result DemoProcessCommand(std::string& report);
  TVQ_Result DemoProcessCommandStruct(TVQ_ReportStruct& record);
  // One simulator record as payload; `isValues` tells the record kind.
  TVQ_Result ReadDemoRecord(std::string& report, bool& isValues);
  void ApplyDemoRecord(const std::string& payload, bool isValues);

  // ---- ptESP transmit reports (report_device_esp.cpp) ----
  TVQ_Result ESPGetReport(std::string& report);
  TVQ_Result ESPGetReportStruct(TVQ_ReportStruct& record);
  TTransmitRead ReadTransmitReport();
  // Turns one transmit report into payloads in delivery order; none: nothing to deliver.
  void ProcessTransmitReport(const TTransmitReport& trv, std::deque<std::string>& out);
  void ProcessMessage(const TTransmitReport& trv, std::string& payload);
  void ProcessMeasurement(const TTransmitReport& trv, std::deque<std::string>& out);
  // Record form of one payload of ProcessTransmitReport.
  void PayloadToRecord(const std::string& payload, TVQ_ReportStruct& record);

  // ---- ptESP checks (report_device_esp_checks.cpp) ----
  TMeasCheck CheckESP_TRVMeasurement(const TTransmitReport& trv, std::uint32_t intervalMs, std::uint32_t& f,
                                     std::string& errorText);
  bool CheckESP_Timestamp(const TTransmitReport& trv);
  TVersionCheck CheckESP_Version(const TTransmitReport& trv, std::string& text);
  bool CheckESP_Heartbeat(std::string& text);
  // The 100 ms stamp to deliver with a measurement at FPGA time f; nullopt when none.
  struct TGeneratedStamp {
    std::uint32_t Value = 0;
    bool Before = false;
  };
  std::optional<TGeneratedStamp> ESPGenerateTimestamps(std::uint32_t f, std::uint32_t intervalMs);
  void ResetReceiveTicks();
  bool PushSavedReport(const TVQ_ReportStruct& record);
  bool PopSavedReport(TVQ_ReportStruct& record);

  TVQ_BaseDevice* const FDevice;
  const TVQ_Clock* const FClock;
  const int FLogId;
  const int FMultiId;
  const std::string FDbgTag;
  int FStreamLogId = -1;
  TVQ_DeviceInfoList* FDeviceInfoList = nullptr;

  TGetReportFn FGetReport = nullptr;
  TProcessCommandFn FProcessCommand = nullptr;
  TGetReportStructFn FGetReportStruct = nullptr;
  TProcessCommandStructFn FProcessCommandStruct = nullptr;

  TReadModes FRxMode = rxData;
  std::deque<std::string> FCmdList;
  std::deque<std::string> FSaveData;
  std::array<TVQ_ReportStruct, kSavedReportCount> FSavedReports;
  int FSavedReadIndex = 0;
  int FSavedWriteIndex = 0;

  bool FIgnoreNextFormatError = false;
  bool FmissingBF = false;
  bool FignoreNextBF = false;
  bool FMissingKennung = false;
  bool FVersionReceived = false;
  // Set while a binary file's kind is being found: reads must not run the file dry.
  bool FDetecting = false;

  std::int64_t FDeviceMs = -1;
  std::int64_t FDeviceMsCount = 0;
  std::uint32_t FDevice100ms = 0;

  // Serial acknowledgement state.
  TSerialAckState FSerial;
  std::optional<std::uint32_t> FRxDTime;
  std::string FCmdStringSerial;
  std::string FCMDEcho;
  std::size_t FCmdCharCount = 0;
  bool FSerialBufferCleared = false;

  TVQ_VersionFields FVersion;

  // Transmit-report state.
  std::uint64_t FESPUserBufferSize = 512 * 1024;
  std::int64_t FLastFPGA = -1;
  std::uint8_t FLastMeasMode = 255;
  std::uint32_t FOffsetFPGA = 0;
  bool FTRVMeasIntervalEnd = false;
  bool FRefClockError = false;
  bool FRefClockErrorSend = false;
  bool FPowerUpNoReference = false;
  bool FTimestampSeen = false;
  bool FStatusTBO = false;
  std::uint32_t FFirstReceiveTicks = 0;
  std::uint32_t FReceiveTicksTimestamp = 0;
  std::uint32_t FReceiveTicksMeasuremnt = 0;
  std::vector<std::uint8_t> FTrv;  // bytes of the transmit report being processed

  bool LogReport = false;
};

}  // namespace vq

// The line path of a source: one report read from the report device, device failures
// turned into the texts a caller sees, reports the source makes itself (cleared
// buffers, data-flow messages), the conversion into a line, and the data-flow checks
// that watch measurements against time stamps. It is also what the conversion tells
// while it works (TVQ_ReportHooks), and the record path tells it the same.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/report_struct.hpp"
#include "reports/report_converter.hpp"
#include "reports/report_hooks.hpp"
#include "source/data_flow_checks.hpp"
#include "source/report_recording.hpp"
#include "source/report_text_settings.hpp"
#include "source/source_connection.hpp"
#include "source/source_logs.hpp"

namespace vq {

class TVQ_FileDeviceItem;

class TSourceServer;

class TSourceReportReader : public TVQ_ReportHooks {
 public:
  TSourceReportReader(TSourceConnection& connection, TSourceLogs& logs, TReportRecording& recording,
                      const TReportTextSettings& settings);
  TSourceReportReader(const TSourceReportReader&) = delete;
  TSourceReportReader& operator=(const TSourceReportReader&) = delete;

  TVQ_ReportConverter& Converter() { return FConverter; }
  const TVQ_ReportConverter& Converter() const { return FConverter; }

  // ---- connection ----
  // Replay options of the connection string; a kept first record is forgotten.
  void SetReplayOptions(bool loopForEver, bool paceByInterval);
  // A connection is being opened: counters and the WQD state start afresh.
  void StartConnection();
  // The attached device: its card family, the user number asked for, lines or payloads.
  void FollowDevice(TVQ_PeerType peer, TVQ_DeviceType type, std::uint8_t requestedUserId);
  // Reads the card's first answer after opening a local card; VQ_TooManyUser when
  // another user holds it. The first report is kept for the first read.
  TVQ_Result CheckTooManyUsers(bool blocking, std::string& message);
  // Per-channel values, header state and data-flow checks start afresh.
  void ResetPhaseData();

  // ---- line path ----
  TVQ_Result GetReport(std::string& line, std::int64_t& deviceMs);
  // The source's data server, which is handed every line and payload read.
  void SetServer(TSourceServer* server) { FServer = server; }
  TSourceServer* Server() const { return FServer; }

  // ---- shared with the record path ----
  // The open kept the first report in both forms; a record read drops the line.
  void DropKeptLine();
  // The text a caller sees for a device failure; `close` asks to close the connection.
  std::string DeviceFailureText(TVQ_Result r, const std::string& deviceText, bool& close);
  // True when the device reports the same error as last time (reported once); the text
  // is remembered otherwise.
  bool RepeatsDeviceError(const std::string& text);
  void ClearDeviceError() { FLastDeviceError.clear(); }
  // The receive buffer was cleared: counts and the ptESP stream position start again.
  void RestartAfterBufferCleared(const std::string& where);
  bool CountMeasurement(bool& endedIgnoring) { return FFlow.OnMeasurement(endedIgnoring); }
  // 7114/7115 at the last received second: how many measurements are now skipped (0: none).
  int StartRepeatedData(std::uint16_t code, std::uint32_t value);
  // CheckDataPerSecondCounter for the report just read, with the source's logging.
  std::string CheckDataFlow(std::uint32_t header, bool prefix);
  // Replay files wait between reports as the card's interval says, or a fixed time.
  void PaceReplay(bool measurement);
  // The device delivers report lines as text (text files, TCP devices), not payloads.
  bool TextData() const { return FTextData; }
  // The payload of the last line converted from a device's bytes.
  const std::string& LastPayload() const { return FLastPayload; }

  // ---- TVQ_ReportHooks ----
  void TimeStampReceived(std::uint16_t code, std::uint32_t value) override;
  bool MeasurementReceived() override;
  std::string CheckDataFlow() override;
  void RestartChecks(std::string_view reason) override;
  void LostData() override;
  void ReSync() override;
  void ReferenceClockError(bool set) override;
  void VersionReceived(std::string_view line) override;
  void RepeatedData(std::uint16_t code, std::uint32_t value) override;
  std::string FHRLine(std::span<const std::uint8_t> data) override;

 private:
  TSourceServer* FServer = nullptr;  // the source's; set once at construction
  TVQ_Result ReadPayload(std::string& payload);
  // Converts `payload`, which becomes LastPayload; `payload` is left with unspecified contents.
  void ConvertPayload(std::string& payload, std::string& line);
  void AfterReport(const std::string& line, TVQ_Result r);
  // The channel count of the card as its last measurement line shows it.
  void FollowChannelCount(const std::string& line);
  void FollowPeerType();

  TSourceConnection& FConnection;
  TSourceLogs& FLogs;
  TReportRecording& FRecording;
  const TReportTextSettings& FSettings;
  TVQ_ReportConverter FConverter;
  TDataFlowChecks FFlow;
  bool FLoopForEverFile = false;   // a replay file that starts again at its end
  bool FPaceByInterval = false;    // a replay file paced by the measurement interval
  bool FTextData = false;
  // The first report, kept by the open for the first read: as a payload, or in both
  // forms (record in the report device, line here) while FRecordKept.
  std::string FKeptPayload;
  std::string FKeptLine;  // also a data-flow message waiting to be delivered
  bool FRecordKept = false;
  std::string FLastDeviceError;
  std::string FLastPayload;
  std::string FPayload;  // the report being read; its storage is reused from line to line
  // The device PaceReplay last looked at, and that device as a replay (null: none).
  TVQ_BaseDevice* FPacedDevice = nullptr;
  TVQ_FileDeviceItem* FPacedFile = nullptr;
};

}  // namespace vq

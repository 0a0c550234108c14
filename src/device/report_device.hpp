// The framing layer between a device and its source. Each call cuts the next report out of
// the device's receive buffer with the rule of the device's transport and peer type, keeps
// the card's identity up to date from version reports, and alternates between delivering
// reports and sending the next queued command.
//
// A report is handed out as bytes: a report payload (code + data) for binary devices, a
// report line for text files and TCP devices, or the error text when the result is an
// error. ptESP cards and the simulator also deliver structured records directly.
//
// One framer object per stream kind does the cutting (report_device_framers.hpp); this
// class owns them, chooses which one serves the line path and the record path, and how
// queued commands go out.
//
// Threads: only the caller's thread (under the export lock, or the source's request slot)
// calls in; the transports fill the receive buffer concurrently through its own lock. The
// object itself therefore holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "device/base_device.hpp"
#include "device/device_clock.hpp"
#include "device/report_device_context.hpp"
#include "device/report_device_framers.hpp"
#include "foundation/device_info.hpp"
#include "foundation/device_statistics.hpp"
#include "foundation/report_struct.hpp"
#include "foundation/vq_types.hpp"
#include "reports/version_strings.hpp"

namespace vq {

class TVQ_ReportDevice final : public TVQ_CommandSender, private TVQ_FramerSwitch {
 public:
  static constexpr int kSavedReportCount = TVQ_ReportContext::kSavedReportCount;
  static constexpr std::uint32_t kHeartbeatSilenceMs = TVQ_EspFramer::kHeartbeatSilenceMs;
  static constexpr std::uint32_t kNVSAnswerMs = TVQ_ReportContext::kNVSAnswerMs;
  static constexpr std::uint32_t kFPGATimeModulo = TVQ_EspFramer::kFPGATimeModulo;

  // aDevice is not owned and may be null (then every read is empty). clock null: system ticks.
  TVQ_ReportDevice(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock = nullptr);
  ~TVQ_ReportDevice() override;
  TVQ_ReportDevice(const TVQ_ReportDevice&) = delete;
  TVQ_ReportDevice& operator=(const TVQ_ReportDevice&) = delete;

  // ---- reading ----
  // The next report (payload, line, or error text); empty when nothing is there.
  TVQ_Result DeviceGetReport(std::string& report);
  // The next record (ptESP cards and the simulator); cleared when nothing is there.
  TVQ_Result GetReportStruct(TVQ_ReportStruct& record);

  // ---- commands ----
  TVQ_Result SendCommand(const std::string& Value) override;
  // Why the last SendCommand failed: the device's error text, which the failure has taken.
  const std::string& LastCommandError() const { return FLastCommandError; }
  // Commands queued here plus those the device still holds.
  int PendingCmdsCount() const;

  // ---- state the source reads or resets ----
  TVQ_BaseDevice* Device() const { return FContext.DevicePtr(); }
  std::int64_t DeviceMs() const { return FContext.DeviceMs(); }
  void ReSync();
  void ResetLastFPGA();
  // Read-and-reset: the serial card cleared its buffer after a command.
  bool SerialBufferCleared();
  TVQ_Statistics GetStatistics() const;
  // Records prepared ahead of the structured path; the source hands back the first record
  // it read while opening.
  void ClearSavedReport() { FContext.ClearSavedReports(); }
  void SetSavedReport(const TVQ_ReportStruct& Value) { FContext.PushSavedReport(Value); }
  // Version fields of the last parsed version report.
  const TVQ_VersionFields& Version() const { return FContext.Version(); }
  std::string GetFWVersionNumberString() const;
  bool IsWQDonly() const { return FContext.Version().IsWQDonly(); }

  // ---- wiring by the source ----
  void SetLogReport(bool on) { FContext.SetLogReport(on); }
  // The stream log of the source: raw answer bytes and record dumps go there (-1: none).
  void SetStreamLogId(int id) { FContext.SetStreamLogId(id); }
  // The library's list of known cards; ptESP version reports add their card (null: none).
  void SetDeviceInfoList(TVQ_DeviceInfoList* list) { FContext.SetDeviceInfoList(list); }

  // ---- inspection (logs, tests) ----
  TReadModes RxMode() const { return FContext.RxMode(); }
  bool VersionReceived() const { return FContext.VersionReceived(); }
  bool IgnoreNextFormatError() const { return FContext.IgnoreNextFormatError(); }
  std::size_t QueuedCommands() const { return FContext.QueuedCommands(); }
  std::int64_t LastFPGA() const { return FEsp != nullptr ? FEsp->LastFPGA() : -1; }
  std::uint32_t Device100ms() const { return FContext.Device100ms(); }

 private:
  // How queued commands go out.
  enum class TCommandRule : std::uint8_t {
    crNone,    // they do not: the report path serves the call
    crBase,    // written one per call (TVQ_ReportContext::BaseProcessCommand)
    crSerial,  // byte by byte against the echo of a serial card
    crFile,    // dropped: replays take no commands
    crDemo,    // the simulator's, or refused for demo data on a real card
  };

  // TVQ_FramerSwitch: the one place where framers and command rules are chosen.
  void Change(TFramerChange change) override;
  TVQ_Framer& Lines() override { return *FLines; }
  TVQ_Result RecordPath(TVQ_ReportStruct& record) override;
  TVQ_Framer& Of(TFramerKind kind) override;
  void ChooseByDevice();

  TVQ_Result ProcessCommand(TCommandRule rule, std::string& report);
  TVQ_Result ProcessCommandStruct(TCommandRule rule, TVQ_ReportStruct& record);
  TVQ_Result UnknownGetReportStruct(TVQ_ReportStruct& record);
  TVQ_Result FileProcessCommand(std::string& report);
  TVQ_Result DemoProcessCommand(std::string& report);

  TVQ_ReportContext FContext;
  std::string FLastCommandError;  // caller's thread only
  std::array<std::unique_ptr<TVQ_Framer>, kFramerKinds> FFramers;
  TVQ_EspFramer* FEsp = nullptr;        // FFramers' ptESP framer once made
  TVQ_SerialFramer* FSerial = nullptr;  // FFramers' serial framer once made
  TVQ_Framer* FLines = nullptr;         // null: no framing for this device type
  TVQ_Framer* FRecords = nullptr;       // null: records only once the peer is a ptESP card
  TCommandRule FCommands = TCommandRule::crNone;
  TCommandRule FRecordCommands = TCommandRule::crNone;
};

}  // namespace vq

// What the framers of one report device share: the device and its receive stream, the
// command queue with the report/command alternation, the card's identity learned from
// version reports, the device time, records prepared ahead of the record path, and the
// logs. Each framer keeps its own stream state; what they have in common lives here and is
// reached through these operations only.
//
// Threads: only the caller's thread uses it (see report_device.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/base_device.hpp"
#include "device/device_clock.hpp"
#include "foundation/device_info.hpp"
#include "foundation/report_struct.hpp"
#include "foundation/vq_types.hpp"
#include "reports/version_strings.hpp"

namespace vq {

enum TReadModes : std::uint8_t { rxData, rxCommand };

class TVQ_ReportContext {
 public:
  static constexpr int kSavedReportCount = 16;
  static constexpr std::uint32_t kNVSAnswerMs = 500;

  // aDevice is not owned and may be null; clock null: system ticks.
  TVQ_ReportContext(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock);

  // ---- the device and its receive stream ----
  TVQ_BaseDevice* DevicePtr() const { return FDevice; }
  TVQ_BaseDevice& Device() const { return *FDevice; }
  bool IsBinFile() const { return FDevice->DevType() == VQ_BinFile; }
  // Peeks through the device, so its waits, refills and blocking reads apply. While a binary
  // file's kind is being found they never ask for more than is queued, so the probe cannot
  // run the replay into its end.
  std::string Peek(std::size_t n);
  // The same peek into the caller's bytes, allocating nothing when they are queued.
  bool PeekInto(std::span<std::uint8_t> dest);
  bool PeekByte(std::uint8_t& b);
  // Up to `limit` queued bytes, at least one (which may wait or refill like any peek).
  std::string PeekAvailable(std::size_t limit);
  void Consume(std::size_t n);
  // The queued bytes in place (see TCircularBuffer::ScanQueued); callers peek through the
  // device first, so that its waits and refills have happened.
  template <class Scan>
  std::size_t ScanQueued(std::size_t limit, Scan&& scan) {
    return FDevice->ReceiveBuffer().ScanQueued(limit, FScratch, scan);
  }
  // A peek of `least` bytes and ScanQueued in one step, where the peek would have found
  // them queued without the device (see TVQ_BaseDevice::TryScanQueued); false otherwise,
  // and the caller then peeks and scans as usual.
  template <class Scan>
  bool TryScanQueued(std::size_t least, std::size_t limit, Scan&& scan) {
    return FDevice->TryScanQueued(least, limit, FScratch, scan);
  }
  bool Detecting() const { return FDetecting; }
  void SetDetecting(bool on) { FDetecting = on; }
  // The device's pending error as the result and report text (VQ_No_Err and empty: none).
  TVQ_Result CheckDeviceError(std::string& report);
  bool IgnoreNextFormatError() const { return FIgnoreNextFormatError; }
  void SetIgnoreNextFormatError(bool on) { FIgnoreNextFormatError = on; }

  // ---- commands ----
  TReadModes RxMode() const { return FRxMode; }
  void SetRxMode(TReadModes mode) { FRxMode = mode; }
  // After a report (or none): the next call sends a command when one waits.
  void CmdModeIfWaiting();
  bool HasCommands() const { return !FCmdList.empty(); }
  std::size_t QueuedCommands() const { return FCmdList.size(); }
  void QueueCommand(const std::string& command) { FCmdList.push_back(command); }
  const std::string& FirstCommand() const { return FCmdList.front(); }
  std::string TakeCommand();
  bool WriteToDevice(const std::string& data);
  // Sends at most one queued command (or repeats an unanswered NVS read) and returns to data.
  TVQ_Result BaseProcessCommand(std::string& report);
  static void CommandAsRecord(TVQ_Result result, const std::string& text, TVQ_ReportStruct& record);

  // ---- identity and device time ----
  TVQ_VersionFields& Version() { return FVersion; }
  const TVQ_VersionFields& Version() const { return FVersion; }
  bool VersionReceived() const { return FVersionReceived; }
  void SetVersionReceived(bool on) { FVersionReceived = on; }
  // User number, firmware identity and the end of a ptColdfire command delay, from one framed
  // payload. A repeated version report is dropped when asked to (report emptied).
  void UpdateIdentityFromFrame(std::string& report, bool dropRepeatedVersion, const char* tag);
  void TrackDeviceTime(std::span<const std::uint8_t> payload);
  // The same for a report line of a text replay.
  void TrackTextLineTime(std::string_view line);
  std::int64_t DeviceMs() const { return FDeviceMs; }
  void SetDeviceMs(std::int64_t ms) { FDeviceMs = ms; }
  std::uint32_t Device100ms() const { return FDevice100ms; }
  void SetDevice100ms(std::uint32_t value) { FDevice100ms = value; }
  std::uint64_t RecordTime() const { return FDeviceMs < 0 ? 0 : static_cast<std::uint64_t>(FDeviceMs); }
  // A replay stops holding back reports once it has delivered a time stamp.
  void NotifyFileTimestamp();

  // ---- records prepared ahead of the record path ----
  bool PushSavedReport(const TVQ_ReportStruct& record);
  bool PopSavedReport(TVQ_ReportStruct& record);
  void ClearSavedReports() { FSavedReadIndex = FSavedWriteIndex = 0; }

  // ---- logs ----
  void Log(std::string_view text) const;
  void LogErr(std::string_view text) const;
  // The source's log and its stream log.
  void LogBoth(std::string_view text) const;
  // Raw stream bytes and answers, when the low-level log is on; callers test StreamLogOn
  // before they format anything for it.
  bool StreamLogOn() const { return FStreamLogId >= 0 && FDevice->LowLevelLog(); }
  void StreamAppend(std::string_view text) const;
  void LogFramedReport(std::string_view report) const;
  bool LogReport() const { return FLogReport; }
  void SetLogReport(bool on) { FLogReport = on; }
  int StreamLogId() const { return FStreamLogId; }
  void SetStreamLogId(int id) { FStreamLogId = id; }
  TVQ_DeviceInfoList* DeviceInfoList() const { return FDeviceInfoList; }
  void SetDeviceInfoList(TVQ_DeviceInfoList* list) { FDeviceInfoList = list; }
  TVersionLog VersionLog() const { return TVersionLog{FLogId, FDbgTag}; }
  // Tick times use 0 for "none", so a real tick of 0 is moved to 1.
  std::uint32_t Ticks() const;
  std::uint32_t NowMs() const { return FClock->NowMs(); }

 private:
  TVQ_BaseDevice* const FDevice;
  const TVQ_Clock* const FClock;
  const int FLogId;
  const std::string FDbgTag;
  int FStreamLogId = -1;
  TVQ_DeviceInfoList* FDeviceInfoList = nullptr;
  bool FLogReport = false;

  TReadModes FRxMode = rxData;
  std::deque<std::string> FCmdList;

  bool FIgnoreNextFormatError = false;
  bool FVersionReceived = false;
  // Set while a binary file's kind is being found: reads must not run the file dry.
  bool FDetecting = false;
  TVQ_VersionFields FVersion;

  std::int64_t FDeviceMs = -1;
  std::int64_t FDeviceMsCount = 0;
  std::uint32_t FDevice100ms = 0;

  std::array<TVQ_ReportStruct, kSavedReportCount> FSavedReports;
  int FSavedReadIndex = 0;
  int FSavedWriteIndex = 0;

  // Bytes of a report that wrapped around the end of the receive buffer.
  std::vector<std::uint8_t> FScratch;
};

}  // namespace vq

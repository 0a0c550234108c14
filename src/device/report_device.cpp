// Handler table, report/command alternation, command queue, device errors and device time.
#include "device/report_device.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {

constexpr std::uint32_t Bit(TVQ_DeviceType t) { return 1u << t; }
constexpr std::uint32_t kUsbLike = Bit(VQ_HID) | Bit(VQ_CDC) | Bit(VQ_Remote);

enum TPeerMatch : std::uint8_t { pmAny, pmESP, pmOther };

}  // namespace

TVQ_ReportDevice::TVQ_ReportDevice(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock)
    : FDevice(aDevice),
      FClock(clock != nullptr ? clock : &SystemClock()),
      FLogId(aLogId),
      FMultiId(aMultiId),
      FDbgTag("TVQ_ReportDevice[" + std::to_string(aMultiId) + "]") {
  if (FDevice == nullptr) return;
  const TVQ_DeviceType type = FDevice->DevType();
  FIgnoreNextFormatError = (kUsbLike & Bit(type)) != 0;
  FESPUserBufferSize = type == VQ_CDC ? 1024 * 1024 : 512 * 1024;
  ChooseHandlers();
}

void TVQ_ReportDevice::ChooseHandlers() {
  struct TRow {
    std::uint32_t Types;
    TPeerMatch Peer;
    TGetReportFn Get;
    TProcessCommandFn Cmd;
    TGetReportStructFn GetStruct;
    TProcessCommandStructFn CmdStruct;
  };
  using R = TVQ_ReportDevice;
  static constexpr TRow kRows[] = {
      {Bit(VQ_Serial), pmESP, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct},
      {Bit(VQ_Serial), pmOther, &R::SerialGetReport, &R::ProcessCommandSerial, &R::UnknownGetReportStruct,
       &R::BaseProcessCommandStruct},
      {kUsbLike, pmESP, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct},
      {kUsbLike, pmOther, &R::USBGetReport, &R::BaseProcessCommand, &R::UnknownGetReportStruct,
       &R::BaseProcessCommandStruct},
      {Bit(VQ_BinFile), pmESP, &R::ESPGetReport, &R::FileProcessCommand, &R::ESPGetReportStruct,
       &R::FileProcessCommandStruct},
      {Bit(VQ_BinFile), pmOther, &R::FileGetBinReport, &R::FileProcessCommand, &R::UnknownGetReportStruct,
       &R::FileProcessCommandStruct},
      {Bit(VQ_TxtFile), pmAny, &R::FileGetTextReport, &R::FileProcessCommand, nullptr, &R::FileProcessCommandStruct},
      {Bit(VQ_CAN_Dizid), pmAny, &R::CANGetReport, &R::BaseProcessCommand, nullptr, &R::BaseProcessCommandStruct},
      {Bit(VQ_TCP_Device), pmAny, &R::TCPGetReport, &R::BaseProcessCommand, nullptr, nullptr},
      {Bit(VQ_TCP_Archive), pmAny, &R::ArchiveGetReport, &R::BaseProcessCommand, nullptr, nullptr},
      {Bit(VQ_Simul), pmAny, &R::DemoGetReport, &R::DemoProcessCommand, &R::DemoGetReportStruct,
       &R::DemoProcessCommandStruct},
  };
  const std::uint32_t type = Bit(FDevice->DevType());
  const bool esp = FDevice->PeerType() == ptESP;
  for (const TRow& row : kRows) {
    if ((row.Types & type) == 0) continue;
    if ((row.Peer == pmESP && !esp) || (row.Peer == pmOther && esp)) continue;
    FGetReport = row.Get;
    FProcessCommand = row.Cmd;
    FGetReportStruct = row.GetStruct;
    FProcessCommandStruct = row.CmdStruct;
    return;
  }
  // Raw recordings, raw-data and closed-library devices get no framing here.
  FGetReport = &R::NoReportHandler;
  Log(".Create: no report handler for device type " + DeviceTypeName(FDevice->DevType()));
}

void TVQ_ReportDevice::SwitchToESP(const char* logText) {
  Log(logText);
  FGetReport = &TVQ_ReportDevice::ESPGetReport;
  FGetReportStruct = &TVQ_ReportDevice::ESPGetReportStruct;
  if (FProcessCommand == &TVQ_ReportDevice::ProcessCommandSerial) FProcessCommand = &TVQ_ReportDevice::BaseProcessCommand;
}

// ---- logging ----

void TVQ_ReportDevice::Log(std::string_view text) const { log::Info(FLogId, FDbgTag + std::string(text)); }
void TVQ_ReportDevice::LogErr(std::string_view text) const { log::Error(FLogId, FDbgTag + std::string(text)); }
void TVQ_ReportDevice::LogBoth(std::string_view text) const {
  Log(text);
  if (FStreamLogId >= 0) log::Append(FStreamLogId, text);
}
void TVQ_ReportDevice::StreamAppend(std::string_view text) const {
  if (FStreamLogId >= 0 && FDevice->LowLevelLog()) log::Append(FStreamLogId, text);
}

void TVQ_ReportDevice::LogFramedReport(std::string_view report) const {
  if (LogReport) Log(".GetReport " + BytesToHex(report));
}

// Tick times use 0 for "none", so a real tick of 0 is moved to 1.
std::uint32_t TVQ_ReportDevice::Ticks() const {
  const std::uint32_t t = FClock->NowMs();
  return t == 0 ? 1 : t;
}

// ---- reading ----

TVQ_Result TVQ_ReportDevice::DeviceGetReport(std::string& report) {
  report.clear();
  if (FDevice == nullptr) return VQ_No_Err;
  TVQ_Result result;
  try {
    if (FRxMode == rxCommand && FProcessCommand != nullptr)
      result = (this->*FProcessCommand)(report);
    else
      result = (this->*FGetReport)(report);
  } catch (const std::exception& e) {
    LogErr(".DeviceGetReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  if (result == VQ_Err_BadFormatIgnore) {
    report.clear();
    result = VQ_No_Err;
  }
  return result;
}

TVQ_Result TVQ_ReportDevice::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (FDevice == nullptr) return VQ_No_Err;
  try {
    if (FRxMode == rxCommand && FProcessCommandStruct != nullptr) return (this->*FProcessCommandStruct)(record);
    if (FGetReportStruct == nullptr) return UnknownGetReportStruct(record);
    return (this->*FGetReportStruct)(record);
  } catch (const std::exception& e) {
    LogErr(".GetReportStruct EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
}

TVQ_Result TVQ_ReportDevice::NoReportHandler(std::string& report) {
  report = "GetReport: no report handler for device type " + DeviceTypeName(FDevice->DevType());
  return VQ_Err_BadFormat;
}

TVQ_Result TVQ_ReportDevice::UnknownGetReportStruct(TVQ_ReportStruct& record) {
  // The peer type may have become known since the handlers were chosen.
  if (FDevice->PeerType() == ptESP) {
    FGetReportStruct = &TVQ_ReportDevice::ESPGetReportStruct;
    return ESPGetReportStruct(record);
  }
  record.SetError(VQ_DLL_internalError, "Structured reports not supported for this device");
  return VQ_DLL_internalError;
}

void TVQ_ReportDevice::CommandAsRecord(TVQ_Result result, const std::string& text, TVQ_ReportStruct& record) {
  if (result != VQ_No_Err)
    record.SetError(result, text);
  else
    record.Clear();
}

TVQ_Result TVQ_ReportDevice::CheckDeviceError(std::string& report) {
  report.clear();
  try {
    const TVQ_Result code = FDevice->ErrorCode();
    if (code == VQ_No_Err) return VQ_No_Err;
    report = platform::InternalToAnsi(FDevice->ErrorMessage());
    FDevice->QuitError();
    // The stream is known to be cut: the first broken frame after it is no news.
    if (code == VQ_Err_ReceiveBufferOverflow || code == VQ_Err_Reconnected) FIgnoreNextFormatError = true;
    return code;
  } catch (const std::exception& e) {
    report = "check device error failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    return VQ_Err_Exception;
  }
}

std::string TVQ_ReportDevice::Peek(std::size_t n) {
  if (n == 0) return {};
  if (FDetecting && static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0)) < n) return {};
  std::string data = FDevice->PeekAnsi(static_cast<int>(n));
  if (data.size() < n) data.clear();
  return data;
}

bool TVQ_ReportDevice::PeekByte(std::uint8_t& b) {
  if (FDetecting && FDevice->BufferAmount() < 1) return false;
  return FDevice->PeekChar(b);
}

// Up to `limit` queued bytes, at least one (which may wait or refill like any peek).
std::string TVQ_ReportDevice::PeekAvailable(std::size_t limit) {
  const auto amount = static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0));
  return Peek(std::clamp<std::size_t>(amount, 1, limit));
}

void TVQ_ReportDevice::Consume(std::size_t n) {
  if (n > 0) FDevice->ConfirmPeekedData(static_cast<std::uint32_t>(n));
}

void TVQ_ReportDevice::CmdModeIfWaiting() {
  if (!FCmdList.empty()) FRxMode = rxCommand;
}

bool TVQ_ReportDevice::IsBinFile() const { return FDevice->DevType() == VQ_BinFile; }

void TVQ_ReportDevice::NotifyFileTimestamp() {
  if (!IsBinFile()) return;
  FDevice->TimestampSeen();
}

// ---- commands ----

bool TVQ_ReportDevice::WriteToDevice(const std::string& data) {
  LogBoth("{" + BytesToHex(data) + "}");
  return FDevice->DeviceWrite(data);
}

TVQ_Result TVQ_ReportDevice::SendCommand(const std::string& Value) {
  if (FDevice == nullptr) return VQ_DeviceNotConnected;
  TVQ_Result result = VQ_No_Err;
  try {
    std::uint32_t d = FDevice->GetDelayNextCmdMs();
    if (d == 1 && FDevice->PeerType() == ptESP && FDevice->CmdResponse() == crt_none) {
      FDevice->SetDelayNextCmdMs(0);
      d = 0;
    }
    const std::string hex = BytesToHex(Value);
    if (d > 0) {
      Log(".SendCommand: delay cmd for " + std::to_string(d) + " -> add to CmdList=" + hex);
      FCmdList.push_back(Value);
    } else if (FRxMode == rxCommand) {
      Log(".SendCommand: Command is running");
      FCmdList.push_back(Value);
    } else if (FDevice->CmdResponse() != crt_none) {
      Log(".SendCommand: Wait CmdResponse " + CmdResponseName(FDevice->CmdResponse()));
      FCmdList.push_back(Value);
    } else if (FDevice->HasCommandList() && FCmdList.empty()) {
      if (!WriteToDevice(Value)) {
        std::string text;
        result = CheckDeviceError(text);
        if (result == VQ_No_Err) result = VQ_WriteError;
        LogErr(".SendCommand: " + hex + " failed(" + ResultName(result) + ")=" + text);
      }
    } else {
      Log(".SendCommand: add to CmdList=" + hex);
      FCmdList.push_back(Value);
    }
    if (result == VQ_No_Err && IsVersionCmd(AsBytes(Value))) {
      FVersionReceived = false;
      Log(".SendCommand: version command");
    }
  } catch (const std::exception& e) {
    LogErr(".SendCommand failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  return result;
}

int TVQ_ReportDevice::PendingCmdsCount() const {
  const int own = static_cast<int>(FCmdList.size());
  return FDevice == nullptr ? own : own + FDevice->GetPendingCmdsCount();
}

TVQ_Result TVQ_ReportDevice::BaseProcessCommand(std::string& report) {
  report.clear();
  TVQ_Result result = VQ_No_Err;
  const std::uint32_t d = FDevice->GetDelayNextCmdMs();
  const TCmdResponseType awaited = FDevice->CmdResponse();
  if (d > 0) {
    Log(".BaseProcessCommand: delay cmd for " + std::to_string(d));
  } else if (awaited != crt_none) {
    Log(".BaseProcessCommand: Wait CmdResponse " + CmdResponseName(awaited));
    if (awaited == crt_ReadNVS && FClock->NowMs() - FDevice->LastCommandTicks() > kNVSAnswerMs) {
      const std::string last = FDevice->LastCommand();
      Log(".BaseProcessCommand NVS missing, last command=" + BytesToHex(last));
      if (last.find("\x85" "E") == std::string::npos) {
        Log(".BaseProcessCommand invalid last command -> ignore");
        FDevice->SetCmdResponse(crt_none);
      } else {
        Log(".BaseProcessCommand repeat last command");
        if (!WriteToDevice(last)) {
          result = CheckDeviceError(report);
          if (result == VQ_No_Err) result = VQ_WriteError;
        }
      }
    }
  } else if (!FCmdList.empty()) {
    const std::string cmd = std::move(FCmdList.front());
    FCmdList.pop_front();
    Log(".BaseProcessCommand: cmd=" + BytesToHex(cmd));
    if (!WriteToDevice(cmd)) {
      result = CheckDeviceError(report);
      if (result == VQ_No_Err) {
        result = VQ_WriteError;
        report = "BaseProcessCommand: write failed";
      }
      LogErr(".BaseProcessCommand: " + BytesToHex(cmd) + " failed(" + ResultName(result) + ")=" + report);
    }
  }
  FRxMode = rxData;
  return result;
}

TVQ_Result TVQ_ReportDevice::BaseProcessCommandStruct(TVQ_ReportStruct& record) {
  std::string text;
  const TVQ_Result result = BaseProcessCommand(text);
  CommandAsRecord(result, text, record);
  return result;
}

// ---- device time ----

void TVQ_ReportDevice::TrackDeviceTime(std::span<const std::uint8_t> payload) {
  const auto view = ParseReportPayload(payload);
  if (!view) return;
  const std::uint16_t code = MaskLostBit(view->Code);
  if (code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) {
    TReportPayloadView masked = *view;
    masked.Code = code;
    const auto hundreds = TimeStampIn100ms(masked);
    if (!hundreds) return;
    FDevice100ms = static_cast<std::uint32_t>(*hundreds);
    FDeviceMs = static_cast<std::int64_t>(*hundreds) * 100;
    FDeviceMsCount = 0;
    FDevice->UpdateRunningSince(FDeviceMs);
    NotifyFileTimestamp();
    return;
  }
  if (code >= kFirstMessageCode || FDeviceMs == -1) return;
  // The first measurement after a stamp was taken at the stamp's time.
  if (FDeviceMsCount > 0) {
    if (const auto interval = HeaderIntervalMs(code)) FDeviceMs += *interval;
  }
  ++FDeviceMsCount;
}

// User number, firmware identity and the end of a ptColdfire command delay, from one framed
// payload. A repeated version report is dropped when asked to (report emptied).
void TVQ_ReportDevice::UpdateIdentityFromFrame(std::string& report, bool dropRepeatedVersion, const char* tag) {
  const TVersionLog versionLog{FLogId, FDbgTag};
  int user = 0;
  if (ExtractUserID(report, user, versionLog)) FDevice->SetCFUserID(static_cast<std::uint8_t>(user));
  const auto bytes = AsBytes(report);
  if (ExtractFirmware(bytes, FVersion, versionLog)) {
    if (dropRepeatedVersion && FVersionReceived) {
      Log(std::string(tag) + " Ignore multiple version string: " + report.substr(2));
      report.clear();
      return;
    }
    FDevice->SetHardFeature(FVersion.FHardFeature);
    FDevice->SetFirmwareVersionNumber(FVersion.FVersion);
    FDevice->SetFFPGAVersion(FVersion.FFPGAVersion);
    if (FVersion.FVersionSerialNumber != -1)
      FDevice->SetSerialNumberValue(static_cast<std::int32_t>(FVersion.FVersionSerialNumber));
    FVersionReceived = true;
  }
  if (report.size() >= 2 && static_cast<std::uint8_t>(report[0]) == 0x79 && static_cast<std::uint8_t>(report[1]) == 0x01) {
    Log(std::string(tag) + " 7901 -> reset cmd delay");
    FDevice->SetDelayNextCmdMs(0);
  }
}

// ---- state ----

void TVQ_ReportDevice::ReSync() {
  Log(".ReSync");
  FDeviceMs = 0;
  if (FDevice != nullptr) FDevice->AddReSync();
}

void TVQ_ReportDevice::ResetLastFPGA() {
  Log(".ResetLastFPGA " + std::to_string(FLastFPGA) + " -> -1");
  FLastFPGA = -1;
}

bool TVQ_ReportDevice::SerialBufferCleared() { return std::exchange(FSerialBufferCleared, false); }

TVQ_Statistics TVQ_ReportDevice::GetStatistics() const {
  return FDevice != nullptr ? FDevice->GetStatistics() : TVQ_Statistics{};
}

std::string TVQ_ReportDevice::GetFWVersionNumberString() const {
  if (FDevice != nullptr && FDevice->PeerType() == ptESP)
    return std::to_string(FVersion.FMajor) + "." + std::to_string(FVersion.FMinor);
  return std::to_string(FVersion.FVersion);
}

}  // namespace vq

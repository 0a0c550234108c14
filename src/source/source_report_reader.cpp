#include "source/source_report_reader.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "protocol/report_payload.hpp"
#include "reports/report_code_table.hpp"
#include "source/record_values.hpp"
#include "transport/replay/file_device.hpp"
#include "source/source_server.hpp"

namespace vq {

namespace {
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
// Lines whose numbers take the source's decimal separator: measurements and the reports
// read as values. Texts (messages, failures, the version) stay as they were written:
// "Format error, not enough bytes" is no number.
bool CarriesValues(const std::string& line) {
  const TASCIIHeader h = TVQ_ReportConverter::SplitASCIIHeader(line);
  return h.Valid && (IsMeasurementCode(h.Code) || FindReportCode(h.Code, ptColdfire).RecordDecimals != 0);
}
// The lines the 7F23 and 7022 payloads become, as a TCP device marks its own gaps.
const std::string& OverflowLine() {
  static const std::string line = GapMarkerLine(0x7F23);
  return line;
}
const std::string& ClearedLine() {
  static const std::string line = GapMarkerLine(0x7022);
  return line;
}
}  // namespace

TSourceReportReader::TSourceReportReader(TSourceConnection& connection, TSourceLogs& logs,
                                         TReportRecording& recording, const TReportTextSettings& settings)
    : FConnection(connection),
      FLogs(logs),
      FRecording(recording),
      FSettings(settings),
      FConverter(logs.LogId(), logs.DbgTag()) {
  FConverter.SetHooks(this);
}

void TSourceReportReader::SetReplayOptions(bool loopForEver, bool paceByInterval) {
  FLoopForEverFile = loopForEver;
  FPaceByInterval = paceByInterval;
  FRecordKept = false;
}

void TSourceReportReader::StartConnection() {
  FFlow.ResetCounters();
  FConverter.SetWQDReceived(false);
  FTextData = false;
}

void TSourceReportReader::FollowDevice(TVQ_PeerType peer, TVQ_DeviceType type, std::uint8_t requestedUserId) {
  FConverter.SetPeerType(peer == ptUnknown ? ptColdfire : peer);
  FConverter.SetRequestedUserID(requestedUserId);
  FTextData = type == VQ_TxtFile || type == VQ_TCP_Device;
  // A new device may sit where the last one was.
  FPacedDevice = nullptr;
  FPacedFile = nullptr;
}

void TSourceReportReader::ResetPhaseData() {
  FConverter.ResetPhaseData();
  FFlow.Reset();
  FLogs.Info(".ResetPhaseData -> reset data/timestamp checks");
}

// ---- reading ----

TVQ_Result TSourceReportReader::ReadPayload(std::string& payload) {
  payload.clear();
  if (!FKeptPayload.empty()) {
    payload = std::move(FKeptPayload);
    FKeptPayload.clear();
    FLogs.Info(".ProcessString: deliver ProcessStringReceived=" + BytesToHex(payload));
    return VQ_No_Err;
  }
  if (!FKeptLine.empty()) {
    payload = std::move(FKeptLine);
    FKeptLine.clear();
    return VQ_No_Err_ASCII;
  }
  TVQ_ReportDevice* reports = FConnection.ReportDevice();
  if (reports == nullptr) return VQ_No_Err;
  TVQ_Result r = reports->DeviceGetReport(payload);
  if (r != VQ_No_Err) {
    if (RepeatsDeviceError(payload)) {
      payload.clear();
      return VQ_No_Err;
    }
  } else {
    FLastDeviceError.clear();
    const bool cleared = FConnection.Device()->ReceiveBufferCleared();
    const bool serialCleared = reports->SerialBufferCleared();
    if (cleared || serialCleared) {
      RestartAfterBufferCleared(".ProcessString");
      r = VQ_Err_ReceiveBufferCleared;
    }
  }
  // A text source reads report lines, not payloads: its markers of the gap are the lines
  // that the payloads would have become, so that its readers see the gap too.
  if (r == VQ_Err_ReceiveBufferOverflow) {
    payload = FTextData ? OverflowLine() : std::string("\x7F\x23", 2);
    FLogs.Info("7F23 BufferCleared erzeugt");
  } else if (r == VQ_Err_ReceiveBufferCleared) {
    FKeptPayload = payload;
    payload = FTextData ? ClearedLine() : std::string("\x70\x22", 2);
    FLogs.Info("7022 BufferCleared erzeugt");
  }
  return r;
}

bool TSourceReportReader::RepeatsDeviceError(const std::string& text) {
  if (text == FLastDeviceError) return true;
  FLastDeviceError = text;
  return false;
}

void TSourceReportReader::RestartAfterBufferCleared(const std::string& where) {
  FLogs.Info(where + " Reset nach BufferCleared ###");
  FFlow.OnBufferCleared();
  if (FConnection.Device()->PeerType() == ptESP) FConnection.ReportDevice()->ResetLastFPGA();
}

std::string TSourceReportReader::DeviceFailureText(TVQ_Result r, const std::string& deviceText, bool& close) {
  close = false;
  switch (r) {
    case VQ_Err_ServerDown:
      close = true;
      FLogs.Info(".GetReport: PortClosed because of ServerDownError");
      return "No connection to server. Please check if server is running";
    case VQ_WriteError:
      close = true;
      FLogs.Info(".GetReport: Port closed because of WriteError");
      return "No connection to device. Port closed";
    case VQ_HardwareFault:
      close = true;
      FLogs.Info(".GetReport: Port closed because of HardwareFault");
      return deviceText + " Connection closed";
    case VQ_DeviceNotConnected:
      if (FConnection.Device() && FConnection.Device()->IsUSBDevice()) {
        FLogs.Info(".GetReport: USB DeviceNotConnectedError -> try again");
        return "No connection to USB device. Please check connector";
      }
      close = true;
      FLogs.Info(".GetReport: Port closed because of DeviceNotConnectedError");
      return "No connection to device. Port closed";
    case VQ_Err_Reconnected:
      FConverter.SetWQDReceived(false);
      RestartChecks(".GetReport: Reconnected -> clear WQDData received, reset data/timestamp checks");
      return deviceText;
    case VQ_Err_Disconnected:
      close = true;
      FLogs.Info(".GetReport: Port closed because of DisconnectedError");
      return "No connection to device. Port closed";
    default:
      return deviceText;
  }
}

void TSourceReportReader::FollowPeerType() {
  // Serial cards and replay files learn their controller family while reading; the
  // conversion must follow, or ptESP values would be decoded as ptColdfire values.
  if (const TVQ_PeerType peer = FConnection.Device()->PeerType(); peer != ptUnknown && peer != FConverter.PeerType())
    FConverter.SetPeerType(peer);
}

void TSourceReportReader::DropKeptLine() {
  if (!FRecordKept) return;
  FKeptLine.clear();
  FRecordKept = false;
}

TVQ_Result TSourceReportReader::GetReport(std::string& line, std::int64_t& deviceMs) {
  line.clear();
  deviceMs = -1;
  // A client's application data goes ahead of the card's reports.
  if (FServer != nullptr && FServer->TakeAppData(line)) {
    line = "7F40; " + line;
    FLogs.Info(".GetReport AppData " + line);
    return VQ_No_Err;
  }
  if (!FConnection.PortUsable()) return VQ_No_Err;
  FollowPeerType();
  if (FRecordKept) {
    // The open kept the first report in both forms: the line is delivered, the record dropped.
    FConnection.ReportDevice()->ClearSavedReport();
    FRecordKept = false;
  }
  TVQ_Result r = VQ_No_Err;
  if (FConverter.PackCount() > 0) {
    FConverter.ProcessPackedReport(line);
  } else {
    std::string& payload = FPayload;
    try {
      r = ReadPayload(payload);
    } catch (const std::exception& e) {
      FLogs.Exception(".GetReport ProcessString failed", e);
      line = "ProcessString failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
      return VQ_Err_Exception;
    }
    if (r == VQ_Err_ReceiveBufferCleared || r == VQ_Err_ReceiveBufferOverflow) r = VQ_No_Err;
    const TVQ_DeviceType type = FConnection.Device()->DevType();
    if (FServer != nullptr && r == VQ_No_Err && type != VQ_TxtFile && type != VQ_TCP_Device) FServer->Archive(payload);
    if (r == VQ_No_Err_ASCII) {
      line = payload;
      r = VQ_No_Err;
    } else if (type == VQ_TxtFile || type == VQ_TCP_Device) {
      line = payload;
      if (type == VQ_TCP_Device && r == VQ_No_Err && CarriesValues(line)) {
        const char separator = FSettings.DecimalSeparator();
        const auto dot = line.find('.', 1), comma = line.find(',', 1);
        const char found = dot != std::string::npos ? '.' : comma != std::string::npos ? ',' : 0;
        if (found != 0 && found != separator) std::replace(line.begin(), line.end(), found, separator);
      }
      if (r == VQ_No_Err && !line.empty()) FConverter.ProcessTxtReport(line);
    } else if (r != VQ_No_Err) {
      bool close = false;
      line = DeviceFailureText(r, payload, close);
      if (close) FConnection.Close();
      return r;
    } else if (!payload.empty()) {
      ConvertPayload(payload, line);
    }
  }
  AfterReport(line, r);
  if (FServer != nullptr && r == VQ_No_Err && !line.empty()) FServer->Serve(line);
  deviceMs = FConnection.ReportDevice() ? FConnection.ReportDevice()->DeviceMs() : -1;
  return r;
}

void TSourceReportReader::ConvertPayload(std::string& payload, std::string& line) {
  // Swapped, not copied: `payload` keeps the old storage for the next read.
  FLastPayload.swap(payload);
  const std::string& converted = FLastPayload;
  FollowPeerType();
  const TVQ_BaseDevice& device = *FConnection.Device();
  const TVQ_DeviceType type = device.DevType();
  // The companion-library card's values come as the simulator's do: one double per channel.
  if (type == VQ_Simul || type == VQ_TRNNet || device.DemoData()) FConverter.ProcessDemoReport(Bytes(converted), line);
  else if (IsRawDataType(type)) FConverter.ProcessFPGAReport(Bytes(converted), line);
  else FConverter.ProcessBinReport(Bytes(converted), line);
}

void TSourceReportReader::AfterReport(const std::string& line, TVQ_Result r) {
  if (!FConnection.Device() || line.empty() || r != VQ_No_Err) return;
  FollowChannelCount(line);
  PaceReplay(FConverter.Header() < 0x7000);
  if (StartsWith(line, "7001")) {
    FLogs.NoteDeviceVersion(line);
  } else if (StartsWith(line, "7015;")) {
    const std::string message = CheckDataFlow(FConverter.Header(), true);
    if (!message.empty()) {
      FKeptLine = message;
      FLogs.Info(".GetReport - Fehlermeldung aufbewahren: " + message);
    }
  } else if (StartsWith(line, "7900;")) {
    FConverter.SetWQDReceived(true);
  }
  FRecording.Write(line);
}

void TSourceReportReader::PaceReplay(bool measurement) {
  // Asked for every line: the device's kind is looked up once per attached device.
  if (TVQ_BaseDevice* device = FConnection.Device(); device != FPacedDevice) {
    FPacedDevice = device;
    FPacedFile = dynamic_cast<TVQ_FileDeviceItem*>(device);
  }
  TVQ_FileDeviceItem* file = FPacedFile;
  if (file == nullptr) return;
  if (FPaceByInterval && measurement) file->SetWaitMs(FConverter.GetHeaderMs());
  else if (!FPaceByInterval && !file->TimestampReceived()) file->SetWaitMs(200);
}

std::string TSourceReportReader::CheckDataFlow(std::uint32_t header, bool prefix) {
  std::uint32_t lastTrv = FConverter.LastTrvHeader();
  std::string message =
      FFlow.Check(header, FConverter.DataHeader(), lastTrv, FLoopForEverFile && FConnection.IsFileDevice(), prefix,
                  FSettings.DecimalSeparator(), [this](const std::string& t, bool isError) {
                    if (isError) FLogs.Error(t);
                    else FLogs.Info(t);
                  });
  FConverter.SetLastTrvHeader(lastTrv);
  return message;
}

void TSourceReportReader::FollowChannelCount(const std::string& line) {
  // A ColdFire card tells its channel count only through its measurements, and the
  // rate command check needs it, whichever form the caller reads them in.
  TVQ_BaseDevice* device = FConnection.Device();
  if (device == nullptr || device->PeerType() != ptColdfire) return;
  // Only the code is needed: SplitASCIIHeader would copy every field of the line.
  unsigned code = 0;
  if (line.size() < 4) return;
  const auto [end, error] = std::from_chars(line.data(), line.data() + 4, code, 16);
  if (error != std::errc() || end != line.data() + 4 || !IsMeasurementCode(static_cast<int>(code))) return;
  int count = 0;
  if (FTextData) LineNumbers(line, FSettings.DecimalSeparator(), count);
  else count = std::clamp(FConverter.LastValueCount(), 0, kReportChannels);
  // Stored only when it changes: the count is an atomic that other threads read, and a store
  // of it on every line costs a full fence.
  if (device->TRVChannelCount() != count) device->SetTRVChannelCount(count);
}

}  // namespace vq

// Report retrieval: one report from the device, device failures turned into the
// texts a caller sees, synthetic reports for cleared buffers, the conversion into a
// line and the data-flow checks that watch measurements against time stamps.
#include <algorithm>

#include "device/base_device.hpp"
#include "transport/replay/file_device.hpp"
#include "device/report_device.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "source/source_hooks.hpp"
#include "source/source_item.hpp"

namespace vq {

namespace {
// Views the string's bytes as unsigned octets without copying, so payloads held in std::string can
// go to the converter's byte-span methods; the span is only valid while the string lives
// unchanged.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// rfind from position 0 only compares at the start, so this is true exactly when s begins with
// prefix.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

// ---- hooks of the conversion ----

void TSourceItem::Hooks::TimeStampReceived(std::uint16_t code, std::uint32_t value) {
  // Every time stamp is counted by the data-flow checks, even without a device.
  FSource.FFlow.OnTimestamp();
  // A 0x7015 value becomes the received second as it is; other codes are divided by 10 with
  // integer division, so 123457 gives 12345.
  if (TVQ_BaseDevice* d = FSource.FDevice.get()) d->SetReceivedSec(code == 0x7015 ? value : value / 10);
}

bool TSourceItem::Hooks::MeasurementReceived() {
  bool ended = false;
  // The converter gets FFlow's answer; when this measurement ends a stretch of ignored data, the
  // end is logged too.
  const bool counted = FSource.FFlow.OnMeasurement(ended);
  if (ended) FSource.LogInfo(".GetReport END ignore Data");
  return counted;
}

std::string TSourceItem::Hooks::CheckDataFlow() { return FSource.CheckDataFlow(FSource.FConverter.Header(), true); }

void TSourceItem::Hooks::RestartChecks(std::string_view reason) { FSource.ResetDataFlowChecks(std::string(reason)); }

// A lost-data report is counted as a transmit buffer overflow of the device; without a device it
// is dropped.
void TSourceItem::Hooks::LostData() {
  if (TVQ_BaseDevice* d = FSource.FDevice.get()) d->AddTransmitBufferOverflow();
}

void TSourceItem::Hooks::ReSync() {
  if (FSource.FActualDevice) FSource.FActualDevice->ReSync();
}

void TSourceItem::Hooks::ReferenceClockError(bool set) {
  if (TVQ_BaseDevice* d = FSource.FDevice.get()) d->SetReferenceClockError(set);
  // Only when the error goes away (set false) do the per-channel values start afresh; setting it
  // only flags the device.
  if (!set) FSource.ResetPhaseData();
}

void TSourceItem::Hooks::VersionReceived(std::string_view) {
  // The version line itself is not used: the WQD-only flag is taken from the version the actual
  // device holds.
  if (FSource.FActualDevice) FSource.SetIsWQDonly(FSource.FActualDevice->Version().IsWQDonly());
}

void TSourceItem::Hooks::RepeatedData(std::uint16_t code, std::uint32_t value) {
  TVQ_BaseDevice* d = FSource.FDevice.get();
  if (d == nullptr) return;
  auto& f = FSource.FFlow;
  // Only a repeat at the second the device last received starts ignoring; any other second leaves
  // the flow checks untouched.
  if (static_cast<std::int64_t>(value) != d->ReceivedSec()) return;
  // 0x7115 selects the other mode of StartIgnoring; a nonzero count of skipped measurements is
  // logged.
  if (const int ignored = f.StartIgnoring(code == 0x7115); ignored != 0)
    FSource.LogInfo(".GetReport START ignore Data " + std::to_string(ignored));
}

std::string TSourceItem::Hooks::FHRLine(std::span<const std::uint8_t> data) {
  TVQ_BaseDevice* d = FSource.FDevice.get();
  // The device's check text for the raw 7902 bytes; empty without a device.
  return d != nullptr ? d->Check7902Report(std::string(reinterpret_cast<const char*>(data.data()), data.size()))
                      : std::string();
}

// ---- reading ----

TVQ_Result TSourceItem::ProcessString(std::string& payload) {
  // Cleared first, so every return leaves either a queued report, the device's answer or nothing.
  payload.clear();
  // Queued reports go out before the device is read: first a payload held back behind a synthetic
  // 7022, then an ASCII data-flow message kept by AfterReport.
  if (!FProcessStringReceived.empty()) {
    payload = std::move(FProcessStringReceived);
    // The emptiness of these strings is the queue flag, and a moved-from string's contents are
    // unspecified, so they are cleared explicitly.
    FProcessStringReceived.clear();
    LogInfo(".ProcessString: deliver ProcessStringReceived=" + BytesToHex(payload));
    return VQ_No_Err;
  }
  if (!FProcessStringReceived_ASCII.empty()) {
    payload = std::move(FProcessStringReceived_ASCII);
    FProcessStringReceived_ASCII.clear();
    return VQ_No_Err_ASCII;
  }
  if (!FActualDevice) return VQ_No_Err;
  TVQ_Result r = FActualDevice->DeviceGetReport(payload);
  if (r != VQ_No_Err) {
    // An error with the same text as the last one comes back as an empty success, so each distinct
    // error reaches the caller once; a new text replaces the remembered one.
    if (payload == FLastDeviceErrorMessage) {
      // An unchanged device error is reported once.
      payload.clear();
      return VQ_No_Err;
    }
    FLastDeviceErrorMessage = payload;
  } else {
    // A good read forgets the last error, so the same error coming back later is reported again.
    FLastDeviceErrorMessage.clear();
    const bool cleared = FDevice->ReceiveBufferCleared();
    // Both flags are read before the test, so the serial flag is queried even when the receive
    // buffer flag is already set.
    const bool serialCleared = FActualDevice->SerialBufferCleared();
    if (cleared || serialCleared) {
      LogInfo(".ProcessString Reset nach BufferCleared ###");
      FFlow.OnBufferCleared();
      // ptESP cards also have their stream position (last FPGA state) reset, as the counts start
      // again.
      if (FDevice->PeerType() == ptESP) FActualDevice->ResetLastFPGA();
      r = VQ_Err_ReceiveBufferCleared;
    }
  }
  if (r == VQ_Err_ReceiveBufferOverflow) {
    // An overflow replaces whatever the device gave with the two bytes 7F 23.
    payload = std::string("\x7F\x23", 2);
    LogInfo("7F23 BufferCleared erzeugt");
  } else if (r == VQ_Err_ReceiveBufferCleared) {
    // The real payload is kept for the next call and 70 22 goes out now, so the synthetic report
    // comes before the data read with it.
    FProcessStringReceived = payload;
    payload = std::string("\x70\x22", 2);
    LogInfo("7022 BufferCleared erzeugt");
  }
  return r;
}

// close stays false except for ServerDown, WriteError, HardwareFault, Disconnected and a non-USB
// DeviceNotConnected.
std::string TSourceItem::DeviceFailureText(TVQ_Result r, const std::string& deviceText, bool& close) {
  close = false;
  switch (r) {
    case VQ_Err_ServerDown:
      close = true;
      LogInfo(".GetReport: PortClosed because of ServerDownError");
      return "No connection to server. Please check if server is running";
    case VQ_WriteError:
      close = true;
      LogInfo(".GetReport: Port closed because of WriteError");
      return "No connection to device. Port closed";
    case VQ_HardwareFault:
      close = true;
      LogInfo(".GetReport: Port closed because of HardwareFault");
      return deviceText + " Connection closed";
    case VQ_DeviceNotConnected:
      // A missing USB device keeps the port open so the next read tries again; any other device is
      // closed.
      if (FDevice && FDevice->IsUSBDevice()) {
        LogInfo(".GetReport: USB DeviceNotConnectedError -> try again");
        return "No connection to USB device. Please check connector";
      }
      close = true;
      LogInfo(".GetReport: Port closed because of DeviceNotConnectedError");
      return "No connection to device. Port closed";
    case VQ_Err_Reconnected:
      // A reconnect keeps the connection: WQD data counts as not received and the checks restart,
      // and the device's text goes to the caller.
      FConverter.SetWQDReceived(false);
      ResetDataFlowChecks(".GetReport: Reconnected -> clear WQDData received, reset data/timestamp checks");
      return deviceText;
    case VQ_Err_Disconnected:
      close = true;
      LogInfo(".GetReport: Port closed because of DisconnectedError");
      return "No connection to device. Port closed";
    default:
      return deviceText;
  }
}

TVQ_Result TSourceItem::GetReport(std::string& line, std::int64_t& deviceMs) {
  // Reset first, so every early return leaves an empty line and -1.
  line.clear();
  deviceMs = -1;
  if (!FActualDevice || !PortUsable()) return VQ_No_Err;
  // Serial cards and replay files learn their controller family while reading; the
  // conversion must follow, or ptESP values would be decoded as ptColdfire values.
  if (const TVQ_PeerType peer = FDevice->PeerType(); peer != ptUnknown && peer != FConverter.PeerType())
    FConverter.SetPeerType(peer);
  // The device drops its saved first record at the first read; clearing the flag makes this happen
  // once.
  if (FReportStructKept) {
    FActualDevice->ClearSavedReport();
    FReportStructKept = false;
  }
  TVQ_Result r = VQ_No_Err;
  // Reports still held from a packed report are handed out one per call before the device is read
  // again.
  if (FConverter.PackCount() > 0) {
    FConverter.ProcessPackedReport(line);
  } else {
    std::string payload;
    try {
      r = ProcessString(payload);
    } catch (const std::exception& e) {
      // A throwing read becomes VQ_Err_Exception with the exception's class and text as the line;
      // nothing is recorded.
      log::Exception(FLogId, FDbgTag + ".GetReport ProcessString failed", e);
      line = "ProcessString failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
      return VQ_Err_Exception;
    }
    // The synthetic 7022 and 7F23 payloads are converted like any report, so the caller sees
    // success.
    if (r == VQ_Err_ReceiveBufferCleared || r == VQ_Err_ReceiveBufferOverflow) r = VQ_No_Err;
    const TVQ_DeviceType type = FDevice->DevType();
    if (r == VQ_No_Err_ASCII) {
      // A kept data-flow message goes out as the line unchanged.
      line = payload;
      r = VQ_No_Err;
    } else if (type == VQ_TxtFile || type == VQ_TCP_Device) {
      line = payload;
      if (type == VQ_TCP_Device) {
        // From index 1 on, a '.' wins over a ','; the one found is replaced everywhere by the
        // settings' separator, so "1,5;2,5" with separator '.' becomes "1.5;2.5".
        const auto dot = line.find('.', 1), comma = line.find(',', 1);
        const char found = dot != std::string::npos ? '.' : comma != std::string::npos ? ',' : 0;
        if (found != 0 && found != FFormatSettings.DecimalSeparator) std::replace(line.begin(), line.end(), found, FFormatSettings.DecimalSeparator);
      }
      // A text device's error leaves its text as the line and returns the error, without the
      // failure handling below.
      if (r == VQ_No_Err && !line.empty()) FConverter.ProcessTxtReport(line);
    } else if (r != VQ_No_Err) {
      bool close = false;
      // A binary device's error becomes the caller's text; a closing error closes the connection,
      // and nothing is recorded.
      line = DeviceFailureText(r, payload, close);
      if (close) CloseConnection();
      return r;
    } else if (!payload.empty()) {
      FreceivedString = payload;
      // Checked again because the read itself can set the peer type.
      if (const TVQ_PeerType peer = FDevice->PeerType(); peer != ptUnknown && peer != FConverter.PeerType())
        FConverter.SetPeerType(peer);
      if (type == VQ_Simul || FDevice->DemoData()) FConverter.ProcessDemoReport(Bytes(payload), line);
      else if (IsRawDataType(type)) FConverter.ProcessFPGAReport(Bytes(payload), line);
      else FConverter.ProcessBinReport(Bytes(payload), line);
    }
  }
  AfterReport(line, r);
  // -1 when no actual device is left.
  deviceMs = FActualDevice ? FActualDevice->DeviceMs() : -1;
  return r;
}

void TSourceItem::AfterReport(const std::string& line, TVQ_Result r) {
  // Only successful, non-empty lines are followed, checked and recorded.
  if (!FDevice || line.empty() || r != VQ_No_Err) return;
  FollowChannelCount(line);
  if (auto* file = dynamic_cast<TVQ_FileDeviceItem*>(FDevice.get())) {
    const std::uint32_t header = FConverter.Header();
    // Replay files wait the converter's header time after measurements (headers below 0x7000) when
    // paced, else a fixed 200 ms until the file has shown a time stamp.
    if (FileDataWait && header < 0x7000) file->SetWaitMs(FConverter.GetHeaderMs());
    else if (!FileDataWait && !file->TimestampReceived()) file->SetWaitMs(200);
  }
  // A changed 7001 line is remembered and put at the head of both logs; an unchanged one is not
  // rewritten.
  if (StartsWith(line, "7001") && line != FDeviceVersion) {
    FDeviceVersion = line;
    InsertVersionHeader(line);
  } else if (StartsWith(line, "7015;")) {
    // After each 7015 time stamp the data-flow check runs; a message waits as ASCII for the next
    // ProcessString, ahead of any device read.
    const std::string message = CheckDataFlow(FConverter.Header(), true);
    if (!message.empty()) {
      FProcessStringReceived_ASCII = message;
      LogInfo(".GetReport - Fehlermeldung aufbewahren: " + message);
    }
  } else if (StartsWith(line, "7900;")) {
    FConverter.SetWQDReceived(true);
  }
  // Every line that passed the checks above is recorded, version and time-stamp lines included.
  WriteReport(line);
}

std::string TSourceItem::CheckDataFlow(std::uint32_t header, bool prefix) {
  std::uint32_t lastTrv = FConverter.LastTrvHeader();
  // Check may change lastTrv through its reference, and the converter takes it back; looping
  // counts only for a file device set to loop for ever, and check texts go to the error or info
  // log.
  std::string message = FFlow.Check(header, FConverter.DataHeader(), lastTrv, FileDataLoopForEver && IsFileDevice(),
                                    prefix, FFormatSettings.DecimalSeparator, [this](const std::string& t, bool isError) {
                                      if (isError) LogError(t);
                                      else LogInfo(t);
                                    });
  FConverter.SetLastTrvHeader(lastTrv);
  return message;
}

void TSourceItem::InsertVersionHeader(const std::string& line) {
  auto insert = [&](std::vector<std::string>& lines) {
    // A 7001 line already at the head is replaced, so versions that change do not pile up there.
    if (!lines.empty() && lines.front().rfind("7001", 0) == 0) lines.front() = line;
    else lines.insert(lines.begin(), line);
  };
  log::EditHeaderLines(FLogId, insert);
  log::EditHeaderLines(FLogIdStream, insert);
}

TVQ_Result TSourceItem::GetToolsData(std::string& text) {
  if (!FDevice) {
    text = "No connection";
    return VQ_DeviceNotConnected;
  }
  // Without a device the text is "No connection" with VQ_DeviceNotConnected; otherwise the tools
  // data as hex.
  text = BytesToHex(FDevice->ToolsReadAllAnsi());
  return VQ_No_Err;
}

}  // namespace vq

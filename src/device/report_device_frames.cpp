// ptColdfire report frames with ESC byte (USB CDC, HID, network, CAN), replay files of every
// kind, and the command handler of files.
#include <charconv>
#include <exception>
#include <optional>

#include "device/report_device.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {

constexpr std::size_t kSkipChunk = 4096;
constexpr std::size_t kSkipLogBytes = 64;

std::string SkippedHex(std::string_view bytes) {
  if (bytes.size() <= kSkipLogBytes) return BytesToHex(bytes);
  return BytesToHex(bytes.substr(0, kSkipLogBytes)) + "...";
}

}  // namespace

void TVQ_ReportDevice::ResetFraming() {
  FmissingBF = false;
  FignoreNextBF = false;
  FSerial = TSerialAckState{};
  FRxDTime.reset();
}

bool TVQ_ReportDevice::SkipMissingBF() {
  for (;;) {
    const std::string chunk = PeekAvailable(kSkipChunk);
    if (chunk.empty()) return false;
    const TFrameSkip skip = ResyncReportFrame(AsBytes(chunk));
    Consume(skip.Consumed);
    if (skip.Consumed > 0)
      Log(".USBGetReport.missingBF überlesen (" + std::to_string(skip.Consumed) +
          "): " + SkippedHex(std::string_view(chunk).substr(0, skip.Consumed)));
    if (skip.FoundEnd) {
      FmissingBF = false;
      return true;
    }
    // The bytes kept may hold the start of a frame whose end byte is still to come.
    if (skip.Consumed == 0) return false;
  }
}

TVQ_Result TVQ_ReportDevice::USBGetReport(std::string& report) {
  report.clear();
  if (FDevice->DemoData()) {
    Log(".USBGetReport umschalten auf Demodaten");
    FGetReport = &TVQ_ReportDevice::DemoGetReport;
    return DemoGetReport(report);
  }
  if (FDevice->PeerType() == ptESP) {
    SwitchToESP(".USBGetReport umschalten auf ESP");
    return ESPGetReport(report);
  }
  auto noData = [&] {
    const TVQ_Result r = CheckDeviceError(report);
    CmdModeIfWaiting();
    return r;
  };
  if (FignoreNextBF) {
    std::uint8_t b = 0;
    if (!PeekByte(b)) return noData();
    if (IsFrameEndByte(b))
      Consume(1);
    else
      Log(".USBGetReport ignoreNextBF: next byte " + IntToHex(b, 2) + " kept");
    FignoreNextBF = false;
  }
  if (FmissingBF && !SkipMissingBF()) return CheckDeviceError(report);

  // The frame's wire bytes up to its end byte, and the end byte when it is already there.
  std::string wire;
  try {
    for (int attempt = 0; attempt < 2 && wire.empty(); ++attempt) {
      std::string head = Peek(2);
      if (head.empty()) return noData();
      std::uint8_t lenByte = static_cast<std::uint8_t>(head[1]);
      if (lenByte == kFrameEscape) {
        head = Peek(3);
        if (head.empty()) return noData();
        const auto escaped = static_cast<std::uint8_t>(head[2]);
        // A broken escape is a format error whatever follows; let the decoder say so.
        if (escaped < 0xC0 || escaped > 0xC3) {
          wire = head;
          break;
        }
        lenByte = static_cast<std::uint8_t>(escaped - 4);
      }
      const std::size_t length = static_cast<std::uint8_t>(head[0]) + FrameLengthFromLenByte(lenByte) + 1;
      const auto amount = static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0));
      std::string data = Peek(amount > length ? length + 1 : length);
      if (data.empty()) {
        // Not all there yet; what is there may already show that no frame starts here.
        data = PeekAvailable(length);
        if (data.size() < head.size() ||
            DecodeReportFrame(AsBytes(data)).Status != TFrameStatus::fsFormatError)
          return noData();
      }
      if (data.compare(0, head.size(), head) == 0) {
        wire = std::move(data);
      } else {
        Log(".USBGetReport buffer cleared while reading, start again");
      }
    }
  } catch (const std::exception& e) {
    LogErr(".USBGetReport.ReadReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  if (wire.empty()) return noData();

  const TFrameDecodeResult frame = DecodeReportFrame(AsBytes(wire));
  if (frame.Status == TFrameStatus::fsNeedMore) return noData();
  if (frame.Status == TFrameStatus::fsFormatError) {
    FmissingBF = true;
    if (FIgnoreNextFormatError) {
      FIgnoreNextFormatError = false;
      Log(".USBGetReport ignore first format error: " + frame.ErrorText);
      return VQ_Err_BadFormatIgnore;
    }
    report = frame.ErrorText;
    LogErr(".USBGetReport " + frame.ErrorText);
    return VQ_Err_BadFormat;
  }

  try {
    FIgnoreNextFormatError = false;
    report.assign(frame.Payload.begin(), frame.Payload.end());
    TrackDeviceTime(frame.Payload);
    Consume(frame.Consumed);
    if (frame.End == TFrameEnd::feMissing) FignoreNextBF = true;
    if (frame.End == TFrameEnd::feOther) Log(".USBGetReport no end byte, found " + IntToHex(frame.OtherByte, 2));
    LogFramedReport(report);
    UpdateIdentityFromFrame(report, true, ".USBGetReport");
  } catch (const std::exception& e) {
    LogErr(".USBGetReport.checkReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::CANGetReport(std::string& report) {
  const TVQ_Result result = USBGetReport(report);
  std::int64_t serial = -1;
  if (result == VQ_No_Err && ExtractSerialNumber(report, serial))
    FDevice->SetSerialNumberValue(static_cast<std::int32_t>(serial));
  return result;
}

// First read of a binary replay: which card and link recorded it is found by trying the
// transmit-report, the USB and finally the serial framing, each time from the file's start.
TVQ_Result TVQ_ReportDevice::FileGetBinReport(std::string& report) {
  report.clear();
  FDetecting = true;
  bool esp = false;
  for (int attempt = 0; attempt < 2 && !esp; ++attempt) {
    const TTransmitRead read = ReadTransmitReport();
    esp = read.Result == VQ_No_Err && !read.Empty;
  }
  FDevice->ResetDevice();
  FFirstReceiveTicks = 0;
  if (esp) {
    FDetecting = false;
    FDevice->SetPeerType(ptESP);
    FGetReport = &TVQ_ReportDevice::ESPGetReport;
    FGetReportStruct = &TVQ_ReportDevice::ESPGetReportStruct;
    FProcessCommandStruct = &TVQ_ReportDevice::BaseProcessCommandStruct;
    Log(".FileGetBinReport: Umschalten auf ESP-Binärdaten");
    return ESPGetReport(report);
  }
  FDevice->SetPeerType(ptColdfire);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TVQ_Result result = USBGetReport(report);
    if (result == VQ_No_Err && !report.empty()) {
      FDetecting = false;
      FGetReport = &TVQ_ReportDevice::USBGetReport;
      Log(".FileGetBinReport: Umschalten auf USB-Binärdaten");
      return result;
    }
  }
  FDetecting = false;
  report.clear();
  FDevice->ResetDevice();
  ResetFraming();
  FIgnoreNextFormatError = false;
  FGetReport = &TVQ_ReportDevice::SerialGetReport;
  Log(".FileGetBinReport: Umschalten auf serielle Binärdaten");
  return SerialGetReport(report);
}

void TVQ_ReportDevice::TrackTextLineTime(std::string_view line) {
  if (line.size() < 4) return;
  unsigned code = 0;
  const auto parsed = std::from_chars(line.data(), line.data() + 4, code, 16);
  if (parsed.ec != std::errc() || parsed.ptr != line.data() + 4) return;
  code &= 0x7FFF;
  if (code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) {
    const std::string rest = line.size() > 5 ? Trim(line.substr(5)) : std::string();
    std::int64_t value = 0;
    const auto v = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (v.ec != std::errc() || value < 0) return;
    const std::int64_t hundreds = code == kCodeTimeStamp100ms ? value : 10 * value;
    FDevice100ms = static_cast<std::uint32_t>(hundreds);
    FDeviceMs = 100 * hundreds;
    FDeviceMsCount = 0;
    return;
  }
  if (code >= kFirstMessageCode || FDeviceMs == -1) return;
  if (FDeviceMsCount > 0) {
    if (const auto interval = HeaderIntervalMs(static_cast<std::uint16_t>(code))) FDeviceMs += *interval;
  }
  ++FDeviceMsCount;
}

TVQ_Result TVQ_ReportDevice::FileGetTextReport(std::string& report) {
  report = FDevice->DeviceRead(0);
  if (report.empty()) {
    const TVQ_Result r = CheckDeviceError(report);
    CmdModeIfWaiting();
    return r;
  }
  if (report.rfind("7001VERSION", 0) == 0) {
    if (ExtractFirmwareVersionDateTextReport(report, FVersion, TVersionLog{FLogId, FDbgTag})) {
      FDevice->SetFirmwareVersionNumber(FVersion.FVersion);
      if (FVersion.FVersionSerialNumber != -1)
        FDevice->SetSerialNumberValue(static_cast<std::int32_t>(FVersion.FVersionSerialNumber));
    }
  } else {
    TrackTextLineTime(report);
  }
  LogFramedReport(report);
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::FileProcessCommand(std::string& report) {
  report.clear();
  if (!FCmdList.empty()) {
    Log(".FileProcessCommand: ignore " + BytesToHex(FCmdList.front()));
    FCmdList.pop_front();
  }
  FRxMode = rxData;
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::FileProcessCommandStruct(TVQ_ReportStruct& record) {
  std::string text;
  const TVQ_Result result = FileProcessCommand(text);
  CommandAsRecord(result, text, record);
  return result;
}

}  // namespace vq

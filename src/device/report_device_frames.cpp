// ptColdfire report frames with ESC byte (USB CDC, HID, network, CAN) and replay files.
#include <array>
#include <exception>

#include "device/report_device_framers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {

// Reads reports from byte streams in three framings and switches between framers through FFramers
// when the link turns out to be another kind. The USB framer decodes a frame in place from the
// queued bytes, and falls back to peeking a computed frame length when the decoder needs more.
// After a format error FmissingBF makes later calls skip bytes up to a frame end before decoding
// again. FignoreNextBF swallows a stray end byte after a frame that arrived without one. The
// binary replay framer finds the recorded link by trial, and the text replay framer hands out
// lines and reads firmware details from version lines.
constexpr std::size_t kSkipChunk = 4096;
constexpr std::size_t kSkipLogBytes = 64;

// Limits logged skip data to kSkipLogBytes: for example, 100 skipped bytes are logged as the hex
// of the first 64 followed by "...".
std::string SkippedHex(std::string_view bytes) {
  if (bytes.size() <= kSkipLogBytes) return BytesToHex(bytes);
  return BytesToHex(bytes.substr(0, kSkipLogBytes)) + "...";
}

}  // namespace

// ---- frames with ESC byte ----

void TVQ_UsbFramer::Reset() {
  // Clears both resync flags, so the next read decodes from the current byte with no skipping.
  FmissingBF = false;
  FignoreNextBF = false;
}

// Reports a pending device error, if any, and lets a waiting command go out while no frame is
// available.
TVQ_Result TVQ_UsbFramer::NoData(std::string& report) {
  const TVQ_Result r = FContext.CheckDeviceError(report);
  FContext.CmdModeIfWaiting();
  return r;
}

// Discards bytes in chunks of up to kSkipChunk until ResyncReportFrame finds a frame end. Returns
// true with FmissingBF cleared once an end is found. Returns false, with the flag still set, when
// the buffer is empty or nothing could be consumed, so the next call carries on skipping.
bool TVQ_UsbFramer::SkipMissingBF() {
  for (;;) {
    const std::string chunk = FContext.PeekAvailable(kSkipChunk);
    if (chunk.empty()) return false;
    const TFrameSkip skip = ResyncReportFrame(AsBytes(chunk));
    FContext.Consume(skip.Consumed);
    if (skip.Consumed > 0)
      FContext.Log(".USBGetReport.missingBF überlesen (" + std::to_string(skip.Consumed) +
                   "): " + SkippedHex(std::string_view(chunk).substr(0, skip.Consumed)));
    if (skip.FoundEnd) {
      FmissingBF = false;
      return true;
    }
    // The bytes kept may hold the start of a frame whose end byte is still to come.
    if (skip.Consumed == 0) return false;
  }
}

// Returns false only when not even the two head bytes could be peeked. Otherwise frame holds the
// decoder's status.
bool TVQ_UsbFramer::DecodeQueued(std::string& report, TFrameDecodeResult& frame) {
  const auto decode = [&](std::span<const std::uint8_t> queued) -> std::size_t {
    // Only a complete frame is consumed. For fsNeedMore or fsFormatError the callback returns 0,
    // so the bytes stay queued for PeekFrame or the resync path.
    frame = DecodeReportFrameInto(queued, report);
    return frame.Status == TFrameStatus::fsComplete ? frame.Consumed : 0;
  };
  // The device's peek comes first so that its waits and refills apply; where it would only
  // have found the two bytes queued, the peek and the decoding are one step.
  if (!FContext.TryScanQueued(2, kMaxFrameWire + 1, decode)) {
    std::array<std::uint8_t, 2> head{};
    if (!FContext.PeekInto(head)) return false;
    FContext.ScanQueued(kMaxFrameWire + 1, decode);
  }
  return true;
}

bool TVQ_UsbFramer::PeekFrame(std::string& wire, TVQ_Result& result, std::string& report) {
  try {
    // A second attempt happens only when the bytes peeked for the whole frame no longer start with
    // the head read before, because the buffer was replaced in between.
    for (int attempt = 0; attempt < 2 && wire.empty(); ++attempt) {
      std::string head = FContext.Peek(2);
      if (head.empty()) break;
      std::uint8_t lenByte = static_cast<std::uint8_t>(head[1]);
      if (lenByte == kFrameEscape) {
        head = FContext.Peek(3);
        if (head.empty()) break;
        const auto escaped = static_cast<std::uint8_t>(head[2]);
        // A broken escape is a format error whatever follows; let the decoder say so.
        if (escaped < 0xC0 || escaped > 0xC3) {
          wire = head;
          break;
        }
        // For an escaped length byte in the accepted range, the unescaped value is the escaped
        // byte minus four.
        lenByte = static_cast<std::uint8_t>(escaped - 4);
      }
      const std::size_t length = static_cast<std::uint8_t>(head[0]) + FrameLengthFromLenByte(lenByte) + 1;
      // A negative buffer amount counts as zero. When more than the frame is buffered, one extra
      // byte is peeked so the decoder also sees the byte after the frame.
      const auto amount = static_cast<std::size_t>(std::max(FContext.Device().BufferAmount(), 0));
      std::string data = FContext.Peek(amount > length ? length + 1 : length);
      if (data.empty()) {
        // Not all there yet; what is there may already show that no frame starts here.
        data = FContext.PeekAvailable(length);
        // The loop ends with wire empty when too few bytes are there or they do not yet prove a
        // format error. A proven format error becomes wire, so FinishFrame reports it.
        if (data.size() < head.size() ||
            DecodeReportFrame(AsBytes(data)).Status != TFrameStatus::fsFormatError)
          break;
      }
      if (data.compare(0, head.size(), head) == 0) {
        wire = std::move(data);
      } else {
        FContext.Log(".USBGetReport buffer cleared while reading, start again");
      }
    }
  } catch (const std::exception& e) {
    FContext.LogErr(".USBGetReport.ReadReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  // An empty wire means no frame this call. The caller gets NoData's result instead.
  if (!wire.empty()) return true;
  result = NoData(report);
  return false;
}

TVQ_Result TVQ_UsbFramer::GetReport(std::string& report) {
  const TVQ_Result result = ReadFrame(report);
  // CAN nodes name their serial number in their reports.
  std::int64_t serial = -1;
  // Only the CAN variant takes a serial number, only from a successful report, and narrows it to
  // 32 bits.
  if (FCan && result == VQ_No_Err && ExtractSerialNumber(report, serial))
    FContext.Device().Card().SetSerialNumber(static_cast<std::int32_t>(serial));
  return result;
}

TVQ_Result TVQ_UsbFramer::ReadFrame(std::string& report) {
  report.clear();
  TVQ_BaseDevice& device = FContext.Device();
  // Demo data and ESP peers use other framers. This call is handed to the newly chosen framer.
  if (device.DemoData()) {
    FContext.Log(".USBGetReport umschalten auf Demodaten");
    FFramers.Change(TFramerChange::fcDemoData);
    return FFramers.Lines().GetReport(report);
  }
  if (device.PeerType() == ptESP) {
    FContext.Log(".USBGetReport umschalten auf ESP");
    FFramers.Change(TFramerChange::fcPeerEsp);
    return FFramers.Lines().GetReport(report);
  }
  // After a frame without an end byte, the next byte is dropped only if it is an end byte. If no
  // byte is there yet, the flag stays set for the next call.
  if (FignoreNextBF) {
    std::uint8_t b = 0;
    if (!FContext.PeekByte(b)) return NoData(report);
    if (IsFrameEndByte(b))
      FContext.Consume(1);
    else
      FContext.Log(".USBGetReport ignoreNextBF: next byte " + IntToHex(b, 2) + " kept");
    FignoreNextBF = false;
  }
  // While resynchronising, nothing is decoded; the device's error status is returned instead.
  if (FmissingBF && !SkipMissingBF()) return FContext.CheckDeviceError(report);

  // A frame that is all there is decoded where it lies and consumed in the same step.
  TFrameDecodeResult frame;
  if (!DecodeQueued(report, frame)) return NoData(report);
  // The fallback decodes the peeked wire and consumes it only when complete. A format error
  // reaches FinishFrame unconsumed, and SkipMissingBF later skips over those bytes.
  if (frame.Status == TFrameStatus::fsNeedMore) {
    std::string wire;
    TVQ_Result result = VQ_No_Err;
    if (!PeekFrame(wire, result, report)) return result;
    frame = DecodeReportFrameInto(AsBytes(wire), report);
    if (frame.Status == TFrameStatus::fsNeedMore) return NoData(report);
    if (frame.Status == TFrameStatus::fsComplete) FContext.Consume(frame.Consumed);
  }
  return FinishFrame(frame, report);
}

TVQ_Result TVQ_UsbFramer::FinishFrame(const TFrameDecodeResult& frame, std::string& report) {
  // A format error always starts resynchronisation. When the context asks for it, that error is
  // reported once as ignorable, and the flag is then cleared.
  if (frame.Status == TFrameStatus::fsFormatError) {
    report.clear();
    FmissingBF = true;
    if (FContext.IgnoreNextFormatError()) {
      FContext.SetIgnoreNextFormatError(false);
      FContext.Log(".USBGetReport ignore first format error: " + frame.ErrorText);
      return VQ_Err_BadFormatIgnore;
    }
    report = frame.ErrorText;
    FContext.LogErr(".USBGetReport " + frame.ErrorText);
    return VQ_Err_BadFormat;
  }
  try {
    // A good frame clears the ignore-first-format-error request, so that request covers only an
    // error before the first good frame.
    FContext.SetIgnoreNextFormatError(false);
    FContext.TrackDeviceTime(AsBytes(report));
    if (frame.End == TFrameEnd::feMissing) FignoreNextBF = true;
    if (frame.End == TFrameEnd::feOther) FContext.Log(".USBGetReport no end byte, found " + IntToHex(frame.OtherByte, 2));
    FContext.LogFramedReport(report);
    FContext.UpdateIdentityFromFrame(report, true, ".USBGetReport");
  } catch (const std::exception& e) {
    FContext.LogErr(".USBGetReport.checkReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

// ---- binary replay files ----

// Which card and link recorded the file is found by trying the transmit-report, the USB and
// finally the serial framing, each time from the file's start.
TVQ_Result TVQ_BinaryFileFramer::GetReport(std::string& report) {
  report.clear();
  TVQ_BaseDevice& device = FContext.Device();
  auto& esp = static_cast<TVQ_EspFramer&>(FFramers.Of(TFramerKind::fkEsp));
  FContext.SetDetecting(true);
  bool isEsp = false;
  // Two transmit-report reads are tried. A read counts as ESP only when it returns no error and is
  // not empty.
  for (int attempt = 0; attempt < 2 && !isEsp; ++attempt) {
    const TVQ_EspFramer::TTransmitRead read = esp.ReadTransmitReport();
    isEsp = read.Result == VQ_No_Err && !read.Empty;
  }
  // The device and the ESP framer's first-receive state are reset before every outcome, so the
  // next framer starts on fresh state.
  device.ResetDevice();
  esp.ResetFirstReceive();
  if (isEsp) {
    FContext.SetDetecting(false);
    device.SetPeerType(ptESP);
    FFramers.Change(TFramerChange::fcFileEsp);
    FContext.Log(".FileGetBinReport: Umschalten auf ESP-Binärdaten");
    return FFramers.Lines().GetReport(report);
  }
  device.SetPeerType(ptColdfire);
  auto& usb = static_cast<TVQ_UsbFramer&>(FFramers.Of(TFramerKind::fkUsb));
  // The USB framing is tried twice. An error or an empty report on both tries falls through to
  // serial.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TVQ_Result result = usb.GetReport(report);
    if (result == VQ_No_Err && !report.empty()) {
      FContext.SetDetecting(false);
      FFramers.Change(TFramerChange::fcFileUsb);
      FContext.Log(".FileGetBinReport: Umschalten auf USB-Binärdaten");
      return result;
    }
  }
  // Serial is the last resort: USB and serial state and the ignore flag are cleared, and serial's
  // result is returned unchecked.
  FContext.SetDetecting(false);
  report.clear();
  device.ResetDevice();
  usb.Reset();
  auto& serial = static_cast<TVQ_SerialFramer&>(FFramers.Of(TFramerKind::fkSerial));
  serial.Reset();
  FContext.SetIgnoreNextFormatError(false);
  FFramers.Change(TFramerChange::fcFileSerial);
  FContext.Log(".FileGetBinReport: Umschalten auf serielle Binärdaten");
  return serial.GetReport(report);
}

// ---- text replay files ----

TVQ_Result TVQ_TextFileFramer::GetReport(std::string& report) {
  TVQ_BaseDevice& device = FContext.Device();
  report = device.DeviceRead(0);
  if (report.empty()) {
    const TVQ_Result r = FContext.CheckDeviceError(report);
    FContext.CmdModeIfWaiting();
    return r;
  }
  // A version line sets the card's firmware version and, unless it is -1, its serial number. Any
  // other line only updates the line time.
  if (report.rfind("7001VERSION", 0) == 0) {
    TVQ_VersionFields& version = FContext.Version();
    if (ExtractFirmwareVersionDateTextReport(report, version, FContext.VersionLog())) {
      device.Card().SetFirmwareVersionNumber(version.FVersion);
      if (version.FVersionSerialNumber != -1)
        device.Card().SetSerialNumber(static_cast<std::int32_t>(version.FVersionSerialNumber));
    }
  } else {
    FContext.TrackTextLineTime(report);
  }
  FContext.LogFramedReport(report);
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

}  // namespace vq

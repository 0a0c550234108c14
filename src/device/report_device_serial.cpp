// ptColdfire cards on serial links: frames without ESC byte, each end byte answered with one
// byte; a waiting command is sent in place of an answer and then byte by byte against the
// card's echo, and the withheld answer follows the last echoed byte.
#include "device/report_device.hpp"
#include "protocol/coldfire_frame.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {
constexpr std::size_t kSerialChunk = 512;
}  // namespace

bool TVQ_ReportDevice::SerialWrite(std::uint8_t byte, const char* logTag, TVQ_Result& result, std::string& report) {
  StreamAppend(std::string("{") + logTag + IntToHex(byte, 2) + "}");
  if (FDevice->DeviceWrite(std::string(1, static_cast<char>(byte)))) return true;
  const TVQ_Result code = FDevice->ErrorCode();
  result = code == VQ_Err_DataTransferInterrupted ? code : VQ_WriteError;
  report = FDevice->ErrorMessage();
  FDevice->QuitError();
  return false;
}

void TVQ_ReportDevice::SerialTimeout() {
  SerialAckTimeout(FSerial);
  StreamAppend("<BC>");
  if (!FDevice->DeviceWrite(std::string(1, static_cast<char>(kSerialTimeoutAnswer)))) {
    FDevice->QuitError();
    Log(".SerialGetReport BC");
  }
}

TVQ_Result TVQ_ReportDevice::SerialGetReport(std::string& report) {
  report.clear();
  if (FDevice->PeerType() == ptESP) {
    SwitchToESP(".SerialGetReport umschalten auf ESP");
    return ESPGetReport(report);
  }
  TVQ_Result result = VQ_No_Err;
  for (;;) {
    const std::string chunk = PeekAvailable(kSerialChunk);
    if (chunk.empty()) {
      result = CheckDeviceError(report);
      if (result != VQ_No_Err) return result;
      const std::uint32_t now = Ticks();
      if (!FRxDTime) {
        FRxDTime = now;
      } else if (now - *FRxDTime > static_cast<std::uint32_t>(kSerialReceiveTimeoutMs)) {
        SerialTimeout();
        FRxDTime = now;
      }
      return VQ_No_Err;
    }
    FRxDTime = Ticks();
    // Bytes are taken from the buffer (and logged) only up to the one that ended this call.
    auto take = [&](std::size_t n) {
      Consume(n);
      StreamAppend(BytesToHex(std::string_view(chunk).substr(0, n)));
    };
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      TSerialStep step = SerialAckFeed(FSerial, static_cast<std::uint8_t>(chunk[i]));
      switch (step.Event) {
        case TSerialEvent::seByte:
          break;
        case TSerialEvent::seOverflow:
          Log(SerialOverflowText(step.Count));
          break;
        case TSerialEvent::seIllegalBE:
          take(i + 1);
          report = "SerialGetReport: received illegal $BE";
          return VQ_Err_BadFormat;
        case TSerialEvent::seRepeatedEnd:
        case TSerialEvent::seUnexpectedEnd: {
          const char* tag = step.Event == TSerialEvent::seRepeatedEnd ? "lA" : "of";
          if (!SerialWrite(step.Answer, tag, result, report)) {
            take(i + 1);
            return result;
          }
          break;
        }
        case TSerialEvent::seFrameBad:
          take(i + 1);
          LogErr(SerialFrameErrorText(step));
          SerialWrite(step.Answer, "LA", result, report);
          return result;
        case TSerialEvent::seFrameOk: {
          take(i + 1);
          report.assign(step.Payload.begin(), step.Payload.end());
          LogFramedReport(report);
          UpdateIdentityFromFrame(report, false, ".SerialGetReport");
          FDevice->IncReportCounter();
          TrackDeviceTime(step.Payload);
          std::string failText;
          if (FCmdList.empty() || FDevice->GetDelayNextCmdMs() > 0) {
            if (!SerialWrite(FSerial.FLastAckn, "La", result, failText)) report = failText;
            return result;
          }
          FCmdStringSerial = std::move(FCmdList.front());
          FCmdList.pop_front();
          FCMDEcho.clear();
          FCmdCharCount = 1;
          FRxMode = rxCommand;
          if (!SerialWrite(static_cast<std::uint8_t>(FCmdStringSerial[0]), "Cs", result, failText)) report = failText;
          return result;
        }
      }
    }
    take(chunk.size());
  }
}

TVQ_Result TVQ_ReportDevice::ProcessCommandSerial(std::string& report) {
  report.clear();
  if (FCmdStringSerial.empty()) {
    FRxMode = rxData;
    return VQ_No_Err;
  }
  TVQ_Result result = VQ_No_Err;
  for (;;) {
    std::uint8_t b = 0;
    if (!PeekByte(b)) return CheckDeviceError(report);
    Consume(1);
    FRxDTime = Ticks();
    StreamAppend(IntToHex(b, 2));
    if (b == FSerial.FLastEOL) {
      Log(".ProcessCommandSerial Ignore LastEOL [" + IntToHex(b, 2) + "]");
      continue;
    }
    FCMDEcho.push_back(static_cast<char>(b));
    if (FCMDEcho.size() < FCmdStringSerial.size()) {
      const auto next = static_cast<std::uint8_t>(FCmdStringSerial[FCMDEcho.size()]);
      FCmdCharCount = FCMDEcho.size() + 1;
      if (!SerialWrite(next, "cs", result, report)) {
        report = "ProcessCommandSerial CharCount=" + std::to_string(FCmdCharCount) + " " + IntToHex(next, 2);
        return result;
      }
      continue;
    }
    const auto first = static_cast<std::uint8_t>(FCmdStringSerial[0]);
    if (FCMDEcho != FCmdStringSerial) {
      LogErr(".ProcessCommandSerial EchoErr->{" + IntToHex(first, 2) + "}");
      FCMDEcho.clear();
      FCmdCharCount = 1;
      if (!SerialWrite(first, "cs", result, report)) {
        report = "ProcessCommandSerial CharCount=1 " + IntToHex(first, 2);
        return result;
      }
      continue;
    }
    FRxMode = rxData;
    // The card clears its transmit buffer on these commands.
    if (first >= 0x80 && first != 0x85) FSerialBufferCleared = true;
    FCmdStringSerial.clear();
    FCMDEcho.clear();
    FCmdCharCount = 0;
    if (!SerialWrite(FSerial.FLastAckn, "la", result, report))
      report = "ProcessCommandSerial LastAckn=" + IntToHex(FSerial.FLastAckn, 2);
    return result;
  }
}

}  // namespace vq

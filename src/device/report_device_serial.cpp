// ptColdfire cards on serial links: frames without ESC byte, each end byte answered with one
// byte; a waiting command is sent in place of an answer and then byte by byte against the
// card's echo, and the withheld answer follows the last echoed byte.
#include "device/report_device_framers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/command.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {
constexpr std::size_t kSerialChunk = 512;
}  // namespace

void TVQ_SerialFramer::Reset() {
  FSerial = TSerialAckState{};
  FRxDTime.reset();
  FRxDUnstamped = false;
}

bool TVQ_SerialFramer::SerialWrite(std::uint8_t byte, const char* logTag, TVQ_Result& result, std::string& report) {
  if (FContext.StreamLogOn()) FContext.StreamAppend(std::string("{") + logTag + IntToHex(byte, 2) + "}");
  TVQ_BaseDevice& device = FContext.Device();
  if (device.DeviceWrite(std::string(1, static_cast<char>(byte)))) return true;
  const TVQ_Result code = device.ErrorCode();
  result = code == VQ_Err_DataTransferInterrupted ? code : VQ_WriteError;
  report = device.ErrorMessage();
  device.QuitError();
  return false;
}

void TVQ_SerialFramer::SerialTimeout() {
  SerialAckTimeout(FSerial);
  FContext.StreamAppend("<BC>");
  TVQ_BaseDevice& device = FContext.Device();
  if (!device.DeviceWrite(std::string(1, static_cast<char>(kSerialTimeoutAnswer)))) {
    device.QuitError();
    FContext.Log(".SerialGetReport BC");
  }
}

TVQ_Result TVQ_SerialFramer::Idle(std::string& report) {
  const TVQ_Result result = FContext.CheckDeviceError(report);
  if (result != VQ_No_Err) return result;
  const std::uint32_t now = FContext.Ticks();
  // Bytes read since the last stamp, and the stream emptied by someone else: they count as
  // received now.
  if (!FRxDTime || FRxDUnstamped) {
    FRxDTime = now;
    FRxDUnstamped = false;
  } else if (now - *FRxDTime > static_cast<std::uint32_t>(kSerialReceiveTimeoutMs)) {
    SerialTimeout();
    FRxDTime = now;
  }
  return VQ_No_Err;
}

TVQ_SerialFramer::TFeed TVQ_SerialFramer::Act(const TSerialStep& step, TVQ_Result& result, std::string& report) {
  switch (step.Event) {
    case TSerialEvent::seByte:
      return TFeed::fdGoOn;
    case TSerialEvent::seOverflow:
      FContext.Log(SerialOverflowText(step.Count));
      return TFeed::fdGoOn;
    case TSerialEvent::seIllegalBE:
      report = "SerialGetReport: received illegal $BE";
      result = VQ_Err_BadFormat;
      return TFeed::fdReturn;
    case TSerialEvent::seRepeatedEnd:
    case TSerialEvent::seUnexpectedEnd: {
      const char* tag = step.Event == TSerialEvent::seRepeatedEnd ? "lA" : "of";
      return SerialWrite(step.Answer, tag, result, report) ? TFeed::fdGoOn : TFeed::fdReturn;
    }
    case TSerialEvent::seFrameBad:
      FContext.LogErr(SerialFrameErrorText(step));
      SerialWrite(step.Answer, "LA", result, report);
      return TFeed::fdReturn;
    case TSerialEvent::seFrameOk:
      result = FrameOk(step, report);
      return TFeed::fdReturn;
  }
  return TFeed::fdGoOn;
}

TVQ_Result TVQ_SerialFramer::FrameOk(const TSerialStep& step, std::string& report) {
  TVQ_BaseDevice& device = FContext.Device();
  report.assign(reinterpret_cast<const char*>(step.Payload.data()), step.Payload.size());
  FContext.LogFramedReport(report);
  FContext.UpdateIdentityFromFrame(report, false, ".SerialGetReport");
  device.IncReportCounter();
  FContext.TrackDeviceTime(step.Payload);
  TVQ_Result result = VQ_No_Err;
  std::string failText;
  if (!FContext.HasCommands() || device.GetDelayNextCmdMs() > 0) {
    if (!SerialWrite(FSerial.FLastAckn, "La", result, failText)) report = failText;
    return result;
  }
  FCmdStringSerial = FContext.TakeCommand();
  FCMDEcho.clear();
  FCmdCharCount = 1;
  FContext.SetRxMode(rxCommand);
  if (!SerialWrite(static_cast<std::uint8_t>(FCmdStringSerial[0]), "Cs", result, failText)) report = failText;
  return result;
}

TVQ_Result TVQ_SerialFramer::GetReport(std::string& report) {
  report.clear();
  if (FContext.Device().PeerType() == ptESP) {
    FContext.Log(".SerialGetReport umschalten auf ESP");
    FFramers.Change(TFramerChange::fcPeerEsp);
    return FFramers.Lines().GetReport(report);
  }
  // The stream log shows received bytes around the answers in the order they happened.
  if (FContext.StreamLogOn()) return ReadLogged(report);
  TVQ_Result result = VQ_No_Err;
  for (;;) {
    // The device's peek comes first so that its waits and fills apply; the bytes are then
    // fed where they lie, plain runs in one go, up to the first one that calls for action.
    if (FContext.Peek(1).empty()) return Idle(report);
    bool event = false;
    bool drained = false;
    FContext.ScanQueued(kSerialChunk, [&](std::span<const std::uint8_t> queued) -> std::size_t {
      std::size_t i = 0;
      while (i < queued.size()) {
        i += SerialAckFeedPlain(FSerial, queued.subspan(i));
        if (i == queued.size()) break;
        SerialAckFeed(FSerial, queued[i++], FStep);
        if (FStep.Event != TSerialEvent::seByte) {
          event = true;
          break;
        }
      }
      drained = i == queued.size() && queued.size() < kSerialChunk;
      return i;
    });
    // The receive time counts only once the stream has run dry: reading the clock for every
    // frame would cost more than framing it. While bytes are left, the next call reads them.
    if (drained) {
      FRxDTime = FContext.Ticks();
      FRxDUnstamped = false;
    } else {
      FRxDUnstamped = true;
    }
    if (event && Act(FStep, result, report) == TFeed::fdReturn) return result;
  }
}

TVQ_Result TVQ_SerialFramer::ReadLogged(std::string& report) {
  TVQ_Result result = VQ_No_Err;
  for (;;) {
    const std::string chunk = FContext.PeekAvailable(kSerialChunk);
    if (chunk.empty()) return Idle(report);
    FRxDTime = FContext.Ticks();
    FRxDUnstamped = false;
    // Bytes are taken from the buffer (and logged) only up to the one that ended this call.
    auto take = [&](std::size_t n) {
      FContext.Consume(n);
      FContext.StreamAppend(BytesToHex(std::string_view(chunk).substr(0, n)));
    };
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      SerialAckFeed(FSerial, static_cast<std::uint8_t>(chunk[i]), FStep);
      const TSerialEvent event = FStep.Event;
      if (event == TSerialEvent::seByte) continue;
      if (event == TSerialEvent::seOverflow || event == TSerialEvent::seRepeatedEnd ||
          event == TSerialEvent::seUnexpectedEnd) {
        if (Act(FStep, result, report) == TFeed::fdGoOn) continue;
        take(i + 1);
        return result;
      }
      take(i + 1);
      Act(FStep, result, report);
      return result;
    }
    take(chunk.size());
  }
}

TVQ_Result TVQ_SerialFramer::ProcessCommand(std::string& report) {
  report.clear();
  if (FCmdStringSerial.empty()) {
    FContext.SetRxMode(rxData);
    return VQ_No_Err;
  }
  TVQ_Result result = VQ_No_Err;
  for (;;) {
    std::uint8_t b = 0;
    if (!FContext.PeekByte(b)) return FContext.CheckDeviceError(report);
    FContext.Consume(1);
    FRxDTime = FContext.Ticks();
    FRxDUnstamped = false;
    if (FContext.StreamLogOn()) FContext.StreamAppend(IntToHex(b, 2));
    if (b == FSerial.FLastEOL) {
      FContext.Log(".ProcessCommandSerial Ignore LastEOL [" + IntToHex(b, 2) + "]");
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
      FContext.LogErr(".ProcessCommandSerial EchoErr->{" + IntToHex(first, 2) + "}");
      FCMDEcho.clear();
      FCmdCharCount = 1;
      if (!SerialWrite(first, "cs", result, report)) {
        report = "ProcessCommandSerial CharCount=1 " + IntToHex(first, 2);
        return result;
      }
      continue;
    }
    FContext.SetRxMode(rxData);
    if (ClearsTransmitBuffer(wire_bytes::AsBytes(FCmdStringSerial))) FSerialBufferCleared = true;
    FCmdStringSerial.clear();
    FCMDEcho.clear();
    FCmdCharCount = 0;
    if (!SerialWrite(FSerial.FLastAckn, "la", result, report))
      report = "ProcessCommandSerial LastAckn=" + IntToHex(FSerial.FLastAckn, 2);
    return result;
  }
}

}  // namespace vq

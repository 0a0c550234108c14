// The state the framers share: stream access, the command queue, identity and device time.
#include "device/report_device_context.hpp"

#include <algorithm>
#include <charconv>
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

// With a null clock the system clock is used; FDbgTag puts the multi id in front of every log
// line, for example "TVQ_ReportDevice[2]".
TVQ_ReportContext::TVQ_ReportContext(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock)
    : FDevice(aDevice),
      FClock(clock != nullptr ? clock : &SystemClock()),
      FLogId(aLogId),
      FDbgTag("TVQ_ReportDevice[" + std::to_string(aMultiId) + "]") {}

// ---- logging ----

void TVQ_ReportContext::Log(std::string_view text) const { log::Info(FLogId, FDbgTag + std::string(text)); }
void TVQ_ReportContext::LogErr(std::string_view text) const { log::Error(FLogId, FDbgTag + std::string(text)); }
void TVQ_ReportContext::LogBoth(std::string_view text) const {
  Log(text);
  // Unlike StreamAppend, this writes to the stream log whenever an id is set, without needing the
  // device's low-level log.
  if (FStreamLogId >= 0) log::Append(FStreamLogId, text);
}
void TVQ_ReportContext::StreamAppend(std::string_view text) const {
  if (StreamLogOn()) log::Append(FStreamLogId, text);
}

void TVQ_ReportContext::LogFramedReport(std::string_view report) const {
  if (FLogReport) Log(".GetReport " + BytesToHex(report));
}

std::uint32_t TVQ_ReportContext::Ticks() const {
  const std::uint32_t t = FClock->NowMs();
  // Tick times use 0 to mean none, so a clock reading of 0 is returned as 1.
  return t == 0 ? 1 : t;
}

// ---- the stream ----

TVQ_Result TVQ_ReportContext::CheckDeviceError(std::string& report) {
  // The report is cleared first, so "no error" always comes with empty text.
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

std::string TVQ_ReportContext::Peek(std::size_t n) {
  if (n == 0) return {};
  // While detecting, a request larger than the queued amount returns empty without reaching the
  // device, so no wait or refill happens; a negative amount counts as 0.
  if (FDetecting && static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0)) < n) return {};
  std::string data = FDevice->PeekAnsi(static_cast<int>(n));
  // A short peek counts as nothing, so callers never see a partial frame.
  if (data.size() < n) data.clear();
  return data;
}

bool TVQ_ReportContext::PeekInto(std::span<std::uint8_t> dest) {
  if (dest.empty()) return false;
  if (FDetecting && static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0)) < dest.size()) return false;
  return FDevice->PeekInto(dest);
}

bool TVQ_ReportContext::PeekByte(std::uint8_t& b) {
  if (FDetecting && FDevice->BufferAmount() < 1) return false;
  return FDevice->PeekChar(b);
}

std::string TVQ_ReportContext::PeekAvailable(std::size_t limit) {
  const auto amount = static_cast<std::size_t>(std::max(FDevice->BufferAmount(), 0));
  // The amount is clamped into 1..limit: 0 queued still peeks one byte, which may wait, and 500
  // queued with a limit of 256 peeks 256.
  return Peek(std::clamp<std::size_t>(amount, 1, limit));
}

void TVQ_ReportContext::Consume(std::size_t n) {
  // Zero is skipped, so the device is never asked to confirm an empty peek.
  if (n > 0) FDevice->ConfirmPeekedData(static_cast<std::uint32_t>(n));
}

void TVQ_ReportContext::NotifyFileTimestamp() {
  if (!IsBinFile()) return;
  FDevice->TimestampSeen();
}

// ---- commands ----

void TVQ_ReportContext::CmdModeIfWaiting() {
  // Command mode is entered only when a command waits; otherwise the mode is left unchanged.
  if (!FCmdList.empty()) FRxMode = rxCommand;
}

std::string TVQ_ReportContext::TakeCommand() {
  // Callers test HasCommands first, because front on an empty deque is undefined.
  std::string cmd = std::move(FCmdList.front());
  FCmdList.pop_front();
  return cmd;
}

bool TVQ_ReportContext::WriteToDevice(const std::string& data) {
  // Every write is logged as hex in braces to both logs before it is attempted, so failed writes
  // appear too.
  LogBoth("{" + BytesToHex(data) + "}");
  return FDevice->DeviceWrite(data);
}

TVQ_Result TVQ_ReportContext::BaseProcessCommand(std::string& report) {
  report.clear();
  TVQ_Result result = VQ_No_Err;
  const std::uint32_t d = FDevice->GetDelayNextCmdMs();
  const TCmdResponseType awaited = FDevice->CmdResponse();
  // The priority is delay, then awaited response, then queue: while either of the first two holds,
  // no queued command is sent.
  if (d > 0) {
    Log(".BaseProcessCommand: delay cmd for " + std::to_string(d));
  } else if (awaited != crt_none) {
    Log(".BaseProcessCommand: Wait CmdResponse " + CmdResponseName(awaited));
    // An NVS read left unanswered longer than kNVSAnswerMs acts here; for example, sent at 1000
    // and now 1600 gives 600 > 500. Unsigned subtraction also handles tick wraparound.
    if (awaited == crt_ReadNVS && FClock->NowMs() - FDevice->LastCommandTicks() > kNVSAnswerMs) {
      const std::string last = FDevice->LastCommand();
      Log(".BaseProcessCommand NVS missing, last command=" + BytesToHex(last));
      // Only an NVS read is repeated: a resumption request may have gone after it, and its
      // address can hold the bytes of one.
      if (!IsReadNVSCmd(wire_bytes::AsBytes(last))) {
        Log(".BaseProcessCommand invalid last command -> ignore");
        // Clearing the awaited response lets the queue move on at the next call in command mode.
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
    // Only one command is sent per call, so reports and commands alternate.
    const std::string cmd = TakeCommand();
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
  // Every path returns to data mode, so the next call reads a report.
  FRxMode = rxData;
  return result;
}

void TVQ_ReportContext::CommandAsRecord(TVQ_Result result, const std::string& text, TVQ_ReportStruct& record) {
  if (result != VQ_No_Err)
    record.SetError(result, text);
  else
    record.Clear();
}

// ---- device time ----

void TVQ_ReportContext::TrackDeviceTime(std::span<const std::uint8_t> payload) {
  const auto view = ParseReportPayload(payload);
  if (!view) return;
  // The lost bit is masked out, so a time stamp that is flagged as lost still sets the time.
  const std::uint16_t code = MaskLostBit(view->Code);
  if (code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) {
    TReportPayloadView masked = *view;
    masked.Code = code;
    const auto hundreds = TimeStampIn100ms(masked);
    if (!hundreds) return;
    FDevice100ms = static_cast<std::uint32_t>(*hundreds);
    // Both stamp kinds are counted in 100 ms units; for example, 1234 gives 123400 ms, and the
    // measurement count restarts.
    FDeviceMs = static_cast<std::int64_t>(*hundreds) * 100;
    FDeviceMsCount = 0;
    FDevice->Counters().UpdateRunningSince(FDeviceMs);
    NotifyFileTimestamp();
    return;
  }
  // Message codes do not advance time, and neither does anything before the first time stamp,
  // while FDeviceMs is -1.
  if (code >= kFirstMessageCode || FDeviceMs == -1) return;
  // The first measurement after a stamp was taken at the stamp's time.
  if (FDeviceMsCount > 0) {
    if (const auto interval = HeaderIntervalMs(code)) FDeviceMs += *interval;
  }
  ++FDeviceMsCount;
}

void TVQ_ReportContext::TrackTextLineTime(std::string_view line) {
  if (line.size() < 4) return;
  unsigned code = 0;
  const auto parsed = std::from_chars(line.data(), line.data() + 4, code, 16);
  // The line must start with exactly four hex digits; the 0x7FFF mask drops the lost bit, as in
  // the binary path.
  if (parsed.ec != std::errc() || parsed.ptr != line.data() + 4) return;
  code &= 0x7FFF;
  if (code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) {
    // The value begins after the code and one separator character. A seconds stamp of 12 gives 120
    // hundreds, which is 12000 ms; negative or unparsable values are ignored. Unlike the binary
    // path, this updates neither the running-since counter nor the file timestamp.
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

void TVQ_ReportContext::UpdateIdentityFromFrame(std::string& report, bool dropRepeatedVersion, const char* tag) {
  const TVersionLog versionLog = VersionLog();
  int user = 0;
  if (ExtractUserID(report, user, versionLog)) FDevice->SetCFUserID(static_cast<std::uint8_t>(user));
  const auto bytes = AsBytes(report);
  if (ExtractFirmware(bytes, FVersion, versionLog)) {
    // A repeated version report is emptied before the card is updated, so the caller receives
    // nothing for it.
    if (dropRepeatedVersion && FVersionReceived) {
      Log(std::string(tag) + " Ignore multiple version string: " + report.substr(2));
      report.clear();
      return;
    }
    FDevice->Card().SetHardFeature(FVersion.FHardFeature);
    FDevice->Card().SetFirmwareVersionNumber(FVersion.FVersion);
    FDevice->Card().SetFPGAVersion(FVersion.FFPGAVersion);
    // A serial number of -1 leaves the card's serial number unchanged.
    if (FVersion.FVersionSerialNumber != -1)
      FDevice->Card().SetSerialNumber(static_cast<std::int32_t>(FVersion.FVersionSerialNumber));
    FVersionReceived = true;
  }
  // A payload whose first two bytes are 79 01 clears the command delay, so BaseProcessCommand and
  // SendCommand stop holding the queue.
  if (report.size() >= 2 && static_cast<std::uint8_t>(report[0]) == 0x79 && static_cast<std::uint8_t>(report[1]) == 0x01) {
    Log(std::string(tag) + " 7901 -> reset cmd delay");
    FDevice->SetDelayNextCmdMs(0);
  }
}

// ---- saved records ----

bool TVQ_ReportContext::PushSavedReport(const TVQ_ReportStruct& record) {
  // One slot is always left empty so that full and empty can be told apart, so the ring holds at
  // most 15 records; with write at 15 and read at 0, the next index is 0 and the record is
  // dropped.
  const int next = (FSavedWriteIndex + 1) % kSavedReportCount;
  if (next == FSavedReadIndex) {
    LogErr(".SetSavedReport ring full, record dropped: " + record.DebugText());
    return false;
  }
  FSavedReports[static_cast<std::size_t>(FSavedWriteIndex)] = record;
  FSavedWriteIndex = next;
  return true;
}

bool TVQ_ReportContext::PopSavedReport(TVQ_ReportStruct& record) {
  // Equal indexes mean the ring is empty.
  if (FSavedReadIndex == FSavedWriteIndex) return false;
  record = FSavedReports[static_cast<std::size_t>(FSavedReadIndex)];
  FSavedReadIndex = (FSavedReadIndex + 1) % kSavedReportCount;
  return true;
}

}  // namespace vq

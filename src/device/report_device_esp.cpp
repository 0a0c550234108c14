// Transmit reports of ptESP cards: reading them from the receive buffer and turning each one
// into report payloads (line path) or records (structured path). Both paths run the same
// processing, which yields the payloads in delivery order: the first is delivered now, the
// rest are kept for the next calls.
#include <algorithm>
#include <exception>

#include "device/report_device_framers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

// Reads one transmit report at a time from the receive buffer and skips past bytes that do not
// start a valid header. ProcessTransmitReport then handles the report by its type (measurement,
// message, status, heartbeat or timestamp) and fills a deque of payloads in delivery order.
// GetReport hands out the first payload and queues the rest in FSaveData. GetReportStruct turns
// each payload into a record with PayloadToRecord and queues the rest as saved records in the
// context. Both return queued items before reading anything new, pass to the simulator framer
// while demo data is on, and share the counter and clock state kept in the framer's fields.
constexpr std::size_t kResyncPeek = 4096;
constexpr std::uint16_t kCodeFPGATimeError = 0x7FF4;
constexpr std::uint16_t kCodeNoMeasurementData = 0x7FF7;
constexpr std::uint16_t kCodeRefClockOk = 0x7FF8;
constexpr std::uint16_t kCodeRefClockError = 0x7FF9;
constexpr std::uint16_t kCodeReSync = 0x7F51;
constexpr std::string_view kTransmitBufferOverflowText = "Transmit Buffer Overflow";

// Builds a report payload from the code as two big-endian bytes followed by the data unchanged, so
// code 0x7FF4 gives first byte 0x7F and second byte 0xF4.
std::string PayloadOf(std::uint16_t code, std::string_view data) {
  std::string p;
  p.reserve(2 + data.size());
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(data);
  return p;
}

}  // namespace

// The buffer size used to turn heartbeat pointers into a fill amount is 1 MiB for VQ_CDC devices
// and 512 KiB for every other device type.
TVQ_EspFramer::TVQ_EspFramer(TVQ_ReportContext& context, TVQ_FramerSwitch& framers)
    : TVQ_Framer(context, framers),
      FESPUserBufferSize(context.Device().DevType() == VQ_CDC ? 1024 * 1024 : 512 * 1024) {}

// Logs the old counter before dropping it, so the next measurement is checked only against the
// interval grid and not against a predecessor.
void TVQ_EspFramer::ResetLastFPGA() {
  FContext.Log(".ResetLastFPGA " + std::to_string(FLastFPGA) + " -> -1");
  FLastFPGA = -1;
}

// ---- reading ----

TVQ_EspFramer::TTransmitRead TVQ_EspFramer::ReadTransmitReport() {
  TTransmitRead out;
  // Shared exit when no whole report is queued. While detecting it returns nothing; otherwise it
  // fetches the device's error, and a buffer overflow or a lost connection makes the next
  // measurement start a fresh counter chain.
  auto noData = [&] {
    if (FContext.Detecting()) return out;
    out.Result = FContext.CheckDeviceError(out.Text);
    if (out.Result == VQ_Err_ReceiveBufferOverflow) {
      FLastFPGA = -1;
      out.Text = "Buffer cleared after buffer overflow";
    } else if (out.Result == VQ_DeviceNotConnected) {
      FLastFPGA = -1;
      // The receive ticks are cleared too, so the heartbeat silence check starts over once data
      // flows again.
      ResetReceiveTicks();
    } else if (out.Result == VQ_Err_EndOfFile) {
      FContext.Log(".ReadTransmitReport " + out.Text);
    }
    FContext.CmdModeIfWaiting();
    return out;
  };
  const std::string head = FContext.Peek(kTransmitHeaderSize);
  if (head.empty()) return noData();
  const auto header = ParseTransmitReportHeader(AsBytes(head));
  if (!IsValidTransmitReportHeader(*header)) {
    // Not at a report: the transports only queue whole reports, so this is a damaged or
    // foreign stretch (replay files). Move on to the next magic instead of reading junk.
    const std::string chunk = FContext.PeekAvailable(kResyncPeek);
    const TTransmitScan scan = ScanTransmitReport(AsBytes(chunk));
    // The scanner's offset is used when it reports tsSkip with a positive count, otherwise one
    // byte, so every call advances the buffer; a tsSkip of 37 drops 37 bytes and any other outcome
    // drops 1.
    const std::size_t skip = scan.Status == TTransmitScanStatus::tsSkip && scan.Skip > 0 ? scan.Skip : 1;
    const std::string text = ".ReadTransmitReport no transmit report, " + std::to_string(skip) +
                             " bytes skipped: " + BytesToHex(head);
    if (FContext.Detecting())
      FContext.Log(text);
    else
      FContext.LogErr(text);
    FContext.Consume(skip);
    FContext.CmdModeIfWaiting();
    return out;
  }
  const std::size_t length = TransmitReportLength(*header);
  // The whole report is peeked only once the header gives its length, so a report still arriving
  // stays queued and is read again on a later call.
  const std::string data = FContext.Peek(length);
  if (data.empty()) {
    if (!FContext.Detecting()) FContext.Log(".ReadTransmitReport Header=" + BytesToHex(head));
    return noData();
  }
  // The bytes are consumed before parsing and copied into FTrv because the parsed report holds
  // views into that vector, which stay valid until the next read.
  FContext.Consume(length);
  FTrv.assign(data.begin(), data.end());
  out.Report = *ParseTransmitReport(FTrv);
  out.Empty = false;

  const TTransmitReportHeader& h = out.Report.Header;
  // Message reports with an FPGA code above 0x7EFF go to the error log even when report logging is
  // off.
  const bool errorMessage = h.Type == ttMessage && h.FPGA > 0x7EFF;
  if (errorMessage || FContext.LogReport()) {
    const std::string text = ".ReadTransmitReport " + TransmitReportLogText(out.Report, FContext.Device().Card().FlagVersion());
    if (errorMessage)
      FContext.LogErr(text);
    else
      FContext.Log(text);
  }
  if (FContext.IsBinFile() && FContext.StreamLogId() >= 0) log::Info(FContext.StreamLogId(), TransmitReportDump(out.Report));
  if (h.Type == ttHeartbeat) {
    // A heartbeat that yields a buffer amount updates the device's fill level. The two words from
    // the third value on are write and read pointer, and a write pointer below the read pointer is
    // logged with the computed amount.
    if (const auto amount = HeartbeatBufferAmount(out.Report, FESPUserBufferSize)) {
      FContext.Device().SetDeviceBufferAmount(static_cast<std::int32_t>(*amount));
      const std::uint8_t* v = out.Report.Values.data() + 2 * kTransmitValueSize;
      const std::uint32_t writeWord = LoadLE32(v), readWord = LoadLE32(v + 4);
      if (writeWord < readWord)
        FContext.Log(".ReadTransmitReport Heartbeat WritePtr=" + IntToHex(writeWord, 8) + " ReadPtr=" + IntToHex(readWord, 8) +
            " Result=" + std::to_string(*amount));
    }
  }
  // Only the first report read sets FFirstReceiveTicks; the heartbeat check measures silence from
  // it while no timestamp or measurement has come.
  if (FFirstReceiveTicks == 0) FFirstReceiveTicks = FContext.Ticks();
  return out;
}

// ---- processing shared by both paths ----

void TVQ_EspFramer::ProcessTransmitReport(const TTransmitReport& trv, std::deque<std::string>& out) {
  const TTransmitReportHeader& h = trv.Header;
  // Computed before branching because it is needed again after the switch, to decide whether a
  // pending FStatusTBO flag is dropped.
  const bool status252 = h.Type == ttStatus && h.FPGA == kStatusTransmitBufferOverflow;
  // Measurement types build their own payload list; every other type is converted to one payload
  // first, which the type's handler may replace or clear.
  if (IsMeasurementType(h.Type)) {
    ProcessMeasurement(trv, out);
  } else {
    std::string payload = wire_bytes::AsString(ConvertTransmitReport(trv, FContext.Device().Card().FlagVersion(), FContext.Device().BlobNumber() == 0));
    switch (h.Type) {
      case ttMessage:
        ProcessMessage(trv, payload);
        break;
      case ttStatus:
        if (status252) {
          // FStatusTBO records that the overflow was already counted from the status, so a
          // following overflow message with the overflow text is dropped instead of counted twice.
          FStatusTBO = true;
          FContext.Device().Counters().AddTransmitBufferOverflow();
        }
        // A new header, a cleared or an overflowed card buffer: the FPGA counter starts anew.
        if (h.FPGA < kStatusFirstNonHeader || h.FPGA == kStatusBufferCleared || status252) FLastFPGA = -1;
        break;
      case ttHeartbeat: {
        std::string text;
        // A silent card adds a no-measurement-data payload ahead of the heartbeat's own payload.
        if (CheckESP_Heartbeat(text)) out.push_back(PayloadOf(kCodeNoMeasurementData, text));
        break;
      }
      case ttTimeStamp:
        // A timestamp not on a 100 ms boundary is swallowed.
        if (!CheckESP_Timestamp(trv)) payload.clear();
        break;
      default:
        break;
    }
    if (!payload.empty()) out.push_back(std::move(payload));
  }
  // Any later report that did not use the flag clears it and logs that the overflow message did
  // not follow.
  if (FStatusTBO && !status252) {
    FStatusTBO = false;
    FContext.Log(".ESPGetReport Status TransmitBufferOverflow ohne 7FF2");
  }
}

// Works on the converted payload in place: clearing it drops the message and replacing it changes
// what is delivered.
void TVQ_EspFramer::ProcessMessage(const TTransmitReport& trv, std::string& payload) {
  const std::uint16_t code = trv.Header.FPGA;
  switch (code) {
    case kCodeVersion: {
      // A version report answers a pending version command, so that command leaves the queue
      // whether or not the report is used.
      if (FContext.HasCommands() && IsVersionCmd(AsBytes(FContext.FirstCommand()))) {
        FContext.TakeCommand();
        FContext.Log(".ESPGetReport version received -> delete version cmd");
      }
      // Once a version has been applied, later version reports are dropped and their text after
      // the two code bytes is logged.
      if (FContext.VersionReceived()) {
        FContext.Log(".ESPGetReport Ignore multiple version string: " + payload.substr(2));
        payload.clear();
        return;
      }
      std::string text;
      // An unreadable version string drops the report; CheckESP_Version has already written to the
      // device.
      if (CheckESP_Version(trv, text) == TVersionCheck::vcDrop) {
        payload.clear();
        return;
      }
      // The delivered text is built from the parsed version fields, not from the card's raw
      // string.
      payload = PayloadOf(kCodeVersion, text);
      return;
    }
    // These messages break the counter chain and are delivered unchanged.
    case kCodeNewHeader:
    case kCodeBufferCleared:
    case kCodeReadError:
    case kCodeReSync:
      FLastFPGA = -1;
      return;
    case kCodeRefClockOk:
    case kCodeRefClockError:
      FLastFPGA = -1;
      // The reference state is kept because a known reference error stops the heartbeat silence
      // warning.
      FRefClockError = code == kCodeRefClockError;
      return;
    case kCodeTransmitBufferOverflow:
      FLastFPGA = -1;
      // Without the overflow text only the counter chain is reset.
      if (payload.find(kTransmitBufferOverflowText) == std::string::npos) return;
      // If the status report already counted this overflow the message is dropped, otherwise it is
      // counted here.
      if (FStatusTBO) {
        FStatusTBO = false;
        FContext.Log(".ESPGetReport StatusTBO -> ignore 7FF2 Transmit Buffer Overflow");
        payload.clear();
      } else {
        FContext.Device().Counters().AddTransmitBufferOverflow();
      }
      return;
    default:
      return;
  }
}

// Produces in order an optional FPGA time error line, then the measurement with a generated stamp
// before or after it when one is due.
void TVQ_EspFramer::ProcessMeasurement(const TTransmitReport& trv, std::deque<std::string>& out) {
  std::string payload = wire_bytes::AsString(ConvertTransmitReport(trv, FContext.Device().Card().FlagVersion()));
  // The low four bits of the type index the interval length in ms.
  const auto interval = IntervalMsFromIndex(trv.Header.Type & 0x0F);
  if (!interval) {
    // Interval indexes 14 and 15 name no interval: nothing to check the counter against.
    FContext.Log(".ESPGetReport invalid interval index in type " + IntToHex(trv.Header.Type, 2));
    FLastFPGA = -1;
    out.push_back(std::move(payload));
    return;
  }
  std::uint32_t f = 0;
  std::string errorText;
  // Without a version the measurement yields no payload at all.
  if (CheckESP_TRVMeasurement(trv, *interval, f, errorText) == TMeasCheck::mcNoVersion) {
    FContext.Log(".ESPGetReport no version string -> ignore measurement");
    return;
  }
  // The error line goes first so that the gap shows before the measurement that reveals it.
  if (!errorText.empty()) out.push_back(PayloadOf(kCodeFPGATimeError, errorText));
  const auto stamp = ESPGenerateTimestamps(f, *interval);
  // Once device milliseconds are in use they follow the 100 ms counter plus the part of f below
  // 100; Device100ms 57 and f 1234 give 5734.
  if (FContext.DeviceMs() != -1) FContext.SetDeviceMs(100 * static_cast<std::int64_t>(FContext.Device100ms()) + f % 100);
  std::string stampPayload;
  if (stamp) {
    std::vector<std::uint8_t> value;
    AppendBE32(value, stamp->Value);
    stampPayload = PayloadOf(kCodeTimeStamp100ms, AsText(value));
  }
  // A stamp for the start of a 100 ms slot goes before the measurement, one for the slot's end
  // after it.
  if (stamp && stamp->Before) out.push_back(stampPayload);
  out.push_back(std::move(payload));
  if (stamp && !stamp->Before) out.push_back(std::move(stampPayload));
}

// ---- payload path ----

TVQ_Result TVQ_EspFramer::GetReport(std::string& report) {
  report.clear();
  // Demo data on a real card is served by the simulator framer, leaving this framer's queue and
  // state untouched.
  if (FContext.Device().DemoData()) return FFramers.Of(TFramerKind::fkSimulator).GetReport(report);
  // Payloads made ahead go out before any new report is read.
  if (!FSaveData.empty()) {
    report = std::move(FSaveData.front());
    FSaveData.pop_front();
    FContext.CmdModeIfWaiting();
    return VQ_No_Err;
  }
  TTransmitRead read = ReadTransmitReport();
  if (read.Result != VQ_No_Err) {
    // A device error is returned with its text as the report.
    report = std::move(read.Text);
    return read.Result;
  }
  // Nothing queued or a skipped stretch: success with an empty report.
  if (read.Empty) return VQ_No_Err;
  std::deque<std::string> out;
  try {
    ProcessTransmitReport(read.Report, out);
  } catch (const std::exception& e) {
    FContext.LogErr(".ESPGetReport.finishReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    // The report was already consumed, so after the exception it is not read again.
    throw;
  }
  TVQ_Result result = VQ_No_Err;
  if (!out.empty() && FContext.Device().ErrorCode() == VQ_No_Err_Recovered) {
    // The recovery notice goes out before the data that arrived with it.
    FSaveData.insert(FSaveData.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    // CheckDeviceError fills the report with the recovery text, and every payload of this report
    // waits in FSaveData for the following calls.
    result = FContext.CheckDeviceError(report);
  } else if (!out.empty()) {
    report = std::move(out.front());
    out.pop_front();
    FSaveData.insert(FSaveData.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  }
  FContext.LogFramedReport(report);
  FContext.CmdModeIfWaiting();
  return result;
}

// ---- record path ----

void TVQ_EspFramer::PayloadToRecord(const std::string& payload, TVQ_ReportStruct& record) {
  // An unparsable payload leaves the record cleared, and GetReportStruct drops records of type
  // rt_None.
  record.Clear();
  const auto view = ParseReportPayload(AsBytes(payload));
  if (!view) return;
  const std::uint16_t code = view->Code;
  const std::string_view data = AsText(view->Data);
  // The record time defaults to the context's record time; only a 100 ms stamp replaces it.
  std::uint64_t time = FContext.RecordTime();
  if (IsMeasurementCode(code) || code == kCodeCounterValues) {
    // One int32 value per kTransmitValueSize bytes, so a trailing partial value is left out by the
    // integer division.
    record.SetInt32Values(code, static_cast<int>(data.size() / kTransmitValueSize), view->Data);
  } else if (code == kCodeCalibrationData) {
    std::array<double, kReportChannels> values{};
    const double factor = FContext.Device().CalibFactorFloatToInt();
    // Reads up to kReportChannels big-endian words and stops at the first incomplete one, leaving
    // later channels at 0. Each word is read as signed and divided by the factor, so 0xFFFFFF9C
    // (-100) with factor 100 gives -1.0.
    for (std::size_t i = 0; i < values.size() && 4 * i + 4 <= data.size(); ++i) {
      const std::uint32_t w = LoadBE32(view->Data.data() + 4 * i);
      // 0xFFFFFFFF is an erased cell: it reads as no value.
      values[i] = w == 0xFFFFFFFFu ? 0.0 : static_cast<std::int32_t>(w) / factor;
    }
    record.SetDoubles(code, kReportChannels, values);
  } else if (code == kCodeFHRData) {
    const std::string line = FContext.Device().Blocks().Check7902Report(std::string(data));
    if (line.empty()) return;  // more slices follow
    // The first six characters of the assembled line are cut off; a shorter line gives an empty
    // message.
    record.SetMessage(code, std::string_view(line).substr(std::min<std::size_t>(6, line.size())));
  } else if (code == kCodeTimeStamp100ms && data.size() == 4) {
    const std::uint32_t value = LoadBE32(view->Data.data());
    record.Set100msStamp(value);
    // A stamp value of 1234 gives a device time of 123400 ms.
    time = 100 * static_cast<std::uint64_t>(value);
  } else if (code == kCodeToolsValues) {
    // A single leading space is stripped from tools values.
    record.SetMessage(code, data.substr(data.empty() || data[0] != ' ' ? 0 : 1));
  } else {
    record.SetMessage(code, data);
  }
  record.SetDeviceTime(time);
}

TVQ_Result TVQ_EspFramer::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (FContext.Device().DemoData()) return FFramers.Of(TFramerKind::fkSimulator).GetReportStruct(record);
  if (FContext.PopSavedReport(record)) {
    FContext.CmdModeIfWaiting();
    // A saved error record returns its own result.
    return record.Type() == rt_Error ? record.Result() : VQ_No_Err;
  }
  TTransmitRead read = ReadTransmitReport();
  if (read.Result != VQ_No_Err) {
    record.SetError(read.Result, read.Text);
    record.SetDeviceTime(FContext.RecordTime());
    return read.Result;
  }
  if (read.Empty) return VQ_No_Err;
  std::deque<std::string> out;
  std::vector<TVQ_ReportStruct> records;
  try {
    ProcessTransmitReport(read.Report, out);
    for (const std::string& payload : out) {
      TVQ_ReportStruct r;
      PayloadToRecord(payload, r);
      if (r.Type() != rt_None) records.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    FContext.LogErr(".ESPGetReportStruct.finishReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  TVQ_Result result = VQ_No_Err;
  // Index of the first record to save. It is 1 because the first record is returned now, and 0
  // after recovery, because the recovery error takes the caller's record and every converted
  // record waits.
  std::size_t keepFrom = 1;
  if (!records.empty() && FContext.Device().ErrorCode() == VQ_No_Err_Recovered) {
    std::string text;
    result = FContext.CheckDeviceError(text);
    record.SetError(result, text);
    record.SetDeviceTime(FContext.RecordTime());
    keepFrom = 0;
  } else if (!records.empty()) {
    record = std::move(records.front());
  }
  for (std::size_t i = keepFrom; i < records.size(); ++i) FContext.PushSavedReport(records[i]);
  FContext.CmdModeIfWaiting();
  return result;
}

}  // namespace vq

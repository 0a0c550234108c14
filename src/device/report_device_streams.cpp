// Report lines from another instance's data server (TCP strings), archive records, and the
// records of the simulator (and of demo data on a real device).
#include <algorithm>

#include "device/report_device_framers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"
#include "protocol/simulator_record.hpp"
#include "protocol/tcp_string.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {
// Reads reports from three sources and hands each one out as a string, with the simulator also
// able to fill a TVQ_ReportStruct. TCP strings carry a header that gives the line length, and
// after a format error the framer skips to the next string start before parsing again. Archive
// records are prefixed by a one-byte length. Simulator records start with a marker; a bad marker
// triggers one resync skip, and a good record feeds the device time and, for version records, the
// card's hard feature. When neither the simulator nor demo data is active, the simulator framer
// hands the call to the device's own framer.
constexpr std::size_t kTcpSkipChunk = 4096;
constexpr std::size_t kDemoResyncPeek = 260;
constexpr std::uint16_t kDemoHardFeature = 0x4001;
}  // namespace

// Reports a pending device error and lets a waiting command go out while no line is available.
TVQ_Result TVQ_TcpStringFramer::NoData(std::string& report) {
  const TVQ_Result r = FContext.CheckDeviceError(report);
  FContext.CmdModeIfWaiting();
  return r;
}

TVQ_Result TVQ_TcpStringFramer::GetReport(std::string& report) {
  report.clear();
  auto noData = [&] { return NoData(report); };
  // When the whole chunk is skipped, FmissingBF stays set and the next call keeps skipping. At
  // most 64 skipped bytes are logged.
  if (FmissingBF) {
    const std::string chunk = FContext.PeekAvailable(kTcpSkipChunk);
    if (chunk.empty()) return noData();
    const std::size_t skip = SkipToTcpStringStart(AsBytes(chunk));
    FContext.Consume(skip);
    FContext.Log(".TCPGetReport.missingBF überlesen (" + std::to_string(skip) + "): " +
                 BytesToHex(std::string_view(chunk).substr(0, std::min<std::size_t>(skip, 64))));
    if (skip == chunk.size()) return noData();
    FmissingBF = false;
  }
  const std::string head = FContext.PeekAvailable(kTcpStringHeaderMax);
  if (head.empty()) return noData();
  const TTcpStringResult parsed = ParseTcpString(AsBytes(head));
  // Nothing is consumed. The next call skips from the current byte to a string start.
  if (parsed.Status == TTcpStringStatus::tsFormatError) {
    FmissingBF = true;
    report = parsed.ErrorText;
    return VQ_Err_BadFormat;
  }
  if (parsed.Status == TTcpStringStatus::tsComplete) {
    report.assign(parsed.Line);
    FContext.Consume(parsed.Consumed);
  } else {
    // An incomplete string is read by its header: the digits between the first byte and the text
    // marker give the line length. For example, with the marker at index 4, the header is 5 bytes
    // and the line follows it.
    const auto text = std::find(head.begin() + 1, head.end(), static_cast<char>(kTcpStringText));
    if (text == head.end()) return noData();  // the header is still arriving
    const std::size_t headerLength = static_cast<std::size_t>(text - head.begin()) + 1;
    const std::size_t length = std::stoul(std::string(head.begin() + 1, text));
    // Lines go into the buffer whole, so a line seen in part was cut by a clear of the buffer
    // between the two looks (an overflow): the clear is told next, not a damaged line.
    const std::string whole = FContext.Peek(headerLength + length);
    if (whole.empty()) return noData();
    report = whole.substr(headerLength);
    FContext.Consume(whole.size());
  }
  FContext.SetIgnoreNextFormatError(false);
  FContext.LogFramedReport(report);
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

// The first byte n gives the payload length. For example, n = 10 needs 11 bytes, and the report is
// the last 10 of them. Too few bytes is a format error, and nothing is consumed.
TVQ_Result TVQ_ArchiveFramer::GetReport(std::string& report) {
  report.clear();
  std::uint8_t n = 0;
  if (!FContext.PeekByte(n)) {
    const TVQ_Result r = FContext.CheckDeviceError(report);
    FContext.CmdModeIfWaiting();
    return r;
  }
  const std::string record = FContext.Peek(std::size_t{n} + 1);
  if (record.empty()) {
    report = "GetReport: Format error, not enough bytes. Expected: " + std::to_string(n);
    return VQ_Err_BadFormat;
  }
  report = record.substr(1);
  FContext.TrackDeviceTime(AsBytes(report));
  FContext.Consume(record.size());
  FContext.LogFramedReport(report);
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

// True when the device is not the simulator and has no demo data, which means records must come
// from the device's own framing.
bool TVQ_SimulatorFramer::DemoDataOff() const {
  const TVQ_BaseDevice& device = FContext.Device();
  return device.DevType() != VQ_Simul && !device.DemoData();
}

TVQ_Result TVQ_SimulatorFramer::ReadRecord(std::string& report, bool& isValues) {
  report.clear();
  isValues = false;
  auto noData = [&] {
    const TVQ_Result r = FContext.CheckDeviceError(report);
    FContext.CmdModeIfWaiting();
    return r;
  };
  // After a bad marker, a single skip within kDemoResyncPeek bytes is made and the flag is
  // cleared, whether or not a marker was reached.
  if (FMissingKennung) {
    const std::string chunk = FContext.PeekAvailable(kDemoResyncPeek);
    if (chunk.empty()) return noData();
    FContext.Consume(SimulatorResyncSkip(AsBytes(chunk)));
    FMissingKennung = false;
  }
  const std::string head = FContext.Peek(kSimulatorRecordHeader);
  if (head.empty()) return noData();
  const TSimulatorRecord first = ParseSimulatorRecord(AsBytes(head));
  // A bad marker consumes nothing. The first four bytes are logged in hex, and the next call
  // resynchronises.
  if (first.status == TSimulatorParse::BadMarker) {
    const std::string marker = BytesToHex(std::string_view(head).substr(0, 4));
    FContext.Log(".DemoGetReport falsche Kennung: " + marker);
    report = "DemoGetReport falsche Kennung: " + marker;
    FMissingKennung = true;
    return VQ_Err_BadFormat;
  }
  const auto n = static_cast<std::uint8_t>(head[6]);
  // When head[3] is 0xFC, the data length is n bytes; otherwise it is 8 bytes per count. For
  // example, n = 3 gives 3 or 24 bytes.
  const std::size_t dataLength = static_cast<std::uint8_t>(head[3]) == 0xFC ? n : 8u * n;
  const std::string whole = dataLength == 0 ? head : FContext.Peek(kSimulatorRecordHeader + dataLength);
  if (whole.empty()) return noData();
  const TSimulatorRecord record = ParseSimulatorRecord(AsBytes(whole));
  // Any status other than Complete counts as no data, and the record stays queued.
  if (record.status != TSimulatorParse::Complete) return noData();
  FContext.Consume(record.consumed);
  report = record.payload;
  isValues = !record.isMessage;
  return VQ_No_Err;
}

// Device time and, for the simulator's version report, its hard feature.
void TVQ_SimulatorFramer::ApplyRecord(const std::string& payload, bool isValues) {
  // The record code is the payload's first two bytes, read big-endian.
  const auto bytes = AsBytes(payload);
  const std::uint16_t code = wire_bytes::LoadBE16(bytes.data());
  if (isValues || code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) FContext.TrackDeviceTime(bytes);
  if (!isValues && code == kCodeVersion) {
    const bool wqd = payload.find("WQD") != std::string::npos;
    // The feature is kDemoHardFeature, or 0x4003 when the payload contains "WQD".
    const auto feature = static_cast<std::uint16_t>(kDemoHardFeature | (wqd ? 2 : 0));
    FContext.Device().Card().SetHardFeature(feature);
    FContext.Version().FHardFeature = feature;
  }
}

TVQ_Result TVQ_SimulatorFramer::GetReport(std::string& report) {
  if (DemoDataOff()) {
    FContext.Log(".DemoGetReport umschalten auf CDC-Daten");
    FFramers.Change(TFramerChange::fcByDevice);
    return FFramers.Lines().GetReport(report);
  }
  bool isValues = false;
  const TVQ_Result result = ReadRecord(report, isValues);
  // Errors and empty reads are returned as they are, without logging or applying anything.
  if (result != VQ_No_Err || report.empty()) return result;
  ApplyRecord(report, isValues);
  const std::uint16_t code = wire_bytes::LoadBE16(AsBytes(report).data());
  // For FHR data, the two code bytes are removed and the checked block line replaces the report.
  if (!isValues && code == kCodeFHRData) report = FContext.Device().Blocks().Check7902Report(report.substr(2));
  FContext.LogFramedReport(report);
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_SimulatorFramer::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (DemoDataOff()) {
    FContext.Log(".DemoGetReport umschalten auf CDC-Daten");
    FFramers.Change(TFramerChange::fcByDevice);
    return FFramers.RecordPath(record);
  }
  std::string payload;
  bool isValues = false;
  const TVQ_Result result = ReadRecord(payload, isValues);
  // A read error goes into the record together with the current record time.
  if (result != VQ_No_Err) {
    record.SetError(result, payload);
    record.SetDeviceTime(FContext.RecordTime());
    return result;
  }
  // An empty read yields an empty record, and no waiting command is sent.
  if (payload.empty()) return VQ_No_Err;
  const std::uint16_t code = wire_bytes::LoadBE16(AsBytes(payload).data());
  const std::string_view data = std::string_view(payload).substr(2);
  ApplyRecord(payload, isValues);
  if (isValues) {
    record.SetDoublesFromBytes(code, data);
  } else if (code == kCodeFHRData) {
    const std::string line = FContext.Device().Blocks().Check7902Report(std::string(data));
    // The first six characters of the checked line are dropped, clamped to the line's length.
    if (!line.empty()) record.SetMessage(code, std::string_view(line).substr(std::min<std::size_t>(6, line.size())));
  } else {
    record.SetMessage(code, data);
  }
  // Device time is stamped only on records that received a type.
  if (record.Type() != rt_None) record.SetDeviceTime(FContext.RecordTime());
  FContext.CmdModeIfWaiting();
  return VQ_No_Err;
}

}  // namespace vq

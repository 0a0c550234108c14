// Report lines from another instance's data server (TCP strings), archive records, and the
// records of the simulator (and of demo data on a real device).
#include <algorithm>

#include "device/report_device.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"
#include "protocol/simulator_record.hpp"
#include "protocol/tcp_string.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {
constexpr std::size_t kTcpSkipChunk = 4096;
constexpr std::size_t kDemoResyncPeek = 260;
constexpr std::uint16_t kDemoHardFeature = 0x4001;
}  // namespace

TVQ_Result TVQ_ReportDevice::TCPGetReport(std::string& report) {
  report.clear();
  auto noData = [&] {
    const TVQ_Result r = CheckDeviceError(report);
    CmdModeIfWaiting();
    return r;
  };
  if (FmissingBF) {
    const std::string chunk = PeekAvailable(kTcpSkipChunk);
    if (chunk.empty()) return noData();
    const std::size_t skip = SkipToTcpStringStart(AsBytes(chunk));
    Consume(skip);
    Log(".TCPGetReport.missingBF überlesen (" + std::to_string(skip) + "): " +
        BytesToHex(std::string_view(chunk).substr(0, std::min<std::size_t>(skip, 64))));
    if (skip == chunk.size()) return noData();
    FmissingBF = false;
  }
  const std::string head = PeekAvailable(kTcpStringHeaderMax);
  if (head.empty()) return noData();
  const TTcpStringResult parsed = ParseTcpString(AsBytes(head));
  if (parsed.Status == TTcpStringStatus::tsFormatError) {
    FmissingBF = true;
    report = parsed.ErrorText;
    return VQ_Err_BadFormat;
  }
  if (parsed.Status == TTcpStringStatus::tsComplete) {
    report.assign(parsed.Line);
    Consume(parsed.Consumed);
  } else {
    const auto text = std::find(head.begin() + 1, head.end(), static_cast<char>(kTcpStringText));
    if (text == head.end()) return noData();  // the header is still arriving
    const std::size_t headerLength = static_cast<std::size_t>(text - head.begin()) + 1;
    const std::size_t length = std::stoul(std::string(head.begin() + 1, text));
    const std::string whole = Peek(headerLength + length);
    if (whole.empty()) {
      report = "GetReport: Format error, not enough bytes: " + BytesToHex(head);
      return VQ_Err_BadFormat;
    }
    report = whole.substr(headerLength);
    Consume(whole.size());
  }
  FIgnoreNextFormatError = false;
  LogFramedReport(report);
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::ArchiveGetReport(std::string& report) {
  report.clear();
  std::uint8_t n = 0;
  if (!PeekByte(n)) {
    const TVQ_Result r = CheckDeviceError(report);
    CmdModeIfWaiting();
    return r;
  }
  const std::string record = Peek(std::size_t{n} + 1);
  if (record.empty()) {
    report = "GetReport: Format error, not enough bytes. Expected: " + std::to_string(n);
    return VQ_Err_BadFormat;
  }
  report = record.substr(1);
  TrackDeviceTime(AsBytes(report));
  Consume(record.size());
  LogFramedReport(report);
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::ReadDemoRecord(std::string& report, bool& isValues) {
  report.clear();
  isValues = false;
  auto noData = [&] {
    const TVQ_Result r = CheckDeviceError(report);
    CmdModeIfWaiting();
    return r;
  };
  if (FMissingKennung) {
    const std::string chunk = PeekAvailable(kDemoResyncPeek);
    if (chunk.empty()) return noData();
    Consume(SimulatorResyncSkip(AsBytes(chunk)));
    FMissingKennung = false;
  }
  const std::string head = Peek(kSimulatorRecordHeader);
  if (head.empty()) return noData();
  const TSimulatorRecord first = ParseSimulatorRecord(AsBytes(head));
  if (first.status == TSimulatorParse::BadMarker) {
    const std::string marker = BytesToHex(std::string_view(head).substr(0, 4));
    Log(".DemoGetReport falsche Kennung: " + marker);
    report = "DemoGetReport falsche Kennung: " + marker;
    FMissingKennung = true;
    return VQ_Err_BadFormat;
  }
  const auto n = static_cast<std::uint8_t>(head[6]);
  const std::size_t dataLength = static_cast<std::uint8_t>(head[3]) == 0xFC ? n : 8u * n;
  const std::string whole = dataLength == 0 ? head : Peek(kSimulatorRecordHeader + dataLength);
  if (whole.empty()) return noData();
  const TSimulatorRecord record = ParseSimulatorRecord(AsBytes(whole));
  if (record.status != TSimulatorParse::Complete) return noData();
  Consume(record.consumed);
  report = record.payload;
  isValues = !record.isMessage;
  return VQ_No_Err;
}

// Device time and, for the simulator's version report, its hard feature.
void TVQ_ReportDevice::ApplyDemoRecord(const std::string& payload, bool isValues) {
  const auto bytes = AsBytes(payload);
  const std::uint16_t code = wire_bytes::LoadBE16(bytes.data());
  if (isValues || code == kCodeTimeStamp100ms || code == kCodeTimeStampSeconds) TrackDeviceTime(bytes);
  if (!isValues && code == kCodeVersion) {
    const bool wqd = payload.find("WQD") != std::string::npos;
    const auto feature = static_cast<std::uint16_t>(kDemoHardFeature | (wqd ? 2 : 0));
    FDevice->SetHardFeature(feature);
    FVersion.FHardFeature = feature;
  }
}

TVQ_Result TVQ_ReportDevice::DemoGetReport(std::string& report) {
  if (FDevice->DevType() != VQ_Simul && !FDevice->DemoData()) {
    Log(".DemoGetReport umschalten auf CDC-Daten");
    ChooseHandlers();
    return (this->*FGetReport)(report);
  }
  bool isValues = false;
  const TVQ_Result result = ReadDemoRecord(report, isValues);
  if (result != VQ_No_Err || report.empty()) return result;
  ApplyDemoRecord(report, isValues);
  const std::uint16_t code = wire_bytes::LoadBE16(AsBytes(report).data());
  if (!isValues && code == kCodeFHRData) report = FDevice->Check7902Report(report.substr(2));
  LogFramedReport(report);
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::DemoGetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (FDevice->DevType() != VQ_Simul && !FDevice->DemoData()) {
    Log(".DemoGetReport umschalten auf CDC-Daten");
    ChooseHandlers();
    return FGetReportStruct != nullptr ? (this->*FGetReportStruct)(record) : UnknownGetReportStruct(record);
  }
  std::string payload;
  bool isValues = false;
  const TVQ_Result result = ReadDemoRecord(payload, isValues);
  if (result != VQ_No_Err) {
    record.SetError(result, payload);
    record.SetDeviceTime(RecordTime());
    return result;
  }
  if (payload.empty()) return VQ_No_Err;
  const std::uint16_t code = wire_bytes::LoadBE16(AsBytes(payload).data());
  const std::string_view data = std::string_view(payload).substr(2);
  ApplyDemoRecord(payload, isValues);
  if (isValues) {
    record.SetDoublesFromBytes(code, data);
  } else if (code == kCodeFHRData) {
    const std::string line = FDevice->Check7902Report(std::string(data));
    if (!line.empty()) record.SetMessage(code, std::string_view(line).substr(std::min<std::size_t>(6, line.size())));
  } else {
    record.SetMessage(code, data);
  }
  if (record.Type() != rt_None) record.SetDeviceTime(RecordTime());
  CmdModeIfWaiting();
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::DemoProcessCommand(std::string& report) {
  if (FDevice->DevType() == VQ_Simul) return BaseProcessCommand(report);
  // Demo data on a real card: the command is dropped so the queue cannot stall on it.
  if (!FCmdList.empty()) FCmdList.pop_front();
  FRxMode = rxData;
  report = "Commands not supported";
  return VQ_DLL_internalError;
}

TVQ_Result TVQ_ReportDevice::DemoProcessCommandStruct(TVQ_ReportStruct& record) {
  std::string text;
  const TVQ_Result result = DemoProcessCommand(text);
  CommandAsRecord(result, text, record);
  return result;
}

}  // namespace vq

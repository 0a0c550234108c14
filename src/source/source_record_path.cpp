/*
 * Builds the caller's report records. GetReportStruct first hands out pending server app data as
 * 0x7F40, then a kept flow message as 0x7F22, and only then reads the device. ESP, simulator and
 * TRNNet devices give records directly through NativeRecord; the other devices give text lines
 * that RecordFromLine turns into records. FinishRecord then stamps the device time, applies the
 * code table row to native records, logs the record and passes native lines to the recording and
 * the TCP server. FKeptMessage is the only state of its own: TimeStampRecord sets it and the next
 * GetReportStruct empties it.
 */
#include "source/source_record_path.hpp"

#include <cstdlib>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/version.hpp"
#include "foundation/vq_exception.hpp"
#include "protocol/report_payload.hpp"
#include "source/record_values.hpp"
#include "source/source_server.hpp"

namespace vq {

void TSourceRecordPath::GetReportStruct(TVQ_ReportStruct& record) {
  // Cleared first, so each early return hands back an empty record.
  record.Clear();
  if (TSourceServer* server = FReader.Server(); server != nullptr) {
    // App data is checked before the port, so it is delivered even when the port is not usable.
    if (std::string data; server->TakeAppData(data)) {
      record.SetMessage(0x7F40, data);
      FLogs.Info(".GetReportStruct AppData 7F40; " + data);
      FinishRecord(record, false);
      return;
    }
  }
  // A message kept by TimeStampRecord goes out on the next call, ahead of any device read.
  if (!FKeptMessage.empty()) {
    record.SetMessage(0x7F22, FKeptMessage);
    FKeptMessage.clear();
    FinishRecord(record, false);
    return;
  }
  if (!FConnection.PortUsable()) return;
  FReader.DropKeptLine();
  const TVQ_BaseDevice& device = *FConnection.Device();
  // This set also counts TRNNet, which the open check does not.
  const bool native = device.PeerType() == ptESP || device.DevType() == VQ_Simul || device.DevType() == VQ_TRNNet;
  if (native) NativeRecord(record);
  else RecordFromLine(record);
  FinishRecord(record, native);
}

void TSourceRecordPath::RecordFromLine(TVQ_ReportStruct& record) {
  std::string line;
  std::int64_t ms = -1;
  TVQ_Result r = VQ_No_Err;
  try {
    // GetReport may throw; the exception becomes an error record with its class name and text.
    r = FReader.GetReport(line, ms);
  } catch (const std::exception& e) {
    record.SetError(VQ_Err_Exception, "GetReportString failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    return;
  }
  if (r != VQ_No_Err) {
    record.SetError(r, line);
    return;
  }
  // Empty lines and a bare "7000;" give no record.
  if (line.empty() || line == "7000;") return;
  // A "7F22: " prefix marks a flow message, and its six characters are cut off.
  if (line.rfind("7F22: ", 0) == 0) {
    record.SetMessage(0x7F22, line.substr(6));
    return;
  }
  const TASCIIHeader h = TVQ_ReportConverter::SplitASCIIHeader(line);
  // A line without a valid header is passed on whole under code 0x7000.
  if (!h.Valid) {
    record.SetMessage(0x7000, line);
    return;
  }
  const std::uint16_t code = h.Code;
  const char separator = FSettings.DecimalSeparator();
  const TReportCodeRow& row = FindReportCode(code, FReader.Converter().PeerType());
  int count = 0;
  // Measurements take their values from the line text in text mode; otherwise they take the
  // converter's last decoded values directly.
  if (IsMeasurementCode(code)) {
    if (FReader.TextData()) {
      const auto values = LineNumbers(line, separator, count);
      record.SetDoubles(code, count, values);
    } else {
      ValuesToRecord(code, FReader.Converter().LastValues(), FReader.Converter().LastValueCount(), record);
    }
  } else if (row.RecordDecimals != 0) {
    const auto values = LineNumbers(line, separator, count);
    record.SetDoubles(code, count, values);
    for (int i = 1; i <= kReportChannels; ++i) record.SetDecimals(i, row.RecordDecimals);
  } else if (row.Form == TLineForm::lfSeconds || row.Form == TLineForm::lf100ms) {
    // Timestamp rows are re-encoded from the decimal text after the header; strtoul gives 0 when
    // that text has no leading digits.
    record.SetMessage(code, BE32Text(static_cast<std::uint32_t>(std::strtoul(h.Rest.c_str(), nullptr, 10))));
  } else if (row.Form == TLineForm::lfVersion) {
    // Version lines keep everything after the first four characters.
    record.SetMessage(code, line.substr(4));
  } else if (!FReader.TextData() && FReader.LastPayload().size() >= 2) {
    record.SetMessage(code, std::string_view(FReader.LastPayload()).substr(2));
  } else {
    record.SetMessage(code, h.Rest);
  }
  // ms stays -1 unless GetReport set it; at -1 the record keeps the time it already had.
  if (ms >= 0) record.SetDeviceTime(static_cast<std::uint64_t>(ms));
}

void TSourceRecordPath::NativeRecord(TVQ_ReportStruct& record) {
  TVQ_ReportDevice& reports = *FConnection.ReportDevice();
  TVQ_Result r = reports.GetReportStruct(record);
  if (record.Type() == rt_Error) {
    const std::string text = record.DataText();
    // When the reader's RepeatsDeviceError accepts the text, the record is cleared and nothing is
    // reported.
    if (FReader.RepeatsDeviceError(text)) {
      record.Clear();
      return;
    }
    // A read that succeeded itself takes the record's own result.
    if (r == VQ_No_Err) r = record.Result();
    // An overflow becomes a 0x7F23 message instead of an error record.
    if (r == VQ_Err_ReceiveBufferOverflow) {
      record.SetMessage(0x7F23, "Receive Buffer cleared after buffer overflow");
      return;
    }
    bool close = false;
    const std::string shown = FReader.DeviceFailureText(r, text, close);
    record.SetError(r, shown);
    // DeviceFailureText decides whether the failure closes the connection; the error record is
    // filled before the close.
    if (close) FConnection.Close();
    return;
  }
  if (record.Type() == rt_None) {
    // An empty read after a cleared buffer restarts the reader's checks and reports 0x7022 instead
    // of nothing.
    if (FConnection.Device()->ReceiveBufferCleared() || reports.SerialBufferCleared()) {
      FReader.RestartAfterBufferCleared(".GetReportStruct");
      record.SetMessage(0x7022, "Buffer cleared");
    }
    return;
  }
  FReader.ClearDeviceError();
  const int code = record.ReportCode();
  // The code goes to CheckESPHeader as two bytes, high byte first, so 0x7015 gives 0x70 then 0x15.
  const std::uint8_t codeBytes[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  FReader.Converter().CheckESPHeader(codeBytes);
  if (IsMeasurementCode(code)) {
    NativeMeasurement(code, record);
    return;
  }
  const TReportCodeRow& row = FindReportCode(static_cast<std::uint16_t>(code), FConnection.Device()->PeerType());
  const std::uint8_t decimals = row.RecordDecimals;
  if (decimals != 0)
    for (int i = 1; i <= kReportChannels; ++i) record.SetDecimals(i, decimals);
}

void TSourceRecordPath::NativeMeasurement(int code, TVQ_ReportStruct& record) {
  bool ended = false;
  // A measurement the flow check does not count, such as one while repeated data are ignored,
  // gives an empty record.
  if (!FReader.CountMeasurement(ended)) {
    if (ended) FLogs.Info(".GetReportStruct END ignore Data");
    record.Clear();
    return;
  }
  // The top bit is masked off for the decoder, so 0x8012 becomes 0x0012.
  const std::uint16_t header = static_cast<std::uint16_t>(code & 0x7FFF);
  // The device time is read before the values are rewritten and set again at the end.
  const std::uint64_t ms = record.DeviceTime();
  if (record.Type() == rt_Int32) {
    const std::string raw = record.DataText();
    TDecodedValues values{};
    const int n = FReader.Converter().Decoder().DecodeESP(
        header, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), values);
    ValuesToRecord(static_cast<std::uint16_t>(code), values, n, record);
  } else if (record.Type() == rt_Double) {
    // Simulator doubles: phases split into whole periods and fraction.
    const auto doubles = record.Doubles();
    const int n = record.ElementCount();
    TDecodedValues values{};
    const TMeasurementKind kind = MeasurementKind(header);
    // At most kReportChannels values are taken, even when the record holds more.
    for (int i = 0; i < n && i < kReportChannels; ++i) {
      auto& v = values[static_cast<std::size_t>(i)];
      v.Value = doubles[static_cast<std::size_t>(i)];
      if (kind == TMeasurementKind::mkPhase) {
        v.IsPhase = true;
        // The cast truncates toward zero, so 3.25 splits into 3 and 0.25, and -3.25 into -3 and
        // -0.25.
        v.Phase.whole = static_cast<std::int64_t>(v.Value);
        v.Phase.fraction = v.Value - static_cast<double>(v.Phase.whole);
        v.Decimals = 11;
      }
    }
    ValuesToRecord(static_cast<std::uint16_t>(code), values, n, record);
  }
  record.SetDeviceTime(ms);
}

void TSourceRecordPath::FinishRecord(TVQ_ReportStruct& record, bool native) {
  // An empty record skips all of the steps below.
  if (record.Type() == rt_None) return;
  const TVQ_ReportDevice* reports = FConnection.ReportDevice();
  // Records other than errors take the report device's time when it is not negative.
  if (reports != nullptr && record.Type() != rt_Error && reports->DeviceMs() >= 0)
    record.SetDeviceTime(static_cast<std::uint64_t>(reports->DeviceMs()));
  const int code = record.ReportCode();
  if (native && record.Type() != rt_Error) {
    // Native records that are not errors are paced for replay; non-measurement codes follow their
    // table row, which may clear or rewrite the record.
    FReader.PaceReplay(IsMeasurementCode(code));
    if (!IsMeasurementCode(code))
      FollowRow(FindReportCode(static_cast<std::uint16_t>(code), FConnection.Device()->PeerType()), record);
  }
  // Checked again because FollowRow may have cleared the record.
  if (record.Type() == rt_None) return;
  if (record.Type() == rt_Error) {
    FLogs.Error(".GetReportStruct failed: " + record.DebugText());
    return;
  }
  if (FLogs.ReportLog() && FLogs.Enabled()) FLogs.Info(" " + record.DebugText());
  if (native) {
    TVQ_ReportConverter& converter = FReader.Converter();
    const std::uint32_t h = converter.Header();
    // The converter's header becomes the last TRV header unless it is 0x7015, or unless it is
    // 0x7000 or higher and not 0x7016.
    if (h != 0x7015 && (h < 0x7000 || h == 0x7016)) converter.SetLastTrvHeader(h);
    // App data is neither recorded nor served, and lines from the non-native path are not written
    // here.
    if (code != 0x7F40) {
      const std::string line = record.ReportLine(FSettings.DecimalSeparator());
      FRecording.Write(line);
      if (TSourceServer* server = FReader.Server(); server != nullptr) server->Serve(line);
    }
  }
  TVQ_BaseDevice* device = FConnection.Device();
  // Coldfire measurements tell the device how many channels they hold.
  if (device != nullptr && device->PeerType() == ptColdfire && IsMeasurementCode(code))
    device->SetTRVChannelCount(record.ElementCount());
}

void TSourceRecordPath::FollowRow(const TReportCodeRow& row, TVQ_ReportStruct& record) {
  // Actions run before the form, so they still run when the form then clears the record.
  RunActions(row, record);
  switch (row.Form) {
    case TLineForm::lfVersion: VersionRecord(record); break;
    case TLineForm::lfSeconds:
    case TLineForm::lf100ms: TimeStampRecord(row, record); break;
    case TLineForm::lfCounterValues: FReader.Converter().SetWQDReceived(true); break;
    case TLineForm::lfUserInUse:
      // User id 255 leaves the card's own text in place.
      if (const std::uint8_t user = FConnection.RequestedUserID(); user != 255)
        record.SetMessage(row.Code, "UserID " + std::to_string(user) + " already in use");
      break;
    case TLineForm::lfNone:
      // No line, no record. A row without actions has a note of its own.
      if (row.Actions == raNone && row.RecordLog != nullptr) FLogs.Info(row.RecordLog);
      record.Clear();
      break;
    default: break;
  }
}

void TSourceRecordPath::RunActions(const TReportCodeRow& row, const TVQ_ReportStruct& record) {
  const std::uint8_t actions = row.Actions;
  // When the scrambler notice is both flagged and present, it is only logged and the checks are
  // not restarted.
  if ((actions & raRestartChecks) != 0) {
    // A record's data text is the notice itself, from whichever card.
    if ((actions & raScramblerNotice) != 0 && record.DataText() == "Scrambler in use!")
      FLogs.Info(" Scrambler in use!");
    else
      FReader.RestartChecks(RecordLogText(row));
  }
  if ((actions & raReSync) != 0) FReader.ReSync();
  if ((actions & raRefClockClear) != 0) FReader.ReferenceClockError(false);
  if ((actions & raRefClockSet) != 0) FReader.ReferenceClockError(true);
  // The row's log text is written only when ignoring actually started.
  if ((actions & raRepeatedData) != 0 &&
      FReader.StartRepeatedData(row.Code, static_cast<std::uint32_t>(record.FirstLong())) != 0)
    FLogs.Info(row.RecordLog);
}

void TSourceRecordPath::VersionRecord(TVQ_ReportStruct& record) {
  // The version text gains the library version, and the resulting line is noted in the log
  // headers.
  record.SetMessage(kCodeVersion, record.DataText() + " / SW: " + kLibraryVersionText);
  FLogs.NoteDeviceVersion(record.ReportLine(FSettings.DecimalSeparator()));
  FConnection.SetIsWQDonly(FConnection.ReportDevice()->IsWQDonly());
}

void TSourceRecordPath::TimeStampRecord(const TReportCodeRow& row, TVQ_ReportStruct& record) {
  const std::uint32_t value = static_cast<std::uint32_t>(record.FirstLong());
  FReader.TimeStampReceived(row.Code, value);
  // A flow problem found at a timestamp is kept and delivered as 0x7F22 on the next
  // GetReportStruct call.
  const std::string message = FReader.CheckDataFlow(row.Code, false);
  if (!message.empty()) {
    FKeptMessage = message;
    FLogs.Info(".GetReportStruct " + std::string(row.Form == TLineForm::lfSeconds ? "7015" : "7016") +
               " - Fehlerreport 7F22 aufbewahren: " + message);
  }
  // Only the 100 ms form goes on. A value of 4560 becomes a 0x7015 message of 456, while 4567 is
  // dropped unless Send7016 is on, in which case it stays as it came.
  if (row.Form != TLineForm::lf100ms) return;
  if (value % 10 != 0) {
    if (!FSettings.Send7016()) record.Clear();
  } else {
    record.SetMessage(0x7015, BE32Text(value / 10));
  }
}

}  // namespace vq

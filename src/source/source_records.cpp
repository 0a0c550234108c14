// Structured reports: the same reports as the line path, as 512-byte records.
// ptESP cards and the simulator deliver records natively through their report
// device; every other device goes through the line path, whose decoded values
// become the record.
#include <cstring>
#include <sstream>

#include "device/base_device.hpp"
#include "transport/replay/file_device.hpp"
#include "device/report_device.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/version.hpp"
#include "foundation/vq_exception.hpp"
#include "source/source_item.hpp"

namespace vq {

namespace {

// Measurement codes are those whose 0x7000 bits are not all set: 0x0105 and 0x8105 count, 0x7015
// and 0xF015 do not, and a negative code never counts.
constexpr bool IsMeasurementCode(int code) { return code >= 0 && (code & 0x7000) != 0x7000; }

// Packs the value into four chars, most significant byte first: 0x01020304 becomes the bytes 01 02
// 03 04, the form a native 7015 record carries.
std::string BE32Text(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Decoded values of one measurement as a record: phases with their decimals, other
// kinds as doubles (frequencies times 1000, as the record line divides them again).
void ValuesToRecord(std::uint16_t code, const TDecodedValues& values, int count, TVQ_ReportStruct& record) {
  // A negative count gives an empty record, and a count above kReportChannels is cut to it, so no
  // value past the array is read.
  count = std::max(0, std::min(count, kReportChannels));
  // Only the first value is checked: if it is a phase, every value is taken as a phase.
  if (count > 0 && values[0].IsPhase) {
    std::array<TVQ_PhaseValue, kReportChannels> phases{};
    for (int i = 0; i < count; ++i) phases[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)].Phase;
    record.SetPhases(code, count, phases);
    for (int i = 0; i < count; ++i) record.SetDecimals(i + 1, values[static_cast<std::size_t>(i)].Decimals);
    return;
  }
  // A frequency of 50.001 is stored as 50001.0.
  const bool frequency = MeasurementKind(code) == TMeasurementKind::mkFrequency;
  std::array<double, kReportChannels> doubles{};
  for (int i = 0; i < count; ++i)
    doubles[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)].Value * (frequency ? 1000.0 : 1.0);
  record.SetDoubles(code, count, doubles);
}

// The numbers of a report line ("code; v1; v2; ...") for text devices.
std::array<double, kReportChannels> LineNumbers(const std::string& line, char separator, int& count) {
  std::array<double, kReportChannels> values{};
  count = 0;
  // The first five characters are the code and its separator. For "0105; 1,5; 2,5" with ',' as
  // separator, the fields " 1,5" and " 2,5" become 1.5 and 2.5. A line of five characters or fewer
  // gives a count of 0.
  std::stringstream s(line.size() > 5 ? line.substr(5) : std::string());
  std::string field;
  // Reading stops at kReportChannels values or at the first field std::stod rejects. The count
  // covers only the parsed values, and later fields are ignored.
  while (count < kReportChannels && std::getline(s, field, ';')) {
    for (auto& c : field)
      if (c == separator) c = '.';
    try {
      values[static_cast<std::size_t>(count)] = std::stod(field);
      ++count;
    } catch (const std::exception&) {
      break;
    }
  }
  return values;
}

}  // namespace

// A kept data-flow message goes out ahead of any device read, even when no device is usable. It is
// finished as a non-native record, so the report-code switch in FinishRecord skips it.
void TSourceItem::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (!FKeptRecordMessage.empty()) {
    record.SetMessage(0x7F22, FKeptRecordMessage);
    FKeptRecordMessage.clear();
    FinishRecord(record, false);
    return;
  }
  if (!FActualDevice || !PortUsable()) return;
  // The flag is set only once per open, so the saved line copy is dropped just before the first
  // record read.
  if (FReportStructKept) {
    // The open kept the first report in both forms: the record is delivered, the line dropped.
    FProcessStringReceived_ASCII.clear();
    FReportStructKept = false;
  }
  // Only ptESP cards and the simulator fill records themselves. Every other device is read through
  // GetReport and its line is turned into a record.
  const bool native = FDevice->PeerType() == ptESP || FDevice->DevType() == VQ_Simul;
  if (native) {
    NativeRecord(record);
    FinishRecord(record, true);
  } else {
    RecordFromLine(record);
    FinishRecord(record, false);
  }
}

// An exception from GetReport becomes an error record carrying its class and text. Any other
// failed result becomes an error record whose text is the line.
void TSourceItem::RecordFromLine(TVQ_ReportStruct& record) {
  std::string line;
  std::int64_t ms = -1;
  TVQ_Result r = VQ_No_Err;
  try {
    r = GetReport(line, ms);
  } catch (const std::exception& e) {
    record.SetError(VQ_Err_Exception, "GetReportString failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    return;
  }
  if (r != VQ_No_Err) {
    record.SetError(r, line);
    return;
  }
  // Empty lines and the bare "7000;" produce no record.
  if (line.empty() || line == "7000;") return;
  // Lines with this six-character prefix carry a kept data-flow message; the text after the prefix
  // becomes the 7F22 message.
  if (line.rfind("7F22: ", 0) == 0) {
    record.SetMessage(0x7F22, line.substr(6));
    return;
  }
  const TASCIIHeader h = TVQ_ReportConverter::SplitASCIIHeader(line);
  if (!h.Valid) {
    record.SetMessage(0x7000, line);
    return;
  }
  const std::uint16_t code = h.Code;
  if (IsMeasurementCode(code)) {
    // With the flag set, numbers are parsed from the line itself as plain doubles. Otherwise the
    // converter's last decoded values are used, which keeps phases and their decimals.
    if (FdasSindASCIIdaten) {
      int count = 0;
      const auto values = LineNumbers(line, FFormatSettings.DecimalSeparator, count);
      record.SetDoubles(code, count, values);
    } else {
      ValuesToRecord(code, FConverter.LastValues(), FConverter.LastValueCount(), record);
    }
  } else if (code == 0x7900 || code == 0x7901) {
    int count = 0;
    const auto values = LineNumbers(line, FFormatSettings.DecimalSeparator, count);
    record.SetDoubles(code, count, values);
    // Decimals are set for every channel, including channels beyond the parsed count.
    for (int i = 1; i <= kReportChannels; ++i) record.SetDecimals(i, code == 0x7900 ? 2 : 3);
  } else if (code == 0x7015 || code == 0x7016) {
    // The decimal seconds text becomes the same four big-endian bytes a native record holds. Text
    // without digits gives 0.
    record.SetMessage(code, BE32Text(static_cast<std::uint32_t>(std::strtoul(h.Rest.c_str(), nullptr, 10))));
  } else if (code == 0x7001) {
    record.SetMessage(code, line.substr(4));
  } else if (!FdasSindASCIIdaten && FreceivedString.size() >= 2) {
    // Without the flag, the message is the raw received string past its first two bytes.
    record.SetMessage(code, std::string_view(FreceivedString).substr(2));
  } else {
    record.SetMessage(code, h.Rest);
  }
  // A negative ms means the device reported no time, so the record keeps none.
  if (ms >= 0) record.SetDeviceTime(static_cast<std::uint64_t>(ms));
}

void TSourceItem::NativeRecord(TVQ_ReportStruct& record) {
  TVQ_Result r = FActualDevice->GetReportStruct(record);
  if (record.Type() == rt_Error) {
    const std::string text = record.DataText();
    // An error whose text matches the previous one is dropped. The stored text is cleared only
    // when a non-error, non-empty record arrives.
    if (text == FLastDeviceErrorMessage) {
      record.Clear();
      return;
    }
    FLastDeviceErrorMessage = text;
    // When the device call itself succeeded, the record's own result decides how the failure is
    // shown.
    if (r == VQ_No_Err) r = record.Result();
    // An overflow is delivered as a 7F23 message rather than an error. FinishRecord then resets
    // the data-flow checks for it.
    if (r == VQ_Err_ReceiveBufferOverflow) {
      record.SetMessage(0x7F23, "Receive Buffer cleared after buffer overflow");
      return;
    }
    bool close = false;
    const std::string shown = DeviceFailureText(r, text, close);
    record.SetError(r, shown);
    if (close) CloseConnection();
    return;
  }
  // An empty read that coincides with a cleared buffer becomes a 7022 message, after the flow is
  // reset.
  if (record.Type() == rt_None) {
    if (FDevice->ReceiveBufferCleared() || FActualDevice->SerialBufferCleared()) {
      LogInfo(".GetReportStruct Reset nach BufferCleared ###");
      FFlow.OnBufferCleared();
      if (FDevice->PeerType() == ptESP) FActualDevice->ResetLastFPGA();
      record.SetMessage(0x7022, "Buffer cleared");
    }
    return;
  }
  FLastDeviceErrorMessage.clear();
  const int code = record.ReportCode();
  // The code goes to the header check as two bytes, high byte first.
  const std::uint8_t codeBytes[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  FConverter.CheckESPHeader(codeBytes);
  if (IsMeasurementCode(code)) {
    bool ended = false;
    // FFlow may refuse measurements, for example after a 7114 or 7115 start of ignoring. The
    // record is then dropped; ended only decides whether this is logged.
    if (!FFlow.OnMeasurement(ended)) {
      if (ended) LogInfo(".GetReportStruct END ignore Data");
      record.Clear();
      return;
    }
    // The top bit is masked off for decoding and the measurement kind, while the record keeps the
    // full code: 0x8105 decodes as 0x0105.
    const std::uint16_t header = static_cast<std::uint16_t>(code & 0x7FFF);
    // The device time is saved before ValuesToRecord rewrites the record and set again afterwards.
    const std::uint64_t ms = record.DeviceTime();
    if (record.Type() == rt_Int32) {
      const std::string raw = record.DataText();
      TDecodedValues values{};
      const int n = FConverter.Decoder().DecodeESP(
          header, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), values);
      ValuesToRecord(static_cast<std::uint16_t>(code), values, n, record);
    } else if (record.Type() == rt_Double) {
      // Simulator doubles: phases split into whole periods and fraction.
      const auto doubles = record.Doubles();
      const int n = record.ElementCount();
      TDecodedValues values{};
      const TMeasurementKind kind = MeasurementKind(header);
      for (int i = 0; i < n && i < kReportChannels; ++i) {
        auto& v = values[static_cast<std::size_t>(i)];
        v.Value = doubles[static_cast<std::size_t>(i)];
        if (kind == TMeasurementKind::mkPhase) {
          v.IsPhase = true;
          // The value is split by truncation: 3.25 gives whole 3 and fraction 0.25, and -3.25
          // gives -3 and -0.25.
          v.Phase.whole = static_cast<std::int64_t>(v.Value);
          v.Phase.fraction = v.Value - static_cast<double>(v.Phase.whole);
          v.Decimals = 11;
        }
      }
      ValuesToRecord(static_cast<std::uint16_t>(code), values, n, record);
    }
    record.SetDeviceTime(ms);
  } else if (code == 0x7900) {
    for (int i = 1; i <= kReportChannels; ++i) record.SetDecimals(i, 2);
    FConverter.SetWQDReceived(true);
  } else if (code == 0x7901) {
    for (int i = 1; i <= kReportChannels; ++i) record.SetDecimals(i, 3);
  }
}

void TSourceItem::FinishRecord(TVQ_ReportStruct& record, bool native) {
  // Nothing read and nothing kept means nothing to finish.
  if (record.Type() == rt_None) return;
  // A non-negative device time replaces the record's time on every non-error record.
  if (FActualDevice && record.Type() != rt_Error && FActualDevice->DeviceMs() >= 0)
    record.SetDeviceTime(static_cast<std::uint64_t>(FActualDevice->DeviceMs()));
  const int code = record.ReportCode();
  if (native && record.Type() != rt_Error) {
    if (auto* file = dynamic_cast<TVQ_FileDeviceItem*>(FDevice.get())) {
      // During replay, measurements wait the header's interval. Without that option, a 200 ms wait
      // applies until the file has given a time stamp.
      if (FileDataWait && IsMeasurementCode(code)) file->SetWaitMs(FConverter.GetHeaderMs());
      else if (!FileDataWait && !file->TimestampReceived()) file->SetWaitMs(200);
    }
    switch (code) {
      case 0x7001: {
        // The library version is appended to the card's version text. The version header is
        // inserted only when the resulting line differs from the last one.
        std::string text = record.DataText() + " / SW: " + kLibraryVersionText;
        record.SetMessage(0x7001, text);
        const std::string versionLine = record.ReportLine(FFormatSettings.DecimalSeparator);
        if (versionLine != FDeviceVersion) {
          FDeviceVersion = versionLine;
          InsertVersionHeader(versionLine);
        }
        SetIsWQDonly(FActualDevice->IsWQDonly());
        break;
      }
      case 0x7015:
      case 0x7016: {
        const std::uint32_t value = static_cast<std::uint32_t>(record.FirstLong());
        FFlow.OnTimestamp();
        // The 7016 value is in tenths of a second: 12345 sets 1234 received seconds.
        FDevice->SetReceivedSec(code == 0x7015 ? value : value / 10);
        const std::string message = CheckDataFlow(static_cast<std::uint32_t>(code), false);
        if (!message.empty()) {
          // The message is delivered by the next GetReportStruct call as 7F22, ahead of any device
          // read.
          FKeptRecordMessage = message;
          LogInfo(std::string(".GetReportStruct ") + (code == 0x7015 ? "7015" : "7016") +
                  " - Fehlerreport 7F22 aufbewahren: " + message);
        }
        if (code == 0x7016) {
          // A 7016 of 12345 is dropped unless Fsend7016 is set. A 7016 of 12340 is delivered as a
          // 7015 of 1234.
          if (value % 10 != 0) {
            if (!Fsend7016) record.Clear();
          } else {
            record.SetMessage(0x7015, BE32Text(value / 10));
          }
        }
        break;
      }
      case 0x7020: ResetDataFlowChecks("GetReportStruct: header changed -> reset data/timestamp checks"); break;
      case 0x7021:
        LogInfo(".GetReportStruct Do NOT report ChannelSelection data to app");
        record.Clear();
        break;
      case 0x7022:
      case 0x7F23: ResetDataFlowChecks(".GetReportStruct: buffer cleared -> reset data/timestamp checks"); break;
      case 0x7114:
      case 0x7115: {
        const std::uint32_t value = static_cast<std::uint32_t>(record.FirstLong());
        // Ignoring starts only when the stamp matches the last received second. The record itself
        // is dropped either way.
        if (static_cast<std::int64_t>(value) == FDevice->ReceivedSec() && FFlow.StartIgnoring(code == 0x7115) != 0)
          LogInfo(".GetReportStruct START ignore Data");
        record.Clear();
        break;
      }
      case 0x7900: FConverter.SetWQDReceived(true); break;
      case 0x7F21: ResetDataFlowChecks(" 7F21 Data loss  -> reset data/timestamp checks"); break;
      case 0x7F51:
        ResetDataFlowChecks(".GetReportStruct: Re-Sync -> reset data/timestamp checks");
        FActualDevice->ReSync();
        break;
      case 0x7FF2:
        if (record.DataText() != "Scrambler in use!")
          ResetDataFlowChecks(" receive input data overrun -> reset data/timestamp checks");
        else
          LogInfo(" Scrambler in use!");
        break;
      case 0x7FF8:
        FDevice->SetReferenceClockError(false);
        ResetPhaseData();
        break;
      case 0x7FF9: FDevice->SetReferenceClockError(true); break;
      case 0x7FFA:
        // Any user ID other than 255 turns the card's text into a message naming that ID.
        if (FUserID != 255) record.SetMessage(0x7FFA, "UserID " + std::to_string(FUserID) + " already in use");
        break;
      default: break;
    }
  }
  // The switch above may have cleared the record.
  if (record.Type() == rt_None) return;
  if (record.Type() == rt_Error) {
    LogError(".GetReportStruct failed: " + record.DebugText());
    return;
  }
  if (FReportLog && log::Enabled(FLogId)) LogInfo(" " + record.DebugText());
  if (native) {
    const std::uint32_t h = FConverter.Header();
    // The last header is recorded only for a measurement header or 0x7016, never for 0x7015.
    if (h != 0x7015 && (h < 0x7000 || h == 0x7016)) FConverter.SetLastTrvHeader(h);
    // Application data (7F40) is delivered but not written to the recording.
    if (code != 0x7F40) WriteReport(record);
  }
  if (FDevice && FDevice->PeerType() == ptColdfire && IsMeasurementCode(code))
    FDevice->SetTRVChannelCount(record.ElementCount());
}

void TSourceItem::FollowChannelCount(const std::string& line) {
  // A ColdFire card tells its channel count only through its measurements, and the
  // rate command check needs it, whichever form the caller reads them in.
  if (!FDevice || FDevice->PeerType() != ptColdfire) return;
  const TASCIIHeader h = TVQ_ReportConverter::SplitASCIIHeader(line);
  if (!h.Valid || !IsMeasurementCode(h.Code)) return;
  int count = 0;
  // Only the count is needed; the parsed values are discarded.
  if (FdasSindASCIIdaten) LineNumbers(line, FFormatSettings.DecimalSeparator, count);
  else count = std::clamp(FConverter.LastValueCount(), 0, kReportChannels);
  FDevice->SetTRVChannelCount(count);
}

}  // namespace vq

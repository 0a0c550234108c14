// Header checks, packed reports, measurement lines and the text and binary variants.
// Message lines are in report_messages.cpp.
#include "reports/report_converter.hpp"

#include <algorithm>

#include "reports/measurement_lines.hpp"
#include "protocol/report_payload.hpp"
#include "protocol/bytes.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/version.hpp"

namespace vq {

namespace {

// Codes 7114 and 7115 also count as time-stamp/TRV headers, and are dropped from binary output.
constexpr std::uint16_t kCodeRepeatStart = 0x7114;
constexpr std::uint16_t kCodeRepeatEnd = 0x7115;
// Line used in place of raw data when FOptRawData is off; its row gives "; unsupported mode".
constexpr std::uint16_t kCodeUnsupportedMode = 0x7FF0;
// Four code digits, plus ';' and kValueFieldWidth characters for each channel, so a full decoded
// line needs no reallocation.
constexpr std::size_t kLineReserve = 4 + kValueChannels * (1 + kValueFieldWidth);

// A lead byte 0xF0-0xFF marks a packed report; its low nibble is the number of sub-reports minus
// one.
constexpr bool IsPackedLead(std::uint8_t b) { return b >= 0xF0; }

}  // namespace

TVQ_ReportConverter::TVQ_ReportConverter(int logId, std::string dbgTag)
    : FLogId(logId), FDbgTag(std::move(dbgTag)), FDecoder(logId, FDbgTag) {
  // The packed-report copy buffer is reserved here, so that most packed payloads avoid a
  // reallocation in CheckHeader.
  FPacked.reserve(260);
}

void TVQ_ReportConverter::Log(const std::string& text) const { log::Info(FLogId, FDbgTag + text); }

void TVQ_ReportConverter::SetHooks(TVQ_ReportHooks* hooks) { FHooks = hooks; }

// Any other character is ignored and the previous separator stays.
void TVQ_ReportConverter::SetDecimalSeparator(char separator) {
  if (separator == '.' || separator == ',') FDecimalSeparator = separator;
}

// A zero or negative factor is rejected and the old one is kept; the result tells the caller which
// happened.
bool TVQ_ReportConverter::SetCalibFactorFloatToInt(std::int32_t factor) {
  if (factor <= 0) return false;
  FCalibFactorFloatToInt = factor;
  return true;
}

// Values outside 0..2 are ignored.
void TVQ_ReportConverter::SetWQDMode(int mode) {
  if (mode >= 0 && mode <= 2) FWQDMode = mode;
}

void TVQ_ReportConverter::SetConnectionIdentity(TConnectedUserKind ownKind, std::string serverAddress) {
  FOwnKind = ownKind;
  FServerAddress = std::move(serverAddress);
}

// Both headers go back to kNoHeader, so GetHeaderMs returns 0 and HeaderIsAverage returns false
// until the next measurement header.
void TVQ_ReportConverter::ResetPhaseData() {
  FDecoder.Reset();
  FHeader = kNoHeader;
  FDataHeader = kNoHeader;
  FLastTrvHeader = kNoHeader;
  ClearPacked();
}

// A zero FPackCount makes the packed-report calls no-ops until a new packed payload arrives.
void TVQ_ReportConverter::ClearPacked() {
  FPacked.clear();
  FPackLen = 0;
  FPackIndex = 0;
  FPackCount = 0;
}

std::uint32_t TVQ_ReportConverter::GetHeaderMs() const {
  // Uses the last measurement header, which message reports do not overwrite. The result is 0 when
  // there is none, or when HeaderIntervalMs gives no interval.
  if (FDataHeader >= kNoHeader) return 0;
  return HeaderIntervalMs(static_cast<std::uint16_t>(FDataHeader)).value_or(0);
}

bool TVQ_ReportConverter::HeaderIsAverage() const {
  if (FHeader >= kNoHeader) return false;
  // Bits 12-14 of the header. For example, 0x3100 gives mode 3 and counts as an average. Message
  // words 0x7xxx and 0xFxxx give 7, which never does.
  const auto mode = (FHeader >> 12) & 7;
  return mode == 1 || mode == 3 || mode == 5;
}

bool TVQ_ReportConverter::HeaderIsTimestampOrTRV() const {
  // Also true for every measurement header, since those are below 0x7000.
  return FHeader == kCodeTimeStampSeconds || FHeader == kCodeTimeStamp100ms || FHeader == kCodeRepeatStart ||
         FHeader == kCodeRepeatEnd || FHeader < 0x7000;
}

bool TVQ_ReportConverter::IsMeasurementWord(std::uint16_t word) const {
  // ptColdfire marks lost data in bit 15 of a measurement header; ptESP never does.
  return (FPeerType == ptESP ? word : (word & 0x7FFF)) < 0x7000;
}

void TVQ_ReportConverter::SetHeaderState(std::uint16_t word, bool measurement) {
  // Measurement headers lose bit 15 and also update FDataHeader. Message words are kept as they
  // are, so FDataHeader survives message reports.
  FHeader = measurement ? (word & 0x7FFFu) : word;
  if (measurement) FDataHeader = word & 0x7FFFu;
}

// ---- header checks ----

THeaderSplit TVQ_ReportConverter::CheckHeader(std::span<const std::uint8_t> payload, bool simulator) {
  // Any remaining sub-reports of an earlier packed report are dropped as soon as a new payload is
  // checked.
  ClearPacked();
  THeaderSplit s;
  // A packed payload needs its lead byte plus a header word; a plain payload needs just the word.
  if (payload.size() < 2 || (IsPackedLead(payload[0]) && payload.size() < 3)) return s;
  if (!IsPackedLead(payload[0])) {
    s.Word = wire_bytes::LoadBE16(payload.data());
    s.Data = payload.subspan(2);
  } else {
    // Example: lead byte 0xF3 means 4 sub-reports.
    const int count = (payload[0] & 0x0F) + 1;
    // Copied because later sub-reports are read from FPacked by ProcessPackedReport calls, after
    // this payload is gone.
    FPacked.assign(payload.begin(), payload.end());
    FPackHeader = wire_bytes::LoadBE16(FPacked.data() + 1);
    // The bytes after the lead byte and header word are split evenly. Example: 59 bytes with 4
    // sub-reports gives 14 bytes each; a remainder from uneven division belongs to no sub-report.
    FPackLen = (FPacked.size() - 3) / static_cast<std::size_t>(count);
    FPackIndex = 0;
    // The number of sub-reports still to hand out; the first one is returned here.
    FPackCount = count - 1;
    s.Word = FPackHeader;
    s.Data = PackedSubReport(0);
  }
  s.Valid = true;
  s.Measurement = (s.Word & 0x7FFF) < 0x7000;
  FHeader = s.Measurement ? (s.Word & 0x7FFFu) : s.Word;
  if (s.Measurement) FDataHeader = s.Word & 0x7FFFu;

  // Only measurement words carry the lost-data flag in bit 15. The hooks run once per payload,
  // before any line is made.
  if (s.Measurement && (s.Word & 0x8000) != 0) {
    Hooks().LostData();
    Hooks().RestartChecks("Device reports lost data -> reset data/timestamp checks");
    Log(".CheckHeader: Device reports lost data -> reset data/timestamp checks");
  }
  // The check only logs; the data span is returned uncut, and the decoders limit themselves to the
  // first channels.
  const std::size_t width = simulator ? 8 : kColdfireValueSize;
  if (s.Measurement && s.Data.size() / width > kValueChannels) {
    // The decoders take the first 24; more channels than a card has are noise.
    Log(".CheckHeader Measured data too long, " + std::to_string(s.Data.size() / width) +
        " channels reported, truncated to " + std::to_string(kValueChannels) + " channels");
  }
  return s;
}

THeaderSplit TVQ_ReportConverter::CheckESPHeader(std::span<const std::uint8_t> payload) {
  ClearPacked();
  THeaderSplit s;
  // ptESP has no packed form and no lost-data bit, so every word of 0x7000 or more, including
  // 0x8000 and above, is a message.
  if (payload.size() < 2) return s;
  s.Valid = true;
  s.Word = wire_bytes::LoadBE16(payload.data());
  s.Data = payload.subspan(2);
  s.Measurement = s.Word < 0x7000;
  SetHeaderState(s.Word, s.Measurement);
  return s;
}

// Example: "7015;12345" gives code 0x7015 and rest "12345". Fewer than four leading hex digits
// gives an invalid header.
TASCIIHeader TVQ_ReportConverter::SplitASCIIHeader(std::string_view line) {
  TASCIIHeader h;
  if (line.size() < 4) return h;
  unsigned code = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigitValue(line[static_cast<std::size_t>(i)]);
    if (d < 0) return h;
    code = code << 4 | static_cast<unsigned>(d);
  }
  h.Valid = true;
  h.Code = static_cast<std::uint16_t>(code);
  std::string_view rest = line.substr(4);
  if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  h.Rest = Trim(rest);
  return h;
}

TASCIIHeader TVQ_ReportConverter::CheckASCIIHeader(std::string_view line) {
  ClearPacked();
  TASCIIHeader h = SplitASCIIHeader(line);
  // Uses the ptColdfire rule, with bit 15 cleared before the measurement test.
  if (h.Valid) SetHeaderState(h.Code, (h.Code & 0x7FFF) < 0x7000);
  return h;
}

std::span<const std::uint8_t> TVQ_ReportConverter::PackedSubReport(int index) const {
  // Sub-report `index` starts after the 3 lead bytes. With FPackLen taken as the floor of the
  // division in CheckHeader, every index up to count-1 stays inside FPacked.
  const std::size_t at = 3 + static_cast<std::size_t>(index) * FPackLen;
  return std::span<const std::uint8_t>(FPacked).subspan(at, FPackLen);
}

// ---- conversions ----

void TVQ_ReportConverter::ProcessBinReport(std::span<const std::uint8_t> payload, std::string& line) {
  // The line is cleared first, so an invalid payload leaves it empty.
  line.clear();
  const THeaderSplit s = FPeerType == ptESP ? CheckESPHeader(payload) : CheckHeader(payload);
  if (!s.Valid) return;
  ConvertReport(s.Word, s.Data, line);
  FinishReport();
}

// Each call steps to the next sub-report until FPackCount reaches 0; after that it only clears the
// line. A sub-report may still yield an empty line, for example for an lfNone code.
void TVQ_ReportConverter::ProcessPackedReport(std::string& line) {
  line.clear();
  if (FPackCount <= 0) return;
  ++FPackIndex;
  --FPackCount;
  // Lost data belongs to the first sub-report only.
  ConvertReport(static_cast<std::uint16_t>(FPackHeader & 0x7FFF), PackedSubReport(FPackIndex), line);
  FinishReport();
}

void TVQ_ReportConverter::ConvertReport(std::uint16_t word, std::span<const std::uint8_t> data, std::string& line) {
  if (IsMeasurementWord(word)) {
    // The line stays empty when the hook declines the measurement.
    if (Hooks().MeasurementReceived()) MeasurementLine(word, data, line);
  } else {
    MessageLine(word, data, FPeerType, line);
  }
}

void TVQ_ReportConverter::MeasurementLine(std::uint16_t word, std::span<const std::uint8_t> data, std::string& line) {
  const TMeasurementKind kind = MeasurementKind(word);
  // Raw data without the option becomes the 7FF0 message line, with no data.
  if (kind == TMeasurementKind::mkRawData && !FOptRawData) {
    MessageLine(kCodeUnsupportedMode, {}, FPeerType, line);
    return;
  }
  line.reserve(kLineReserve);
  AppendCode(line, word);
  if (kind == TMeasurementKind::mkRawData) {
    AppendRawFields(line, data, FPeerType);
    return;
  }
  const std::uint16_t header = word & 0x7FFF;
  const int count = FPeerType == ptESP ? FDecoder.DecodeESP(header, data, FValues)
                                       : FDecoder.DecodeColdfire(header, data, FValues);
  // Kept so the decoded values of the last line can be read after the call.
  FValueCount = count;
  AppendValueFields(line, FValues, count, FDecimalSeparator);
}

void TVQ_ReportConverter::FinishReport() {
  // Remembers the last measurement, 7016, 7114 or 7115 header. The 7015 seconds stamp is excluded.
  if (HeaderIsTimestampOrTRV() && FHeader != kCodeTimeStampSeconds) FLastTrvHeader = FHeader;
}

void TVQ_ReportConverter::ProcessDemoReport(std::span<const std::uint8_t> payload, std::string& line) {
  line.clear();
  ClearPacked();
  const std::string_view text = wire_bytes::AsText(payload);
  // This path returns early, so FinishReport is not run for a passed-through FHR line.
  if (text.substr(0, 4) == "7902") {  // the device made the FHR line already
    line.assign(text);
    FHeader = 0x7902;
    return;
  }
  if (payload.size() < 2) return;
  const std::uint16_t word = wire_bytes::LoadBE16(payload.data());
  const auto data = payload.subspan(2);
  const bool measurement = (word & 0x7FFF) < 0x7000;
  SetHeaderState(word, measurement);
  // Simulator doubles are used for measurements and for the 7900 counter. Only the counter sets
  // FWQDReceived, and no lost-data hooks run on this path.
  if (measurement || word == 0x7900) {
    if (measurement && !Hooks().MeasurementReceived()) return;
    AppendCode(line, word);
    AppendSimulatorFields(line, word, data, FDecimalSeparator);
    if (!measurement) FWQDReceived = true;
  } else {
    MessageLine(word, data, FPeerType, line);
  }
  FinishReport();
}

void TVQ_ReportConverter::ProcessFPGAReport(std::span<const std::uint8_t> payload, std::string& line) {
  line.clear();
  ClearPacked();
  if (payload.size() < 2) return;
  const std::uint16_t word = wire_bytes::LoadBE16(payload.data());
  const auto data = payload.subspan(2);
  const bool measurement = (word & 0x7FFF) < 0x7000;
  SetHeaderState(word, measurement);
  if (measurement) {
    if (!Hooks().MeasurementReceived()) return;
    // Bit 0 of the header is cleared in the line, as in FPGAStringLine.
    AppendCode(line, static_cast<std::uint16_t>(word & 0xFFFE));
    AppendFPGAFields(line, data, FDecimalSeparator);
  } else {
    // Message rows are always looked up as ptColdfire, whatever FPeerType is.
    MessageLine(word, data, ptColdfire, line);
  }
  FinishReport();
}

// No line is produced; the text line itself is delivered by the caller. This call only updates the
// header state and runs the row's actions and hooks.
void TVQ_ReportConverter::ProcessTxtReport(std::string_view line) {
  const TASCIIHeader h = CheckASCIIHeader(line);
  if (!h.Valid) return;
  if ((h.Code & 0x7FFF) < 0x7000) {
    Hooks().MeasurementReceived();  // the line is delivered anyway; this only counts it
  } else {
    const TReportCodeRow& row = FindReportCode(h.Code, FPeerType);
    std::string_view text = h.Rest;  // "7FF2: text" keeps its ": " in the rest
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    RunActions(row, h.Code, wire_bytes::AsBytes(text), FPeerType, true);
    switch (row.Form) {
      case TLineForm::lfVersion: Hooks().VersionReceived(line); break;
      case TLineForm::lfSeconds:
      case TLineForm::lf100ms: {
        std::uint64_t value = 0;
        bool digits = !h.Rest.empty();
        for (const char c : h.Rest) {
          // Checking before each multiply keeps the value below about 4.3e10, so value * 10 cannot
          // overflow 64 bits. Example: "4294967296" passes the loop and then fails the limit test;
          // "12a" or an empty rest gives no time stamp.
          if (c < '0' || c > '9' || value > 0xFFFFFFFFull) {
            digits = false;
            break;
          }
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && value <= 0xFFFFFFFFull) Hooks().TimeStampReceived(h.Code, static_cast<std::uint32_t>(value));
        break;
      }
      case TLineForm::lfCounterValues:
        // Only a line that starts exactly with "7900;" marks the counter values as received.
        if (line.substr(0, 5) == "7900;") FWQDReceived = true;
        break;
      default: break;
    }
  }
  FinishReport();
}

void TVQ_ReportConverter::ProcessBinReportBinOutput(std::span<const std::uint8_t> payload,
                                                    std::vector<std::uint8_t>& out) {
  out.clear();
  const THeaderSplit s = FPeerType == ptESP ? CheckESPHeader(payload) : CheckHeader(payload);
  if (!s.Valid) return;
  // A packed payload yields its first sub-report as a plain report: its header word, with bit 15
  // as received, followed by its data.
  if (!FPacked.empty()) {
    wire_bytes::AppendBE16(out, s.Word);
    out.insert(out.end(), s.Data.begin(), s.Data.end());
    return;
  }
  // Repeated-data markers produce no output. The version report gets the library's version text
  // appended to a copy of the payload.
  if (s.Word == kCodeRepeatStart || s.Word == kCodeRepeatEnd) return;
  out.assign(payload.begin(), payload.end());
  if (s.Word == kCodeVersion) wire_bytes::AppendText(out, std::string("; DLL: ") + kLibraryVersionText);
}

void TVQ_ReportConverter::ProcessPackedReportBinOutput(std::vector<std::uint8_t>& out) {
  out.clear();
  if (FPackCount <= 0) return;
  ++FPackIndex;
  --FPackCount;
  // Later sub-reports get the header with bit 15 cleared, matching ProcessPackedReport.
  wire_bytes::AppendBE16(out, static_cast<std::uint16_t>(FPackHeader & 0x7FFF));
  const auto sub = PackedSubReport(FPackIndex);
  out.insert(out.end(), sub.begin(), sub.end());
}

}  // namespace vq

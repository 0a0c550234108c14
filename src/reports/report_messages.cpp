// Message lines of the report converter: the forms of the report-code table that need the
// converter's options or the source (time stamps, version, connected users, counter values,
// calibration values, FHR settings, user conflicts), and the actions a message triggers.
#include <algorithm>
#include <cstdio>

#include "reports/counter_values.hpp"
#include "reports/report_converter.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/logger.hpp"
#include "foundation/version.hpp"

namespace vq {

namespace {

// The counter line switches to this message when a 7900 sync error arrives after counter values
// were already delivered.
constexpr std::uint16_t kCodeWQDSyncError = 0x7F90;
// At most this many 4-byte values are shown; further bytes, and a trailing partial group, are
// ignored.
constexpr int kCalibrationValues = 24;

// Fallback text: the payload read as text with control characters trimmed.
void AppendDefault(std::string& line, std::span<const std::uint8_t> data) {
  line += ": ";
  line += TrimControl(wire_bytes::AsText(data));
}

}  // namespace

// Finds the table row for code and peer and runs its actions before any text is built. The row's
// form then picks the builder. lfNone leaves line as it was, lfFHR replaces the whole line, and
// every other form appends to it.
void TVQ_ReportConverter::MessageLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer,
                                      std::string& line) {
  const TReportCodeRow& row = FindReportCode(code, peer);
  // Actions run for every form, lfNone included. textLine is false here, so ReSync and
  // RepeatedData can fire.
  RunActions(row, code, data, peer, false);
  switch (row.Form) {
    case TLineForm::lfNone: return;
    case TLineForm::lfSeconds:
    case TLineForm::lf100ms: TimeStampLine(row, code, data, line); return;
    case TLineForm::lfVersion: VersionLine(code, data, peer, line); return;
    case TLineForm::lfCounterValues: CounterLine(code, data, peer, line); return;
    case TLineForm::lfCalibration: CalibrationLine(code, data, line); return;
    case TLineForm::lfFHR: line = Hooks().FHRLine(data); return;
    case TLineForm::lfConnectedUsers:
      AppendCode(line, code);
      line += "; Connected users:";
      // Any peer other than ptESP is decoded as ptColdfire.
      line += ConnectedUsersText(data, peer == ptESP ? ptESP : ptColdfire, FOwnKind, FServerAddress);
      return;
    case TLineForm::lfUserInUse:
      AppendCode(line, code);
      // 255 means no user was requested, because SetRequestedUserID maps anything outside 1..4 to
      // it, so the card's own text is shown instead.
      if (FUserID != 255) {
        line += ": UserID ";
        line += std::to_string(FUserID);
        line += " already in use";
      } else {
        AppendDefault(line, data);
      }
      return;
    default:
      AppendCode(line, code);
      AppendStaticMessage(line, row, data);
      return;
  }
}

// Each action flag is tested on its own, so one row can trigger several hooks in this fixed order.
// Text lines skip ReSync and RepeatedData.
void TVQ_ReportConverter::RunActions(const TReportCodeRow& row, std::uint16_t code, std::span<const std::uint8_t> data,
                                     TVQ_PeerType peer, bool textLine) {
  if (row.Actions == raNone) return;
  if ((row.Actions & raRestartChecks) != 0) {
    // Checks are kept running only when a non-ESP peer sends exactly this text on a row carrying
    // raScramblerNotice; any other text restarts them.
    const bool notice = (row.Actions & raScramblerNotice) != 0 && peer != ptESP &&
                        TrimControl(wire_bytes::AsText(data)) == "Scrambler in use!";
    if (notice)
      Log(" Scrambler in use! -> no reset of data/timestamp checks");
    else
      Hooks().RestartChecks(row.Reason != nullptr ? row.Reason : "");
  }
  if ((row.Actions & raReSync) != 0 && !textLine) Hooks().ReSync();
  if ((row.Actions & raRefClockClear) != 0) Hooks().ReferenceClockError(false);
  if ((row.Actions & raRefClockSet) != 0) Hooks().ReferenceClockError(true);
  // Needs at least 4 bytes; shorter data skips the hook silently.
  if ((row.Actions & raRepeatedData) != 0 && !textLine && data.size() >= 4)
    Hooks().RepeatedData(code, wire_bytes::LoadBE32(data.data()));
}

void TVQ_ReportConverter::TimeStampLine(const TReportCodeRow& row, std::uint16_t code,
                                        std::span<const std::uint8_t> data, std::string& line) {
  if (data.size() < 4) {  // not a time stamp: shown as a message, not counted
    AppendCode(line, code);
    AppendDefault(line, data);
    return;
  }
  // The stamp is counted before the line is built, so a 7016 that gets replaced by a data-flow
  // message is still counted.
  const std::uint32_t value = wire_bytes::LoadBE32(data.data());
  Hooks().TimeStampReceived(code, value);
  if (row.Form == TLineForm::lfSeconds) {
    AppendCode(line, code);
    line += "; ";
    line += std::to_string(value);
    return;
  }
  // A 100 ms stamp that falls on a whole second is sent as a seconds stamp without the data-flow
  // check. Example: 12340 becomes kCodeTimeStampSeconds with 1234.
  if (value % 10 == 0) {
    AppendCode(line, kCodeTimeStampSeconds);
    line += "; ";
    line += std::to_string(value / 10);
    return;
  }
  // A data-flow message takes priority. Otherwise Send7016 chooses between the raw 7016 line and a
  // placeholder line with an empty code.
  std::string message = Hooks().CheckDataFlow();
  if (!message.empty()) {
    line = std::move(message);
  } else if (Fsend7016) {
    AppendCode(line, code);
    line += "; ";
    line += std::to_string(value);
  } else {
    AppendCode(line, kCodeEmpty);
    line += ";";
  }
}

void TVQ_ReportConverter::VersionLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer,
                                      std::string& line) {
  const std::string_view text = wire_bytes::AsText(data);
  AppendCode(line, code);
  if (peer == ptESP) {
    line += text;
    line += " / SW: ";
  } else {
    // Up to and including the user number that follows "User".
    const auto user = text.find("User");
    // user + 5 keeps "User" and the one character after it, clamped to the text length.
    line += user == std::string_view::npos ? text : text.substr(0, std::min(user + 5, text.size()));
    line += " / ";
  }
  // The hook receives the finished line, library version included.
  line += kLibraryVersionText;
  Hooks().VersionReceived(line);
}

void TVQ_ReportConverter::CounterLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer,
                                      std::string& line) {
  TCounterValues values = DecodeCounterValues(data, peer == ptESP ? ptESP : ptColdfire, FWQDMode);
  // Cleared first so that an error or an empty result leaves no values from the previous 7900.
  FCounterValues.clear();
  if (values.SyncError) {
    // After a counter line has been delivered, a sync error becomes the 7F90 message. Before that,
    // only the first error is logged, and any values still decoded are shown.
    if (FWQDReceived) {
      Log(".ProcessBinData 7900 SyncError -> 7F90");
      MessageLine(kCodeWQDSyncError, {}, peer, line);
      return;
    }
    if (values.LengthError)
      Log(" ignore first 7900 SyncError (Length): " + std::to_string(data.size()));
    else
      Log(" ignore first 7900 SyncError " + std::to_string(values.ErrorRecord + 1));
    // With no values there is nothing to show, and FWQDReceived stays as it was.
    if (values.Values.empty()) return;
  }
  switch (values.Form) {
    case TCounterValues::cfNone: return;
    case TCounterValues::cfCodeOnly: AppendCode(line, code); return;
    case TCounterValues::cfSingle:
      AppendCode(line, code);
      line += "; ";
      AppendCounterField(line, values.Values.front(), FDecimalSeparator);
      break;
    case TCounterValues::cfRecords:
      AppendCode(line, code);
      line += ";";
      std::reverse(values.Values.begin(), values.Values.end());  // the last record first
      for (const double v : values.Values) AppendCounterField(line, v, FDecimalSeparator);
      break;
  }
  // Only cfSingle and cfRecords reach this point; cfNone and cfCodeOnly return without storing
  // values or setting FWQDReceived.
  FCounterValues = std::move(values.Values);
  FWQDReceived = true;
}

void TVQ_ReportConverter::CalibrationLine(std::uint16_t code, std::span<const std::uint8_t> data, std::string& line) {
  AppendCode(line, code);
  line += ";";
  // A block that is all 0x00 or all 0xFF holds no calibration data.
  const bool blank = !data.empty() && (std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; }) ||
                                       std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; }));
  // Example: 100 bytes give min(24, 25) = 24 values, and 10 bytes give 2 values with the last 2
  // bytes dropped.
  const std::size_t count = std::min<std::size_t>(kCalibrationValues, data.size() / 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t raw = wire_bytes::LoadBE32(data.data() + 4 * i);
    const double value =
        blank || raw == 0xFFFFFFFFu ? 0.0 : static_cast<std::int32_t>(raw) / static_cast<double>(FCalibFactorFloatToInt);
    char buffer[64];
    // Each value is padded to at least 14 characters with three decimals and ends with ';'.
    const int n = std::snprintf(buffer, sizeof buffer, "%14.3f;", value);
    if (n <= 0) continue;
    // snprintf returns the length it would have written, so clamping keeps only the characters
    // actually stored.
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1);
    // The '.' is swapped for the configured separator after formatting.
    std::replace(buffer, buffer + length, '.', FDecimalSeparator);
    line.append(buffer, length);
  }
}

}  // namespace vq

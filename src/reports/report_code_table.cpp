/*
 * Holds the compile-time table of report-code rows, the hex-field layouts the rows point to, and
 * the functions that look a row up and write the fixed part of a message line. FindReportCode
 * binary-searches the sorted kRows and filters them by peer mask, falling back to kDefaultRow.
 * AppendStaticMessage then renders the row's form from the data bytes, using AppendHex for fields
 * and single bytes. GapMarkerLine chains both steps for a line that carries no data. A
 * static_assert enforces the ordering the search relies on.
 */
#include "reports/report_code_table.hpp"

#include <algorithm>
#include <array>

#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"

namespace vq {

namespace {

using F = THexField;

// Each layout is {prefix, offset, byte count, minimum digits[, little-endian]}. Here, bytes 0-1
// are shown as "; $" followed by four hex digits.
constexpr F kHex4[] = {{"; $", 0, 2, 4}};
// Bytes 01 02 03 04 give "; $0102, $0304".
constexpr F kHex4Hex4[] = {{"; $", 0, 2, 4}, {", $", 2, 2, 4}};
constexpr F kHex6[] = {{"; $", 0, 3, 6}};
// Four bytes read in reverse order: 01 02 03 04 give "; $04030201".
constexpr F kHex8LittleEndian[] = {{"; $", 0, 4, 8, true}};
// One byte as two digits, then seven 16-bit words at odd offsets, for 15 data bytes in all.
constexpr F k7055[] = {{"; $", 0, 1, 2}, {"; $", 1, 2, 4},  {"; $", 3, 2, 4},  {"; $", 5, 2, 4},
                       {"; $", 7, 2, 4}, {"; $", 9, 2, 4}, {"; $", 11, 2, 4}, {"; $", 13, 2, 4}};
// The last two fields read 4 bytes each but pad only to 4 digits, so larger values show up to 8
// digits.
constexpr F k79A0[] = {{"; $", 0, 1, 2}, {"; $", 1, 2, 4}, {"; $", 3, 4, 4}, {"; $", 7, 4, 4}};
// Space-separated with no '$'. A 32-bit word comes first, then six 16-bit words, covering bytes
// 0-15.
constexpr F k7ADD[] = {{" ", 0, 4, 8},  {" ", 4, 2, 4},  {" ", 6, 2, 4}, {" ", 8, 2, 4},
                       {" ", 10, 2, 4}, {" ", 12, 2, 4}, {" ", 14, 2, 4}};
// Bytes 0 and 2 as two digits each, with byte 1 never shown; the word at offset 3 follows "=$..:
// $".
constexpr F k7E1A[] = {{"; $", 0, 1, 2}, {"=$", 2, 1, 2},  {": $", 3, 2, 4},
                       {"; $", 5, 2, 4}, {"; $", 7, 2, 4}, {"; $", 9, 2, 4}};
// The last field starts at offset 8, so byte 7 is not shown.
constexpr F k7E1B[] = {{"; $", 0, 1, 2}, {"; $", 1, 2, 4}, {"; $", 3, 2, 4}, {"; $", 5, 2, 4}, {"; $", 8, 2, 4}};

using L = TLineForm;
// Short name for the restart action used in the row bit masks.
constexpr std::uint8_t kRestart = raRestartChecks;
// Shared by rows 7022 and 7F23 as their record-path log text.
constexpr const char* kRecordBufferCleared = ".GetReportStruct: buffer cleared -> reset data/timestamp checks";
// Shared by rows 7114 and 7115.
constexpr const char* kRecordRepeatedData = ".GetReportStruct START ignore Data";

// Sorted by code. A code may have one row per peer type.
constexpr TReportCodeRow kRows[] = {
    {0x7000, pmBoth, L::lfSuffix, ";", {}, raNone, nullptr, nullptr, 0},
    {0x7001, pmBoth, L::lfVersion, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7002, pmBoth, L::lfFields, nullptr, kHex4, raNone, nullptr, nullptr, 0},
    {0x7003, pmBoth, L::lfSuffix, "; Block done", {}, raNone, nullptr, nullptr, 0},
    {0x7004, pmBoth, L::lfFields, nullptr, kHex4Hex4, raNone, nullptr, nullptr, 0},
    {0x7005, pmBoth, L::lfFields, nullptr, kHex6, raNone, nullptr, nullptr, 0},
    {0x7015, pmBoth, L::lfSeconds, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7016, pmBoth, L::lf100ms, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7019, pmESP, L::lfFields, nullptr, kHex8LittleEndian, raNone, nullptr, nullptr, 0},
    {0x7020, pmBoth, L::lfFields, nullptr, kHex4, kRestart, "header changed -> reset data/timestamp checks",
     "GetReportStruct: header changed -> reset data/timestamp checks", 0},
    {0x7021, pmBoth, L::lfNone, nullptr, {}, raNone, nullptr,
     ".GetReportStruct Do NOT report ChannelSelection data to app", 0},
    {0x7022, pmBoth, L::lfSuffix, "; Buffer cleared", {}, kRestart, "Buffer cleared -> reset data/timestamp checks",
     kRecordBufferCleared, 0},
    {0x7030, pmBoth, L::lfConnectedUsers, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7040, pmBoth, L::lfDataText, "; ", {}, raNone, nullptr, nullptr, 0},
    {0x7055, pmColdfire, L::lfFields, nullptr, k7055, raNone, nullptr, nullptr, 0},
    {0x7100, pmBoth, L::lfDefault, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7114, pmBoth, L::lfNone, nullptr, {}, raRepeatedData, nullptr, kRecordRepeatedData, 0},
    {0x7115, pmBoth, L::lfNone, nullptr, {}, raRepeatedData, nullptr, kRecordRepeatedData, 0},
    {0x7900, pmBoth, L::lfCounterValues, nullptr, {}, raNone, nullptr, nullptr, 2},
    {0x7901, pmBoth, L::lfCalibration, nullptr, {}, raNone, nullptr, nullptr, 3},
    {0x7902, pmBoth, L::lfFHR, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x79A0, pmColdfire, L::lfFields, nullptr, k79A0, raNone, nullptr, nullptr, 0},
    {0x7ADC, pmColdfire, L::lfHexBytes, nullptr, {}, raNone, nullptr, nullptr, 0},
    {0x7ADD, pmColdfire, L::lfFields, nullptr, k7ADD, raNone, nullptr, nullptr, 0},
    {0x7D1A, pmColdfire, L::lfFields, nullptr, kHex4, raNone, nullptr, nullptr, 0},
    {0x7E1A, pmColdfire, L::lfFields, nullptr, k7E1A, raNone, nullptr, nullptr, 0},
    {0x7E1B, pmColdfire, L::lfFields, nullptr, k7E1B, raNone, nullptr, nullptr, 0},
    {0x7EFF, pmESP, L::lfDataText, "", {}, raNone, nullptr, nullptr, 0},
    {0x7F21, pmColdfire, L::lfSuffix, "", {}, kRestart, " 7F21 Data loss  -> reset data/timestamp checks", nullptr, 0},
    {0x7F21, pmESP, L::lfDefault, nullptr, {}, kRestart, " 7F21 Data loss  -> reset data/timestamp checks", nullptr, 0},
    {0x7F23, pmBoth, L::lfSuffix, "; Receive Buffer cleared after buffer overflow", {}, kRestart,
     "Receive Buffer cleared after buffer overflow -> reset data/timestamp checks", kRecordBufferCleared, 0},
    {0x7F51, pmBoth, L::lfDefault, nullptr, {}, kRestart | raReSync, "Re-Sync -> reset data/timestamp checks",
     ".GetReportStruct: Re-Sync -> reset data/timestamp checks", 0},
    {0x7F90, pmBoth, L::lfSuffix, ": Sync Error with WQD data", {}, raNone, nullptr, nullptr, 0},
    {0x7FF0, pmBoth, L::lfSuffix, "; unsupported mode", {}, raNone, nullptr, nullptr, 0},
    {0x7FF2, pmBoth, L::lfDefault, nullptr, {}, kRestart | raScramblerNotice,
     " receive input data overrun -> reset data/timestamp checks", nullptr, 0},
    {0x7FF8, pmBoth, L::lfDefault, nullptr, {}, raRefClockClear, nullptr, nullptr, 0},
    {0x7FF9, pmBoth, L::lfDefault, nullptr, {}, raRefClockSet, nullptr, nullptr, 0},
    {0x7FFA, pmBoth, L::lfUserInUse, nullptr, {}, raNone, nullptr, nullptr, 0},
};

// Returned for codes without a row, and for rows whose peer mask excludes the asked peer type. Its
// code field of 0 is never shown; callers write the code themselves.
constexpr TReportCodeRow kDefaultRow{0, pmBoth, L::lfDefault, nullptr, {}, raNone, nullptr, nullptr, 0};

// Evaluated at compile time. Equal neighbours are allowed, because one code may have a row per
// peer type, as 0x7F21 does.
constexpr bool RowsSorted() {
  for (std::size_t i = 1; i < std::size(kRows); ++i)
    if (kRows[i - 1].Code > kRows[i].Code) return false;
  return true;
}
static_assert(RowsSorted(), "the lookup searches the rows by code");

// Collects digits least significant first and then pushes them in reverse. The do-while gives 0
// one digit, and the 16-digit cap covers every 64-bit value. Example: 0xAB with minDigits 4
// collects B, A, 0, 0 and appends "00AB".
void AppendHex(std::string& line, std::uint64_t value, int minDigits) {
  char buffer[16];
  int n = 0;
  do {
    buffer[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 16);
  while (n < minDigits && n < 16) buffer[n++] = '0';
  while (n > 0) line.push_back(buffer[--n]);
}

}  // namespace

const TReportCodeRow& FindReportCode(std::uint16_t code, TVQ_PeerType peer) {
  // Any peer type other than ptESP uses the ptColdfire mask.
  const std::uint8_t mask = peer == ptESP ? pmESP : pmColdfire;
  // lower_bound finds the first row with this code; the loop then takes the first equal-code row
  // for the peer. Example: 0x7F21 for ptESP skips the pmColdfire row (mask 2 & 1 = 0) and returns
  // the pmESP row. 0x7019 for ptColdfire has no matching row and gets kDefaultRow.
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), code,
                                    [](const TReportCodeRow& row, std::uint16_t c) { return row.Code < c; });
  for (; it != std::end(kRows) && it->Code == code; ++it)
    if ((it->Peers & mask) != 0) return *it;
  return kDefaultRow;
}

// An explicit RecordLog wins. Otherwise only restart rows fall back to their Reason; for example,
// 0x7F21 logs its data-loss reason, while 0x7FF8 yields nullptr.
const char* RecordLogText(const TReportCodeRow& row) {
  if (row.RecordLog != nullptr) return row.RecordLog;
  return (row.Actions & raRestartChecks) != 0 ? row.Reason : nullptr;
}

std::span<const TReportCodeRow> ReportCodeRows() { return kRows; }

// Always exactly four digits, with leading zeros kept, unlike AppendHex's variable length.
void AppendCode(std::string& line, std::uint16_t code) {
  const char digits[4] = {kHexDigits[code >> 12], kHexDigits[(code >> 8) & 0xF], kHexDigits[(code >> 4) & 0xF],
                          kHexDigits[code & 0xF]};
  line.append(digits, 4);
}

std::string GapMarkerLine(std::uint16_t code) {
  std::string line;
  AppendCode(line, code);
  // Uses the ptColdfire row and empty data. For 7022 and 7F23 this is lfSuffix, so the line is the
  // code plus the row's fixed text.
  AppendStaticMessage(line, FindReportCode(code, ptColdfire), {});
  return line;
}

// Casting to unsigned char keeps bytes 0x80 and above, which would be negative as char. Only space
// and control characters are removed.
std::string_view TrimControl(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) < 33) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 33) text.remove_suffix(1);
  return text;
}

// The data is viewed as text only for lfDataText and the default branch. Forms not listed in the
// switch, such as lfNone or lfVersion, also reach the default: ": " plus the trimmed text.
void AppendStaticMessage(std::string& line, const TReportCodeRow& row, std::span<const std::uint8_t> data) {
  const std::string_view text = wire_bytes::AsText(data);
  switch (row.Form) {
    case L::lfSuffix: line += row.Text; break;
    case L::lfDataText:
      line += row.Text;
      line += text;
      break;
    case L::lfHexBytes:
      for (const std::uint8_t b : data) {
        line.push_back(' ');
        AppendHex(line, b, 2);
      }
      break;
    case L::lfFields:
      for (const THexField& field : row.Fields) {
        // Each field is checked on its own, so a short payload drops only the fields past its end.
        // Example: the field at offset 3 of length 2 is skipped for 4 data bytes, because 3 + 2 >
        // 4.
        if (static_cast<std::size_t>(field.Offset) + field.Bytes > data.size()) continue;
        std::uint64_t value = 0;
        for (int i = 0; i < field.Bytes; ++i) {
          // Big-endian reads bytes from Offset upward. Little-endian reads from the field's last
          // byte down, so the first data byte ends up least significant.
          const int at = field.LittleEndian ? field.Offset + field.Bytes - 1 - i : field.Offset + i;
          value = value << 8 | data[static_cast<std::size_t>(at)];
        }
        line += field.Prefix;
        AppendHex(line, value, field.Digits);
      }
      break;
    case L::lfSeconds:
      // Shown as an unsigned big-endian 32-bit decimal. Fewer than 4 bytes falls through to the
      // default text form.
      if (data.size() >= 4) {
        line += "; ";
        line += std::to_string(wire_bytes::LoadBE32(data.data()));
        break;
      }
      [[fallthrough]];  // too short to be a time stamp: show what came
    default:
      line += ": ";
      line += TrimControl(text);
      break;
  }
}

}  // namespace vq

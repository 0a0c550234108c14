// The report codes of message reports and the form of their report lines, as one table.
//
// Every message code with a line of its own has a row: the form of its line, the fixed text
// or the hexadecimal fields it shows, which peer types use the row, and what the report
// means to the source's data-flow checks. Codes without a row, and rows for the other peer
// type, use the default form: code, ": " and the data text trimmed of characters below 33.
//
// Both forms of a report read the same rows: the line path (the conversion) and the record
// path of the source, which takes the form as the kind of record (no line, no record; a
// version, time stamp or counter record), runs the same actions and logs its own texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/vq_types.hpp"

namespace vq {

enum class TLineForm : std::uint8_t {
  lfDefault,         // code + ": " + trimmed data text
  lfSuffix,          // code + fixed text
  lfNone,            // no line: the report is not delivered
  lfFields,          // code + hexadecimal fields of the data bytes
  lfDataText,        // code + fixed text + the data text as it is
  lfHexBytes,        // code + " " + two hex digits for every data byte
  lfSeconds,         // 7015: "; " + 32-bit decimal
  lf100ms,           // 7016: whole seconds become 7015, the rest goes through the data-flow check
  lfVersion,         // 7001
  lfConnectedUsers,  // 7030
  lfCounterValues,   // 7900
  lfCalibration,     // 7901
  lfFHR,             // 7902
  lfUserInUse,       // 7FFA
};

// What a report means to the source besides its line.
enum TReportAction : std::uint8_t {
  raNone = 0,
  raRestartChecks = 1,     // data-flow and time-stamp checks start again
  raReSync = 2,            // the report device counts a re-synchronisation
  raRefClockClear = 4,     // the reference-clock error is over
  raRefClockSet = 8,       // the card lost its reference clock
  raScramblerNotice = 16,  // ptColdfire "Scrambler in use!" is a notice, not a restart
  raRepeatedData = 32,     // 7114/7115: the card repeats data after a reconnection
};

// One hexadecimal field: prefix, then `Bytes` data bytes from `Offset` as a number of at
// least `Digits` digits (most significant byte first unless `LittleEndian`).
struct THexField {
  const char* Prefix;
  std::uint8_t Offset;
  std::uint8_t Bytes;
  std::uint8_t Digits;
  bool LittleEndian = false;
};

// Peer types a row is for.
enum TPeerMask : std::uint8_t { pmColdfire = 1, pmESP = 2, pmBoth = 3 };

struct TReportCodeRow {
  std::uint16_t Code;
  std::uint8_t Peers;
  TLineForm Form;
  const char* Text;                   // lfSuffix, lfDataText
  std::span<const THexField> Fields;  // lfFields
  std::uint8_t Actions;
  const char* Reason;                 // log text of a restart
  // The record path's log text of the row: its restart reason (nullptr: Reason), the
  // start of skipped repeated data, or the note that the report is not delivered.
  const char* RecordLog;
  std::uint8_t RecordDecimals;        // decimals of every channel of a value record; 0: as decoded
};

// The row of a message code for a peer type (ptUnknown counts as ptColdfire); the default
// row (lfDefault, no actions) for codes without one.
const TReportCodeRow& FindReportCode(std::uint16_t code, TVQ_PeerType peer);
// The log text of a row's restart or note on the record path; nullptr when it has none.
const char* RecordLogText(const TReportCodeRow& row);
// All rows, for tests and documentation.
std::span<const TReportCodeRow> ReportCodeRows();

// The four upper-case hexadecimal digits of a code, or of any 16-bit word a line shows.
void AppendCode(std::string& line, std::uint16_t code);
// Text trimmed of characters below 33 at both ends.
std::string_view TrimControl(std::string_view text);

// The line of a report without data that the library makes itself to mark a gap in the
// stream (7022, 7F23): its code and its row's text.
std::string GapMarkerLine(std::uint16_t code);

// Appends the rest of the line for the forms that need nothing but the row and the data:
// lfDefault, lfSuffix, lfFields, lfDataText, lfHexBytes, lfSeconds. Fields whose bytes
// are not all present are left out.
void AppendStaticMessage(std::string& line, const TReportCodeRow& row, std::span<const std::uint8_t> data);

}  // namespace vq

// vq_reference: prints docs/reference.md, the reference of report codes and card commands,
// from the tables the library itself runs on (report-code rows, command table, header-word
// texts). A test compares its output with the file in the tree, so a change to a table
// that is not carried into the reference fails the build's tests; `cmake --build build
// --target docs-reference` rewrites the file.
//
// The meanings of the codes are the one thing the tables do not hold: they are kept here,
// and the program refuses to run when a table row has no meaning or a meaning no row.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/command_table.hpp"
#include "protocol/vq_header.hpp"
#include "reports/report_code_table.hpp"

namespace {

using namespace vq;

// What each message code of the report-code table tells the reader of a stream.
const std::map<std::uint16_t, const char*> kMeaning = {
    {0x7000, "time tick between whole seconds; the 100 ms stamps (7016) that are not a whole second come out as this line"},
    {0x7001, "version and identity of the card, with the library's version"},
    {0x7002, "a 16-bit value of the card"},
    {0x7003, "a block of data is complete"},
    {0x7004, "two 16-bit values of the card"},
    {0x7005, "a 24-bit value of the card"},
    {0x7015, "time stamp: the card's seconds counter"},
    {0x7016, "100 ms time stamp: whole seconds are shown as 7015, the others as 7000 (as 7016 after Multi_SetSend7016)"},
    {0x7019, "hard-feature word of the card (what its hardware offers)"},
    {0x7020, "the card's settings changed: the new measurement header word"},
    {0x7021, "channel selection data"},
    {0x7022, "a buffer was cleared: data may be missing"},
    {0x7030, "the users connected to a shared card"},
    {0x7040, "text from the card"},
    {0x7055, "values of ColdFire cards, in hexadecimal"},
    {0x7100, "tool values as text"},
    {0x7114, "the card repeats data after a reconnection; the repeated data are left out"},
    {0x7115, "the card repeats data after a reconnection; the repeated data are left out"},
    {0x7900, "counter (WQD) values"},
    {0x7901, "calibration values"},
    {0x7902, "FHR data of the card"},
    {0x79A0, "values of ColdFire cards, in hexadecimal"},
    {0x7ADC, "bytes of ColdFire cards, in hexadecimal"},
    {0x7ADD, "values of ColdFire cards, in hexadecimal"},
    {0x7D1A, "a value of ColdFire cards, in hexadecimal"},
    {0x7E1A, "values of ColdFire cards, in hexadecimal"},
    {0x7E1B, "values of ColdFire cards, in hexadecimal"},
    {0x7EFF, "heartbeat values of the card"},
    {0x7F21, "data loss on the card's link"},
    {0x7F23, "receive buffer cleared after an overflow: data are missing"},
    {0x7F51, "re-synchronisation"},
    {0x7F90, "the counter values lost their synchronisation"},
    {0x7FF0, "a raw-data measurement while the raw-data option is off"},
    {0x7FF2, "the card's input data overran"},
    {0x7FF8, "the reference clock is back"},
    {0x7FF9, "the card lost its reference clock"},
    {0x7FFA, "a shared card has no free user, or the requested user number is taken"},
};

// Lines the library makes itself rather than converting them from card data.
struct TOwnLine {
  // Code and Line are printed into the table as they stand; Line already carries its backticks.
  const char* Code;
  const char* Line;
  const char* Meaning;
};
// Printed after the report-code table without being checked against any library table.
constexpr TOwnLine kOwnLines[] = {
    {"7F22", "`7F22: <text>`", "the data-flow check found a gap: missing time stamps or measurements, with the count"},
    {"7022", "`7022; Buffer cleared`", "the library cleared the source's receive buffer"},
    {"7F23", "`7F23; Receive Buffer cleared after buffer overflow`",
     "the source's receive buffer overflowed and was cleared: data are missing"},
    {"7F40", "`7F40; <data>`", "application data a client of the source's TCP data server sent"},
    {"7FF4", "`7FF4: <text>`", "an error in the timing of the card's measurements (ESP cards); the measurement follows"},
    {"7FF7", "`7FF7: <text>`", "the card sends no measurement data: check its reference clock"},
    {"7F21", "`7F21`", "frames lost on a USB link"},
};

// "%0*X" takes the width from digits and pads with zeros in upper case: Hex(0x300, 4) gives
// "0300", Hex(5, 2) gives "05". Wider values print in full, and 16 bytes hold any unsigned.
std::string Hex(unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}

// Only the two card kinds named here get their own text; any other Peers value reads "all".
const char* Peers(std::uint8_t peers) {
  switch (peers) {
    case pmColdfire: return "ColdFire";
    case pmESP: return "ESP";
    default: return "all";
  }
}

// The line of a row, with placeholders for what the card sends.
std::string LineOf(const TReportCodeRow& row) {
  // Each form adds placeholders after the four-digit code, except lfNone, which returns "(no
  // line)" without backticks.
  const std::string code = Hex(row.Code, 4);
  std::string line = code;
  switch (row.Form) {
    case TLineForm::lfDefault: line += ": <text>"; break;
    case TLineForm::lfSuffix: line += row.Text; break;
    case TLineForm::lfNone: return "(no line)";
    case TLineForm::lfFields:
      // Each field adds its prefix and one h per digit; a field with prefix ";" and 4 digits adds
      // ";hhhh".
      for (const THexField& field : row.Fields) {
        line += field.Prefix;
        line += std::string(static_cast<std::size_t>(field.Digits), 'h');
      }
      break;
    case TLineForm::lfDataText: line += std::string(row.Text) + "<text>"; break;
    case TLineForm::lfHexBytes: line += " hh hh ..."; break;
    case TLineForm::lfSeconds: line += "; <seconds>"; break;
    // Replaces the whole line; its inner "` or `" closes and reopens the backticks added at the
    // end, so the cell shows three code spans.
    case TLineForm::lf100ms: line = "7015; <seconds>` or `7000;` or `7016; <tenths>"; break;
    case TLineForm::lfVersion: line += "<card's version text> / <library version>"; break;
    case TLineForm::lfConnectedUsers: line += "; Connected users:<users>"; break;
    case TLineForm::lfCounterValues: line += ";<value>;<value>..."; break;
    case TLineForm::lfCalibration: line += ";<value>;<value>... (up to 24)"; break;
    case TLineForm::lfFHR: line += " <FHR text>"; break;
    case TLineForm::lfUserInUse: line += ": UserID <n> already in use"; break;
  }
  return "`" + line + "`";
}

// Joins the texts of the action flags with "; " in a fixed order; no flags give an empty cell.
// raScramblerNotice only changes the restart text, so alone it adds nothing.
std::string ActionsOf(const TReportCodeRow& row) {
  std::vector<std::string> parts;
  if ((row.Actions & raRestartChecks) != 0) {
    parts.emplace_back((row.Actions & raScramblerNotice) != 0
                           ? "restarts the data-flow checks (not for ColdFire's \"Scrambler in use!\")"
                           : "restarts the data-flow checks");
  }
  if ((row.Actions & raReSync) != 0) parts.emplace_back("counted as a re-synchronisation");
  if ((row.Actions & raRefClockClear) != 0) parts.emplace_back("clears the reference-clock error");
  if ((row.Actions & raRefClockSet) != 0) parts.emplace_back("sets the reference-clock error");
  if ((row.Actions & raRepeatedData) != 0) parts.emplace_back("the repeated data are skipped");
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// Checks both ways before printing: every table row needs a meaning, and every meaning needs a
// row. All mismatches are named on stderr, and when any exist nothing is printed and main exits 1.
bool PrintReportCodes() {
  bool ok = true;
  std::map<std::uint16_t, bool> seen;
  for (const TReportCodeRow& row : ReportCodeRows()) {
    if (kMeaning.count(row.Code) == 0) {
      std::fprintf(stderr, "vq_reference: report code %s has no meaning here\n", Hex(row.Code, 4).c_str());
      ok = false;
    }
    // A code appearing in several rows is marked again; each of those rows is printed with the
    // same meaning.
    seen[row.Code] = true;
  }
  for (const auto& [code, meaning] : kMeaning) {
    if (!seen.count(code)) {
      std::fprintf(stderr, "vq_reference: meaning of %s, which the table does not have\n", Hex(code, 4).c_str());
      ok = false;
    }
  }
  if (!ok) return false;

  std::printf("| code | cards | line | meaning | effect on the source |\n|---|---|---|---|---|\n");
  // kMeaning.at finds every code here, because the check above returns before printing if a row
  // has no meaning.
  for (const TReportCodeRow& row : ReportCodeRows())
    std::printf("| %s | %s | %s | %s | %s |\n", Hex(row.Code, 4).c_str(), Peers(row.Peers), LineOf(row).c_str(),
                kMeaning.at(row.Code), ActionsOf(row).c_str());
  // A closing row for 7xxx codes that the table does not list.
  std::printf("| other 7xxx | all | `CODE: <text>` | a message of the card, its text trimmed | |\n\n");
  return true;
}

// Every text comes from TVQHeader on words built here, so the reference follows the library's
// decoding.
void PrintHeaderWord() {
  std::printf("| mode (bits 12..14) | codes | measurement |\n|---|---|---|\n");
  // Mode values 0 to 6 in bits 12..14; for each, the code range is the mode bits alone up to those
  // bits with the low 12 bits set, e.g. mode 2 gives 2000..2FFF.
  for (int mode = 0; mode < 7; ++mode) {
    const TVQHeader header(static_cast<std::uint16_t>(mode << 12));
    std::printf("| %d | %s..%s | %s |\n", mode, Hex(static_cast<unsigned>(mode << 12), 4).c_str(),
                Hex(static_cast<unsigned>(mode << 12 | 0x0FFF), 4).c_str(), header.ModeText().c_str());
  }
  std::printf("\n| interval (bits 8..11) | measurement interval | with bit 1 set |\n|---|---|---|\n");
  // For each index in bits 8..11, the header is decoded once alone and once with 0x02 added. For
  // index 3 these are 0300 and 0302; a row appears if either is valid, with "-" for the invalid
  // one.
  for (int index = 0; index < 16; ++index) {
    const TVQHeader plain(static_cast<std::uint16_t>(index << 8));
    const TVQHeader extended(static_cast<std::uint16_t>(index << 8 | 0x02));
    if (!plain.IntervalIndexValid() && !extended.IntervalIndexValid()) continue;
    std::printf("| %X | %s | %s |\n", static_cast<unsigned>(index),
                plain.IntervalIndexValid() ? plain.IntervalText().c_str() : "-",
                extended.IntervalIndexValid() ? extended.IntervalText().c_str() : "-");
  }
  // The values of the example sentence are also decoded by TVQHeader, so they cannot drift from
  // the tables above.
  const TVQHeader example(0x0300);
  std::printf("\nFor example `7020; $0300` announces the header word 0300: %s, every %s, %s, scrambler %s,"
              " dithering %s.\n\n",
              example.ModeText().c_str(), example.IntervalText().c_str(), example.BandText().c_str(),
              example.ScramblerText().c_str(), example.DitheringText().c_str());
}

const char* ParamText(TVQ_CommandParam param) {
  using P = TVQ_CommandParam;
  switch (param) {
    case P::None: return "";
    case P::MemoryAddress: return "bytes 3..6: an address in the card's memory map";
    case P::FlashRead: return "a memory address, then a count of at most 80 hex";
    case P::FRAMWrite: return "bytes 3..6: an FRAM address below 800 hex or in the calibration area, then the data";
    case P::FRAMRead: return "bytes 3..6: an FRAM address, then the count 80 hex";
    case P::NVSWrite: return "`b` and a 128-byte blob, `i` and an integer, or `s` and a string (below 45 bytes in all)";
    case P::ConnectedUsers: return "byte 3 is 01";
    case P::Slot: return "byte 3: the slot, 1..10";
    case P::ExternalRAM: return "bytes 3..6: an address in 30000000..3007FFFF";
    case P::FHRSlice: return "byte 2: the slice, 1..4";
    case P::ChannelCount: return "byte 2: the channel count, 12..23 (0C..17 hex)";
    case P::DAC: return "alone, or with a 24-bit value";
    case P::Resumption: return "byte 2 is `s`";
  }
  // Reached only by a value that matches no case.
  return "";
}

// Every answer kind that changes the settings shares one text.
const char* AnswerText(TCmdResponseType answer) {
  switch (answer) {
    case crt_none: return "";
    case crt_interval:
    case crt_mode:
    case crt_scrambler:
    case crt_channel:
    case crt_phaseReset: return "7020 or the next measurement";
    case crt_login: return "the login answer";
    case crt_ReadNVS: return "the NVS entry (7019, 7901 or 7902)";
  }
  return "";
}

const char* SimulText(TVQ_SimulAction action) {
  using S = TVQ_SimulAction;
  switch (action) {
    case S::Unknown: return "refused";
    case S::Unsupported: return "refused (not simulated)";
    case S::Ignore: return "taken, no effect";
    case S::Version:
    case S::ReadCalibration:
    case S::PhaseReset:
    case S::ReSync:
    case S::Interval:
    case S::ChannelCount:
    case S::Mode:
    case S::Scrambler:
    case S::FHRSlice:
    case S::DAC:
    case S::FRAMWrite: return "simulated";
  }
  return "";
}

// The six text columns of a command row; the defaulted == compares all of them, which lets
// PrintCommands merge neighbouring codes that read alike.
struct TCommandLine {
  std::string Name, Length, Param, Answer, Pause, Simul;
  bool operator==(const TCommandLine&) const = default;
};

// sample is taken by value: it is padded with zeros to MinLength, so the delay helper sees the
// shortest command the code accepts. Length reads "n" or "min..max", and Pause holds the ColdFire
// delay, then the ESP one.
TCommandLine Describe(const TVQ_CommandInfo& info, std::vector<std::uint8_t> sample) {
  TCommandLine line;
  line.Name = info.Name;
  line.Length = info.MinLength == info.MaxLength ? std::to_string(info.MinLength)
                                                 : std::to_string(info.MinLength) + ".." + std::to_string(info.MaxLength);
  line.Param = ParamText(info.Param);
  line.Answer = AnswerText(info.Answer);
  sample.resize(info.MinLength, 0);
  line.Pause = std::to_string(CommandDelayMs(sample, ptColdfire)) + " / " + std::to_string(CommandDelayMs(sample, ptESP));
  // The one-byte behaviour applies when one byte suffices. If a code also takes more bytes and
  // behaves differently then, both are shown, e.g. "taken, no effect (longer: simulated)".
  std::string simul = info.MinLength == 1 ? SimulText(info.SimulOneByte) : SimulText(info.SimulLonger);
  if (info.MinLength == 1 && info.MaxLength > 1 && info.SimulLonger != info.SimulOneByte)
    simul += std::string(" (longer: ") + SimulText(info.SimulLonger) + ")";
  line.Simul = simul;
  return line;
}

// Consecutive codes that read alike share one row.
void PrintCommands(bool extended) {
  std::printf("| %s | command | bytes | parameters | confirmed by (ESP) | pause after, ms (ColdFire / ESP) | DemoData |\n",
              extended ? "bytes" : "code");
  std::printf("|---|---|---|---|---|---|---|\n");
  // Codes 00..7F for one-byte commands, 00..FF after the extended prefix.
  const int last = extended ? 0xFF : 0x7F;
  // first is the first code of the open run (-1: none), and current is its row text.
  int first = -1;
  TCommandLine current;
  // Prints the open run from first to end and closes it; with no open run it does nothing, so
  // repeated calls are harmless.
  auto flush = [&](int end) {
    if (first < 0) return;
    // Extended codes show the prefix byte as "85 " before the code.
    std::string codes = extended ? "85 " + Hex(static_cast<unsigned>(first), 2) : Hex(static_cast<unsigned>(first), 2);
    if (end != first) codes += ".." + Hex(static_cast<unsigned>(end), 2);
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", codes.c_str(), current.Name.c_str(), current.Length.c_str(),
                current.Param.c_str(), current.Answer.c_str(), current.Pause.c_str(), current.Simul.c_str());
    first = -1;
  };
  for (int code = 0; code <= last; ++code) {
    const TVQ_CommandCode key{extended, static_cast<std::uint8_t>(code), false};
    const TVQ_CommandInfo& info = DescribeCommand(key);
    if (!info.Known()) {
      // An unknown code ends any open run at the previous code, so a row never spans a gap.
      flush(code - 1);
      continue;
    }
    std::vector<std::uint8_t> sample;
    // The sample holds the bytes as sent: the prefix and then the code for extended commands.
    if (extended) sample = {kExtendedPrefix, static_cast<std::uint8_t>(code)};
    else sample = {static_cast<std::uint8_t>(code)};
    const TCommandLine line = Describe(info, sample);
    // A row that differs ends the run. Example: codes 10..12 read alike and 13 differs, so a row
    // "10..12" is printed and 13 starts a new run.
    if (first >= 0 && !(line == current)) flush(code - 1);
    if (first < 0) {
      first = code;
      current = line;
    }
  }
  // Closes the run still open at the last code.
  flush(last);
  std::printf("\n");
}

// What each one-byte setting sets, from the same helpers the library and the simulator use.
void PrintSettings() {
  std::printf("| code | sets |\n|---|---|\n");
  for (int code = 0; code <= 0x7F; ++code) {
    const TVQ_CommandCode key{false, static_cast<std::uint8_t>(code), false};
    const TVQ_CommandInfo& info = DescribeCommand(key);
    // Only known codes that take exactly one byte; longer forms carry their value in later bytes.
    if (!info.Known() || info.MaxLength != 1) continue;
    const std::uint8_t byte = static_cast<std::uint8_t>(code);
    std::string sets;
    switch (info.Kind) {
      case TVQ_CommandKind::Interval: {
        // The interval index goes into bits 8..11 so TVQHeader gives its text; an invalid index
        // leaves sets empty and the code gets no row.
        const TVQHeader header(static_cast<std::uint16_t>(IntervalIndexOf(key) << 8));
        if (header.IntervalIndexValid()) sets = "measurement interval " + header.IntervalText();
        break;
      }
      case TVQ_CommandKind::ChannelCount:
        // An empty result skips the code; one channel gets the singular.
        if (const auto n = ChannelCountOf(std::span<const std::uint8_t>(&byte, 1)))
          sets = std::to_string(*n) + (*n == 1 ? " channel" : " channels");
        break;
      case TVQ_CommandKind::Mode:
      case TVQ_CommandKind::RawDataMode: {
        // The mode goes into bits 12..14 so the header's mode text can name it.
        const TVQHeader header(static_cast<std::uint16_t>(ModeOf(key) << 12));
        if (header.ModeValid()) sets = "mode " + header.ModeText();
        // The library passes it on only when the application asked for raw data.
        if (info.Kind == TVQ_CommandKind::RawDataMode) sets += " (sent only after Multi_Option(4711), the raw-data option)";
        break;
      }
      case TVQ_CommandKind::Scrambler:
        // Setting 0 reads "scrambler off", any other its number.
        if (const auto s = ScramblerSettingOf(key)) sets = *s == 0 ? "scrambler off" : "scrambler setting " + std::to_string(*s);
        break;
      default: break;
    }
    // Kinds not handled above, and codes whose setting is invalid, print no row.
    if (!sets.empty()) std::printf("| %s | %s |\n", Hex(byte, 2).c_str(), sets.c_str());
  }
  std::printf("\n");
}

}  // namespace

// Writes the whole reference to stdout in document order. If the report-code check fails, main
// returns 1 after the sections before it have already been printed.
int main() {
  std::printf(
      "# Report codes and card commands\n\n"
      "This reference is printed by `vq_reference` from the tables the library runs on; a test fails\n"
      "when it differs from them (`cmake --build build --target docs-reference` rewrites it).\n\n"
      "## Report lines\n\n"
      "A report line starts with four upper-case hexadecimal digits, the report code, followed by the\n"
      "report's fields, separated by `;`. Python's `report.code` is that number and prints in the same\n"
      "four digits. Codes below 7000 are measurements, 7000 and above messages. Numbers with a fraction\n"
      "use the source's decimal separator.\n\n"
      "### Measurements\n\n"
      "The code of a measurement line is the card's measurement header word; one field per channel\n"
      "follows, a 26-character number right-aligned. Bit 15 of the word (8000 added to the code) says\n"
      "the card lost data before this report. The word's bits: 12..14 the mode, 8..11 the interval (bit\n"
      "1 extends it), 6..7 the filter, 5 the 5 MHz measurement frequency, 4..5 the scrambler, 3\n"
      "dithering, 2 broadband, 0 the FPGA bit.\n\n");
  PrintHeaderWord();
  std::printf(
      "### Messages\n\n"
      "In the lines, `h` stands for one hexadecimal digit, `<...>` for what the card sends. The effect\n"
      "on the source is what the library does besides delivering the line: the data-flow checks count\n"
      "time stamps and measurements and report gaps as 7F22.\n\n");
  if (!PrintReportCodes()) return 1;
  std::printf("Lines the library adds itself:\n\n| code | line | meaning |\n|---|---|---|\n");
  // Printed after the report-code table, so they appear only when its check passed.
  for (const TOwnLine& own : kOwnLines) std::printf("| %s | %s | %s |\n", own.Code, own.Line, own.Meaning);
  std::printf(
      "\n## Card commands\n\n"
      "A command is a few bytes, written in hexadecimal: `vqtool send DemoData 23`, `vqtool stream\n"
      "--cmd 3F0C`, `src.send(b\"\\x23\")` in Python, `Multi_SendCommand` in C. Bit 7 of the first byte\n"
      "(80 added) asks the card to clear its transmit buffer first. Whether a card takes a command also\n"
      "depends on its generation, its firmware and the library's options; a refused command returns 11\n"
      "with the reason. The library keeps the pause a card needs after a command before it sends the\n"
      "next; commands a card confirms wait for the confirmation. The last column says what the\n"
      "built-in simulator (`DemoData`) does with the command.\n\n"
      "### One-byte codes\n\n");
  PrintCommands(false);
  std::printf("### What the settings set\n\n");
  PrintSettings();
  std::printf("### Extended commands (85 and a code)\n\n");
  PrintCommands(true);
  std::printf("Codes not listed are unknown to the cards and refused.\n");
  return 0;
}

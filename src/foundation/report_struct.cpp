/*
 * Holds one report as a fixed byte record: a head with type, result, code, length and device
 * milliseconds, then a data area and a per-channel decimals block. Setters go through StartRecord,
 * which fills the head, clears the decimals and drops both cached texts, then copy their payload.
 * Oversized input turns the record into a BadFormat error instead. Readers clamp Length to the
 * data area and rebuild the report line or debug text only after an invalidation or, for the
 * report line, a new separator.
 */
#include "foundation/report_struct.hpp"

#include <cstdio>
#include <cstring>

#include "foundation/text_format.hpp"

namespace vq {

namespace {
// Head layout in FIntern. Code, length and time are copied in host byte order, while message
// payloads such as the 100 ms stamp are big-endian.
constexpr int kTypeOffset = 0;
constexpr int kResultOffset = 1;
constexpr int kCodeOffset = 2;
constexpr int kLengthOffset = 4;
constexpr int kTimeOffset = 8;

// Codes whose message bytes are shown as text rather than numbers.
bool IsTextMessageCode(int code) {
  // 0x7902 counts as text here but not in IsDebugTextCode; every code from 0x7FF0 up is text in
  // both.
  switch (code) {
    case 0x7001: case 0x7022: case 0x7030: case 0x7902: case 0x7F23: case 0x7F40: return true;
    default: return code >= 0x7FF0;
  }
}

bool IsDebugTextCode(int code) {
  switch (code) {
    case 0x7001: case 0x7022: case 0x7030: case 0x7F23: case 0x7F40: return true;
    default: return code >= 0x7FF0;
  }
}

// snprintf writes '.', so the chosen separator replaces every dot; with '.' the text comes back
// unchanged.
std::string WithSeparator(std::string text, char separator) {
  if (separator != '.')
    for (auto& c : text)
      if (c == '.') c = separator;
  return text;
}

// Codes 0x7900 and 0x7901 print the raw value with 2 and 3 decimals. Any other code is divided by
// 1000 and printed with 11 decimals, so 1234.5 becomes 1.23450000000, right-aligned in 22 columns.
std::string FormatDouble(int code, double value, char separator) {
  char buf[96];
  if (code == 0x7900) std::snprintf(buf, sizeof buf, "%13.2f", value);
  else if (code == 0x7901) std::snprintf(buf, sizeof buf, "%14.3f", value);
  else std::snprintf(buf, sizeof buf, "%22.11f", value / 1000.0);
  return WithSeparator(buf, separator);
}
}  // namespace

// Every change to head, data or decimals must pass through here, or DebugText and ReportLine
// return stale text.
void TVQ_ReportStruct::InvalidateTexts() const {
  FDbgValid = false;
  FLogValid = false;
  FDbgString.clear();
  FLogString.clear();
}

void TVQ_ReportStruct::Clear() {
  FIntern.fill(0);
  InvalidateTexts();
}

// Stored in host byte order; Length() reads it back the same way.
void TVQ_ReportStruct::SetLength(int length) {
  const auto l = static_cast<std::int32_t>(length);
  std::memcpy(&FIntern[kLengthOffset], &l, 4);
}

// The data area is not cleared: bytes past the new length keep the previous record's content, and
// readers never look past Length().
void TVQ_ReportStruct::StartRecord(TVQ_ReportType type, std::uint16_t code, int length) {
  InvalidateTexts();
  FIntern[kTypeOffset] = type;
  FIntern[kResultOffset] = 0;
  std::memcpy(&FIntern[kCodeOffset], &code, 2);
  SetLength(length);
  std::memset(&FIntern[kReportDecimalsOffset], 0, kReportChannels);
}

void TVQ_ReportStruct::SetError(TVQ_Result result, std::string_view text) {
  // A text that is too long is replaced by a short BadFormat text naming its length, such as
  // "Error text too long (5000)".
  if (text.size() > static_cast<std::size_t>(kReportDataMax)) {
    const std::string replaced = "Error text too long (" + std::to_string(text.size()) + ")";
    SetError(VQ_Err_BadFormat, replaced);
    return;
  }
  StartRecord(rt_Error, 0, static_cast<int>(text.size()));
  FIntern[kResultOffset] = result;
  // The whole data area is zeroed first, so zero bytes follow the text.
  std::memset(&FIntern[kReportDataOffset], 0, kReportDataMax);
  std::memcpy(&FIntern[kReportDataOffset], text.data(), text.size());
}

void TVQ_ReportStruct::SetMessage(std::uint16_t code, std::string_view bytes) {
  // An oversized message becomes an error record rather than being cut.
  if (bytes.size() > static_cast<std::size_t>(kReportDataMax)) {
    SetError(VQ_Err_BadFormat, "Message too long (" + std::to_string(bytes.size()) + ")");
    return;
  }
  StartRecord(rt_Message, code, static_cast<int>(bytes.size()));
  std::memcpy(&FIntern[kReportDataOffset], bytes.data(), bytes.size());
  // Texts longer than 384 bytes reach into the decimals block; the setter's own
  // clearing must not cut them, so the bytes are written after it.
}

void TVQ_ReportStruct::SetDoublesFromBytes(std::uint16_t code, std::string_view bytes) {
  // Raw doubles must fill whole 8-byte values: 24 bytes give 3 values, while 20 bytes are refused
  // as an error.
  if (bytes.size() > static_cast<std::size_t>(kReportDataMax) || bytes.size() % 8 != 0) {
    SetError(VQ_Err_BadFormat, "Invalid data len " + std::to_string(bytes.size()));
    return;
  }
  StartRecord(rt_Double, code, static_cast<int>(bytes.size()));
  std::memcpy(&FIntern[kReportDataOffset], bytes.data(), bytes.size());
}

void TVQ_ReportStruct::SetDoubles(std::uint16_t code, int count, const std::array<double, kReportChannels>& values) {
  count = std::max(0, std::min(count, kReportChannels));
  StartRecord(rt_Double, code, 8 * count);
  std::memcpy(&FIntern[kReportDataOffset], values.data(), static_cast<std::size_t>(8 * count));
}

void TVQ_ReportStruct::SetPhases(std::uint16_t code, int count,
                                 const std::array<TVQ_PhaseValue, kReportChannels>& values) {
  // 16 bytes per phase, matching the packed TVQ_PhaseValue size.
  count = std::max(0, std::min(count, kReportChannels));
  StartRecord(rt_Phase, code, 16 * count);
  std::memcpy(&FIntern[kReportDataOffset], values.data(), static_cast<std::size_t>(16 * count));
}

void TVQ_ReportStruct::SetInt32Values(std::uint16_t code, int n, std::span<const std::uint8_t> block) {
  // Each channel holds two int32 values, so n channels give 8*n bytes, cut to what block holds:
  // n=3 with a 16-byte block stores 16 bytes, which is four values.
  n = std::max(0, std::min(n, kReportChannels));
  const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(8 * n), block.size());
  StartRecord(rt_Int32, code, static_cast<int>(bytes));
  std::memcpy(&FIntern[kReportDataOffset], block.data(), bytes);
}

void TVQ_ReportStruct::Set100msStamp(std::uint32_t value) {
  // Stored big-endian so FirstLong reads it back: 0x01020304 becomes bytes 01 02 03 04 and reads
  // as 16909060.
  const char be[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                      static_cast<char>(value >> 8), static_cast<char>(value)};
  SetMessage(0x7016, std::string_view(be, 4));
}

void TVQ_ReportStruct::SetDeviceTime(std::uint64_t ms) {
  // Only the debug text shows the device time, so the report line cache stays valid.
  std::memcpy(&FIntern[kTimeOffset], &ms, 8);
  FDbgValid = false;
  FDbgString.clear();
}

void TVQ_ReportStruct::SetDecimals(int channel, std::uint8_t decimals) {
  // Channels are 1-based; 0 or anything above kReportChannels is ignored.
  if (channel < 1 || channel > kReportChannels) return;
  FIntern[static_cast<std::size_t>(kReportDecimalsOffset + channel - 1)] = decimals;
  InvalidateTexts();
}

TVQ_Result TVQ_ReportStruct::Result() const {
  // Only error records carry a result; every other type reports VQ_No_Err.
  return Type() == rt_Error ? static_cast<TVQ_Result>(FIntern[kResultOffset]) : VQ_No_Err;
}

int TVQ_ReportStruct::ReportCode() const {
  // -1 marks records without a code: empty ones and errors, whose code field StartRecord sets to
  // 0.
  if (Type() == rt_None || Type() == rt_Error) return -1;
  std::uint16_t code = 0;
  std::memcpy(&code, &FIntern[kCodeOffset], 2);
  return code;
}

int TVQ_ReportStruct::Length() const {
  std::int32_t l = 0;
  std::memcpy(&l, &FIntern[kLengthOffset], 4);
  // A record that arrived from outside must never make a reader leave the data area.
  return std::max(0, std::min<int>(l, kReportDataMax));
}

std::uint64_t TVQ_ReportStruct::DeviceTime() const {
  std::uint64_t ms = 0;
  std::memcpy(&ms, &FIntern[kTimeOffset], 8);
  return ms;
}

std::string TVQ_ReportStruct::DataText() const {
  return std::string(reinterpret_cast<const char*>(&FIntern[kReportDataOffset]), static_cast<std::size_t>(Length()));
}

int TVQ_ReportStruct::FirstWord() const {
  // Big-endian value of the first two data bytes, or -1 when fewer are present.
  if (Length() < 2) return -1;
  return (FIntern[kReportDataOffset] << 8) | FIntern[kReportDataOffset + 1];
}

std::int64_t TVQ_ReportStruct::FirstLong() const {
  // Big-endian 32-bit value built in 64 bits, so it is never negative and -1 only means fewer than
  // four bytes.
  if (Length() < 4) return -1;
  const auto* d = &FIntern[kReportDataOffset];
  return (static_cast<std::int64_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
}

std::int64_t TVQ_ReportStruct::TimeStampValue() const {
  const int code = ReportCode();
  // Only the two timestamp codes yield a value; any other code gives -1.
  return (code == 0x7015 || code == 0x7016) ? FirstLong() : -1;
}

int TVQ_ReportStruct::ElementCount() const {
  int size = 0;
  switch (Type()) {
    case rt_Phase: size = 16; break;
    case rt_Double: size = 8; break;
    case rt_Int32: size = 4; break;
    default: return 0;
  }
  // A length that is not a whole number of elements gives 0: a 40-byte phase record has no
  // elements, while 48 bytes give 3.
  const int len = Length();
  return len % size == 0 ? len / size : 0;
}

std::array<double, kReportChannels> TVQ_ReportStruct::Doubles() const {
  // Zero-filled and copied into only for a matching type, so a record of another type reads as all
  // zeros.
  std::array<double, kReportChannels> out{};
  if (Type() == rt_Double)
    std::memcpy(out.data(), &FIntern[kReportDataOffset],
                static_cast<std::size_t>(std::min(ElementCount(), kReportChannels) * 8));
  return out;
}

std::array<TVQ_PhaseValue, kReportChannels> TVQ_ReportStruct::Phases() const {
  std::array<TVQ_PhaseValue, kReportChannels> out{};
  if (Type() == rt_Phase)
    std::memcpy(static_cast<void*>(out.data()), &FIntern[kReportDataOffset],
                static_cast<std::size_t>(std::min(ElementCount(), kReportChannels) * 16));
  return out;
}

std::array<std::int32_t, 2 * kReportChannels> TVQ_ReportStruct::Int32Values() const {
  std::array<std::int32_t, 2 * kReportChannels> out{};
  if (Type() == rt_Int32)
    std::memcpy(out.data(), &FIntern[kReportDataOffset],
                static_cast<std::size_t>(std::min(ElementCount(), 2 * kReportChannels) * 4));
  return out;
}

std::array<std::uint8_t, kReportChannels> TVQ_ReportStruct::Decimals() const {
  std::array<std::uint8_t, kReportChannels> out{};
  std::memcpy(out.data(), &FIntern[kReportDecimalsOffset], kReportChannels);
  return out;
}

std::string TVQ_ReportStruct::BuildReportLine(char separator) const {
  const TVQ_ReportType type = Type();
  if (type == rt_None) return {};
  // Error lines carry the result name and text, with no code.
  if (type == rt_Error) return "ERROR " + ResultName(Result()) + ": " + DataText();
  const int code = ReportCode();
  std::string line = IntToHex(static_cast<std::uint32_t>(code), 4);
  // Text from code 0x7001 follows the code directly, without "; ".
  if (code != 0x7001) line += "; ";
  switch (type) {
    case rt_Message: {
      const std::string data = DataText();
      // Text codes are checked before the 2- and 4-byte cases, so a 2-byte text message still
      // prints as text here, while DebugText checks sizes first. Timestamps print in decimal, and
      // a stamp too short to read prints as 0.
      if (IsTextMessageCode(code)) line += data;
      else if (code == 0x7015 || code == 0x7016) line += std::to_string(FirstLong() < 0 ? 0 : FirstLong());
      else if (data.size() == 2) line += IntToHex(static_cast<std::uint32_t>(FirstWord()), 4);
      else if (data.size() == 4) line += IntToHex(static_cast<std::uint64_t>(FirstLong()), 8);
      else line += BytesToHex(data);
      break;
    }
    case rt_Phase: {
      const auto phases = Phases();
      const auto decimals = Decimals();
      for (int i = 0; i < ElementCount() && i < kReportChannels; ++i) {
        if (i > 0) line += "; ";
        // Each channel's decimals come from the decimals block, which StartRecord zeroes; ToText
        // raises 0 to 7, so an unset channel prints 7 decimals.
        line += phases[static_cast<std::size_t>(i)].ToText(decimals[static_cast<std::size_t>(i)], separator);
      }
      break;
    }
    case rt_Double: {
      const auto values = Doubles();
      for (int i = 0; i < ElementCount() && i < kReportChannels; ++i) {
        if (i > 0) line += "; ";
        line += FormatDouble(code, values[static_cast<std::size_t>(i)], separator);
      }
      break;
    }
    case rt_Int32: {
      const auto values = Int32Values();
      for (int i = 0; i < ElementCount() && i < 2 * kReportChannels; ++i) {
        if (i > 0) line += "; ";
        line += IntToHex(static_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]), 8);
      }
      break;
    }
    default: break;
  }
  return line;
}

const std::string& TVQ_ReportStruct::ReportLine(char separator) const {
  // The cache is also keyed on the separator, so asking with ',' after '.' rebuilds it. The
  // returned reference stays valid until the next rebuild or invalidation.
  if (!FLogValid || FLogSeparator != separator) {
    FLogString = BuildReportLine(separator);
    FLogSeparator = separator;
    FLogValid = true;
  }
  return FLogString;
}

const std::string& TVQ_ReportStruct::DebugText() const {
  if (FDbgValid) return FDbgString;
  const TVQ_ReportType type = Type();
  std::string text = ReportTypeName(type);
  if (type == rt_Error) {
    text += " " + ResultName(Result()) + ": " + DataText();
  } else if (type != rt_None) {
    const int code = ReportCode();
    // The device milliseconds are always grouped with '.', whatever separator the report line
    // uses.
    text += " ms=" + WithThousands(static_cast<std::int64_t>(DeviceTime()), '.') + " header=0x" +
            IntToHex(static_cast<std::uint32_t>(code), 4) + " len=" + std::to_string(Length());
    if (type == rt_Message) {
      const std::string data = DataText();
      if (data.size() == 2) text += " 0x" + IntToHex(static_cast<std::uint32_t>(FirstWord()), 4);
      else if (data.size() == 4) text += " 0x" + IntToHex(static_cast<std::uint64_t>(FirstLong()), 8);
      else if (IsDebugTextCode(code)) text += " " + data;
      else text += " " + BytesToHex(data);
    } else if (type == rt_Phase) {
      text += " Phases: ";
      const auto phases = Phases();
      // Phases here always use 7 decimals and '.', ignoring the decimals block.
      for (int i = 0; i < ElementCount(); ++i) text += " " + phases[static_cast<std::size_t>(i)].ToText(7);
    } else if (type == rt_Double) {
      text += " Doubles:";
      const auto values = Doubles();
      for (int i = 0; i < ElementCount(); ++i) text += " " + ShortestFloat(values[static_cast<std::size_t>(i)]);
    } else if (type == rt_Int32) {
      text += " Int32:  ";
      const auto values = Int32Values();
      for (int i = 0; i < ElementCount(); ++i)
        text += " " + IntToHex(static_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]), 8);
    }
  }
  FDbgString = std::move(text);
  FDbgValid = true;
  return FDbgString;
}

}  // namespace vq

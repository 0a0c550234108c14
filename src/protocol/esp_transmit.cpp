/*
 * Parses, checks, converts, builds and describes ptESP transmit reports. ParseTransmitReport
 * combines header parsing with the magic and value-count check. Its TTransmitReport holds spans
 * into the caller's bytes, so those bytes must outlive the report. ConvertTransmitReport maps each
 * report type to a report payload through BuildReportPayload, and falls back to a hex dump for
 * anything it cannot map. BuildTransmitReport and the message builders go the other way and set
 * the checksum byte so that the report's byte sum is zero. FindTransmitMagic, TransmitResyncSkip
 * and ScanTransmitReport find where reports start in a receive stream.
 */
#include "protocol/esp_transmit.hpp"

#include <algorithm>

#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"
#include "foundation/text_format.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

// 24 values hold 192 bytes; one of them is the length byte, which leaves 191 for text.
constexpr std::size_t kMaxMessageText = kTransmitMaxValues * kTransmitValueSize - 1;

std::vector<std::uint8_t> Payload(std::uint16_t code, std::span<const std::uint8_t> data = {}) {
  return BuildReportPayload(code, data);
}
std::vector<std::uint8_t> Payload(std::uint16_t code, std::string_view text) { return BuildReportPayload(code, text); }

// Statuses 252 to 255 map to their own codes. Other statuses of 240 or more return empty, which
// ConvertTransmitReport turns into an unknown-report payload.
std::vector<std::uint8_t> ConvertStatus(const TTransmitReportHeader& h, std::uint8_t flagVersion) {
  switch (h.FPGA) {
    case kStatusBufferCleared: return Payload(kCodeBufferCleared);
    case kStatusTooManyUsers: return Payload(kCodeTooManyUsers, "Too many users");
    case kStatus253: return Payload(kCodeStatus253);
    case kStatusTransmitBufferOverflow: return Payload(kCodeTransmitBufferOverflow, "Transmit Buffer Overflow");
    default: break;
  }
  if (h.FPGA >= kStatusFirstNonHeader) return {};
  // A status below 240 confirms a measurement header. For example, FPGA 0x0012 gives the data
  // {0x12, low byte}.
  const std::uint8_t data[2] = {static_cast<std::uint8_t>(h.FPGA & 0xFF), TransmitHeaderLowByte(h, flagVersion)};
  return Payload(kCodeNewHeader, data);
}

// The FPGA field holds the NVS letter in its low byte and the index in its high byte. For example,
// 0x0362 is 'b' with index 3, which gives FHR data, and 0x0569 is 'i' with index 5.
std::vector<std::uint8_t> ConvertNVSEntry(const TTransmitReport& r) {
  const auto letter = static_cast<std::uint8_t>(r.Header.FPGA & 0xFF);
  const unsigned index = r.Header.FPGA >> 8;
  const auto text = TransmitTextPayload(r);
  if (letter == 'b' && index == 0) return Payload(kCodeCalibrationData, text);
  if (letter == 'b' && index >= 1 && index <= 4) return Payload(kCodeFHRData, text);
  if (letter == 'i' && index == 5) return Payload(kCodeHardFeature, text);
  return {};
}

// Reads each value as little-endian 32-bit words, written as 8 hex digits, and ignores a trailing
// partial value. With pairs, the value bytes 01 00 00 00 02 00 00 00 give ";00000001;00000002";
// without pairs, only the low word " 00000001" is written.
std::vector<std::uint8_t> ConvertValueWords(std::uint16_t code, const TTransmitReport& r, bool pairs) {
  std::string text;
  for (std::size_t i = 0; i + kTransmitValueSize <= r.Values.size(); i += kTransmitValueSize) {
    const std::uint8_t* v = r.Values.data() + i;
    if (pairs)
      text += ";" + IntToHex(LoadLE32(v), 8) + ";" + IntToHex(LoadLE32(v + 4), 8);
    else
      text += " " + IntToHex(LoadLE32(v), 8);
  }
  return Payload(code, text);
}

}  // namespace

// All fields are read little-endian at fixed offsets. Only the length is checked here.
std::optional<TTransmitReportHeader> ParseTransmitReportHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTransmitHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  TTransmitReportHeader h;
  std::copy_n(p, 4, h.Magic.begin());
  h.Type = p[4];
  h.ValueCount = p[5];
  h.FPGA = LoadLE16(p + 6);
  h.Flags = LoadLE32(p + 8);
  h.CheckWord = LoadLE32(p + 12);
  return h;
}

bool IsValidTransmitReportHeader(const TTransmitReportHeader& h) {
  return h.Magic == kTransmitMagic && h.ValueCount <= kTransmitMaxValues;
}

// Masks the pointer, adds 4 plus 2 per value, and wraps with the mask. For example, pointer
// 0x1FFFE with 3 values and mask 0x1FFFF gives 0x20008 & 0x1FFFF = 0x8.
std::uint32_t NextBufferPtr(const TTransmitReportHeader& h, std::uint32_t mask) {
  return ((h.CheckWord & mask) + 4 + 2u * h.ValueCount) & mask;
}

// The sum wraps modulo 256 when it is cast.
std::uint8_t TransmitReportByteSum(std::span<const std::uint8_t> report) {
  unsigned sum = 0;
  for (std::uint8_t b : report) sum += b;
  return static_cast<std::uint8_t>(sum);
}

std::optional<TTransmitReport> ParseTransmitReport(std::span<const std::uint8_t> bytes) {
  const auto header = ParseTransmitReportHeader(bytes);
  if (!header || !IsValidTransmitReportHeader(*header)) return std::nullopt;
  // The length comes from the header alone. Bytes past it are not in Bytes or Values.
  const std::size_t length = TransmitReportLength(*header);
  if (bytes.size() < length) return std::nullopt;
  return TTransmitReport{*header, bytes.subspan(kTransmitHeaderSize, length - kTransmitHeaderSize),
                         bytes.first(length)};
}

std::span<const std::uint8_t> TransmitTextPayload(const TTransmitReport& r) {
  if (r.Header.Type == ttRawTools || r.Header.Type == ttHeartbeat) return r.Values;
  if (r.Values.empty()) return {};
  // The first value byte is the text length, clipped to the bytes that follow it. For example, 16
  // value bytes starting with 20 give n = min(20, 15) = 15.
  const std::size_t n = std::min<std::size_t>(r.Values[0], r.Values.size() - 1);
  return r.Values.subspan(1, n);
}

std::uint8_t TransmitHeaderLowByte(const TTransmitReportHeader& h, std::uint8_t flagVersion) {
  // Newer firmware moved the scrambler into the flags word and added two more header bits.
  if (flagVersion != 0)
    return static_cast<std::uint8_t>((h.Flags & 3) << 4 | ((h.Flags >> 2) & 3) << 6);
  // For example, with a non-zero flagVersion, Flags 0b1110 gives 2 << 4 | 3 << 6 = 0xE0. With
  // flagVersion 0, only the scrambler bits 18..19 of the word at offset 12 reach bits 4..5.
  return static_cast<std::uint8_t>(ScramblerBits(h) << 4);
}

std::uint16_t TransmitMeasurementHeaderWord(const TTransmitReportHeader& h, std::uint8_t flagVersion) {
  // For example, type 0x05 with low byte 0x20 gives 0x0520.
  return static_cast<std::uint16_t>(h.Type << 8 | TransmitHeaderLowByte(h, flagVersion));
}

std::vector<std::uint8_t> ConvertTransmitReport(const TTransmitReport& r, std::uint8_t flagVersion,
                                                bool lastCommandReadBlob0) {
  const TTransmitReportHeader& h = r.Header;
  std::vector<std::uint8_t> out;
  // Measurements get no payload code. They pass on as the type byte, the header low byte and the
  // raw value bytes.
  if (IsMeasurementType(h.Type)) {
    out.reserve(2 + r.Values.size());
    out.push_back(h.Type);
    out.push_back(TransmitHeaderLowByte(h, flagVersion));
    out.insert(out.end(), r.Values.begin(), r.Values.end());
    return out;
  }
  switch (h.Type) {
    case ttCounterValues: out = Payload(kCodeCounterValues, r.Values); break;
    case ttTimeStamp: {
      std::vector<std::uint8_t> counter;
      // The 100 ms counter in Flags is written big-endian, like all payload data.
      AppendBE32(counter, h.Flags);
      out = Payload(kCodeTimeStamp100ms, counter);
      break;
    }
    // For messages, the FPGA field is itself the payload code.
    case ttMessage: out = Payload(h.FPGA, TransmitTextPayload(r)); break;
    case ttNVSData: {
      const auto data = TransmitTextPayload(r);
      // A 4-byte payload is the hard-feature word, whatever the last command was.
      const std::uint16_t code =
          data.size() == 4 ? kCodeHardFeature : lastCommandReadBlob0 ? kCodeCalibrationData : kCodeFHRData;
      out = Payload(code, data);
      break;
    }
    case ttNVSEntry: out = ConvertNVSEntry(r); break;
    case ttStatus: out = ConvertStatus(h, flagVersion); break;
    case ttToolsValues: out = ConvertValueWords(kCodeToolsValues, r, false); break;
    case ttHeartbeat: out = ConvertValueWords(kCodeHeartbeat, r, true); break;
    default: break;
  }
  // Unknown types and unmatched status or NVS reports all end here, with the hex of every byte
  // after the magic.
  if (out.empty()) out = Payload(kCodeUnknownTransmitReport, BytesToHex(r.Bytes.subspan(4)));
  return out;
}

std::vector<std::uint8_t> BuildTransmitReport(TTransmitReportHeader h, std::span<const std::uint8_t> values) {
  if (values.size() % kTransmitValueSize != 0 || values.size() > kTransmitMaxValues * kTransmitValueSize) return {};
  h.ValueCount = static_cast<std::uint8_t>(values.size() / kTransmitValueSize);
  // Clearing the checksum byte (offset 15, the top byte of the little-endian word at 12) keeps any
  // old value out of the sum.
  h.CheckWord &= 0x00FFFFFF;
  std::vector<std::uint8_t> out(h.Magic.begin(), h.Magic.end());
  out.reserve(TransmitReportLength(h));
  out.push_back(h.Type);
  out.push_back(h.ValueCount);
  AppendLE16(out, h.FPGA);
  AppendLE32(out, h.Flags);
  AppendLE32(out, h.CheckWord);
  out.insert(out.end(), values.begin(), values.end());
  // The byte is the negated sum, so that the whole report sums to zero. For example, a sum of 0x37
  // gives 0xC9, and 0x37 + 0xC9 = 0x100.
  out[15] = static_cast<std::uint8_t>(0u - TransmitReportByteSum(out));
  return out;
}

std::vector<std::uint8_t> BuildMessageTransmitReport(std::uint16_t code, std::span<const std::uint8_t> text) {
  text = text.first(std::min(text.size(), kMaxMessageText));
  std::vector<std::uint8_t> values;
  values.reserve(text.size() + kTransmitValueSize);
  values.push_back(static_cast<std::uint8_t>(text.size()));
  values.insert(values.end(), text.begin(), text.end());
  // Rounds up to whole values with zero bytes. For example, a 10-byte text plus its length byte
  // makes 11 bytes, padded to 16.
  values.resize((values.size() + kTransmitValueSize - 1) / kTransmitValueSize * kTransmitValueSize, 0);
  // The default header supplies the "TRV2" magic with Flags and CheckWord zero.
  TTransmitReportHeader h;
  h.Type = ttMessage;
  h.FPGA = code;
  return BuildTransmitReport(h, values);
}

std::vector<std::uint8_t> BuildMessageTransmitReport(std::uint16_t code, std::string_view text) {
  return BuildMessageTransmitReport(code, AsBytes(text));
}

std::vector<std::uint8_t> Build7F21TransmitReport(std::string_view text) {
  return BuildMessageTransmitReport(kCodeReadError, "7F21: " + std::string(text));
}

std::optional<std::uint64_t> HeartbeatBufferAmount(const TTransmitReport& r, std::uint64_t userBufferSize) {
  constexpr std::size_t kPointerValue = 2;
  // Value 2 occupies bytes 16..23, so at least 24 value bytes are needed.
  if (r.Header.Type != ttHeartbeat || r.Values.size() < (kPointerValue + 1) * kTransmitValueSize) return std::nullopt;
  const std::uint8_t* v = r.Values.data() + kPointerValue * kTransmitValueSize;
  const std::uint64_t writeWord = LoadLE32(v);
  const std::uint64_t readWord = LoadLE32(v + 4);
  // Ring arithmetic over the user's buffer; a read word beyond the buffer gives no amount.
  const std::uint64_t words = userBufferSize / 4;
  // Word counts are turned into bytes by multiplying by 4. For example, with a 4096-byte buffer
  // (1024 words), write 10 and read 1000 give (1024 + 10 - 1000) * 4 = 136.
  if (writeWord >= readWord) return (writeWord - readWord) * 4;
  if (readWord - writeWord > words) return std::nullopt;
  return (words + writeWord - readWord) * 4;
}

std::optional<std::size_t> FindTransmitMagic(std::span<const std::uint8_t> bytes, std::size_t from) {
  // A start at or past the end finds nothing, and this check also keeps the iterator arithmetic
  // inside the span.
  if (from >= bytes.size()) return std::nullopt;
  const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), kTransmitMagic.begin(),
                              kTransmitMagic.end());
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

std::size_t TransmitResyncSkip(std::span<const std::uint8_t> bytes, std::size_t from) {
  if (const auto next = FindTransmitMagic(bytes, from)) return *next;
  constexpr std::size_t kLongestCut = kTransmitMagic.size() - 1;
  // Only the last three bytes, or fewer if `from` is later, can hold a cut magic. The earliest
  // match wins, so "TRV" at the end returns size - 3.
  for (std::size_t at = std::max(from, bytes.size() > kLongestCut ? bytes.size() - kLongestCut : 0); at < bytes.size();
       ++at) {
    const std::size_t tail = bytes.size() - at;
    if (std::equal(kTransmitMagic.begin(), kTransmitMagic.begin() + static_cast<std::ptrdiff_t>(tail),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at)))
      return at;
  }
  return bytes.size();
}

TTransmitScan ScanTransmitReport(std::span<const std::uint8_t> stream) {
  TTransmitScan scan;
  // Fewer than four bytes keep the default tsNeedMore. So does a magic without a full header, or a
  // valid header whose report is still short.
  if (stream.size() < kTransmitMagic.size()) return scan;
  const bool magicFirst = std::equal(kTransmitMagic.begin(), kTransmitMagic.end(), stream.begin());
  if (magicFirst) {
    const auto header = ParseTransmitReportHeader(stream);
    if (!header) return scan;
    if (IsValidTransmitReportHeader(*header)) {
      const std::size_t length = TransmitReportLength(*header);
      if (stream.size() < length) return scan;
      scan.Status = TTransmitScanStatus::tsReport;
      scan.Length = length;
      return scan;
    }
  }
  scan.Status = TTransmitScanStatus::tsSkip;
  // A magic with an invalid header is skipped from byte 1 on. Without a later magic, the last
  // three bytes are always kept, even when they do not begin a magic, so Skip is at least 1.
  if (const auto next = FindTransmitMagic(stream, 1)) {
    scan.Skip = *next;
  } else {
    // The last three bytes may be the start of a magic that is still arriving.
    scan.Skip = stream.size() - (kTransmitMagic.size() - 1);
  }
  return scan;
}

std::string TransmitReportLogText(const TTransmitReport& r, std::uint8_t flagVersion) {
  const TTransmitReportHeader& h = r.Header;
  std::string text = "Magic: " + std::string(h.Magic.begin(), h.Magic.end()) + " Type: 0x" + IntToHex(h.Type, 2) +
                     " ValueCount: " + std::to_string(h.ValueCount);
  if (h.Type == ttMessage)
    text += " Message: 0x" + IntToHex(h.FPGA, 4);
  else if (h.Type == ttStatus)
    text += (h.FPGA < kStatusFirstNonHeader ? " Header: 0x" : " Status: 0x") + IntToHex(h.FPGA, 4);
  else if (h.Type == ttNVSEntry)
    text += " NVS " + std::string(1, static_cast<char>(h.FPGA & 0xFF)) + std::to_string(h.FPGA >> 8);
  else
    text += " FPGAtime: " + std::to_string(h.FPGA);
  // Flags is shown as the 100 ms counter for timestamps, and for measurements when flagVersion is
  // 0.
  if (h.Type == ttTimeStamp || (IsMeasurementType(h.Type) && flagVersion == 0))
    text += " 100msCounter: " + std::to_string(h.Flags);
  else
    text += " Flags: 0x" + IntToHex(h.Flags, 8);
  const std::uint8_t sum = TransmitReportByteSum(r.Bytes);
  // A zero byte sum means the checksum is right. Otherwise the wrong sum is shown next to the
  // checksum byte.
  if (sum == 0)
    text += " CheckSum: 0x" + IntToHex(CheckSumByte(h), 2);
  else
    text += " CheckSum: " + IntToHex(CheckSumByte(h), 2) + " Sum: " + IntToHex(sum, 2);
  text += " UserID: 0x" + IntToHex(UserID(h), 1) + " Scrambler: 0x" + IntToHex(ScramblerBits(h), 1) +
          " BufferPtr: 0x" + IntToHex(BufferPtr(h), 5) + " Values: ";
  for (std::size_t i = 0; i + kTransmitValueSize <= r.Values.size(); i += kTransmitValueSize)
    text += (i == 0 ? "0x" : "; 0x") + IntToHex(LoadLE64(r.Values.data() + i), 16);
  return text;
}

std::string TransmitReportDump(const TTransmitReport& r) {
  const TTransmitReportHeader& h = r.Header;
  // The columns follow kTransmitDumpHeading in order.
  std::string text = BytesToHex(std::span<const std::uint8_t>(h.Magic)) + " " + IntToHex(h.Type, 2) + " " +
                     IntToHex(h.ValueCount, 2) + " " + IntToHex(h.FPGA, 4) + " " + IntToHex(h.Flags, 8) + " " +
                     IntToHex(CheckSumByte(h), 2) + " " + IntToHex(UserID(h), 1) + " " +
                     IntToHex(ScramblerBits(h), 1) + " " + IntToHex(BufferPtr(h), 5);
  for (std::size_t i = 0; i + kTransmitValueSize <= r.Values.size(); i += kTransmitValueSize)
    text += " " + IntToHex(LoadLE64(r.Values.data() + i), 16);
  return text;
}

}  // namespace vq

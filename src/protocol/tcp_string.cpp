/*
 * Frames report lines as TCP strings and archive records, and parses both back from the front of a
 * receive buffer. ParseTcpString returns the default NeedMore result while header or line is
 * incomplete. It returns a format error, carrying the header in hex, for a wrong first byte or
 * non-digits. Otherwise it returns a complete line viewing the caller's bytes together with the
 * count to drop. After an error, SkipToTcpStringStart gives the bytes to discard.
 */
#include "protocol/tcp_string.hpp"

#include <algorithm>

#include "protocol/bytes.hpp"
#include "foundation/text_format.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

TTcpStringResult NoTcpString(std::span<const std::uint8_t> header) {
  TTcpStringResult r;
  r.Status = TTcpStringStatus::tsFormatError;
  r.Result = VQ_Err_BadFormat;
  r.ErrorText = std::string(kTcpErrNoTcpString) + BytesToHex(header);
  return r;
}

}  // namespace

// Example: "ABC" becomes 01 '3' 02 'A' 'B' 'C'. A line of 999999 characters has six digits, an
// eight-byte header.
std::vector<std::uint8_t> BuildTcpString(std::string_view line) {
  if (line.size() > kTcpStringMaxLine) return {};
  std::vector<std::uint8_t> out;
  const std::string digits = std::to_string(line.size());
  out.reserve(line.size() + digits.size() + 2);
  out.push_back(kTcpStringStart);
  AppendText(out, digits);
  out.push_back(kTcpStringText);
  AppendText(out, line);
  return out;
}

TTcpStringResult ParseTcpString(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return {};
  const auto header = stream.first(std::min(stream.size(), kTcpStringHeaderMax));
  if (header[0] != kTcpStringStart) return NoTcpString(header);
  // 0x02 is searched only within the first eight bytes; a longer digit run cannot be a valid
  // header.
  const auto text = std::find(header.begin() + 1, header.end(), kTcpStringText);
  if (text == header.end()) {
    // Fewer than the eight header bytes may simply not have arrived yet.
    for (auto it = header.begin() + 1; it != header.end(); ++it)
      if (*it < '0' || *it > '9') return NoTcpString(header);
    // E.g. 01 '1' '2' with nothing after is still waiting, while eight bytes without 0x02 are an
    // error.
    if (header.size() < kTcpStringHeaderMax) return {};
    return NoTcpString(header);
  }
  if (text == header.begin() + 1) return NoTcpString(header);
  std::size_t length = 0;
  for (auto it = header.begin() + 1; it != text; ++it) {
    if (*it < '0' || *it > '9') return NoTcpString(header);
    length = length * 10 + static_cast<std::size_t>(*it - '0');
  }
  // For 01 '3' 02 this is 3. At most six digits fit before 0x02, so length stays at most 999999.
  const std::size_t headerLength = static_cast<std::size_t>(text - header.begin()) + 1;
  if (stream.size() < headerLength + length) return {};
  TTcpStringResult r;
  r.Status = TTcpStringStatus::tsComplete;
  // Line stays valid only while the caller's buffer keeps these bytes.
  r.Line = AsText(stream.subspan(headerLength, length));
  r.Consumed = headerLength + length;
  return r;
}

std::size_t SkipToTcpStringStart(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return 0;
  // Starts after the first byte so the failed string is dropped; with no further 0x01 the whole
  // stream is skipped.
  const auto it = std::find(stream.begin() + 1, stream.end(), kTcpStringStart);
  return static_cast<std::size_t>(it - stream.begin());
}

std::vector<std::uint8_t> BuildArchiveRecord(std::span<const std::uint8_t> payload) {
  if (payload.size() > 255) return {};
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TArchiveRecordResult ParseArchiveRecord(std::span<const std::uint8_t> stream) {
  TArchiveRecordResult r;
  if (stream.empty()) return r;
  r.Expected = stream[0];
  // Expected is filled even while incomplete: a first byte of 5 needs 6 bytes, and a 0 byte is a
  // complete empty record consuming 1.
  if (stream.size() < r.Expected + 1) return r;
  r.Complete = true;
  r.Payload = stream.subspan(1, r.Expected);
  r.Consumed = r.Expected + 1;
  return r;
}

}  // namespace vq

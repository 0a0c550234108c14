// Report frames of ptColdfire cards: LEN, payload and CHK, escaped so that 0xBC..0xBF stay
// reserved for the escape and end bytes, preceded by the escape count (ESC) on USB, HID, CAN
// and network links. Serial links send the frame without ESC; see wire_serial_ack.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr std::uint8_t kFrameEscape = 0xBC;
inline constexpr std::uint8_t kFrameEndBD = 0xBD;
inline constexpr std::uint8_t kFrameIllegalBE = 0xBE;
inline constexpr std::uint8_t kFrameEndBF = 0xBF;
// The LEN byte counts payload + 2 modulo 256 and values 0..3 stand for 256..259.
inline constexpr std::size_t kMaxFramePayload = 257;

inline constexpr std::string_view kUsbFramesLostText = "Read error on USB. USB frames lost";
inline constexpr std::string_view kFrameErrUnexpectedEnd = "GetReport: unexpected end character received";
inline constexpr std::string_view kFrameErrIllegalBE = "GetReport: received illegal $BE";
inline constexpr std::string_view kFrameErrCheckSum = "GetReport: CheckSum error";
inline constexpr std::string_view kFrameErrBadEscape = "GetReport: invalid escape sequence";
inline constexpr std::string_view kFrameErrEscapeCount = "GetReport: escape count error";

constexpr bool IsFrameEndByte(std::uint8_t b) { return b == kFrameEndBD || b == kFrameEndBF; }
constexpr bool IsReservedFrameByte(std::uint8_t b) { return b >= kFrameEscape && b <= kFrameEndBF; }
// Frame length L (LEN byte + payload + CHK) that a LEN byte announces.
constexpr std::size_t FrameLengthFromLenByte(std::uint8_t len) { return len <= 3 ? len + 256u : len; }
// Two's complement of the 8-bit sum: LEN + payload + CHK add up to zero.
std::uint8_t FrameCheckSum(std::uint8_t lenByte, std::span<const std::uint8_t> payload);

// Frame with ESC byte and 0xBF end. Empty when the payload is longer than kMaxFramePayload
// or needs more than 255 escape pairs (the ESC byte cannot count them).
// Payloads shorter than 2 bytes (no report code) give LEN 2 or 3, which every reader takes for
// 256 or 257 bytes; such frames do not come back from DecodeReportFrame.
std::vector<std::uint8_t> BuildReportFrame(std::span<const std::uint8_t> payload);
// Frame as a serial card sends it: no ESC byte, the given end byte.
std::vector<std::uint8_t> BuildSerialReportFrame(std::span<const std::uint8_t> payload,
                                                 std::uint8_t endByte = kFrameEndBF);
// 7021 frame of a 24-bit channel-selection mask, high byte first.
std::vector<std::uint8_t> Build7021Frame(std::uint32_t channelMask);
// 7030 frame of a connected-users block as the card's tools data delivered it.
std::vector<std::uint8_t> Build7030Frame(std::span<const std::uint8_t> connectedUsers);
// 7F21 frame that tells the reader USB frames were lost.
std::vector<std::uint8_t> Build7F21Frame();

enum class TFrameStatus : std::uint8_t {
  fsComplete,     // Payload holds the report
  fsNeedMore,     // the frame is not complete yet; nothing to consume
  fsFormatError,  // Result = VQ_Err_BadFormat, ErrorText set; resynchronise with SkipToFrameEnd
};

// What followed the frame's last byte.
enum class TFrameEnd : std::uint8_t {
  feConsumed,  // an end byte, counted in Consumed
  feMissing,   // nothing yet: the next read must first skip one end byte
  feOther,     // another byte: left in the stream, worth a log line
};

struct TFrameDecodeResult {
  TFrameStatus Status = TFrameStatus::fsNeedMore;
  TVQ_Result Result = VQ_No_Err;
  std::string ErrorText;
  std::vector<std::uint8_t> Payload;
  std::size_t Consumed = 0;  // bytes to drop from the stream (0 unless fsComplete)
  TFrameEnd End = TFrameEnd::feMissing;
  std::uint8_t OtherByte = 0;  // the byte found instead of an end byte (feOther)
};

// Decodes one frame with ESC byte from the front of `stream`. Reads only within `stream`. A
// frame that is not complete yet is already a format error when its bytes so far show one.
TFrameDecodeResult DecodeReportFrame(std::span<const std::uint8_t> stream);
// The same decoding with the payload written into `payload` (its storage reused) instead of
// TFrameDecodeResult::Payload, so a reader framing a stream allocates nothing per report.
// `payload` is unspecified unless the status is fsComplete.
TFrameDecodeResult DecodeReportFrameInto(std::span<const std::uint8_t> stream, std::string& payload);

struct TFrameSkip {
  std::size_t Consumed = 0;  // up to and including the end byte, or everything when none was found
  bool FoundEnd = false;     // false: keep skipping on the next call
};
// Drops everything up to and including the next end byte.
TFrameSkip SkipToFrameEnd(std::span<const std::uint8_t> stream);

// Wire bytes of the longest frame, end byte included: ESC, LEN + payload + CHK, one extra byte
// for each of at most 255 escape pairs, and the end byte.
inline constexpr std::size_t kMaxFrameWire = 1 + (kMaxFramePayload + 2) + 255 + 1;

// Resynchronisation after a format error of the frame at the front of `stream`. The next frame
// need not start behind an end byte: noise in front of a good frame holds none. Drops the
// bytes before the first place behind the front from which a complete frame (length, escape
// count and checksum right) runs up to the next end byte; where there is none, everything up
// to and including that end byte. Without an end byte so far (FoundEnd false) only what can
// no longer start a frame is dropped.
TFrameSkip ResyncReportFrame(std::span<const std::uint8_t> stream);

}  // namespace vq

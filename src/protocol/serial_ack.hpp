// Receive side of a ptColdfire card on a serial link: frames arrive without the ESC byte, one
// byte at a time, and every end byte is answered with one byte so the card can resend a frame
// that arrived damaged. The protocol carries state from frame to frame (the last end byte and
// the last answer), which TSerialAckState holds; SerialAckFeed is the whole state machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vq {

inline constexpr std::size_t kSerialMaxFrameBytes = 260;
// Sent when a partly received frame is dropped after a second without bytes.
inline constexpr std::uint8_t kSerialTimeoutAnswer = 0xBC;
inline constexpr int kSerialReceiveTimeoutMs = 1000;

struct TSerialAckState {
  std::array<std::uint8_t, kSerialMaxFrameBytes> FReceivedString{};
  std::size_t FRecIndex = 0;     // bytes of the current frame, also those beyond the stored 260
  std::uint8_t FCheckSum = 0;    // running sum of the unescaped bytes
  int FOffset = 0;               // -4 right after an escape byte
  bool FEscapeError = false;     // an escape byte was not followed by 0xC0..0xC3
  std::uint8_t FLastEOL = 0xFF;  // end byte of the last frame that carried data
  std::uint8_t FLastAckn = 0xFE; // answer to the last good frame
};

enum class TSerialEvent : std::uint8_t {
  seByte,           // byte taken into the frame (or an escape byte)
  seOverflow,       // byte beyond the 260 stored ones: only counted; Count holds FRecIndex
  seIllegalBE,      // 0xBE: a format error for the caller, the frame goes on
  seFrameOk,        // Payload holds the report; Answer = the end byte (a waiting command goes first)
  seFrameBad,       // LEN, checksum or escape wrong; Answer = end byte AND 0xFE
  seRepeatedEnd,    // end byte without data, same as the last frame's: Answer = last answer again
  seUnexpectedEnd,  // end byte without data, different: Answer = end byte AND 0xFE
};

struct TSerialStep {
  TSerialEvent Event = TSerialEvent::seByte;
  bool HasAnswer = false;
  std::uint8_t Answer = 0;
  std::vector<std::uint8_t> Payload;  // seFrameOk
  std::size_t LenFound = 0;           // seFrameBad: bytes received (LEN, payload, CHK)
  std::size_t LenClaimed = 0;         // seFrameBad: length the LEN byte announced
  std::uint8_t ChkFound = 0;          // seFrameBad: checksum the received bytes call for
  std::uint8_t ChkClaimed = 0;        // seFrameBad: checksum byte received
  std::size_t Count = 0;              // seOverflow
};

// Feeds one received byte.
TSerialStep SerialAckFeed(TSerialAckState& state, std::uint8_t byte);
// The same into `step`, whose Payload storage is reused: a reader framing a stream then
// allocates nothing per report.
void SerialAckFeed(TSerialAckState& state, std::uint8_t byte, TSerialStep& step);
// Takes the leading bytes of `bytes` that are plain frame bytes or good escape pairs (no
// other reserved byte, no escape pending, room in the stored frame) in one go, as
// SerialAckFeed would one by one with seByte each time; returns how many it took.
std::size_t SerialAckFeedPlain(TSerialAckState& state, std::span<const std::uint8_t> bytes);
// No byte for kSerialReceiveTimeoutMs: drops the partial frame; send kSerialTimeoutAnswer.
void SerialAckTimeout(TSerialAckState& state);
bool SerialAckFrameStarted(const TSerialAckState& state);

// ".SerialGetReport too many bytes received: <n>, maximal length: 260"
std::string SerialOverflowText(std::size_t count);
// ".SerialGetReport LEN or CHK error: LenFound=.. LenClaimed=.. ChkFound=.. ChkClaimed=.."
std::string SerialFrameErrorText(const TSerialStep& step);

}  // namespace vq

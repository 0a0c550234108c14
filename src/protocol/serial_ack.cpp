#include "protocol/serial_ack.hpp"

#include "protocol/coldfire_frame.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

void ResetFrame(TSerialAckState& s) {
  s.FRecIndex = 0;
  s.FCheckSum = 0;
  s.FOffset = 0;
  s.FEscapeError = false;
}

TSerialStep Answer(TSerialEvent event, std::uint8_t answer) {
  TSerialStep step;
  step.Event = event;
  step.HasAnswer = true;
  step.Answer = answer;
  return step;
}

TSerialStep EndOfFrame(TSerialAckState& s, std::uint8_t end) {
  s.FLastEOL = end;
  const std::size_t stored = s.FRecIndex < kSerialMaxFrameBytes ? s.FRecIndex : kSerialMaxFrameBytes;
  const std::size_t claimed = FrameLengthFromLenByte(s.FReceivedString[0]);
  if (claimed != s.FRecIndex || s.FCheckSum != 0 || s.FEscapeError) {
    TSerialStep step = Answer(TSerialEvent::seFrameBad, static_cast<std::uint8_t>(end & 0xFE));
    step.LenFound = s.FRecIndex;
    step.LenClaimed = claimed;
    step.ChkClaimed = s.FReceivedString[stored - 1];
    step.ChkFound = static_cast<std::uint8_t>(step.ChkClaimed - s.FCheckSum);
    ResetFrame(s);
    return step;
  }
  s.FLastAckn = end;
  TSerialStep step = Answer(TSerialEvent::seFrameOk, end);
  // A good frame has 2..259 bytes: LEN, payload, CHK.
  step.Payload.assign(s.FReceivedString.begin() + 1, s.FReceivedString.begin() + (s.FRecIndex - 1));
  ResetFrame(s);
  return step;
}

}  // namespace

TSerialStep SerialAckFeed(TSerialAckState& s, std::uint8_t byte) {
  if (IsFrameEndByte(byte)) {
    if (s.FRecIndex > 0) return EndOfFrame(s, byte);
    ResetFrame(s);
    if (byte == s.FLastEOL) return Answer(TSerialEvent::seRepeatedEnd, s.FLastAckn);
    return Answer(TSerialEvent::seUnexpectedEnd, static_cast<std::uint8_t>(byte & 0xFE));
  }
  TSerialStep step;
  if (byte == kFrameIllegalBE) {
    step.Event = TSerialEvent::seIllegalBE;
    return step;
  }
  if (byte == kFrameEscape) {
    if (s.FOffset != 0) s.FEscapeError = true;
    s.FOffset = -4;
    return step;
  }
  if (s.FOffset != 0 && (byte < 0xC0 || byte > 0xC3)) s.FEscapeError = true;
  const auto value = static_cast<std::uint8_t>(byte + s.FOffset);
  s.FOffset = 0;
  s.FCheckSum = static_cast<std::uint8_t>(s.FCheckSum + value);
  if (s.FRecIndex < kSerialMaxFrameBytes) {
    s.FReceivedString[s.FRecIndex++] = value;
    return step;
  }
  ++s.FRecIndex;
  step.Event = TSerialEvent::seOverflow;
  step.Count = s.FRecIndex;
  return step;
}

void SerialAckTimeout(TSerialAckState& state) { ResetFrame(state); }

bool SerialAckFrameStarted(const TSerialAckState& state) { return state.FRecIndex > 0 || state.FOffset != 0; }

std::string SerialOverflowText(std::size_t count) {
  return ".SerialGetReport too many bytes received: " + std::to_string(count) + ", maximal length: 260";
}

std::string SerialFrameErrorText(const TSerialStep& step) {
  return ".SerialGetReport LEN or CHK error: LenFound=" + std::to_string(step.LenFound) +
         " LenClaimed=" + std::to_string(step.LenClaimed) + " ChkFound=" + IntToHex(step.ChkFound, 2) +
         " ChkClaimed=" + IntToHex(step.ChkClaimed, 2);
}

}  // namespace vq

/*
 * Implements the byte-at-a-time receive state machine for serial frames. End bytes close a frame,
 * the escape byte shifts the next byte down by 4, and every stored byte is added to an 8-bit
 * checksum. EndOfFrame accepts a frame only when the count matches its LEN byte, the checksum sums
 * to zero and no escape went wrong, then picks the answer byte. FLastEOL and FLastAckn survive
 * resets, so a repeated end byte gets the previous answer again. SerialAckFeedPlain advances the
 * same state in bulk over runs of plain bytes and good escape pairs, leaving every other reserved
 * byte for SerialAckFeed.
 */
#include "protocol/serial_ack.hpp"

#include <algorithm>
#include <bit>

#include "protocol/coldfire_frame.hpp"
#include "protocol/frame_blocks.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// FLastEOL and FLastAckn are deliberately kept, because repeated-end handling needs them across
// frames.
void ResetFrame(TSerialAckState& s) {
  s.FRecIndex = 0;
  s.FCheckSum = 0;
  s.FOffset = 0;
  s.FEscapeError = false;
}

void Answer(TSerialStep& step, TSerialEvent event, std::uint8_t answer) {
  step.Event = event;
  step.HasAnswer = true;
  step.Answer = answer;
}

void EndOfFrame(TSerialAckState& s, std::uint8_t end, TSerialStep& step) {
  s.FLastEOL = end;
  // Capping at 260 keeps the checksum-byte read inside the array after an overflow.
  const std::size_t stored = s.FRecIndex < kSerialMaxFrameBytes ? s.FRecIndex : kSerialMaxFrameBytes;
  const std::size_t claimed = FrameLengthFromLenByte(s.FReceivedString[0]);
  if (claimed != s.FRecIndex || s.FCheckSum != 0 || s.FEscapeError) {
    Answer(step, TSerialEvent::seFrameBad, static_cast<std::uint8_t>(end & 0xFE));
    step.LenFound = s.FRecIndex;
    step.LenClaimed = claimed;
    step.ChkClaimed = s.FReceivedString[stored - 1];
    // The running sum includes the check byte, and a good frame sums to zero. Subtracting
    // therefore gives the check byte that would have made it zero: bytes summing to 0x10 plus
    // check byte F5 give 05, and F5 - 05 = F0.
    step.ChkFound = static_cast<std::uint8_t>(step.ChkClaimed - s.FCheckSum);
    ResetFrame(s);
    return;
  }
  // Only a good frame updates the remembered answer.
  s.FLastAckn = end;
  Answer(step, TSerialEvent::seFrameOk, end);
  // A good frame has 2..259 bytes: LEN, payload, CHK.
  step.Payload.assign(s.FReceivedString.begin() + 1, s.FReceivedString.begin() + (s.FRecIndex - 1));
  ResetFrame(s);
}

}  // namespace

TSerialStep SerialAckFeed(TSerialAckState& s, std::uint8_t byte) {
  TSerialStep step;
  SerialAckFeed(s, byte, step);
  return step;
}

void SerialAckFeed(TSerialAckState& s, std::uint8_t byte, TSerialStep& step) {
  // Every field is cleared because the caller may reuse the same step for each byte.
  step.Event = TSerialEvent::seByte;
  step.HasAnswer = false;
  step.Answer = 0;
  step.Payload.clear();
  step.LenFound = step.LenClaimed = step.Count = 0;
  step.ChkFound = step.ChkClaimed = 0;
  if (IsFrameEndByte(byte)) {
    if (s.FRecIndex > 0) return EndOfFrame(s, byte, step);
    ResetFrame(s);
    // A dataless end byte equal to the last one gets the last answer resent. A different one gets
    // the end byte with bit 0 cleared.
    if (byte == s.FLastEOL) return Answer(step, TSerialEvent::seRepeatedEnd, s.FLastAckn);
    return Answer(step, TSerialEvent::seUnexpectedEnd, static_cast<std::uint8_t>(byte & 0xFE));
  }
  // 0xBE is neither stored nor summed, and it does not cancel a pending escape.
  if (byte == kFrameIllegalBE) {
    step.Event = TSerialEvent::seIllegalBE;
    return;
  }
  if (byte == kFrameEscape) {
    // A second escape while one is still pending marks the frame bad, and the offset stays -4.
    if (s.FOffset != 0) s.FEscapeError = true;
    s.FOffset = -4;
    return;
  }
  // After an escape only C0..C3 are valid, mapping to BC..BF: ESC C2 stores BE. An invalid byte is
  // still stored, and the frame is rejected when it ends.
  if (s.FOffset != 0 && (byte < 0xC0 || byte > 0xC3)) s.FEscapeError = true;
  const auto value = static_cast<std::uint8_t>(byte + s.FOffset);
  s.FOffset = 0;
  s.FCheckSum = static_cast<std::uint8_t>(s.FCheckSum + value);
  if (s.FRecIndex < kSerialMaxFrameBytes) {
    s.FReceivedString[s.FRecIndex++] = value;
    return;
  }
  // Past 260 bytes the count keeps rising without storing, so the length check fails at the end
  // and the overflow reports carry the growing count.
  ++s.FRecIndex;
  step.Event = TSerialEvent::seOverflow;
  step.Count = s.FRecIndex;
}

std::size_t SerialAckFeedPlain(TSerialAckState& s, std::span<const std::uint8_t> bytes) {
  // Returning 0 with an escape pending or no room left hands the byte to SerialAckFeed.
  if (s.FOffset != 0) return 0;
  const std::size_t room = kSerialMaxFrameBytes - std::min(s.FRecIndex, kSerialMaxFrameBytes);
  // A frame past its 260 stored bytes has no place left to point at.
  if (room == 0) return 0;
  const std::size_t size = bytes.size();
  std::size_t in = 0, made = 0;
  std::uint8_t* out = s.FReceivedString.data() + s.FRecIndex;
  TBlockTotals totals;
  for (;;) {
    // Whole blocks while they are plain. A block is stored before it is tested: the bytes
    // behind a reserved one lie beyond the frame's stored end, where the next bytes go.
    while (in + TBlock::kSize <= size && made + TBlock::kSize <= room) {
      const TBlock block = TBlock::Load(bytes.data() + in);
      block.Store(out + made);
      const unsigned mask = block.Mask();
      if (mask == 0) {
        totals.AddBytes(block);
        in += TBlock::kSize;
        made += TBlock::kSize;
        continue;
      }
      // The trailing-zero count of the mask is taken as the number of plain bytes before the first
      // reserved one. Those bytes are counted, and the stored rest of the block is overwritten by
      // later bytes.
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      for (std::size_t i = 0; i < plain; ++i) totals.AddByte(bytes[in + i]);
      in += plain;
      made += plain;
      break;
    }
    while (in < size && made < room && !IsReservedFrameByte(bytes[in])) {
      out[made++] = bytes[in];
      totals.AddByte(bytes[in]);
      ++in;
    }
    // A good escape pair is one stored byte, as the two single steps would make it; anything
    // else about a reserved byte is left to SerialAckFeed.
    if (in + 1 >= size || made >= room || bytes[in] != kFrameEscape || bytes[in + 1] < 0xC0 || bytes[in + 1] > 0xC3)
      break;
    const auto value = static_cast<std::uint8_t>(bytes[in + 1] - 4);
    out[made++] = value;
    totals.AddByte(value);
    in += 2;
  }
  // The checksum and index are updated once, from the totals of every byte stored in this call.
  s.FCheckSum = static_cast<std::uint8_t>(s.FCheckSum + totals.Sum());
  s.FRecIndex += made;
  return in;
}

void SerialAckTimeout(TSerialAckState& state) { ResetFrame(state); }

// A pending escape alone also counts as a started frame.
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

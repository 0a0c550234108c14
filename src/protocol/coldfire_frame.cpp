#include "protocol/coldfire_frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "protocol/bytes.hpp"
#include "protocol/frame_blocks.hpp"
#include "protocol/report_payload.hpp"

namespace vq {

namespace {

// Escapes LEN, payload and CHK into `out`; returns the number of escape pairs.
unsigned AppendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  const auto len = static_cast<std::uint8_t>((payload.size() + 2) & 0xFF);
  const std::uint8_t chk = FrameCheckSum(len, payload);
  unsigned pairs = 0;
  auto put = [&](std::uint8_t b) {
    if (IsReservedFrameByte(b)) {
      out.push_back(kFrameEscape);
      out.push_back(static_cast<std::uint8_t>(b + 4));
      ++pairs;
    } else {
      out.push_back(b);
    }
  };
  put(len);
  for (std::uint8_t b : payload) put(b);
  put(chk);
  return pairs;
}

TFrameDecodeResult FormatError(std::string_view text) {
  TFrameDecodeResult r;
  r.Status = TFrameStatus::fsFormatError;
  r.Result = VQ_Err_BadFormat;
  r.ErrorText = text;
  return r;
}

// Classifies a wire byte that is not the second half of an escape pair.
const std::string_view* ReservedByteError(std::uint8_t b) {
  static constexpr std::string_view kEnd = kFrameErrUnexpectedEnd;
  static constexpr std::string_view kBE = kFrameErrIllegalBE;
  if (IsFrameEndByte(b)) return &kEnd;
  if (b == kFrameIllegalBE) return &kBE;
  return nullptr;
}

constexpr bool IsEscapedValue(std::uint8_t b) { return b >= kFrameEscape + 4 && b <= kFrameEndBF + 4; }

// A good frame of wireLength bytes at the front of `stream`, and what follows it.
void Complete(std::span<const std::uint8_t> stream, std::size_t wireLength, TFrameDecodeResult& r) {
  r.Status = TFrameStatus::fsComplete;
  r.Consumed = wireLength;
  if (stream.size() == wireLength) {
    r.End = TFrameEnd::feMissing;
  } else if (IsFrameEndByte(stream[wireLength])) {
    r.End = TFrameEnd::feConsumed;
    ++r.Consumed;
  } else {
    r.End = TFrameEnd::feOther;
    r.OtherByte = stream[wireLength];
  }
}



// Decodes a frame that is complete in `stream` and free of faults. A first pass sums the wire
// bytes and counts the reserved ones without a branch per block: an escape pair adds
// 0xBC + (b + 4) to the wire sum where the frame stores b, so the checksum follows from the
// count, and a good frame holds exactly as many reserved bytes as its ESC byte counts, all of
// them escape bytes. The second pass copies block by block and stops only at escape pairs.
// False, with nothing decided, when the frame is not all there or anything about it is not
// plainly right: the byte-wise walk then gives the exact verdict.
bool DecodeWholeFrame(std::span<const std::uint8_t> stream, std::string& payload, TFrameDecodeResult& r) {
  if (stream.size() < 2 || IsReservedFrameByte(stream[1])) return false;
  const std::uint8_t lenByte = stream[1];
  const std::size_t stored = FrameLengthFromLenByte(lenByte) - 1;  // payload + CHK
  const unsigned pairs = stream[0];
  const std::size_t wireLength = pairs + stored + 2;
  if (stream.size() < wireLength) return false;
  const std::uint8_t* src = stream.data() + 2;
  const std::size_t len = wireLength - 2;  // stored bytes plus one per escape pair

  constexpr std::size_t kBlock = TBlock::kSize;
  TBlockTotals totals;
  std::size_t in = 0;
  for (; in + kBlock <= len; in += kBlock) totals.Add(TBlock::Load(src + in));
  if (const std::size_t rest = len - in; rest > 0) {
    if (len >= kBlock) {
      totals.Add(TBlock::LoadLast(src + len, rest));
    } else {
      for (; in < len; ++in) totals.AddByte(src[in]);
    }
  }
  if (totals.Reserved() != pairs) return false;
  unsigned sum = totals.Sum();

  // Whole blocks are stored as they are and an escape's value written over its place: the
  // payload has a block of room behind it, since no more is written than read.
  payload.resize(stored + kBlock);
  auto* out = reinterpret_cast<std::uint8_t*>(payload.data());
  std::size_t n = 0;
  std::size_t plainFrom = 0;  // no escape pair from here on up to `in`
  // The escape pair at `at`; the plain bytes in front of it are stored.
  const auto unescape = [&](std::size_t at) {
    if (src[at] != kFrameEscape || at + 1 >= len || !IsEscapedValue(src[at + 1])) return false;
    out[n++] = static_cast<std::uint8_t>(src[at + 1] - 4);
    in = plainFrom = at + 2;
    return true;
  };
  in = 0;
  while (in + kBlock <= len) {
    const TBlock block = TBlock::Load(src + in);
    block.Store(out + n);
    const unsigned mask = block.Mask();
    if (mask == 0) {
      in += kBlock;
      n += kBlock;
      continue;
    }
    const auto skip = static_cast<std::size_t>(std::countr_zero(mask));
    n += skip;
    if (!unescape(in + skip)) return false;
  }
  if (const std::size_t rest = len - in; rest > 0) {
    if (len >= kBlock && len - kBlock >= plainFrom && TBlock::LoadLast(src + len, rest).Mask() == 0) {
      // The last block lies wholly behind the last escape pair: stored where it belongs, its
      // front again writes what is already there.
      TBlock::Load(src + len - kBlock).Store(out + n + rest - kBlock);
      n += rest;
    } else {
      while (in < len) {
        if (!IsReservedFrameByte(src[in])) out[n++] = src[in++];
        else if (!unescape(in)) return false;
      }
    }
  }
  sum += lenByte + (0u - 0xC0u * pairs);
  const unsigned checkMask = n > 1 && (out[0] & 0x80) != 0 ? 0x7F : 0xFF;
  if ((sum & checkMask) != 0) {
    r = FormatError(kFrameErrCheckSum);
    return true;
  }
  payload.resize(n - 1);
  Complete(stream, wireLength, r);
  return true;
}

}  // namespace

std::uint8_t FrameCheckSum(std::uint8_t lenByte, std::span<const std::uint8_t> payload) {
  unsigned sum = lenByte;
  for (std::uint8_t b : payload) sum += b;
  return static_cast<std::uint8_t>(0u - sum);
}

std::vector<std::uint8_t> BuildReportFrame(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) return {};
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + payload.size() / 8 + 8);
  out.push_back(0);
  const unsigned pairs = AppendEscaped(out, payload);
  // The ESC byte counts the escape pairs; a payload needing more than 255 of them
  // has no frame (its count would wrap and the frame could never be read back).
  if (pairs > 255) return {};
  out[0] = static_cast<std::uint8_t>(pairs);
  out.push_back(kFrameEndBF);
  return out;
}

std::vector<std::uint8_t> BuildSerialReportFrame(std::span<const std::uint8_t> payload, std::uint8_t endByte) {
  if (payload.size() > kMaxFramePayload) return {};
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + payload.size() / 8 + 4);
  AppendEscaped(out, payload);
  out.push_back(endByte);
  return out;
}

std::vector<std::uint8_t> Build7021Frame(std::uint32_t channelMask) {
  const std::array<std::uint8_t, 3> mask{static_cast<std::uint8_t>(channelMask >> 16),
                                         static_cast<std::uint8_t>(channelMask >> 8),
                                         static_cast<std::uint8_t>(channelMask)};
  return BuildReportFrame(BuildReportPayload(kCodeChannelSelection, mask));
}

std::vector<std::uint8_t> Build7030Frame(std::span<const std::uint8_t> connectedUsers) {
  return BuildReportFrame(BuildReportPayload(kCodeConnectedUsers, connectedUsers));
}

std::vector<std::uint8_t> Build7F21Frame() {
  return BuildReportFrame(BuildReportPayload(kCodeReadError, kUsbFramesLostText));
}

TFrameDecodeResult DecodeReportFrame(std::span<const std::uint8_t> stream) {
  TFrameDecodeResult r;
  if (stream.size() < 2) return r;
  const std::size_t esc = stream[0];

  // The LEN byte is escaped like every other byte of the frame, so it may take two wire bytes.
  std::size_t pos = 1;
  std::uint8_t lenByte = stream[pos++];
  if (lenByte == kFrameEscape) {
    if (stream.size() < 3) return r;
    const std::uint8_t next = stream[pos++];
    if (const auto* err = ReservedByteError(next)) return FormatError(*err);
    if (!IsEscapedValue(next)) return FormatError(kFrameErrBadEscape);
    lenByte = static_cast<std::uint8_t>(next - 4);
  } else if (const auto* err = ReservedByteError(lenByte)) {
    return FormatError(*err);
  }
  const std::size_t frameLength = FrameLengthFromLenByte(lenByte);
  const std::size_t wireLength = esc + frameLength + 1;  // everything before the end byte

  // The bytes that are there are walked even when the frame is not complete: an end byte
  // inside it shows at once that this was no frame start (noise before a frame announces any
  // length), and the good frame behind it is not held up until hundreds of bytes arrived.
  std::vector<std::uint8_t> stored;  // payload followed by CHK
  stored.reserve(frameLength);
  unsigned sum = lenByte;
  bool escaped = false;
  for (const std::size_t walk = std::min(wireLength, stream.size()); pos < walk; ++pos) {
    std::uint8_t b = stream[pos];
    if (const auto* err = ReservedByteError(b)) return FormatError(*err);
    if (escaped) {
      if (!IsEscapedValue(b)) return FormatError(kFrameErrBadEscape);
      b = static_cast<std::uint8_t>(b - 4);
      escaped = false;
    } else if (b == kFrameEscape) {
      escaped = true;
      continue;
    }
    stored.push_back(b);
    sum += b;
  }
  if (stream.size() < wireLength) return r;
  if (escaped) return FormatError(kFrameErrBadEscape);
  // With a wrong escape count the last walked byte is not the checksum.
  if (stored.size() != frameLength - 1) return FormatError(kFrameErrEscapeCount);

  // The card sets the lost-data bit of a header word after it computed the checksum.
  const bool lostBitSet = stored.size() > 1 && (stored[0] & 0x80) != 0;
  const unsigned checkMask = lostBitSet ? 0x7F : 0xFF;
  if ((sum & checkMask) != 0) return FormatError(kFrameErrCheckSum);

  stored.pop_back();
  r.Payload = std::move(stored);
  Complete(stream, wireLength, r);
  return r;
}

TFrameDecodeResult DecodeReportFrameInto(std::span<const std::uint8_t> stream, std::string& payload) {
  TFrameDecodeResult r;
  if (DecodeWholeFrame(stream, payload, r)) return r;
  r = DecodeReportFrame(stream);
  if (r.Status == TFrameStatus::fsComplete) {
    payload.assign(reinterpret_cast<const char*>(r.Payload.data()), r.Payload.size());
    r.Payload.clear();
  }
  return r;
}

TFrameSkip SkipToFrameEnd(std::span<const std::uint8_t> stream) {
  for (std::size_t i = 0; i < stream.size(); ++i)
    if (IsFrameEndByte(stream[i])) return {i + 1, true};
  return {stream.size(), false};
}

TFrameSkip ResyncReportFrame(std::span<const std::uint8_t> stream) {
  std::size_t end = 0;
  while (end < stream.size() && !IsFrameEndByte(stream[end])) ++end;
  if (end == stream.size()) {
    // No end byte yet. A frame that starts this far before the last byte would have shown
    // its end byte already; everything from the next byte on may still be one.
    return {stream.size() > kMaxFrameWire ? stream.size() - kMaxFrameWire : 0, false};
  }
  // Frames hold no end bytes, so a good frame in front of this end byte runs right up to it.
  for (std::size_t start = 1; start < end; ++start) {
    const TFrameDecodeResult r = DecodeReportFrame(stream.subspan(start, end + 1 - start));
    if (r.Status == TFrameStatus::fsComplete && r.End == TFrameEnd::feConsumed) return {start, true};
  }
  return {end + 1, true};
}

}  // namespace vq

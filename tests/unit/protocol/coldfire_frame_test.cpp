#include "protocol/coldfire_frame.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;

Bytes PayloadOfSize(std::size_t n, std::uint8_t first = 0x7F) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + 11);
  if (n > 0) p[0] = first;
  return p;
}

struct GoldenFrame {
  const char* name;
  Bytes payload;
  Bytes frame;
};

TEST(WireColdfireFrame, BuildsGoldenFrames) {
  const GoldenFrame cases[] = {
      {"empty payload has LEN 2", {}, Hex("00 02 FE BF")},
      {"7021 mask", Hex("70 21 00 00 0F"), Hex("00 07 70 21 00 00 0F 59 BF")},
      {"reserved bytes escaped and counted", Hex("70 16 BC BD BE BF"), Hex("04 08 70 16 BC C0 BC C1 BC C2 BC C3 7C BF")},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildReportFrame(c.payload), c.frame) << c.name;

  EXPECT_EQ(Build7021Frame(0x0000000F), Hex("00 07 70 21 00 00 0F 59 BF"));
  // Only the 24 mask bits travel.
  EXPECT_EQ(Build7021Frame(0xFF123456), Hex("00 07 70 21 12 34 56 CC BF"));
  EXPECT_EQ(Build7F21Frame(), Hex("00 26 7F 21 52 65 61 64 20 65 72 72 6F 72 20 6F 6E 20 55 53 42 2E 20 55 53 42 20 66 72"
                                  "61 6D 65 73 20 6C 6F 73 74 B5 BF"));
  EXPECT_EQ(Build7030Frame(Hex("00000002 00000000 C0A80105 00000004")),
            Hex("00 14 70 30 00 00 00 02 00 00 00 00 C0 A8 01 05 00 00 00 04 D8 BF"));
  EXPECT_EQ(BuildSerialReportFrame(Hex("70 21 00 00 0F"), kFrameEndBD), Hex("07 70 21 00 00 0F 59 BD"));
}

TEST(WireColdfireFrame, LengthByteEdges) {
  struct Case {
    std::size_t payloadSize;
    Bytes wireStart;  // ESC and the (escaped) LEN byte
  };
  // 186..189 put LEN into the reserved range; 254..257 wrap LEN to 0..3.
  const Case cases[] = {{186, Hex("01 BC C0")}, {187, Hex("01 BC C1")}, {188, Hex("01 BC C2")},
                        {189, Hex("01 BC C3")}, {254, Hex("00 00")},    {257, Hex("00 03")}};
  for (const auto& c : cases) {
    // Payload bytes chosen outside the reserved range so only LEN is escaped.
    Bytes payload(c.payloadSize, 0x41);
    payload[0] = 0x7F;
    const Bytes frame = BuildReportFrame(payload);
    ASSERT_GE(frame.size(), c.wireStart.size());
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.wireStart.size())), c.wireStart)
        << c.payloadSize;
    const auto decoded = DecodeReportFrame(frame);
    ASSERT_EQ(decoded.Status, TFrameStatus::fsComplete) << c.payloadSize << " " << decoded.ErrorText;
    EXPECT_EQ(decoded.Payload, payload);
  }
  EXPECT_TRUE(BuildReportFrame(Bytes(258, 0x41)).empty());
  EXPECT_TRUE(BuildSerialReportFrame(Bytes(258, 0x41)).empty());
}

TEST(WireColdfireFrame, RoundTripsEveryLength) {
  for (std::size_t n = 2; n <= kMaxFramePayload; ++n) {
    for (std::uint8_t first : {std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0xBD}}) {
      const Bytes payload = PayloadOfSize(n, first);
      const Bytes frame = BuildReportFrame(payload);
      const Exact exact(frame);
      const auto r = DecodeReportFrame(exact.Span());
      ASSERT_EQ(r.Status, TFrameStatus::fsComplete) << n << " " << r.ErrorText;
      EXPECT_EQ(r.Payload, payload);
      EXPECT_EQ(r.Consumed, frame.size());
      EXPECT_EQ(r.End, TFrameEnd::feConsumed);
    }
  }
}

TEST(WireColdfireFrame, DecodesStreamsAndEndBytes) {
  const Bytes a = BuildReportFrame(Hex("70 16 00 00 00 01"));
  const Bytes b = BuildReportFrame(Hex("70 22"));
  Bytes stream = test::Concat({a, b});

  auto r = DecodeReportFrame(stream);
  ASSERT_EQ(r.Status, TFrameStatus::fsComplete);
  EXPECT_EQ(r.Payload, Hex("70 16 00 00 00 01"));
  EXPECT_EQ(r.Consumed, a.size());
  r = DecodeReportFrame(std::span(stream).subspan(r.Consumed));
  EXPECT_EQ(r.Payload, Hex("70 22"));

  // End byte not yet received: the reader must skip one end byte next time.
  const Bytes noEnd(a.begin(), a.end() - 1);
  r = DecodeReportFrame(Exact(noEnd).Span());
  EXPECT_EQ(r.Status, TFrameStatus::fsComplete);
  EXPECT_EQ(r.End, TFrameEnd::feMissing);
  EXPECT_EQ(r.Consumed, noEnd.size());

  // 0xBD ends a frame as well as 0xBF; any other byte is left in the stream.
  Bytes bd = a;
  bd.back() = kFrameEndBD;
  EXPECT_EQ(DecodeReportFrame(bd).End, TFrameEnd::feConsumed);
  Bytes other = a;
  other.back() = 0x41;
  r = DecodeReportFrame(other);
  EXPECT_EQ(r.End, TFrameEnd::feOther);
  EXPECT_EQ(r.OtherByte, 0x41);
  EXPECT_EQ(r.Consumed, a.size() - 1);
}

TEST(WireColdfireFrame, ShortInputNeedsMoreAndConsumesNothing) {
  const Bytes frame = BuildReportFrame(Hex("70 16 BC 00 00 01"));
  for (std::size_t n = 0; n + 1 < frame.size(); ++n) {
    const Bytes part(frame.begin(), frame.begin() + static_cast<long>(n));
    const auto r = DecodeReportFrame(Exact(part).Span());
    EXPECT_EQ(r.Status, TFrameStatus::fsNeedMore) << n;
    EXPECT_EQ(r.Consumed, 0u);
  }
  // An escaped LEN byte needs its second half before the length is known.
  EXPECT_EQ(DecodeReportFrame(Exact(Hex("01 BC")).Span()).Status, TFrameStatus::fsNeedMore);
}

TEST(WireColdfireFrame, LostBitRelaxesTheChecksumToSevenBits) {
  // Header word 0x8305: the card set bit 15 after computing the checksum of 0x0305.
  Bytes frame = BuildReportFrame(Hex("03 05 01 02 03 04 05 06 07"));
  frame[2] |= 0x80;
  auto r = DecodeReportFrame(frame);
  ASSERT_EQ(r.Status, TFrameStatus::fsComplete) << r.ErrorText;
  EXPECT_EQ(r.Payload[0], 0x83);
  // Without bit 7 in the first payload byte all eight bits count.
  frame = BuildReportFrame(Hex("03 05 01 02 03 04 05 06 07"));
  frame[3] ^= 0x80;
  EXPECT_EQ(DecodeReportFrame(frame).ErrorText, kFrameErrCheckSum);
}

TEST(WireColdfireFrame, CorruptFramesGiveFormatErrors) {
  const Bytes good = BuildReportFrame(Hex("70 16 BC 00 00 01"));  // 01 08 70 16 BC C0 00 00 01 CHK BF
  auto with = [&](std::size_t index, std::uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::string_view text;
  };
  const Case cases[] = {
      {"checksum", with(9, static_cast<std::uint8_t>(good[9] + 1)), kFrameErrCheckSum},
      {"data byte changed", with(7, 0x01), kFrameErrCheckSum},
      {"end byte inside", with(6, 0xBF), kFrameErrUnexpectedEnd},
      {"0xBD inside", with(3, 0xBD), kFrameErrUnexpectedEnd},
      {"0xBE inside", with(6, 0xBE), kFrameErrIllegalBE},
      {"escape followed by plain byte", with(5, 0x41), kFrameErrBadEscape},
      {"escape followed by escape", with(5, 0xBC), kFrameErrBadEscape},
      {"ESC count too low", with(0, 0x00), kFrameErrEscapeCount},
      {"ESC count too high", with(0, 0x02), kFrameErrUnexpectedEnd},
      {"LEN is an end byte", Hex("00 BF 70 16"), kFrameErrUnexpectedEnd},
      {"LEN is 0xBE", Hex("00 BE 70 16"), kFrameErrIllegalBE},
      {"escaped LEN bad", Hex("01 BC 41 70 16"), kFrameErrBadEscape},
      {"escape followed by end byte", Hex("01 04 70 BC BF 00"), kFrameErrUnexpectedEnd},
      {"dangling escape as last walked byte", Hex("00 04 70 16 BC"), kFrameErrBadEscape},
      {"escape count mismatch", Hex("00 05 70 BC C0 16 00"), kFrameErrEscapeCount},
  };
  for (const auto& c : cases) {
    const Exact exact(c.input);
    const auto r = DecodeReportFrame(exact.Span());
    EXPECT_EQ(r.Status, TFrameStatus::fsFormatError) << c.name;
    EXPECT_EQ(r.Result, VQ_Err_BadFormat) << c.name;
    EXPECT_EQ(r.ErrorText, c.text) << c.name;
    EXPECT_EQ(r.Consumed, 0u) << c.name;
  }
}

TEST(WireColdfireFrame, ResynchronisesAtTheNextEndByte) {
  const Bytes next = BuildReportFrame(Hex("70 22"));
  const Bytes stream = test::Concat({Hex("41 42 BD"), next});
  const auto skip = SkipToFrameEnd(stream);
  EXPECT_TRUE(skip.FoundEnd);
  EXPECT_EQ(skip.Consumed, 3u);
  const auto r = DecodeReportFrame(std::span(stream).subspan(skip.Consumed));
  EXPECT_EQ(r.Payload, Hex("70 22"));

  const auto none = SkipToFrameEnd(Exact(Hex("41 42 43")).Span());
  EXPECT_FALSE(none.FoundEnd);
  EXPECT_EQ(none.Consumed, 3u);
}

// The in-place decoder takes a shortcut for whole frames; on every stream, good or damaged,
// it must say exactly what the byte-wise walk says.
TEST(WireColdfireFrame, InPlaceDecodingAgreesWithTheWalk) {
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  std::string payload = "left over from an earlier report";
  for (int round = 0; round < 20000; ++round) {
    Bytes p(next() % 3 == 0 ? next() % 8 : 2 + next() % 256);
    for (auto& b : p) b = next();
    if (next() % 4 == 0 && !p.empty()) p[0] |= 0x80;  // lost-data bit: 7-bit checksum
    Bytes stream = BuildReportFrame(p);
    if (stream.empty()) continue;
    switch (next() % 6) {
      case 0: stream[next() % stream.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8)); break;
      case 1: stream.resize(next() % stream.size()); break;
      case 2: stream.back() = next(); break;         // another byte instead of the end byte
      case 3: stream.pop_back(); break;              // end byte still to come
      case 4: stream.insert(stream.begin() + 1 + next() % (stream.size() - 1), next()); break;
      default: break;
    }
    const TFrameDecodeResult walk = DecodeReportFrame(stream);
    const TFrameDecodeResult fast = DecodeReportFrameInto(stream, payload);
    ASSERT_EQ(fast.Status, walk.Status) << round;
    EXPECT_EQ(fast.Result, walk.Result) << round;
    EXPECT_EQ(fast.ErrorText, walk.ErrorText) << round;
    EXPECT_EQ(fast.Consumed, walk.Consumed) << round;
    if (walk.Status != TFrameStatus::fsComplete) continue;
    EXPECT_EQ(fast.End, walk.End) << round;
    EXPECT_EQ(fast.OtherByte, walk.OtherByte) << round;
    ASSERT_EQ(Bytes(payload.begin(), payload.end()), walk.Payload) << round;
  }
}

// The same on frames dense with escape pairs: pairs at every place within and across the
// blocks the shortcut takes, frames of more pairs than plain bytes, and damage aimed at the
// escapes and the escape count.
TEST(WireColdfireFrame, InPlaceDecodingAgreesWithTheWalkOnEscapeDenseFrames) {
  std::uint32_t seed = 11;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  std::string payload;
  for (int round = 0; round < 20000; ++round) {
    Bytes p(2 + next() % 256);
    // Every byte, or one in 2..5, drawn from around the reserved ones; half of those are reserved.
    const unsigned density = next() % 5;
    for (auto& b : p) b = next() % (density + 1) == 0 ? static_cast<std::uint8_t>(0xBA + next() % 8) : next();
    Bytes stream = BuildReportFrame(p);
    if (stream.empty()) continue;
    const std::size_t at = 1 + next() % (stream.size() - 1);
    switch (next() % 8) {
      case 0: stream[0] = static_cast<std::uint8_t>(stream[0] + 1); break;  // escape count off by one
      case 1: stream[0] = static_cast<std::uint8_t>(stream[0] - 1); break;
      case 2: stream[at] = static_cast<std::uint8_t>(0xBC + next() % 4); break;  // a reserved byte anywhere
      case 3: stream[at] ^= static_cast<std::uint8_t>(1u << (next() % 8)); break;
      case 4: stream.resize(at); break;
      default: break;
    }
    const TFrameDecodeResult walk = DecodeReportFrame(stream);
    const TFrameDecodeResult fast = DecodeReportFrameInto(stream, payload);
    ASSERT_EQ(fast.Status, walk.Status) << round;
    EXPECT_EQ(fast.ErrorText, walk.ErrorText) << round;
    EXPECT_EQ(fast.Consumed, walk.Consumed) << round;
    if (walk.Status != TFrameStatus::fsComplete) continue;
    EXPECT_EQ(fast.End, walk.End) << round;
    ASSERT_EQ(Bytes(payload.begin(), payload.end()), walk.Payload) << round;
  }
}

}  // namespace
}  // namespace vq

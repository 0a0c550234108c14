/*
 * Tests the serial receiver, which takes one byte at a time together with a state and returns a
 * step. The step holds an event, an optional answer byte, and on a completed frame its payload or
 * the found and claimed length and checksum. A good frame is answered with its own end byte and a
 * bad one with that byte minus one. A lone end byte repeats the last answer when it matches the
 * last end byte and gets a NAK otherwise. The fast path that swallows runs of plain bytes must
 * leave exactly the state that byte-by-byte feeding leaves, and a timeout drops a half-received
 * frame.
 */
#include "protocol/serial_ack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "protocol/coldfire_frame.hpp"
#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Hex;

// Feeds bytes and returns the answers in order, with the last step.
struct FedBytes {
  // Holds answer bytes only from steps that carried one, so a frame yields at most one entry here
  // but one step per byte.
  Bytes answers;
  std::vector<TSerialStep> steps;
};
FedBytes Feed(TSerialAckState& state, const Bytes& bytes) {
  FedBytes run;
  for (std::uint8_t b : bytes) {
    TSerialStep step = SerialAckFeed(state, b);
    if (step.HasAnswer) run.answers.push_back(step.Answer);
    run.steps.push_back(std::move(step));
  }
  return run;
}

const Bytes kGood = BuildSerialReportFrame(Hex("70 16 00 00 00 01"));                     // ends 0xBF
const Bytes kGoodBD = BuildSerialReportFrame(Hex("70 16 00 00 00 02"), kFrameEndBD);     // ends 0xBD
// For this payload the checksum (0x71) needs no escape, so the byte before the end byte is the
// checksum itself and flipping its low bit makes only the sum wrong.
Bytes BadChecksum(std::uint8_t end) {
  Bytes b = BuildSerialReportFrame(Hex("70 16 00 00 00 01"), end);
  b[b.size() - 2] ^= 0x01;
  return b;
}

TEST(WireSerialAck, AnswersFollowTheProtocolTable) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes answers;
  };
  // In "bad length" LEN 8 announces six payload bytes but five arrive. In the last case an escape
  // must be followed by C0..C3, so 0x41 spoils the frame. A fresh state's last end byte is 0xFF,
  // so a lone end byte first gets a NAK.
  const Case cases[] = {
      {"good frame: its end byte", kGood, Hex("BF")},
      {"good frame with 0xBD", kGoodBD, Hex("BD")},
      {"bad checksum, 0xBF -> 0xBE", BadChecksum(0xBF), Hex("BE")},
      {"bad checksum, 0xBD -> 0xBC", BadChecksum(0xBD), Hex("BC")},
      {"bad length", Hex("08 70 16 00 00 01 61 BF"), Hex("BE")},
      {"lone end byte equal to last: last answer again", test::Concat({kGood, Hex("BF")}), Hex("BF BF")},
      {"lone end byte different: NAK", test::Concat({kGood, Hex("BD")}), Hex("BF BC")},
      {"initial state: lone 0xBF differs from the initial 0xFF", Hex("BF"), Hex("BE")},
      {"initial state: lone 0xBD", Hex("BD"), Hex("BC")},
      {"bad frame keeps the last good answer", test::Concat({kGoodBD, BadChecksum(0xBF), Hex("BF")}), Hex("BD BE BD")},
      {"escape followed by a plain byte", Hex("08 70 16 BC 41 00 00 7D BF"), Hex("BE")},
  };
  for (const auto& c : cases) {
    TSerialAckState state;
    EXPECT_EQ(Feed(state, c.input).answers, c.answers) << c.name;
  }
}

// Payload bytes start at 0xB0, so longer payloads run through 0xBC..0xBF and test the escapes. One
// state serves all frames, so every frame must end with no frame left started.
TEST(WireSerialAck, DeliversPayloadsOfEveryLength) {
  TSerialAckState state;
  for (std::size_t n = 2; n <= kMaxFramePayload; ++n) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(0xB0 + i);
    const FedBytes run = Feed(state, BuildSerialReportFrame(payload));
    ASSERT_EQ(run.steps.back().Event, TSerialEvent::seFrameOk) << n;
    EXPECT_EQ(run.steps.back().Payload, payload) << n;
    EXPECT_FALSE(SerialAckFrameStarted(state));
  }
}

// The 0xBE is placed right after LEN. It is reported and then left out of the frame, since the
// frame's checksum still holds.
TEST(WireSerialAck, IllegalBEIsReportedAndTheFrameGoesOn) {
  TSerialAckState state;
  Bytes input = kGood;
  input.insert(input.begin() + 2, 0xBE);
  const FedBytes run = Feed(state, input);
  EXPECT_EQ(run.steps[2].Event, TSerialEvent::seIllegalBE);
  EXPECT_EQ(run.steps.back().Event, TSerialEvent::seFrameOk);
}

// Steps 0..259 store the first 260 bytes, and the 261st byte raises the overflow with count 261.
// Later bytes are only counted, so the end byte still closes the frame as bad with 300 bytes found
// and LEN 0x41 claimed.
TEST(WireSerialAck, TooLongFrameIsCountedNotStoredAndFails) {
  TSerialAckState state;
  Bytes input(300, 0x41);
  input.push_back(0xBF);
  const FedBytes run = Feed(state, input);
  EXPECT_EQ(run.steps[259].Event, TSerialEvent::seByte);
  EXPECT_EQ(run.steps[260].Event, TSerialEvent::seOverflow);
  EXPECT_EQ(run.steps[260].Count, 261u);
  EXPECT_EQ(SerialOverflowText(run.steps[260].Count), ".SerialGetReport too many bytes received: 261, maximal length: 260");
  const TSerialStep& last = run.steps.back();
  EXPECT_EQ(last.Event, TSerialEvent::seFrameBad);
  EXPECT_EQ(last.Answer, 0xBE);
  EXPECT_EQ(last.LenFound, 300u);
  EXPECT_EQ(last.LenClaimed, 0x41u);
}

TEST(WireSerialAck, FrameErrorNamesFoundAndClaimedValues) {
  TSerialAckState state;
  // LEN 7 fits the five payload bytes, and 7 + 0x70 + 0x16 + 0x01 = 0x8E gives the right checksum
  // 0x72, so only the checksum is wrong.
  const FedBytes run = Feed(state, Hex("07 70 16 00 00 01 62 BF"));  // right CHK would be 0x72
  const TSerialStep& s = run.steps.back();
  EXPECT_EQ(s.Event, TSerialEvent::seFrameBad);
  EXPECT_EQ(s.LenFound, 7u);
  EXPECT_EQ(s.LenClaimed, 7u);
  EXPECT_EQ(s.ChkFound, 0x72);
  EXPECT_EQ(s.ChkClaimed, 0x62);
  EXPECT_EQ(SerialFrameErrorText(s), ".SerialGetReport LEN or CHK error: LenFound=7 LenClaimed=7 ChkFound=72 ChkClaimed=62");
}

// Readers take runs of plain bytes in one go; on any stream that must come out exactly as
// byte by byte: the same steps, answers and payloads, and the same state after each.
TEST(WireSerialAck, PlainRunsFeedLikeSingleBytes) {
  // A fixed seed makes the pseudo-random stream the same on every run, so a failing position can
  // be repeated.
  std::uint32_t seed = 3;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  Bytes stream;
  while (stream.size() < 200000) {
    // About one in five chunks is 300 raw bytes with no framing, which overflows the stored bytes.
    // About one in eight frames gets a random byte overwritten, so bad frames, stray end bytes and
    // escapes all occur.
    Bytes p(next() % 5 == 0 ? 300 : 2 + next() % 200);  // some too long for 260 stored bytes
    for (auto& b : p) b = next();
    Bytes frame = p.size() > kMaxFramePayload ? p : BuildSerialReportFrame(p, next() % 2 ? kFrameEndBF : kFrameEndBD);
    if (next() % 8 == 0) frame[next() % frame.size()] = next();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  TSerialAckState single, runs;
  TSerialStep reused;
  std::size_t i = 0;
  // Only the stored part of the received buffer is compared, because bytes past
  // kSerialMaxFrameBytes are counted but never written.
  auto same = [](const TSerialAckState& a, const TSerialAckState& b) {
    return a.FRecIndex == b.FRecIndex && a.FCheckSum == b.FCheckSum && a.FOffset == b.FOffset &&
           a.FEscapeError == b.FEscapeError && a.FLastEOL == b.FLastEOL && a.FLastAckn == b.FLastAckn &&
           std::equal(a.FReceivedString.begin(),
                      a.FReceivedString.begin() + std::min(a.FRecIndex, kSerialMaxFrameBytes), b.FReceivedString.begin());
  };
  while (i < stream.size()) {
    // Windows of 1..64 bytes end at arbitrary places. The fast path reports how many leading bytes
    // it took as plain, and each of those must also be a plain byte when fed singly.
    const std::size_t take = std::min<std::size_t>(stream.size() - i, 1 + next() % 64);
    const std::size_t plain = SerialAckFeedPlain(runs, std::span(stream).subspan(i, take));
    for (std::size_t k = 0; k < plain; ++k)
      ASSERT_EQ(SerialAckFeed(single, stream[i + k]).Event, TSerialEvent::seByte) << i + k;
    i += plain;
    ASSERT_TRUE(same(single, runs)) << i;
    if (i == stream.size()) break;
    const TSerialStep step = SerialAckFeed(single, stream[i]);
    // The byte that stopped the run goes through the overload that fills a step kept across calls.
    // Matching a fresh step shows that no field from an earlier step leaks into it.
    SerialAckFeed(runs, stream[i], reused);
    ASSERT_EQ(reused.Event, step.Event) << i;
    EXPECT_EQ(reused.HasAnswer, step.HasAnswer) << i;
    EXPECT_EQ(reused.Answer, step.Answer) << i;
    EXPECT_EQ(reused.Payload, step.Payload) << i;
    EXPECT_EQ(reused.Count, step.Count) << i;
    EXPECT_EQ(reused.LenFound, step.LenFound) << i;
    EXPECT_EQ(reused.ChkFound, step.ChkFound) << i;
    ASSERT_TRUE(same(single, runs)) << i;
    ++i;
  }
}

TEST(WireSerialAck, TimeoutDropsThePartialFrame) {
  TSerialAckState state;
  // Four bytes leave a frame half received.
  Feed(state, Bytes(kGood.begin(), kGood.begin() + 4));
  EXPECT_TRUE(SerialAckFrameStarted(state));
  SerialAckTimeout(state);
  EXPECT_FALSE(SerialAckFrameStarted(state));
  const FedBytes run = Feed(state, kGood);
  EXPECT_EQ(run.steps.back().Event, TSerialEvent::seFrameOk);
  EXPECT_EQ(run.steps.back().Payload, Hex("70 16 00 00 00 01"));
}

}  // namespace
}  // namespace vq

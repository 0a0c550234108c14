// Finding the next report after noise: a ptColdfire frame that need not start behind an end
// byte, and a transmit-report magic cut by the end of a read.
#include <gtest/gtest.h>

#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;
using test::Text;

// Noise holds no end byte, so the frame after it is found where it starts, not skipped with
// the noise; a damaged frame without a good one inside is dropped up to its end byte.
TEST(WireResync, ColdfireFrameBehindNoiseIsFound) {
  const Bytes next = BuildReportFrame(Hex("03 05 BC BD 11 22 33 44"));
  const Bytes noisy = test::Concat({Hex("07 41 42 43"), next});
  const auto found = ResyncReportFrame(noisy);
  EXPECT_TRUE(found.FoundEnd);
  EXPECT_EQ(found.Consumed, 4u);
  EXPECT_EQ(DecodeReportFrame(std::span(noisy).subspan(found.Consumed)).Payload, Hex("03 05 BC BD 11 22 33 44"));

  Bytes damaged = next;
  damaged[3] ^= 0x01;
  const Bytes stream = test::Concat({damaged, next});
  const auto skip = ResyncReportFrame(stream);
  EXPECT_TRUE(skip.FoundEnd);
  EXPECT_EQ(skip.Consumed, damaged.size());

  // No end byte yet: only bytes that can no longer begin a frame go.
  EXPECT_EQ(ResyncReportFrame(Exact(Hex("41 42 43")).Span()).Consumed, 0u);
  const Bytes noEnd(kMaxFrameWire + 10, 0x41);
  const auto partial = ResyncReportFrame(noEnd);
  EXPECT_FALSE(partial.FoundEnd);
  EXPECT_EQ(partial.Consumed, 10u);
}

TEST(WireResync, EndByteInsideAnIncompleteFrameIsAFormatErrorAtOnce) {
  // ESC 0, LEN 0x80 announce 129 bytes; the end byte after three shows there is no such frame.
  const auto r = DecodeReportFrame(Exact(Hex("00 80 01 02 BF 00 05")).Span());
  EXPECT_EQ(r.Status, TFrameStatus::fsFormatError);
  EXPECT_EQ(r.ErrorText, kFrameErrUnexpectedEnd);
  EXPECT_EQ(DecodeReportFrame(Exact(Hex("00 80 01 02 BC")).Span()).Status, TFrameStatus::fsNeedMore);
}

// The serial reader's windows: a magic cut by the window's end stays for the next read.
TEST(WireResync, TransmitMagicCutByTheEndIsKept) {
  const struct {
    const char* bytes;
    std::size_t skip;
  } cases[] = {
      {"abcTRV2xyz", 3},        {"abcdefghijklmTRV", 13}, {"abcdefghijklmnTR", 14},
      {"abcdefghijklmnoT", 15}, {"abcdefghijklmnop", 16}, {"abcdefghijklmTRX", 16},
      {"TRV2abcdefghijkl", 16}, {"TRV2abcdefghijTR", 14}, {"abcdefghijklTTRV", 13},
  };
  for (const auto& c : cases) EXPECT_EQ(TransmitResyncSkip(Exact(Text(c.bytes)).Span(), 1), c.skip) << c.bytes;
}

}  // namespace
}  // namespace vq

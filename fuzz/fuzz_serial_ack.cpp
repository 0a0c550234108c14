// Feeds arbitrary bytes through the serial acknowledgement state machine, byte by byte and in
// the runs a reader takes in one go, and round-trips payloads through serial frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/coldfire_frame.hpp"
#include "protocol/serial_ack.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The first pass feeds one byte at a time and checks what each single step answers.
  TSerialAckState state;
  for (std::uint8_t b : input) {
    const TSerialStep step = SerialAckFeed(state, b);
    const bool end = IsFrameEndByte(b);
    // An answer comes exactly on frame end bytes, never on any other byte.
    FUZZ_CHECK(step.HasAnswer == end);
    if (step.Event == TSerialEvent::seFrameOk) {
      // A good frame answers with its own end byte and records it as the last acknowledgement. Its
      // payload is 2..kMaxFramePayload bytes.
      FUZZ_CHECK(step.Answer == b && state.FLastAckn == b);
      FUZZ_CHECK(step.Payload.size() >= 2 && step.Payload.size() <= kMaxFramePayload);
    }
    if (step.Event == TSerialEvent::seFrameBad || step.Event == TSerialEvent::seUnexpectedEnd)
      FUZZ_CHECK(step.Answer == (b & 0xFE));
    // After any end byte, no frame is in progress.
    if (end) FUZZ_CHECK(!SerialAckFrameStarted(state));
  }

  // Runs taken in one go must leave the machine exactly where single bytes leave it.
  TSerialAckState single, runs;
  // The overload that fills a step in place gets this same object on every call, so a field left
  // over from an earlier byte would fail the comparison.
  TSerialStep reused;
  for (std::size_t i = 0; i < size;) {
    // Run lengths are 1 + i % 97, capped by what remains: one byte at i = 0, six at i = 5. The
    // plain feed returns how many leading bytes it took, and single steps must see each of them as
    // an ordinary byte.
    const std::size_t plain = SerialAckFeedPlain(runs, input.subspan(i, std::min<std::size_t>(size - i, 1 + i % 97)));
    for (std::size_t k = 0; k < plain; ++k) FUZZ_CHECK(SerialAckFeed(single, input[i + k]).Event == TSerialEvent::seByte);
    i += plain;
    FUZZ_CHECK(single.FRecIndex == runs.FRecIndex && single.FCheckSum == runs.FCheckSum &&
               single.FOffset == runs.FOffset && single.FEscapeError == runs.FEscapeError);
    // Only the first kSerialMaxFrameBytes bytes are stored, so the count compared is capped even
    // when FRecIndex runs past it.
    const std::size_t stored = std::min(single.FRecIndex, kSerialMaxFrameBytes);
    FUZZ_CHECK(std::equal(single.FReceivedString.begin(), single.FReceivedString.begin() + stored,
                          runs.FReceivedString.begin()));
    // The byte that stopped a run goes to both machines, through the two overloads, and their
    // steps must agree.
    if (i == size) break;
    const TSerialStep step = SerialAckFeed(single, input[i]);
    SerialAckFeed(runs, input[i], reused);
    FUZZ_CHECK(step.Event == reused.Event && step.Answer == reused.Answer && step.Payload == reused.Payload);
    ++i;
  }

  // A payload of 2..kMaxFramePayload bytes is framed with kFrameEndBD. Feeding that frame into a
  // fresh machine must end in frame ok, with the same payload and kFrameEndBD as the answer.
  if (size >= 2 && size <= kMaxFramePayload) {
    TSerialAckState fresh;
    TSerialStep last;
    for (std::uint8_t b : BuildSerialReportFrame(input, kFrameEndBD)) last = SerialAckFeed(fresh, b);
    FUZZ_CHECK(last.Event == TSerialEvent::seFrameOk);
    FUZZ_CHECK(last.Payload == std::vector<std::uint8_t>(input.begin(), input.end()));
    FUZZ_CHECK(last.Answer == kFrameEndBD);
  }
  return 0;
}

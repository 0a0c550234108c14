// Feeds arbitrary bytes through the serial acknowledgement state machine and round-trips
// payloads through serial frames.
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

  TSerialAckState state;
  for (std::uint8_t b : input) {
    const TSerialStep step = SerialAckFeed(state, b);
    const bool end = IsFrameEndByte(b);
    FUZZ_CHECK(step.HasAnswer == end);
    if (step.Event == TSerialEvent::seFrameOk) {
      FUZZ_CHECK(step.Answer == b && state.FLastAckn == b);
      FUZZ_CHECK(step.Payload.size() >= 2 && step.Payload.size() <= kMaxFramePayload);
    }
    if (step.Event == TSerialEvent::seFrameBad || step.Event == TSerialEvent::seUnexpectedEnd)
      FUZZ_CHECK(step.Answer == (b & 0xFE));
    if (end) FUZZ_CHECK(!SerialAckFrameStarted(state));
  }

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

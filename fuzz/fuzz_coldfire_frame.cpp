// Decodes arbitrary bytes as a frame stream, by the byte-wise walk and by the in-place decoder
// (which must agree), and round-trips them as a payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/coldfire_frame.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::span<const std::uint8_t> stream = input;
  std::string inPlace;
  while (!stream.empty()) {
    const auto r = DecodeReportFrame(stream);
    // The in-place decoder that the readers use gives the same verdict and payload.
    const auto fast = DecodeReportFrameInto(stream, inPlace);
    FUZZ_CHECK(fast.Status == r.Status && fast.Consumed == r.Consumed && fast.ErrorText == r.ErrorText);
    if (r.Status == TFrameStatus::fsComplete)
      FUZZ_CHECK(fast.End == r.End && std::equal(inPlace.begin(), inPlace.end(), r.Payload.begin(), r.Payload.end(),
                                                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    if (r.Status == TFrameStatus::fsNeedMore) {
      FUZZ_CHECK(r.Consumed == 0);
      break;
    }
    if (r.Status == TFrameStatus::fsFormatError) {
      FUZZ_CHECK(r.Result == VQ_Err_BadFormat && !r.ErrorText.empty() && r.Consumed == 0);
      const auto skip = SkipToFrameEnd(stream);
      FUZZ_CHECK(skip.Consumed > 0 && skip.Consumed <= stream.size());
      stream = stream.subspan(skip.Consumed);
      continue;
    }
    FUZZ_CHECK(r.Payload.size() <= kMaxFramePayload && r.Payload.size() >= 2);
    FUZZ_CHECK(r.Consumed > 0 && r.Consumed <= stream.size());
    stream = stream.subspan(r.Consumed);
  }

  if (size >= 2 && size <= kMaxFramePayload) {
    const std::vector<std::uint8_t> frame = BuildReportFrame(input);
    if (frame.empty()) return 0;  // more than 255 escape pairs: no frame can carry it
    const auto r = DecodeReportFrame(frame);
    FUZZ_CHECK(r.Status == TFrameStatus::fsComplete);
    FUZZ_CHECK(r.Payload == std::vector<std::uint8_t>(input.begin(), input.end()));
    FUZZ_CHECK(r.Consumed == frame.size() && r.End == TFrameEnd::feConsumed);
  } else if (size > kMaxFramePayload) {
    FUZZ_CHECK(BuildReportFrame(input).empty());
  }
  return 0;
}

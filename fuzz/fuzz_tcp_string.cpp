// Parses arbitrary bytes as TCP strings and as archive records, and round-trips both.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/tcp_string.hpp"
#include "fuzz_check.hpp"

using namespace vq;

// Runs the TCP-string and archive-record codecs over one input in four passes. First it walks the
// bytes as a stream of TCP strings. Then it wraps the whole input as one line and parses it back.
// Next it walks the bytes as archive records. Last, for inputs of at most 255 bytes, it wraps them
// as one record and parses that back. FUZZ_CHECK demands that each step consumes within the span
// it was given and that each round trip returns the input unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::span<const std::uint8_t> stream = input;
  while (!stream.empty()) {
    const auto r = ParseTcpString(stream);
    if (r.Status == TTcpStringStatus::tsNeedMore) break;
    if (r.Status == TTcpStringStatus::tsFormatError) {
      FUZZ_CHECK(r.Result == VQ_Err_BadFormat && r.Consumed == 0);
      // A format error consumes nothing, so the skip must move at least one byte or the loop would
      // never end.
      const std::size_t skip = SkipToTcpStringStart(stream);
      FUZZ_CHECK(skip > 0 && skip <= stream.size());
      stream = stream.subspan(skip);
      continue;
    }
    FUZZ_CHECK(r.Consumed > 0 && r.Consumed <= stream.size());
    FUZZ_CHECK(r.Line.data() >= reinterpret_cast<const char*>(stream.data()) &&
               r.Line.data() + r.Line.size() <= reinterpret_cast<const char*>(stream.data() + stream.size()));
    stream = stream.subspan(r.Consumed);
  }

  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto tcp = BuildTcpString(line);
  const auto back = ParseTcpString(tcp);
  FUZZ_CHECK(back.Status == TTcpStringStatus::tsComplete && back.Line == line && back.Consumed == tcp.size());

  stream = input;
  while (true) {
    const auto rec = ParseArchiveRecord(stream);
    if (!rec.Complete) break;
    FUZZ_CHECK(rec.Consumed == rec.Payload.size() + 1 && rec.Consumed <= stream.size());
    stream = stream.subspan(rec.Consumed);
  }
  if (size <= 255) {
    const auto record = BuildArchiveRecord(input);
    const auto parsed = ParseArchiveRecord(record);
    FUZZ_CHECK(parsed.Complete && std::vector<std::uint8_t>(parsed.Payload.begin(), parsed.Payload.end()) ==
                                      std::vector<std::uint8_t>(input.begin(), input.end()));
  }
  return 0;
}

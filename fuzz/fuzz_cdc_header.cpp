// Parses the front of arbitrary bytes as a CDC header block and the rest as its data area.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/cdc_header.hpp"
#include "fuzz_check.hpp"

using namespace vq;

// Each input is parsed as a header, rebuilt and parsed again, then the data area is checked
// against the header's counts, and every accessor and text form runs for crashes and range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)ScanStartState(input);
  const auto header = ParseCDCHeader(input);
  if (!header) {
    // Parsing fails only on input shorter than a header, so any header-sized bytes must parse.
    FUZZ_CHECK(size < kCDCHeaderSize);
    return 0;
  }
  const std::vector<std::uint8_t> rebuilt = BuildCDCHeader(*header);
  FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), input.begin()));
  FUZZ_CHECK(ParseCDCHeader(rebuilt) == header);

  const auto area = input.subspan(kCDCHeaderSize);
  const auto valid = CDCValidBytes(*header, area);
  // Valid bytes come only from a header that validates and whose Size fits the area, and then they
  // number exactly ByteCount and lie inside it.
  if (IsValidCDCHeader(*header) && area.size() >= header->Size) {
    FUZZ_CHECK(valid.size() == header->ByteCount);
    FUZZ_CHECK(valid.empty() || (valid.data() >= area.data() && valid.data() + valid.size() <= area.data() + area.size()));
  } else {
    FUZZ_CHECK(valid.empty());
  }
  const std::uint8_t user = CDCUserNumber(*header, true);
  FUZZ_CHECK(user == kCDCNoUser || (user >= 1 && user <= 4));
  FUZZ_CHECK(CDCUserNumber(*header, false) >= 1 && CDCUserNumber(*header, false) <= 4);
  FUZZ_CHECK(CDCPendingBytes(*header) <= 0x7FFFF);
  (void)CDCRestartIndication(*header);
  (void)CDCCheckRepeatAddress(*header, header->Reserved);
  FUZZ_CHECK(!CDCHeaderText(*header).empty());
  FUZZ_CHECK(CDCHeaderDump(*header).size() == 8 * 8 + 7 * 2);
  return 0;
}

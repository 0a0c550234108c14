// Parses arbitrary bytes as a report payload, reads every typed message from it and rebuilds it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/report_payload.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto view = ParseReportPayload(input);
  FUZZ_CHECK(view.has_value() == (size >= 2));
  if (!view) return 0;
  FUZZ_CHECK(BuildReportPayload(view->Code, view->Data) == std::vector<std::uint8_t>(input.begin(), input.end()));

  // Reinterpreting the first bytes as each fixed-size code exercises every length check.
  for (std::uint16_t code : {kCodeTimeStampSeconds, kCodeTimeStamp100ms, kCodeHardFeature, kCodeNewHeader,
                             kCodeChannelSelection, kCodeConnectedUsers}) {
    const TReportPayloadView v{code, view->Data};
    (void)TimeStampValue(v);
    (void)TimeStampIn100ms(v);
    (void)HardFeatureWord(v);
    (void)NewHeaderWord(v);
    (void)ChannelSelectionMask(v);
    if (const auto users = ConnectedUsersData(v)) FUZZ_CHECK(users->size() == kConnectedUsersBlockSize);
  }
  if (const auto ms = HeaderIntervalMs(view->Code)) FUZZ_CHECK(*ms >= 1 && *ms <= 20000);
  return 0;
}

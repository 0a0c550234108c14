/*
 * Tracks a queue's fill figures. SetAmount keeps the current amount, the high since the queue was
 * last empty and the all-time high with its date. AddOverflow counts overflows and restarts the
 * all-time high. ToString renders every field on one line.
 */
#include "foundation/buffer_statistics.hpp"

#include "foundation/text_format.hpp"

namespace vq {

void TBufferStatistics::SetAmount(std::int32_t value) {
  FAmount = value;
  // A value of zero restarts the since-empty high: amounts 7, 0, 3 leave FHighAmount at 7, then 0,
  // then 3.
  if (value == 0 || value > FHighAmount) FHighAmount = value;
  if (FHighAmount > FAllTimeHigh) {
    FAllTimeHigh = FHighAmount;
    FHighDateTime = Now();
    FAllTimeChanged = true;
  }
}

void TBufferStatistics::AddOverflow() {
  ++FOverflowCount;
  FOverflowDateTime = Now();
  // With the all-time high at zero, the next nonzero SetAmount raises it again and stamps a new
  // date.
  FAllTimeHigh = 0;
  FHighDateTime = 0;
  FAllTimeChanged = true;
}

std::string TBufferStatistics::ToString() const {
  std::string s = "Amount=" + WithThousands(FAmount);
  s += ", High=" + WithThousands(FHighAmount);
  s += ", AllTimeHigh=" + WithThousands(FAllTimeHigh);
  s += ", Date=" + FormatDateTime(FHighDateTime);
  s += ", AllChanged=";
  s += BoolText(FAllTimeChanged);
  s += ", Overflows=" + std::to_string(FOverflowCount);
  s += ", Date=" + FormatDateTime(FOverflowDateTime);
  return s;
}

}  // namespace vq

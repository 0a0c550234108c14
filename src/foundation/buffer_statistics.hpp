// Fill statistics of a byte queue: the receive and tools ring buffers keep one, and a
// device keeps one more for the card's own transmit buffer as the card reports it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/datetime.hpp"

namespace vq {

struct TBufferStatistics {
  std::int32_t FAmount = 0;        // bytes queued now
  std::int32_t FHighAmount = 0;    // highest amount since the queue was last empty
  std::int32_t FAllTimeHigh = 0;   // highest amount since creation or the last overflow
  TDateTime FHighDateTime = 0;     // when FAllTimeHigh was last raised
  bool FAllTimeChanged = false;    // FAllTimeHigh raised or reset since its reader cleared this
  std::int32_t FOverflowCount = 0;
  TDateTime FOverflowDateTime = 0;

  void Clear() { *this = TBufferStatistics{}; }
  void SetAmount(std::int32_t value);
  void AddOverflow();
  // "Amount=1.234, High=..., AllTimeHigh=..., Date=..., AllChanged=True, Overflows=0, Date=..."
  std::string ToString() const;
};

}  // namespace vq

// The millisecond source of command delays and flash-read time-outs. Devices use the
// system tick count; tests hand in a clock they move themselves, so timing rules are
// checked without sleeping.
#pragma once

#include <cstdint>

namespace vq {

class TVQ_Clock {
 public:
  virtual ~TVQ_Clock() = default;
  // Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
  virtual std::uint32_t NowMs() const = 0;
};

// The system tick count (vq::platform::TickCount).
const TVQ_Clock& SystemClock();

}  // namespace vq

// After a stop the peer closes its data connection within a moment. Waiting for that, a
// little, lets the next open start clean instead of meeting the old connection; a peer that
// never closes costs 200 ms, not a hang.
#pragma once

#include "platform/platform.hpp"

namespace vq {

template <class StillOpen>
void WaitForDataClose(StillOpen stillOpen) {
  constexpr int kChecks = 20;
  constexpr unsigned kCheckMs = 10;
  for (int i = 0; i < kChecks && stillOpen(); ++i) platform::SleepMs(kCheckMs);
}

}  // namespace vq

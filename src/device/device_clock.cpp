/*
 * Supplies one shared clock backed by the platform tick count, built on first use.
 */
#include "device/device_clock.hpp"

#include "platform/platform.hpp"

namespace vq {

namespace {
class TTickClock final : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return platform::TickCount(); }
};
}  // namespace

const TVQ_Clock& SystemClock() {
  static const TTickClock clock;
  return clock;
}

}  // namespace vq

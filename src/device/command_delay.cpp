#include "device/command_delay.hpp"

namespace vq {

void TCommandDelay::Start(std::uint32_t ms, std::uint32_t now) {
  std::lock_guard<std::mutex> lock(FLock);
  FMs = ms;
  FStartTime = now;
  FRunOut = false;
}

void TCommandDelay::End() {
  std::lock_guard<std::mutex> lock(FLock);
  FMs = 0;
  FRunOut = false;
}

TCommandDelay::TLeft TCommandDelay::Left(std::uint32_t now, bool endsByAnswer) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FMs == 0) return {};
  // Once run out the delay stays run out: the tick count wrapping must not restart it.
  const std::uint32_t elapsed = now - FStartTime;
  if (!FRunOut && elapsed < FMs) return {FMs - elapsed, false};
  if (endsByAnswer) {
    FRunOut = true;
    return {1, true};
  }
  FMs = 0;
  return {};
}

}  // namespace vq

#include "source/source_gate.hpp"

#include "device/base_device.hpp"

namespace vq {

bool TSourceGate::TryEnterPoll() {
  if (FWanted.load() > 0) return false;
  return FLock.try_lock();
}

bool TSourceGate::Enter(std::chrono::milliseconds limit) {
  if (FLock.try_lock()) return true;
  // Announced before the wake: a poll that starts reading after this sees FWanted
  // in BeginReads, one that started before is found in FReading and woken.
  FWanted.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(FReadingLock);
    if (FReading != nullptr) FReading->WakeBlockingRead();
  }
  const bool entered = FLock.try_lock_for(limit);
  FWanted.fetch_sub(1);
  return entered;
}

void TSourceGate::Leave() { FLock.unlock(); }

bool TSourceGate::BeginReads(TVQ_BaseDevice* device) {
  {
    std::lock_guard<std::mutex> lock(FReadingLock);
    FReading = device;
    if (device != nullptr) device->ClearWake();
  }
  return FWanted.load() == 0;
}

void TSourceGate::EndReads() {
  std::lock_guard<std::mutex> lock(FReadingLock);
  FReading = nullptr;
}

}  // namespace vq

#include "source/source_gate.hpp"

#include "device/base_device.hpp"

namespace vq {

bool TSourceGate::TryEnterPoll() {
  if (FWanted.load() > 0) return false;
  std::lock_guard<std::mutex> lock(FStateLock);
  const auto me = std::this_thread::get_id();
  if (FDepth != 0 && FOwner != me) return false;
  FOwner = me;
  ++FDepth;
  return true;
}

bool TSourceGate::Enter(std::chrono::milliseconds limit) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FStateLock);
  if (FDepth == 0 || FOwner == me) {
    FOwner = me;
    ++FDepth;
    return true;
  }
  // Announced before the wake: a poll that starts reading after this sees FWanted
  // in BeginReads, one that started before is found in FReading and woken.
  FWanted.fetch_add(1);
  lock.unlock();
  {
    std::lock_guard<std::mutex> reading(FReadingLock);
    if (FReading != nullptr) FReading->WakeBlockingRead();
  }
  lock.lock();
  const bool entered = FFree.wait_for(lock, limit, [this] { return FDepth == 0; });
  FWanted.fetch_sub(1);
  if (!entered) return false;
  FOwner = me;
  FDepth = 1;
  return true;
}

void TSourceGate::Leave() {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (--FDepth == 0) {
    FOwner = std::thread::id();
    FFree.notify_all();
  }
}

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

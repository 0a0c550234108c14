/*
 * Implements the source's gate as a re-entrant owner-and-depth lock kept under FStateLock. Polls
 * only try to take it, while exports wait up to a limit after waking the device a poll is reading.
 * Work handed over by other threads queues in FHandedOver and runs on the holder's last exit,
 * before the depth drops to zero.
 */
#include "source/source_gate.hpp"

#include "device/base_device.hpp"

namespace vq {

bool TSourceGate::TakeForPollLocked() {
  const auto me = std::this_thread::get_id();
  // The holding thread may re-enter, and each entry adds one to the depth.
  if (FDepth != 0 && FOwner != me) return false;
  FOwner = me;
  ++FDepth;
  return true;
}

void TSourceGate::ClearWakeLocked() {
  // A wake meant for an earlier read is dropped.
  if (FReading != nullptr) FReading->ClearWake();
}

void TSourceGate::ReleaseLocked() {
  // The owner is cleared and waiters are notified only when the outermost entry leaves.
  if (--FDepth == 0) {
    FOwner = std::thread::id();
    FFree.notify_all();
  }
}

void TSourceGate::RunHandedOverLocked(std::unique_lock<std::mutex>& lock) {
  // Only the outermost exit runs handed-over work; the loop repeats because work run unlocked may
  // hand over more.
  if (FDepth != 1) return;
  while (!FHandedOver.empty()) {
    std::vector<std::function<void()>> work;
    work.swap(FHandedOver);
    lock.unlock();
    for (const auto& w : work) w();
    lock.lock();
  }
}

void TSourceGate::LeavePoll() {
  std::unique_lock<std::mutex> lock(FStateLock);
  // Cleared before the release, so an export waking the gate can no longer reach the finished
  // read's device.
  FReading = nullptr;
  RunHandedOverLocked(lock);
  ReleaseLocked();
}

void TSourceGate::ForgetDevice(const TVQ_BaseDevice* device) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FReading == device) FReading = nullptr;
}

bool TSourceGate::Enter(std::chrono::milliseconds limit) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FStateLock);
  if (FDepth == 0 || FOwner == me) {
    FOwner = me;
    ++FDepth;
    return true;
  }
  // Announced before the wake, under the same lock as a poll's entry: a poll that
  // enters after this steps aside, one that entered before is found in FReading.
  FWanted.fetch_add(1);
  if (FReading != nullptr) FReading->WakeBlockingRead();
  const bool entered = FFree.wait_for(lock, limit, [this] { return FDepth == 0; });
  FWanted.fetch_sub(1);
  if (!entered) return false;
  FOwner = me;
  // The wait only ends with the gate free, so this entry is the first.
  FDepth = 1;
  return true;
}

void TSourceGate::Leave() {
  std::unique_lock<std::mutex> lock(FStateLock);
  RunHandedOverLocked(lock);
  ReleaseLocked();
}

void TSourceGate::RunOrHandOver(std::function<void()> work) {
  {
    std::unique_lock<std::mutex> lock(FStateLock);
    if (FDepth != 0 && FOwner != std::this_thread::get_id()) {
      FHandedOver.push_back(std::move(work));
      return;
    }
    FOwner = std::this_thread::get_id();
    ++FDepth;
  }
  // The work runs holding the gate but not FStateLock; Leave then runs anything handed over
  // meanwhile.
  work();
  Leave();
}

}  // namespace vq

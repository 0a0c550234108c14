// The one door to a source. Applications read a source in a worker thread while
// their UI closes, reopens, commands or reconfigures it from another: the read
// and everything else must never meet inside the source, and the UI must not be
// held up by a read that waits for data.
//
// A poll never waits at the door: it steps aside (an empty report) when the gate
// is held or wanted. Every other export waits for the gate, and first asks a read
// in progress to give up its blocking wait, so the wait is short and bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vq {

class TVQ_BaseDevice;

class TSourceGate {
 public:
  // How long an export waits for a read in progress before it gives up.
  static constexpr std::chrono::milliseconds kEnterLimit{10000};

  // For a poll: true when the gate was free and nobody waits for it. device() names
  // the device the poll is about to read, so that Enter can wake it; it is asked
  // once the gate is held, when the device can no longer change.
  template <typename DeviceOf>
  bool TryEnterPoll(DeviceOf&& device) {
    if (FWanted.load() > 0) return false;
    std::lock_guard<std::mutex> lock(FStateLock);
    // Again under the lock that Enter announces itself under: a poll that passed the
    // first look just before an export began to wait must not slip in ahead of it.
    if (FWanted.load() > 0 || !TakeForPollLocked()) return false;
    FReading = device();
    ClearWakeLocked();
    return true;
  }
  // Ends a poll's hold; the device is no longer read.
  void LeavePoll();
  // The device is about to be destroyed by the gate's holder: a poll may close its own
  // device (a failed read closes the connection) and still hold the gate, and an export
  // waiting for it must not wake a device that is gone. Returns once no wake can reach it.
  void ForgetDevice(const TVQ_BaseDevice* device);
  // For every other export: waits for the gate, waking a read in progress; false
  // when the gate stayed held for the whole limit. Re-entrant for the holder.
  bool Enter(std::chrono::milliseconds limit = kEnterLimit);
  void Leave();
  // Runs work holding the gate without ever waiting for it: at once while the gate is free,
  // otherwise its holder runs it on the way out (a poll as it ends, an export as it
  // returns). For library-wide settings, which must not stall their caller behind a source
  // that is busy for seconds. work must not throw.
  void RunOrHandOver(std::function<void()> work);

 private:
  bool TakeForPollLocked();
  void ClearWakeLocked();
  // The holder's last exit (depth 1): runs the work handed over meanwhile, still holding the
  // gate, with FStateLock released around it.
  void RunHandedOverLocked(std::unique_lock<std::mutex>& lock);
  void ReleaseLocked();

  // Not a timed mutex: its timed lock is invisible to ThreadSanitizer here, and
  // the holder's thread is needed anyway for re-entry.
  std::mutex FStateLock;            // guards FOwner and FDepth
  std::condition_variable FFree;    // signalled when FDepth drops to 0
  std::thread::id FOwner;           // the thread working on the source
  int FDepth = 0;                   // its nested entries; 0 = the gate is free
  std::atomic<int> FWanted{0};      // exports waiting for the gate; polls step aside while > 0
  std::vector<std::function<void()>> FHandedOver;  // guarded by FStateLock: work for the holder's exit
  // The device a poll reads, guarded by FStateLock. Only the holder opens or closes, and
  // it calls ForgetDevice before a device goes, so a device found here is alive for as
  // long as FStateLock is held.
  TVQ_BaseDevice* FReading = nullptr;
};

// Holds the gate for a scope; check Entered() when the wait may have failed.
class TSourceGateHold {
 public:
  explicit TSourceGateHold(TSourceGate& gate, std::chrono::milliseconds limit = TSourceGate::kEnterLimit)
      : FGate(gate), FEntered(gate.Enter(limit)) {}
  ~TSourceGateHold() {
    if (FEntered) FGate.Leave();
  }
  TSourceGateHold(const TSourceGateHold&) = delete;
  TSourceGateHold& operator=(const TSourceGateHold&) = delete;
  bool Entered() const { return FEntered; }

 private:
  TSourceGate& FGate;
  const bool FEntered;
};

}  // namespace vq

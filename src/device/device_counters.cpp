/*
 * Keeps one TVQ_Statistics under a single mutex so that the reader thread and the caller's thread
 * can both count into it. Each adder changes its fields under the lock. Where an adder logs, it
 * copies the new count out first and writes the log line after the lock is released. Snapshot
 * copies the whole record under the same lock and puts in the receive-buffer counts that the
 * caller passes in.
 */
#include "device/device_counters.hpp"

#include <string>

#include "foundation/datetime.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

void TDeviceCounters::AddReceivedBytes(std::int64_t Value) {
  std::lock_guard<std::mutex> lock(FLock);
  FStatistics.FReceivedTotalBytes += Value;
}

void TDeviceCounters::AddReSync() {
  std::int32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Pre-increment yields the new count, so the first resync logs Count=1.
    count = ++FStatistics.FReSyncCount;
    FStatistics.FReSyncDateTime = Now();
  }
  log::Error(FLogId, "TVQ_BaseDevice.AddReSync, Count=" + std::to_string(count));
}

void TDeviceCounters::AddTransmitBufferOverflow() {
  std::int32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStatistics.FTBufferStat.AddOverflow();
    count = FStatistics.FTBufferStat.FOverflowCount;
  }
  log::Error(FLogId, "TVQ_BaseDevice.AddTransmitBufferOverflow, Count=" + std::to_string(count));
}

void TDeviceCounters::UpdateRunningSince(std::int64_t ms) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // -1 means not yet set: only the first time stamp is kept, and any later call returns here
    // without logging.
    if (FStatistics.FRunningSinceDeviceMs != -1) return;
    FStatistics.FRunningSinceDeviceMs = ms;
    FStatistics.FRunningSinceDateTime = Now();
  }
  log::Info(FLogId, "TVQ_BaseDevice.UpdateRunningSince DeviceMs=" + WithThousands(ms));
}

void TDeviceCounters::SetDeviceBufferAmount(std::int32_t value) {
  std::lock_guard<std::mutex> lock(FLock);
  FStatistics.FTBufferStat.SetAmount(value);
}

std::int32_t TDeviceCounters::DeviceBufferAmount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FStatistics.FTBufferStat.FAmount;
}

TVQ_Statistics TDeviceCounters::Snapshot(const TBufferStatistics& receive) const {
  std::lock_guard<std::mutex> lock(FLock);
  TVQ_Statistics copy = FStatistics;
  copy.FRBufferStat = receive;
  return copy;
}

}  // namespace vq

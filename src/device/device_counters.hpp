// The counts of a device's traffic as TVQ_Statistics reports them: bytes received,
// resynchronisations, the card's transmit buffer and the card's running time. The reader
// thread counts what it receives; the report device on the caller's thread counts what it
// finds in the reports and reads them all.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/device_statistics.hpp"

namespace vq {

class TDeviceCounters {
 public:
  explicit TDeviceCounters(int logId) : FLogId(logId) {}

  void AddReceivedBytes(std::int64_t Value);
  void AddReSync();
  void AddTransmitBufferOverflow();
  // The card's running time in ms, from its first time stamp; later ones change nothing.
  void UpdateRunningSince(std::int64_t ms);
  // Bytes the card still holds to send.
  void SetDeviceBufferAmount(std::int32_t value);
  std::int32_t DeviceBufferAmount() const;
  // All counts, with the receive buffer's own as given.
  TVQ_Statistics Snapshot(const TBufferStatistics& receive) const;

 private:
  const int FLogId;
  // Guards FStatistics: both threads count.
  mutable std::mutex FLock;
  TVQ_Statistics FStatistics;  // guarded by FLock; its receive-buffer part is filled by Snapshot
};

}  // namespace vq

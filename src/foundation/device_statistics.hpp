// Counters of one device: its receive buffer, the card's transmit buffer as the card
// reports it, resynchronisations, running time and the TCP data server's clients.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/buffer_statistics.hpp"
#include "foundation/datetime.hpp"

namespace vq {

struct TVQ_Statistics {
  TBufferStatistics FRBufferStat;
  std::int64_t FReceivedTotalBytes = 0;
  TBufferStatistics FTBufferStat;
  std::int32_t FReSyncCount = 0;
  TDateTime FReSyncDateTime = 0;
  TDateTime FRunningSinceDateTime = 0;
  std::int64_t FRunningSinceDeviceMs = -1;  // -1: the card's running time is not known yet
  bool FTCPServerRunning = false;
  std::int32_t FTCPClientCount = 0;
  std::string FTCPClientsDataCounts;

  // "ReceiveBuffer: ..., TotalBytes=n TransmitBuffer: ... ReSyncs=n at date RunningSince date DeviceMs=ms"
  std::string ToString() const;
};

}  // namespace vq

/*
 * Renders one device's counters as a single report line: receive and transmit buffer statistics,
 * total bytes, resync count and time, running-since date and device milliseconds. The TCP server
 * fields are left out.
 */
#include "foundation/device_statistics.hpp"

#include "foundation/text_format.hpp"

namespace vq {

std::string TVQ_Statistics::ToString() const {
  std::string s = "ReceiveBuffer: " + FRBufferStat.ToString();
  s += ", TotalBytes=" + WithThousands(FReceivedTotalBytes);
  s += " TransmitBuffer: " + FTBufferStat.ToString();
  s += " ReSyncs=" + WithThousands(FReSyncCount);
  s += " at " + FormatDateTime(FReSyncDateTime);
  s += " RunningSince " + FormatDateTime(FRunningSinceDateTime);
  s += " DeviceMs=" + WithThousands(FRunningSinceDeviceMs);
  return s;
}

}  // namespace vq

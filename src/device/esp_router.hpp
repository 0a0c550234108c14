// Where each delivered report of a ptESP card goes: the receive buffer, the tools buffer, the
// hard-feature answer or the debug log; and the user number it carries. Serial, USB and
// network cards route alike.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "device/base_device.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq {

// Into the receive buffer; a full buffer is noted by the device (NoteReceiveOverflow), is
// cleared, and takes the bytes afterwards.
void WriteReceiveBuffer(TVQ_BaseDevice& device, std::string_view bytes);

// Threads: Route on the reader thread; the requests are set on the caller's thread.
class TVQ_ESPRouter {
 public:
  TVQ_ESPRouter(TVQ_BaseDevice& device, int logId, std::string logTag)
      : FDevice(device), FLogId(logId), FLogTag(std::move(logTag)) {}

  // The read-hard-feature command went out: its answer is the card's feature word.
  void HardFeatureRequested() { FHardFeatureRequested = true; }
  // The read-connected-users command went out: its 16-byte answer also becomes a 7030 report.
  void ConnectedUsersRequested() { FConnectedUsersRequested = true; }
  void Reset();
  // A card shared by several users: the transport binds each device to its user, and a report
  // handed on to another user's device must not change that device's user number.
  void SetUserFromReports(bool Value) { FUserFromReports = Value; }

  // opt7019: the caller wants the hard-feature answers as reports too. True when the report
  // was a hard-feature answer taken into the device.
  bool Route(const std::string& report, const TTransmitReportHeader& h, bool opt7019);

 private:
  void LogInfo(const std::string& text) const;
  void WriteTools(const std::string& data);
  void ReadUserField(const TTransmitReportHeader& h);

  TVQ_BaseDevice& FDevice;
  const int FLogId;
  const std::string FLogTag;
  std::atomic<bool> FHardFeatureRequested{false};
  std::atomic<bool> FConnectedUsersRequested{false};
  bool FUserFromReports = true;  // set before the reader starts
};

}  // namespace vq

// The command path of a source: commands checked against the attached card and link
// before they reach the report device's queue, the queue's limit, and the commands the
// library builds itself (login, connected users, reset, the card's data blocks).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/vq_types.hpp"
#include "source/source_connection.hpp"
#include "source/source_logs.hpp"

namespace vq {

class TSourceCommands {
 public:
  TSourceCommands(TSourceConnection& connection, const TSourceLogs& logs) : FConnection(connection), FLogs(logs) {}

  // On refusal or failure `command` becomes the text for the caller.
  TVQ_Result SendCommand(std::string& command, bool rawDataOption);
  // Commands queued beyond this are refused; 0: no limit.
  void SetCommandLimit(std::uint32_t limit) { FCmdLimit = limit; }

  TVQ_Result RemoteLogin(std::int32_t password, bool rawDataOption, std::string& message);
  TVQ_Result RequestConnectedUser(bool rawDataOption);
  TVQ_Result ResetDevice(bool rawDataOption);

  // Card data blocks; answered by the device layer.
  TVQ_Result SetWQDCalibrationData(const std::string& data);
  TVQ_Result ReadFHRData();
  TVQ_Result SetFHRData(const std::string& data);

 private:
  // The attached device; nullptr, logged for the request, when there is none.
  const TVQ_BaseDevice* DeviceFor(const char* request) const;

  TSourceConnection& FConnection;
  const TSourceLogs& FLogs;
  std::uint32_t FCmdLimit = 0;
};

}  // namespace vq

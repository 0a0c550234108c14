// The connected-users block and the start-state time stamp.
#include "device/base_device.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/command.hpp"
#include "protocol/connected_users.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

void TVQ_BaseDevice::SetUserConnected(const std::string& ansi) {
  const auto users = ParseConnectedUsers(wire_bytes::AsBytes(ansi), ptColdfire);
  std::string text;
  // An unparsable block leaves text empty, and that empty text is still stored below, clearing the
  // previous value.
  if (!users) {
    LogInfo("SetUserConnected invalid string " + BytesToHex(ansi));
  } else {
    text = "Connected: ";
    for (const TConnectedUser& u : *users) {
      switch (u.Kind) {
        case cuNone: text += "---"; break;
        case cuUsb: text += "USB"; break;
        case cuCan: text += "CAN"; break;
        case cuSerial: text += "Serial"; break;
        case cuNetwork:
          text += std::to_string(u.Address[0]) + "." + std::to_string(u.Address[1]) + "." +
                  std::to_string(u.Address[2]) + "." + std::to_string(u.Address[3]);
          break;
      }
      text += "     ";
    }
  }
  std::lock_guard<std::mutex> lock(FStateLock);
  FUserConnected = std::move(text);
}

std::string TVQ_BaseDevice::UserConnected() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FUserConnected;
}

std::string TVQ_BaseDevice::ConvertConnectedUsersBinToAnsi(const std::string& BinString,
                                                           const std::string& ServerIPAndPort) const {
  // When more than one check holds, the last one wins: serial over CAN over USB. With none of
  // them, own stays cuNone.
  TConnectedUserKind own = cuNone;
  if (IsUSBDevice()) own = cuUsb;
  if (IsCANDevice()) own = cuCan;
  if (IsSerialDevice()) own = cuSerial;
  return ConnectedUsersText(wire_bytes::AsBytes(BinString), FPeerType, own, ServerIPAndPort);
}

void TVQ_BaseDevice::CheckTimeStampBytes(const std::string& ansi) {
  // The start state is taken only once. A block without a state leaves it unknown, so a later
  // block can still set it.
  if (FDeviceStartState != ds_unknown) return;
  const TVQ_DeviceStartState state = ScanStartState(wire_bytes::AsBytes(ansi));
  if (state != ds_unknown) SetDeviceStartState(state);
}

}  // namespace vq

/*
 * Gives every USB transport the same open, close and recovery for one user of a card. OpenPort
 * resets the per-connection state, opens through the transport and writes the open command.
 * RecoverFromUSBError closes the port, finds the card again and re-opens it (or rejoins it as a
 * slave). It then writes the command UsbContinuationCommand picks from a snapshot of the device's
 * state. When the card cannot be re-opened, FRecoverNeeded keeps PortIsOpened true, so each later
 * poll retries the recovery until ClosePort clears it.
 */
#include "device/usb_device.hpp"

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/serial_port.hpp"
#include "platform/system_error.hpp"
#include "platform/usb_devices.hpp"
#include "protocol/bytes.hpp"

namespace vq {

namespace {

// Packs the address most significant byte first: 0x0A000102 gives the bytes 0A 00 01 02.
std::string Address4(std::uint32_t a) {
  return std::string{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                     static_cast<char>(a)};
}

// Users 1 to 4 get a second byte of user-1 (user 3 gives 0xBE,0x02). Any other number, including
// the 255 default, sends the single byte.
std::string OpenUser(std::uint8_t user) {
  return user >= 1 && user <= 4 ? wire_bytes::TwoBytes(0xBE, static_cast<std::uint8_t>(user - 1)) : std::string(1, '\xBE');
}

}  // namespace

// The cases are tried in a fixed order, and the first that applies decides: a failed reconnect or
// a sent reset, then a resumption address, then a receive rate, then tool mode, then the card's
// user, then the requested user.
TUsbContinuationCommand UsbContinuationCommand(const TUsbContinuation& c) {
  if (c.ReconnectFailed || c.ResetSent) return {OpenUser(c.CardUser), 0};
  if (c.RepeatAddr != 0) {
    // An ESP slave gets an empty command, which the caller treats as nothing to send. The master's
    // command holds the next command back by 1000 ms.
    if (c.ESP) return c.Slave ? TUsbContinuationCommand{} : TUsbContinuationCommand{wire_bytes::TwoBytes(0x04, 0x73) + Address4(c.RepeatAddr), 1000};
    if (c.FirmwareNumber < 64) return {wire_bytes::TwoBytes(0x85, 0x73) + Address4(c.RepeatAddr), 0};
    // The second byte counts up from 0x73 with the user: user 2 gives 0x75. A user outside 1 to 4
    // gets 0x74, the same as user 1.
    const std::uint8_t code = c.CardUser >= 1 && c.CardUser <= 4 ? static_cast<std::uint8_t>(0x73 + c.CardUser) : 0x74;
    return {wire_bytes::TwoBytes(0x85, code) + Address4(c.RepeatAddr), 0};
  }
  // Only the low byte of the rate goes out: 300 per second is sent as 44.
  if (c.ReceivedPerSecond > 0 && !c.ESP)
    return {wire_bytes::TwoBytes(0x85, 0x72) + std::string(1, static_cast<char>(static_cast<std::uint8_t>(c.ReceivedPerSecond))), 0};
  if (c.ToolMode) return {wire_bytes::TwoBytes(0x85, 0x10), 0};
  if (c.CardUser >= 1 && c.CardUser <= 4) return {OpenUser(c.CardUser), 0};
  return {OpenUser(c.RequestedUser), 0};
}

TVQ_UsbDevice::TVQ_UsbDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const TUsbIdentity& identity, const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, identity.DevType, aReceiveEvent, aDoResetEvent, clock),
      FIdentity(identity),
      FRouter(*this, aLogId, "TVQ_UsbDevice"),
      FConfirmations(*this, aLogId, "TVQ_UsbDevice") {
  FDevicePath = identity.DevicePath;
  // Reports are not taken as telling this device its user number.
  FRouter.SetUserFromReports(false);
  // The value is -1 when the serial string is not a hex number (see SerialNumberValue).
  Card().PresetSerialNumber(identity.SerialNumberValue());
  if (identity.IsESP()) {
    // ESP cards get multi-USB, the short ESP read timeout and the first-command flag; every other
    // card is a Coldfire peer.
    FPeerType = ptESP;
    FMultiUSB = true;
    FReadTimeoutMs = kESPReadTimeoutMs;
    FFirstCommand = true;
  } else {
    FPeerType = ptColdfire;
  }
}

TVQ_UsbDevice::~TVQ_UsbDevice() = default;

std::string TVQ_UsbDevice::ToString() const {
  std::string s = "TVQ_UsbDevice: User/CF=" + std::to_string(RequestedUserID()) + "/" + std::to_string(UserID());
  if (const std::string nick = FIdentity.NickName(); !nick.empty()) {
    s += ", Friendly=" + nick;
  } else {
    // Without a nickname, the raw descriptor fields identify the card in logs.
    s += ", VID=" + IntToHex(FIdentity.VendorId, 4) + ", PID=" + IntToHex(FIdentity.ProductId, 4) +
         ", Serialnumber=" + FIdentity.SerialNumber + ", Path=" + FIdentity.DevicePath +
         ", PeerType=" + (PeerType() == ptESP ? "ptESP" : "ptColdfire");
  }
  s += ", DevicePath=" + FDevicePath;
  if (PortIsOpened()) s += ", PortIsOpened";
  return s;
}

std::string TVQ_UsbDevice::ToUserString() const {
  return GetPortDisplayName() + ": User/CF=" + std::to_string(RequestedUserID()) + "/" + std::to_string(UserID()) +
         ", MultiUSB=" + (FMultiUSB ? "true" : "false") + ", TooManyUsers=" + (FTooManyUsers ? "true" : "false");
}

// Two cards with one nickname must never share data: the device path tells them apart.
bool TVQ_UsbDevice::IsEqual(const TVQ_BaseDevice* item) const {
  if (item == this) return true;
  // A device of another class is never equal, even with the same path.
  const auto* other = dynamic_cast<const TVQ_UsbDevice*>(item);
  return other != nullptr && other->FDevicePath == FDevicePath;
}

void TVQ_UsbDevice::QuitError() {
  TVQ_BaseDevice::QuitError();
  // Both suppressions are lifted, so the next disconnect or open failure is logged again.
  FSuppressErrorDisconnected = false;
  FSuppressErrorOpen = false;
}

void TVQ_UsbDevice::SetDeviceBufferAmount(std::int32_t value) {
  TVQ_BaseDevice::SetDeviceBufferAmount(value);
  // Data from the card proves the reconnect.
  FisReconnected = false;
  FReconnectedTick = 0;
}

// The resumption address is dropped so the next recovery does not ask to resume. FDeviceResetted
// is consumed after the next successful continuation write.
void TVQ_UsbDevice::SetDeviceResetted() {
  SetPeerRepeatAddr(0);
  FisReconnected = false;
  FDeviceResetted = true;
}

void TVQ_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
  SetError(VQ_Err_Reconnected, deviceRestarted ? "Data lost! Device restarted" : "Data lost! Data transfer restarted");
  // Unless the caller already cleared the buffer, what it still holds is marked as ignored.
  if (!bufferCleared) ReceiveBuffer().SetReceivedDataIgnored();
}

std::string TVQ_UsbDevice::OpenCommand() const {
  // Only a Coldfire card in tool mode opens with the tool command. An ESP in tool mode opens as
  // the user, and OpenPort sends the tool command after it.
  if (ContextTool() && PeerType() == ptColdfire) return wire_bytes::TwoBytes(0x85, 0x10);
  return OpenUser(RequestedUserID());
}

bool TVQ_UsbDevice::StillAttached() const {
  const platform::UsbEnumeration found = platform::EnumerateUsbDevices(platform::SystemRoot());
  // An entry matches by path, or by vendor, product and serial number together. An empty serial
  // number never matches by ids alone.
  for (const auto* list : {&found.Cdc, &found.Hid})
    for (const auto& entry : *list)
      if (entry.Path == FDevicePath ||
          (entry.VendorId == FIdentity.VendorId && entry.ProductId == FIdentity.ProductId &&
           entry.SerialNumber == FIdentity.SerialNumber && !entry.SerialNumber.empty()))
        return true;
  return false;
}

// A card that was unplugged may come back under another node (another ttyACM number, another
// COM port): it is found again by its vendor, product and serial number.
void TVQ_UsbDevice::Relocate() {
  // Without a serial number nothing identifies the card, so the path stays as it is.
  if (FIdentity.SerialNumber.empty()) return;
  const platform::UsbEnumeration found = platform::EnumerateUsbDevices(platform::SystemRoot());
  // Only the list of this card's own interface type is searched.
  const auto& list = FIdentity.DevType == VQ_HID ? found.Hid : found.Cdc;
  for (const auto& entry : list) {
    if (entry.VendorId != FIdentity.VendorId || entry.ProductId != FIdentity.ProductId ||
        entry.SerialNumber != FIdentity.SerialNumber)
      continue;
    if (entry.Path != FDevicePath) {
      LogInfo(".Relocate " + FDevicePath + " -> " + entry.Path);
      FDevicePath = entry.Path;
      FIdentity.DevicePath = entry.Path;
    }
    // The first entry with matching ids wins; its path is taken only when it differs.
    return;
  }
}

bool TVQ_UsbDevice::OpenPort(std::string& ErrorMsg) {
  // Closing first means a re-open starts from a closed transport and reset state.
  ClosePort();
  FCFuserID = kNoUser;
  FTRVReportHeader = kUnknownHeader;
  FTRVChannelCount = 0;
  FCmdResponse = crt_none;
  FTooManyUsers = false;
  FStopSent = false;
  FDataArrived = false;
  FLoginState = TLoginState::ls_waitBufferCleared;
  // The login state is set before the open command can go out, so that its answer cannot
  // arrive before anyone waits for it.
  if (PeerType() == ptESP && !ContextTool()) FCmdResponse = crt_login;
  if (!TransportOpen(true)) {
    // A node the user may not open is refused as access denied too; its text says what to
    // do about the rights, and "in use" would send the user looking for another program.
    if (SystemLastError() == platform::syserr::kAccessDenied &&
        ErrorMessage().find(platform::kAccessRightsHint) == std::string::npos)
      SetError(ErrorCode(), "Error open V+Q device \"" + GetPortDisplayName() + "\": " + kInUseText);
    ErrorMsg = ErrorMessage();
    return false;
  }
  FPortIsOpened = true;
  GetStatistics();
  const std::string open = OpenCommand();
  // An empty open command means nothing to write, and the open succeeds. A failed write closes
  // without a stop and keeps an error code that was already set, else VQ_WriteError.
  if (!open.empty() && !DeviceWrite(open)) {
    FPortIsOpened = false;
    TransportClose(false);
    SetError(ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_WriteError, "Can not write to device");
    ErrorMsg = "Can not write to device";
    return false;
  }
  // An ESP in tool mode receives the tool command 100 ms after its open command.
  if (PeerType() == ptESP && ContextTool()) {
    WaitSleep(100);
    DeviceWrite(wire_bytes::TwoBytes(0x85, 0x10));
  }
  AfterOpenCommand();
  ErrorMsg = ErrorMessage();
  return true;
}

void TVQ_UsbDevice::ClosePort() {
  const bool wasOpen = TVQ_BaseDevice::PortIsOpened();
  // With neither an open port nor a pending recovery, the transport is closed without a stop and
  // the state is left untouched.
  if (!wasOpen && !FRecoverNeeded) {
    TransportClose(false);
    return;
  }
  // FCloseRequested stays true exactly while TransportClose runs.
  FCloseRequested = true;
  TransportClose(wasOpen);
  FCloseRequested = false;
  FPortIsOpened = false;
  // Clearing FRecoverNeeded ends the retries that PortIsOpened would otherwise keep going.
  FRecoverNeeded = false;
  FLoginState = TLoginState::ls_waitBufferCleared;
}

bool TVQ_UsbDevice::SendStopCmd() {
  FCmdResponse = crt_none;
  bool ok = true;
  // In tool mode the tool is stopped first. Then the loop waits up to 200 × 5 ms = 1 s for pending
  // commands to drain, clearing FCmdResponse each round.
  if (ContextTool() && !IsBootloader()) {
    ok = DeviceWrite(wire_bytes::TwoBytes(0x85, 0x11));
    for (int i = 0; i < 200 && GetPendingCmdsCount() > 0; ++i) {
      FCmdResponse = crt_none;
      WaitSleep(5);
    }
  }
  // DeviceWrite comes first in the expression, so the final command is written even when the tool
  // stop failed; either failure gives false.
  return DeviceWrite(wire_bytes::TwoBytes(0x85, 0x60)) && ok;
}

void TVQ_UsbDevice::ReportInterruption() {
  // Only the first interruption of a run sets an error, and a sent reset decides which one. The
  // counter is not reset here.
  if (FNoAnswerCounter == 0) {
    if (FResetCmdSent)
      SetError(VQ_Err_DeviceResetted, "Device resetted!");
    else
      SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
  }
  FNoAnswerTime = NowMs();
  ++FNoAnswerCounter;
}

void TVQ_UsbDevice::RecoverFromUSBError() {
  if (FRecoverIsRunning) return;
  FRecoverIsRunning = true;
  FRecoverNeeded = false;
  // TReset clears FRecoverIsRunning on every return, which keeps out re-entry only while this call
  // runs.
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{FRecoverIsRunning};

  // SetDeviceBufferAmount clears FisReconnected when data arrives. If it is still set, the
  // previous resumption produced nothing, and this recovery treats it as a failed reconnect.
  const bool reconnectFailed = FisReconnected;
  if (!reconnectFailed && !FRecoverSlave) {
    // After a failed reconnect or as a slave, the port is not closed. A failed close aborts the
    // recovery unless disconnect errors are suppressed, and FRecoverNeeded is already false then.
    if (!TransportClose(false) && !FSuppressErrorDisconnected) {
      LogError(".RecoverFromUSBError close failed");
      return;
    }
  }
  WaitSleep(100);
  Relocate();
  // The interruption error is saved before the re-open, which may overwrite it, and is restored
  // after the continuation is written.
  const bool wasInterrupted = ErrorCode() == VQ_Err_DataTransferInterrupted;
  const std::string interruptedText = ErrorMessage();

  // A slave rejoins the card's running thread. Others re-open without clearing the receive buffer,
  // so a resumed stream can continue in it.
  const bool opened = FRecoverSlave ? TransportRejoin() : TransportOpen(false);
  if (opened) {
    FPortIsOpened = true;
    TUsbContinuation c;
    c.ReconnectFailed = reconnectFailed;
    c.ResetSent = FResetCmdSent;
    c.RepeatAddr = reconnectFailed ? 0 : PeerRepeatAddr();
    c.ESP = PeerType() == ptESP;
    c.Slave = FRecoverSlave;
    c.FirmwareNumber = Card().FirmwareVersionNumber();
    c.ReceivedPerSecond = ReceivedSec();
    c.ToolMode = ContextTool();
    c.CardUser = UserID();
    c.RequestedUser = RequestedUserID();
    // After a failed reconnect, buffered data and the resumption address are dropped and the data
    // loss is reported.
    if (reconnectFailed) {
      SetError(VQ_Err_Reconnected, "Data lost! Data transfer restarted");
      ReceiveBuffer().Clear();
      SetPeerRepeatAddr(0);
      FisReconnected = false;
    }
    const TUsbContinuationCommand next = UsbContinuationCommand(c);
    LogInfo(".RecoverFromUSBError reopened, continue with " + BytesToHex(next.Command));
    // An empty command counts as written.
    if (next.Command.empty() || DeviceWrite(next.Command)) {
      // A transport that queues its commands holds the next one back itself once this one
      // is written; delaying here would hold back this one.
      if (next.DelayNextMs != 0 && !HasCommandList()) SetDelayNextCmdMs(next.DelayNextMs);
      if (wasInterrupted) SetError(VQ_Err_DataTransferInterrupted, interruptedText);
      // A reset consumes the reset flag and the resumption address.
      if (c.ResetSent) {
        FResetCmdSent = false;
        SetPeerRepeatAddr(0);
      } else if (!reconnectFailed) {
        // With no resumption address the old data cannot be continued, so it is dropped.
        if (c.RepeatAddr == 0) ReceiveBuffer().Clear();
        // The reconnect watch is armed only when resumption was asked, and for an ESP only when
        // this user owns the thread. Data arriving clears it, and if it is still set at the next
        // recovery, that recovery counts as a failed reconnect.
        if (c.RepeatAddr != 0 && (!c.ESP || OwnsThread())) {
          FisReconnected = true;
          FReconnectedTick = NowMs();
        }
      }
      // exchange consumes the flag, so one reset reports once.
      if (FDeviceResetted.exchange(false)) SetError(VQ_Err_Reconnected, "Data lost! Data transfer restarted");
    }
    return;
  }
  const int lastError = SystemLastError();
  // An open failure other than "not found" or "no such device", while the card is still
  // enumerated, is retried at the next poll without setting an error.
  if (lastError != platform::syserr::kFileNotFound && lastError != platform::syserr::kNoSuchDevice &&
      StillAttached()) {
    FRecoverNeeded = true;
    return;
  }
  if (FResetCmdSent) {
    SetError(VQ_Err_DeviceResetted, "Device resetted!");
  } else {
    const std::string text = "Error open V+Q device \"" + GetPortDisplayName() + "\": (" +
                             std::to_string(platform::syserr::kDeviceNotConnected) +
                             ")=" + platform::SystemErrorText(platform::syserr::kDeviceNotConnected);
    SetError(VQ_DeviceNotConnected, text);
    // The not-connected text is logged once, until QuitError lifts the suppression.
    if (!FSuppressErrorDisconnected) LogError(".RecoverFromUSBError " + text);
    FSuppressErrorDisconnected = true;
  }
  WaitSleep(100);
  // Keeps PortIsOpened true so the caller's polls keep retrying.
  FRecoverNeeded = true;
}

}  // namespace vq

// One user of a measuring card on USB: the identity from the USB descriptors, the open and
// close that every USB transport shares, and the recovery that closes and re-opens the port
// after an interruption and asks the card to continue where it was. The transports (the
// shared CDC channel, the HID interface) supply the port operations.
//
// Threads: the caller's thread opens, closes, writes and recovers (under the source's gate);
// the transport's reader thread writes the receive buffer and sets the flags below. Every
// field both sides touch is an atomic, texts go through the base device's locked error state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/base_device.hpp"
#include "device/esp_router.hpp"
#include "device/esp_stream.hpp"
#include "device/usb_identity.hpp"

namespace vq {

enum class TLoginState : std::uint8_t { ls_waitBufferCleared, ls_waitVersion, ls_registered };

// The command that asks a re-opened card to go on. Empty: nothing is to be sent.
struct TUsbContinuation {
  bool ReconnectFailed = false;   // the earlier reconnect did not resume
  bool ResetSent = false;         // a reset command went to the card
  std::uint32_t RepeatAddr = 0;   // resumption address, 0 = none
  bool ESP = false;
  bool Slave = false;             // another user owns the card's thread
  std::int32_t FirmwareNumber = 0;
  std::int64_t ReceivedPerSecond = 0;
  bool ToolMode = false;
  std::uint8_t CardUser = 255;    // the user number the card gave
  std::uint8_t RequestedUser = 255;
};
struct TUsbContinuationCommand {
  std::string Command;
  std::uint32_t DelayNextMs = 0;
};
TUsbContinuationCommand UsbContinuationCommand(const TUsbContinuation& c);

class TVQ_UsbDevice : public TVQ_BaseDevice {
 public:
  static constexpr std::uint32_t kReconnectTimeoutMs = 7000;
  static constexpr std::uint32_t kESPReadTimeoutMs = 100;
  static constexpr const char* kNoDataText = "UsbDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kInterruptedText = "UsbDevice: Data transfer interrupted. Please wait...";
  static constexpr const char* kOverflowText = "UsbDevice: Receive buffer overflow, buffer cleared";
  static constexpr const char* kInUseText = "USB device is already in use";

  TVQ_UsbDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                const TUsbIdentity& identity, const TVQ_Clock* clock = nullptr);
  ~TVQ_UsbDevice() override;

  // ---- TVQ_BaseDevice ----
  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  bool IsEqual(const TVQ_BaseDevice* item) const override;
  std::int32_t GetSerialNumberValue() override { return FIdentity.SerialNumberValue(); }
  void QuitError() override;
  void SetDeviceBufferAmount(std::int32_t value) override;
  void NoteReceiveOverflow() override { FBufferOverflow = true; }
  // A card that went away stays open for its source while the recovery looks for it, so
  // that every poll retries.
  bool PortIsOpened() const override { return TVQ_BaseDevice::PortIsOpened() || FRecoverNeeded; }

  // ---- identity ----
  const TUsbIdentity& Identity() const { return FIdentity; }
  std::string GetPortDisplayName() const { return FIdentity.DisplayName(); }
  bool IsValidUsbState() const { return !FIdentity.SerialNumber.empty(); }
  bool IsBootloader() const { return FIdentity.IsBootloader(); }
  std::string ToString() const;
  std::string ToUserString() const;

  // ---- what the reader thread sets and reads ----
  TLoginState LoginState() const { return FLoginState; }
  void SetLoginState(TLoginState s) { FLoginState = s; }
  bool MultiUSB() const { return FMultiUSB; }
  void SetMultiUSB(bool v) { FMultiUSB = v; }
  bool TooManyUsers() const { return FTooManyUsers; }
  void SetTooManyUsers(bool v) { FTooManyUsers = v; }
  void SetBufferOverflow() { FBufferOverflow = true; }
  void SetStopSent(bool v) { FStopSent = v; }
  bool StopSent() const { return FStopSent; }
  void SetResetCmdSent() { FResetCmdSent = true; }
  bool ResetCmdSent() const { return FResetCmdSent; }
  void SetDeviceResetted();
  void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
  bool IsReconnected() const { return FisReconnected; }
  void ClearReconnected() { FisReconnected = false; }
  void ReportHardFeature32(std::uint32_t value) { Card().SetHardFeature32(value); }
  TVQ_ESPRouter& Router() { return FRouter; }
  TVQ_ESPConfirmations& Confirmations() { return FConfirmations; }
  bool Opt7019() const { return FOpt7019; }
  bool ReferenceClockErrorSet() const { return FReferenceClockError; }
  // A report of this user arrived since the connection was opened.
  void NoteDataArrived() {
    FDataArrived = true;
    FDataSinceInterruption = true;
  }
  int LogId() const { return FLogId; }
  // Written from a transport's thread: the error as the thread saw it.
  void SetThreadError(TVQ_Result code, const std::string& message) { SetError(code, message); }
  using TVQ_BaseDevice::SetSystemError;
  using TVQ_BaseDevice::LogInfo;
  using TVQ_BaseDevice::LogError;

 protected:
  // ---- the transport's part ----
  // Opens (or joins) the port; false with the error set.
  virtual bool TransportOpen(bool clearBuffer) = 0;
  // Closes the port; sendStop: the card is told to stop first. The result of the stop.
  virtual bool TransportClose(bool sendStop) = 0;
  // A slave re-joins the card's running thread instead of opening the port.
  virtual bool TransportRejoin() { return false; }
  virtual bool OwnsThread() const { return true; }
  // The card is still listed by the system (after a failed re-open).
  virtual bool StillAttached() const;
  // The command that opens the connection, or empty.
  virtual std::string OpenCommand() const;
  virtual void AfterOpenCommand() {}

  // Stops the card's sending for this user; false when a write failed.
  bool SendStopCmd();
  // Closes and re-opens the port and asks the card to go on.
  void RecoverFromUSBError();
  void Relocate();
  // The first interruption after data arrived: the interruption error; later ones keep theirs.
  void ReportInterruption();

  TUsbIdentity FIdentity;
  TVQ_ESPRouter FRouter;
  TVQ_ESPConfirmations FConfirmations;
  std::atomic<TLoginState> FLoginState{TLoginState::ls_waitBufferCleared};
  std::atomic<bool> FBufferOverflow{false};
  std::atomic<bool> FTooManyUsers{false};
  std::atomic<bool> FMultiUSB{false};
  std::atomic<bool> FStopSent{false};
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FRecoverSlave{false};
  std::atomic<bool> FDeviceResetted{false};
  std::atomic<bool> FisReconnected{false};
  std::atomic<std::uint32_t> FReconnectedTick{0};
  std::atomic<bool> FCloseRequested{false};
  std::atomic<bool> FFirstCommand{false};
  std::atomic<bool> FDataArrived{false};            // since the open
  std::atomic<bool> FDataSinceInterruption{false};  // since the last interruption
  // Caller's thread only.
  int FNoAnswerCounter = 0;
  std::uint32_t FNoAnswerTime = 0;
  bool FSuppressErrorDisconnected = false;
  bool FSuppressErrorOpen = false;
  bool FRecoverIsRunning = false;
};

}  // namespace vq

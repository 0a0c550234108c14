// One user of an older ColdFire card on its HID interface. A HID card serves one user: the
// device owns the port. Outside tool mode a THIDThread writes the queued commands and reads
// the card's reports into the receive buffer; in tool mode the caller's thread writes and
// reads the reports itself.
//
// Threads: the caller's thread (under the source's gate) opens, closes, writes and recovers,
// and owns FPort and FHIDThread. The port is reached by one reader at a time: the HID thread
// while it runs, else the caller's thread in tool mode; the reader-only fields below belong
// to that one reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/usb_device.hpp"
#include "platform/hid_port.hpp"
#include "transport/hid/hid_reports.hpp"

namespace vq {

class THIDThread;

class TVQ_HidDevice : public TVQ_UsbDevice {
 public:
  using TPortFactory = std::function<int(const std::string& path, std::unique_ptr<platform::HidPort>& port)>;
  static constexpr std::uint32_t kThreadEndWaitMs = 1000;

  // factory null: the system's HID node (platform::OpenHidPort).
  TVQ_HidDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                const TUsbIdentity& identity, TPortFactory factory = nullptr, const TVQ_Clock* clock = nullptr);
  ~TVQ_HidDevice() override;

  bool DeviceWrite(const std::string& Data) override;
  std::string DeviceRead(int len) override;
  std::vector<std::uint8_t> ToolsRead(int len) override;
  void CheckDeviceClosed() override;
  int GetPendingCmdsCount() override;
  void DeleteCommands() override;

  // For tests and logs.
  const THIDThread* Thread() const { return FHIDThread.get(); }
  bool PortOpen() const { return FPort != nullptr; }
  // The last report read in tool mode was a full report of zero bytes.
  bool ColdfireCleared() const { return FHIDColdfireCleared; }

 protected:
  bool TransportOpen(bool clearBuffer) override;
  bool TransportClose(bool sendStop) override;
  std::string OpenCommand() const override;

 private:
  friend class THIDThread;
  enum class TRead : std::uint8_t { Nothing, Report, Failed };

  bool HIDOpen();
  bool HIDClose();
  // Ends the HID thread within kThreadEndWaitMs; a thread still inside a port operation then
  // has its port closed under it, which ends that operation, and is joined.
  void EndThread();
  // One logical report, waiting up to timeoutMs for each input report. Nothing on a time-out
  // (a logical report begun stays collected for the next call) or after a report that was
  // dropped; Failed with the device's error set.
  TRead HIDReadReport(THidLogicalReport& report, int timeoutMs);
  // One output report; a failure is set as the device's error when reportError.
  bool HIDWriteReport(const std::string& chunk, bool reportError = true);
  bool HIDWrite(const std::string& command);
  std::string ToolModeRead(std::uint32_t len);
  void ReadFailed(int error);

  TPortFactory FPortFactory;
  std::unique_ptr<platform::HidPort> FPort;
  std::size_t FInputReportByteLength = 0;
  std::size_t FOutputReportByteLength = 0;
  std::unique_ptr<THIDThread> FHIDThread;

  // Reader only.
  std::vector<std::uint8_t> Fibuf;
  THidReportAssembler FAssembler;
  std::uint16_t FSaveColdfireVariable2 = kHidNoCounter;
  std::string FletzterDebugStr;
  bool FHIDFullReport = false;
  bool FHIDDoppelterString = false;
  // Tool mode, caller's thread only: report bytes beyond what the last read asked for.
  std::string FReadBufferHID;
  std::atomic<bool> FHIDColdfireCleared{false};
};

}  // namespace vq

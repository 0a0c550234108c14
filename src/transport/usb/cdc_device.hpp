// One user of a USB card's CDC data channel. The channel itself belongs to the card's
// TVQ_UsbThread, shared by up to four users; this device queues its commands there, reads its
// own receive buffer, and watches the thread for the end of the connection.
//
// Threads: the caller's thread (under the source's gate) owns FUsbThread; the reader thread
// reaches this device only through the thread's tables while it is attached.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/usb_device.hpp"

namespace vq {

class TVQ_UsbThread;

class TVQ_CdcDevice : public TVQ_UsbDevice {
 public:
  TVQ_CdcDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                const TUsbIdentity& identity, const TVQ_Clock* clock = nullptr);
  ~TVQ_CdcDevice() override;

  bool DeviceWrite(const std::string& Data) override;
  // In tool mode no reader thread runs: an empty buffer makes one read step here.
  std::string DeviceRead(int len) override;
  std::string PeekAnsi(int len) override;
  bool PeekChar(std::uint8_t& character) override;
  std::vector<std::uint8_t> ToolsRead(int len) override;
  void CheckDeviceClosed() override;
  int GetPendingCmdsCount() override;
  void DeleteCommands() override;
  std::uint32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(std::uint32_t ms) override;
  void SetReadTimeoutMs(std::uint32_t Value) override;
  bool ReadFHRData(TVQ_CommandSender* Sender) override;

  // For tests: the thread this user shares, or null.
  const TVQ_UsbThread* Thread() const { return FUsbThread.get(); }

 protected:
  bool TransportOpen(bool clearBuffer) override;
  bool TransportClose(bool sendStop) override;
  bool TransportRejoin() override;
  bool OwnsThread() const override;
  void AfterOpenCommand() override;

 private:
  bool WaitFor(std::uint32_t steps, const std::function<bool()>& done);
  // Tool mode with nothing buffered: one read step of the suspended thread.
  void ToolStep(bool toolsBuffer);
  std::uint32_t CloseSteps() const;

  std::shared_ptr<TVQ_UsbThread> FUsbThread;  // caller's thread only
};

}  // namespace vq

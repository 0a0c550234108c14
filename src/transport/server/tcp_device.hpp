// The device of a source opened on another instance's data server: "TCP:<ip>:<port>" reads
// its live report lines, "ARCHIVE:<ip>:<port> <start>[;<end>]" the records of its archive.
// The lines arrive as TCP strings (0x01, the length in decimal, 0x02, the line) and the
// archive records as their bytes, so that the report device reads a remote source like a card.
//
// Threads: the caller's thread opens, closes and reads; the receiver's data thread writes the
// receive buffer (which has its own lock) through the receive handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device/base_device.hpp"
#include "transport/server/tcp_receiver.hpp"

namespace vq {

class TVQ_TcpDevice : public TVQ_BaseDevice {
 public:
  static constexpr const char* kOverflowText = "TcpDevice: Receive buffer overflow, buffer cleared";

  // A live source.
  TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent, const std::string& serverIp,
                std::uint16_t serverPort);
  // An archive from startUtc to endUtc (0: up to now).
  TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent, const std::string& serverIp,
                std::uint16_t serverPort, TDateTime startUtc, TDateTime endUtc);
  ~TVQ_TcpDevice() override;

  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override;
  std::string GetDeviceIP() override { return FServerIp; }

  TVQ_Result SendAppData(std::string& text) { return FReceiver->SendAppData(text); }
  std::uint16_t DataPort() const { return FReceiver->DataPort(); }
  std::string DataServerIPAndPort() const { return FReceiver->DataServerIPAndPort(); }

 private:
  void Received(std::string_view data, bool closed);
  void Write(std::string_view bytes);
  void CopyReceiverError();

  const std::string FServerIp;
  const bool FArchive;
  const TDateTime FStartTime;
  const TDateTime FEndTime;
  std::unique_ptr<TVQ_TcpReceiver> FReceiver;  // created with the device, its threads joined before it goes
};

}  // namespace vq

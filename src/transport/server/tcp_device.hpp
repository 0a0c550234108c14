// The device of a source opened on another instance's data server: "TCP:<ip>:<port>" reads
// its live report lines, "ARCHIVE:<ip>:<port> <start>[;<end>]" the records of its archive.
// The lines arrive as TCP strings (0x01, the length in decimal, 0x02, the line) and the
// archive records as their bytes, so that the report device reads a remote source like a card.
//
// Threads: the caller's thread opens, closes and reads; the receiver's data thread writes the
// receive buffer (which has its own lock) through the receive handler.
//
// A line that finds the receive buffer full clears it (the reader is a whole buffer behind
// and wants what is current) and goes in behind a 7F23 line: the gap is told in its place,
// in the stream itself, and so before anything that comes after it, the end of the
// connection included.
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
  // Archive chunks: paced by the receiver to the room in the buffer.
  void Write(std::string_view bytes);
  // A live line as a TCP string; behind the gap's marker when the buffer was full.
  void WriteLine(std::string_view line);
  void CopyReceiverError();

  const std::string FServerIp;
  const bool FArchive;
  const TDateTime FStartTime;
  const TDateTime FEndTime;
  std::unique_ptr<TVQ_TcpReceiver> FReceiver;  // created with the device, its threads joined before it goes
  std::string FFramed;  // the receiver's data thread only
  const std::string FGapMarker;  // the TCP string of the line that marks a gap
};

}  // namespace vq

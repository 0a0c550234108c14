#include "transport/server/tcp_device.hpp"

#include <atomic>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Each live TCP device gets a number of its own in place of a card's serial number.
std::atomic<std::int32_t>& DeviceCounter() {
  static std::atomic<std::int32_t> counter{0};
  return counter;
}

}  // namespace

TVQ_TcpDevice::TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& serverIp, std::uint16_t serverPort)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_TCP_Device, aReceiveEvent, aDoResetEvent),
      FServerIp(serverIp),
      FArchive(false),
      FStartTime(0),
      FEndTime(0) {
  FDevicePath = serverIp + ":" + std::to_string(serverPort);
  FHasCommandList = true;
  SetSerialNumberValue(++DeviceCounter());
  FReceiver = std::make_unique<TVQ_TcpReceiver>(aLogId, serverIp, serverPort,
                                                [this](std::string_view data, bool closed) { Received(data, closed); });
}

TVQ_TcpDevice::TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& serverIp, std::uint16_t serverPort, TDateTime startUtc, TDateTime endUtc)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_TCP_Archive, aReceiveEvent, aDoResetEvent),
      FServerIp(serverIp),
      FArchive(true),
      FStartTime(startUtc),
      FEndTime(endUtc) {
  FDevicePath = serverIp + ":" + std::to_string(serverPort);
  FHasCommandList = true;
  ReceiveBuffer().SetNoEOL();
  FReceiver = std::make_unique<TVQ_TcpReceiver>(aLogId, serverIp, serverPort,
                                                [this](std::string_view data, bool closed) { Received(data, closed); });
}

TVQ_TcpDevice::~TVQ_TcpDevice() {
  // The receiver's threads call into this device: they end before any of it goes.
  FReceiver.reset();
}

void TVQ_TcpDevice::CopyReceiverError() { SetError(FReceiver->ErrorCode(), FReceiver->ErrorMessage()); }

bool TVQ_TcpDevice::OpenPort(std::string& ErrorMsg) {
  if (FPortIsOpened) return true;
  FCFuserID = kNoUser;
  SetDeviceBufferAmount(0);
  FReceiver->SetLowLevelLog(LowLevelLog());
  const bool ok = FArchive ? FReceiver->OpenArchive(FStartTime, FEndTime,
                                                    [this] {
                                                      TCircularBuffer& b = ReceiveBuffer();
                                                      const auto amount = static_cast<std::uint32_t>(std::max(b.Amount(), 0));
                                                      return static_cast<std::size_t>(b.BufferSize() - amount);
                                                    })
                           : FReceiver->OpenPort("", false, "", false, "");
  if (!ok) {
    CopyReceiverError();
    ErrorMsg = ErrorMessage();
    return false;
  }
  QuitError();
  FPortIsOpened = true;
  return true;
}

void TVQ_TcpDevice::ClosePort() {
  if (!FReceiver->ClosePort()) CopyReceiverError();
  FPortIsOpened = false;
}

bool TVQ_TcpDevice::DeviceWrite(const std::string& Data) {
  const std::string text = "TcpDevice do not send cmd to TCP server: " + BytesToHex(Data);
  LogInfo(text);
  // Told to the caller too: a source read from another library's server takes no commands.
  SetError(VQ_CmdIgnored, text);
  return false;
}

void TVQ_TcpDevice::CheckDeviceClosed() {
  if (!FPortIsOpened) return;
  if (!FReceiver->CheckDataTransferInterrupted()) {
    // A recovery pass may have something to tell without closing.
    if (FReceiver->ErrorCode() != VQ_No_Err && ErrorCode() == VQ_No_Err) {
      CopyReceiverError();
      FReceiver->QuitError();
    }
    return;
  }
  LogInfo("TcpDevice: close connection (" + FReceiver->ErrorMessage() + ")");
  const TVQ_Result code = FReceiver->ErrorCode();
  const std::string message = FReceiver->ErrorMessage();
  FReceiver->ClosePort();
  FPortIsOpened = false;
  SetError(code, message);
}

void TVQ_TcpDevice::Write(std::string_view bytes) {
  TCircularBuffer& buffer = ReceiveBuffer();
  if (buffer.WriteAnsiString(bytes)) return;
  SetError(VQ_Err_ReceiveBufferOverflow, kOverflowText);
  buffer.BufferOverflow();
  buffer.WriteAnsiString(bytes);
}

void TVQ_TcpDevice::Received(std::string_view data, bool closed) {
  if (closed) {
    CopyReceiverError();
    return;
  }
  if (FArchive) {
    Write(data);
    return;
  }
  std::string framed;
  framed.reserve(data.size() + 8);
  framed += '\x01';
  framed += std::to_string(data.size());
  framed += '\x02';
  framed.append(data);
  Write(framed);
}

}  // namespace vq

#include "transport/server/tcp_device.hpp"

#include <atomic>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "reports/report_code_table.hpp"

namespace vq {

namespace {

// Each live TCP device gets a number of its own in place of a card's serial number.
std::atomic<std::int32_t>& DeviceCounter() {
  static std::atomic<std::int32_t> counter{0};
  return counter;
}

// Byte 0x01, the length in decimal, byte 0x02, the line.
void AppendTcpString(std::string& out, std::string_view line) {
  out += '\x01';
  out += std::to_string(line.size());
  out += '\x02';
  out.append(line);
}

std::string GapMarker() {
  std::string framed;
  AppendTcpString(framed, GapMarkerLine(0x7F23));
  return framed;
}

}  // namespace

TVQ_TcpDevice::TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& serverIp, std::uint16_t serverPort)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_TCP_Device, aReceiveEvent, aDoResetEvent),
      FServerIp(serverIp),
      FArchive(false),
      FStartTime(0),
      FEndTime(0),
      FGapMarker(GapMarker()) {
  FDevicePath = serverIp + ":" + std::to_string(serverPort);
  FHasCommandList = true;
  Card().SetSerialNumber(++DeviceCounter());
  FReceiver = std::make_unique<TVQ_TcpReceiver>(aLogId, serverIp, serverPort,
                                                [this](std::string_view data, bool closed) { Received(data, closed); });
}

TVQ_TcpDevice::TVQ_TcpDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             const std::string& serverIp, std::uint16_t serverPort, TDateTime startUtc, TDateTime endUtc)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_TCP_Archive, aReceiveEvent, aDoResetEvent),
      FServerIp(serverIp),
      FArchive(true),
      FStartTime(startUtc),
      FEndTime(endUtc),
      FGapMarker(GapMarker()) {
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
  // What the buffer still holds (a read can find nothing while the reader has still to learn
  // of a clear), and an error the reader has still to be told, go before the end.
  if (ReceiveBuffer().Amount() > 0 || ReceiveBuffer().ClearUnread() || ErrorCode() != VQ_No_Err) return;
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

void TVQ_TcpDevice::WriteLine(std::string_view line) {
  TCircularBuffer& buffer = ReceiveBuffer();
  FFramed.assign(FGapMarker);
  AppendTcpString(FFramed, line);
  const std::string_view framed = std::string_view(FFramed).substr(FGapMarker.size());
  if (buffer.WriteAnsiString(framed)) return;
  // The clear is flagged, so that a reader between its look at a line and its taking it
  // takes nothing that came after; the marker goes in with the line, and nothing can come
  // between them and the clear, not even the end of the connection.
  LogError(std::string(kOverflowText));
  buffer.BufferOverflow();
  if (!buffer.WriteAnsiString(FFramed)) buffer.WriteAnsiString(FGapMarker);
}

void TVQ_TcpDevice::Received(std::string_view data, bool closed) {
  // The end itself is told by CheckDeviceClosed, after every line before it.
  if (closed) return;
  if (FArchive) {
    Write(data);
    return;
  }
  WriteLine(data);
}

}  // namespace vq

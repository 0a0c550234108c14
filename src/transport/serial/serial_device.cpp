// Construction, open and close, peer detection and the caller's side of the serial device.
#include "transport/serial/serial_device.hpp"

#include <algorithm>

#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

constexpr const char* kOpenCommand = "\x01\xBE";
constexpr const char* kToolContextCommand = "\x02\x85\x10";
constexpr std::uint32_t kOpenDelayMs = 100;
constexpr const char* kNoDataText =
    "Serial device does not send measurement data: Please check measurement hardware and baud rate settings!";

std::string DevicePathOf(const std::string& path) {
  // Windows device names get the device-namespace prefix; a posix device path stays as it is.
  if (path.find(TVQ_SerialDevice::kDevicePrefix) != std::string::npos || path.rfind('/', 0) == 0) return path;
  return TVQ_SerialDevice::kDevicePrefix + path;
}

bool IsVersionCommandByte(std::uint8_t b) { return b == 0x01 || b == 0x80 || b == 0x81; }

}  // namespace

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_Serial, aReceiveEvent, aDoResetEvent, clock),
      FPort(std::make_unique<platform::SerialPort>()) {}

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const std::string& aDevicePath, std::uint32_t aBaudRate, const TVQ_Clock* clock)
    : TVQ_SerialDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, clock) {
  FDevicePath = DevicePathOf(aDevicePath);
  FBaud = aBaudRate;
}

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const TVQ_SerialDevice& aClone, std::uint32_t aBaudRate, const TVQ_Clock* clock)
    : TVQ_SerialDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, clock) {
  FDevicePath = aClone.FDevicePath;
  FBaud = aBaudRate;
}

TVQ_SerialDevice::~TVQ_SerialDevice() {
  Close();
  ReapReaderThread();
}

void TVQ_SerialDevice::LogInfo(const std::string& text) const { log::Info(FLogId, FDbgTag + text); }
void TVQ_SerialDevice::LogError(const std::string& text) const { log::Error(FLogId, FDbgTag + text); }
void TVQ_SerialDevice::LogStream(const std::string& text) const { log::Info(FLogId + 1, text); }

std::string TVQ_SerialDevice::GetPortDisplayName() const {
  const std::string prefix = kDevicePrefix;
  return FDevicePath.rfind(prefix, 0) == 0 ? FDevicePath.substr(prefix.size()) : FDevicePath;
}

std::string TVQ_SerialDevice::ToString() const {
  std::string text = DeviceTypeName(FDevType) + ": , Path=" + FDevicePath;
  if (FBaud != kDefaultBaud) text += ", Baud=" + std::to_string(FBaud);
  if (FPortIsOpened) text += ", PortIsOpened";
  return text;
}

bool TVQ_SerialDevice::IsEqual(const TVQ_BaseDevice* item) const {
  if (item == this) return true;
  const auto* other = dynamic_cast<const TVQ_SerialDevice*>(item);
  return other != nullptr && other->FDevicePath == FDevicePath;
}

void TVQ_SerialDevice::QuitError() {
  TVQ_BaseDevice::QuitError();
  FSuppressErrorOpen = false;
}

void TVQ_SerialDevice::SetReceivedSec(std::int64_t Value) {
  TVQ_BaseDevice::SetReceivedSec(Value);
  FReportCounter = 0;
  if (Value == 0) FPortOpenedTime = NowMs();
}

void TVQ_SerialDevice::SetBlockingIO(bool Value) {
  FBlockingIO = Value;
  if (!GetHandleClosed()) ApplyTimeouts();
}

// ---- open and close ----

void TVQ_SerialDevice::ResetConnectionState() {
  FCFuserID = kNoUser;
  SetDeviceBufferAmount(0);
  FfirstReceive = true;
  FTRVReportHeader = kUnknownHeader;
  FCmdResponse = crt_none;
  FTRVChannelCount = 0;
  // A new connection detects its peer again and starts without the recovery state or the
  // unread bytes of the last one: a stale resumption address would make the card repeat
  // data of the previous connection.
  FPeerType = ptUnknown;
  FremainingData.clear();
  FRecoverNeeded = false;
  FRecoverSend = false;
  FRecoverAfterReset = false;
  FignoreNextEmptyReport = false;
  FSleepStart = 0;
  FReadHardFeatureRequested = false;
  FReadConnectedUsers = false;
}

bool TVQ_SerialDevice::OpenPort(std::string& ErrorMsg) {
  Close();
  ReapReaderThread();
  LogInfo(".OpenPort ### " + ToString() + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  ResetConnectionState();
  FPortIsOpened = SerialOpen();
  if (!FPortIsOpened) {
    ErrorMsg = ErrorMessage();
    return false;
  }
  // Bytes of an earlier connection that the port still holds (a card stopped by the last
  // close sends on for a moment) would be taken for the first bytes of this one, and 16 of
  // them without a report start make the detection settle on the wrong card kind.
  if (const int error = FPort->Purge(); error != 0) LogError(".OpenPort purge failed: " + std::to_string(error));
  SerialWrite(kOpenCommand);
  if (!FBlockingIO) WaitSleep(kOpenDelayMs);  // delay first read
  FPortOpenedTime = NowMs();
  FFirstCommand = FPeerType != ptColdfire;
  if (FContextTool) {
    WaitSleep(kOpenDelayMs);
    SerialWrite(kToolContextCommand);
    WaitSleep(kOpenDelayMs);
  }
  LogInfo(".OpenPort END ###");
  return true;
}

bool TVQ_SerialDevice::Close() {
  if (!FPortIsOpened) {
    ReapReaderThread();
    return true;
  }
  LogInfo(".ClosePort ### " + ToString() + " ###");
  FCloseRequested = true;
  const bool esp = FPeerType == ptESP;
  if (esp) SendStopCmd();
  const bool result = CloseSerialPort();
  FPortIsOpened = false;
  // The reader finds the port closed (or its read interrupted) and ends.
  ReapReaderThread();
  // Cleared only once the reader has ended, so that it takes the closed port for the close
  // and not for a lost connection.
  FCloseRequested = false;
  LogInfo(".ClosePort END ###");
  return result;
}

bool TVQ_SerialDevice::SerialSetRTS() {
  const int error = FPort->SetRTS(true);
  if (error != 0) {
    SetSystemError(error, "Error SetRTS " + GetPortDisplayName());
    return false;
  }
  return SerialWrite("\xF0");
}

bool TVQ_SerialDevice::SerialClearRTS() {
  const int error = FPort->SetRTS(false);
  if (error != 0) {
    SetSystemError(error, "Error ClearRTS " + GetPortDisplayName());
    return false;
  }
  return SerialWrite(std::string(1, '\x0F'));
}

// ---- peer detection ----

void TVQ_SerialDevice::SetColdfirePeer() {
  FPeerType = ptColdfire;
  FFirstCommand = false;
  FHasCommandList = false;
  LogInfo(".CheckPeer: Coldfire");
  // From here on the caller's reads and peeks take the bytes through the receive buffer.
  WriteRaw(FremainingData);
  FremainingData.clear();
}

void TVQ_SerialDevice::SetESPPeer(std::size_t magicAt) {
  FPeerType = ptESP;
  FFirstCommand = true;
  FReceiveBuffer->SetNoEOL();
  FHasCommandList = true;
  LogInfo(".CheckPeer: ESP");
  if (!FBlockingIO) {
    LogInfo(".CheckPeer BlockingIO needed");
    FBlockingIO = true;
    ApplyTimeouts();
  }
  FremainingData.erase(0, magicAt);
  if (FremainingData.size() < kPeerHeaderSize) FremainingData += SerialReadAnsi(kPeerHeaderSize - FremainingData.size());
  StartReaderThread();
  if (!FContextTool) {
    FReadHardFeatureRequested = true;
    QueueCommand("\x85\x45\x69\x05");
  }
}

void TVQ_SerialDevice::CheckPeer() {
  const bool wasEmpty = FremainingData.empty();
  std::string got;
  if (FremainingData.size() < kPeerHeaderSize) {
    got = SerialReadAnsi(kPeerHeaderSize - FremainingData.size());
    FremainingData += got;
  }
  if (!got.empty() && IsFrameEndByte(static_cast<std::uint8_t>(got.back()))) {
    // The card's echo of the open command comes before its first frame.
    if (wasEmpty && FremainingData[0] == '\x01') FremainingData.erase(0, 1);
    if (!FremainingData.empty() &&
        FremainingData.size() == static_cast<std::uint8_t>(FremainingData[0]) + std::size_t{1}) {
      SetColdfirePeer();
    } else {
      LogInfo(".CheckPeer: no valid Coldfire report");
      FremainingData.clear();
    }
    return;
  }
  if (FremainingData.size() < kPeerHeaderSize) return;
  auto magic = FindTransmitMagic(wire_bytes::AsBytes(FremainingData));
  const std::size_t cutAt = TransmitResyncSkip(wire_bytes::AsBytes(FremainingData), 0);
  if (!magic && cutAt < FremainingData.size()) {
    // The read may have ended inside a magic: its rest decides the peer, not the cut.
    const std::size_t rest = kTransmitMagic.size() - (FremainingData.size() - cutAt);
    const std::string more = SerialReadAnsi(rest);
    FremainingData += more;
    if (more.size() < rest) return;
    magic = FindTransmitMagic(wire_bytes::AsBytes(FremainingData));
  }
  if (!magic) {
    if (FremainingData[0] == '\x01') FremainingData.erase(0, 1);
    SetColdfirePeer();
    return;
  }
  SetESPPeer(*magic);
}

// ---- the caller's reads ----

void TVQ_SerialDevice::WriteRaw(const std::string& bytes) {
  if (bytes.empty()) return;
  if (!FReceiveBuffer->WriteAnsiString(bytes)) {
    SetError(VQ_Err_ReceiveBufferOverflow, "SerialDevice: Receive buffer overflow, buffer cleared");
    FReceiveBuffer->BufferOverflow();
    FReceiveBuffer->WriteAnsiString(bytes);
  }
}

bool TVQ_SerialDevice::FillFromPort(std::size_t want) {
  if (FPeerType == ptUnknown) {
    CheckPeer();
    return false;
  }
  const auto amount = static_cast<std::size_t>(std::max(FReceiveBuffer->Amount(), 0));
  if (amount >= want) return true;
  const std::string got = SerialReadAnsi(std::min<std::size_t>(want - amount, 255));
  WriteRaw(got);
  // The rest of a frame is usually there already: take it in one read, not byte by byte.
  if (!got.empty()) WriteRaw(ReadAhead());
  return true;
}

std::string TVQ_SerialDevice::DeviceRead(int len) {
  if (FPeerType == ptESP) return TVQ_BaseDevice::DeviceRead(len);
  const auto n = static_cast<std::size_t>(static_cast<std::uint32_t>(len) % 256);
  std::string result;
  if (n > 0 && FillFromPort(n)) {
    const auto amount = static_cast<std::size_t>(std::max(FReceiveBuffer->Amount(), 0));
    result = FReceiveBuffer->ReadAnsiString(static_cast<std::uint32_t>(std::min(amount, n)));
  }
  if (result.empty()) CheckNoData();
  return result;
}

std::string TVQ_SerialDevice::PeekAnsi(int len) {
  if (FPeerType == ptESP) return TVQ_BaseDevice::PeekAnsi(len);
  if (len <= 0) return {};
  std::string result;
  if (FillFromPort(std::min(len, 255))) result = FReceiveBuffer->PeekAnsiString(static_cast<std::uint32_t>(len));
  if (result.empty()) CheckNoData();
  return result;
}

bool TVQ_SerialDevice::PeekChar(std::uint8_t& Zeichen) {
  if (FPeerType == ptESP) return TVQ_BaseDevice::PeekChar(Zeichen);
  const std::string one = PeekAnsi(1);
  if (one.empty()) return false;
  Zeichen = static_cast<std::uint8_t>(one[0]);
  return true;
}

// ---- the caller's writes ----

bool TVQ_SerialDevice::DeviceWrite(const std::string& Data) {
  if (FPeerType != ptESP) return SerialWrite(Data);
  if (!ReaderThreadRunning()) {
    LogError(".DeviceWrite: thread terminated");
    return false;
  }
  if (!Data.empty() && FFirstCommand && IsVersionCommandByte(static_cast<std::uint8_t>(Data[0]))) {
    FFirstCommand = false;
    LogInfo(".DeviceWrite: ignore first version command");
    return true;
  }
  if (Data == "\x85\x42\x01") FReadConnectedUsers = true;
  return QueueCommand(Data);
}

void TVQ_SerialDevice::DeleteCommands() {
  if (FESPThread) FESPThread->DeleteCommands();
}

int TVQ_SerialDevice::GetPendingCmdsCount() { return FESPThread ? FESPThread->CommandCount() : 0; }

// ---- re-open, reset recovery, watchdog ----

bool TVQ_SerialDevice::CheckNoData() {
  if (!FPortIsOpened) return false;
  const std::uint32_t now = NowMs();
  if (FRecoverNeeded) {
    const std::uint32_t sleepStart = FSleepStart;
    if (sleepStart != 0 && now - sleepStart < FSleepMs) return false;
    FSleepStart = 0;
    if (!GetHandleClosed()) return false;
    if (!FSuppressErrorReOpen) {
      LogInfo("-> ReOpen");
      FSuppressErrorReOpen = true;
    }
    if (ErrorCode() == VQ_No_Err) SetError(VQ_Err_DataTransferInterrupted, kInterruptedText);
    const TVQ_Result code = ErrorCode();
    const std::string message = ErrorMessage();
    ReapReaderThread();
    if (SerialOpen()) {
      if (FPeerType == ptESP) StartReaderThread();
      FSuppressErrorReOpen = false;
    } else {
      SetError(code, message);
      // The next attempt after the same pause as after a lost read.
      FSleepStart = now | 1;
      FSleepMs = kReOpenWaitMs;
    }
    return false;
  }
  const bool threadRunning = ReaderThreadRunning();
  if (!threadRunning && FResetCmdSent) {
    SetError(VQ_Err_DeviceResetted, "Device resetted!");
    FResetCmdSent = false;
    FRecoverAfterReset = true;
    return false;
  }
  if (FRecoverAfterReset && !threadRunning) {
    WaitSleep(kResetWaitMs);
    ReapReaderThread();
    FfirstReceive = true;
    FTRVReportHeader = kUnknownHeader;
    FCmdResponse = crt_none;
    FTRVChannelCount = 0;
    StartReaderThread();
    const std::uint8_t user = FCFuserID;
    if (user == kNoUser)
      SerialWrite(kOpenCommand);
    else
      SerialWrite(std::string("\x02\xBE") + static_cast<char>(user - 1));
    FPortOpenedTime = NowMs();
    return false;
  }
  if (threadRunning || FPeerType == ptESP) return false;
  if (now - FPortOpenedTime > kNoDataWindowMs && FReceivedSec == 0) {
    if (FReportCounter != 0) {
      FPortOpenedTime = now;
      return false;
    }
    SetError(VQ_HardwareFault, kNoDataText);
    return true;
  }
  return false;
}

}  // namespace vq

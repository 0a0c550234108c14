// Construction, open and close, peer detection, the caller's side of the serial device and
// the connection's watchdog.
#include "transport/serial/serial_device.hpp"

#include <algorithm>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

namespace {

constexpr std::uint32_t kOpenDelayMs = 100;
constexpr const char* kNoDataText =
    "Serial device does not send measurement data: Please check measurement hardware and baud rate settings!";

// What goes onto the line directly, outside the reader thread's queue, in the queue's form.
std::string LineEntry(const TCommand& command) { return CommandText(BuildCommandQueueEntry(command)); }

}  // namespace

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_Serial, aReceiveEvent, aDoResetEvent, clock),
      FLine(*this),
      FRecovery(*this),
      FStream(*this, FRecovery, *this, aLogId, kLogTag, kSerialAddressMask),
      FRouter(*this, aLogId, kLogTag) {
  // Its peek finds out which card answers before anything is queued.
  FOwnPeekAlways = true;
}

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const std::string& aDevicePath, std::uint32_t aBaudRate, const TVQ_Clock* clock)
    : TVQ_SerialDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, clock) {
  FDevicePath = TVQ_SerialLine::DevicePathOf(aDevicePath);
  FLine.SetBaud(aBaudRate);
}

TVQ_SerialDevice::TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                   const TVQ_SerialDevice& aClone, std::uint32_t aBaudRate, const TVQ_Clock* clock)
    : TVQ_SerialDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, clock) {
  FDevicePath = aClone.FDevicePath;
  FLine.SetBaud(aBaudRate);
}

TVQ_SerialDevice::~TVQ_SerialDevice() {
  Close();
  ReapReaderThread();
}

void TVQ_SerialDevice::LogInfo(const std::string& text) const { log::Info(FLogId, kLogTag + text); }
void TVQ_SerialDevice::LogError(const std::string& text) const { log::Error(FLogId, kLogTag + text); }
void TVQ_SerialDevice::LogStream(const std::string& text) const { log::Info(StreamLogId(), text); }

std::string TVQ_SerialDevice::ToString() const {
  std::string text = DeviceTypeName(FDevType) + ": , Path=" + FDevicePath;
  if (FLine.Baud() != kDefaultBaud) text += ", Baud=" + std::to_string(FLine.Baud());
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
  FLine.AllowOpenErrorLog();
}

void TVQ_SerialDevice::SetReceivedSec(std::int64_t Value) {
  TVQ_BaseDevice::SetReceivedSec(Value);
  FReportCounter = 0;
  if (Value == 0) FPortOpenedTime = NowMs();
}

void TVQ_SerialDevice::SetBlockingIO(bool Value) {
  FBlockingIO = Value;
  if (!GetHandleClosed()) FLine.ApplyTimeouts(FDevicePath, FBlockingIO);
}

// ---- open and close ----

void TVQ_SerialDevice::ResetConnectionState() {
  FCFuserID = kNoUser;
  SetDeviceBufferAmount(0);
  FTRVReportHeader = kUnknownHeader;
  FCmdResponse = crt_none;
  FTRVChannelCount = 0;
  // A new connection detects its peer again and starts without the recovery state or the
  // unread bytes of the last one: a stale resumption address would make the card repeat
  // data of the previous connection.
  FPeerType = ptUnknown;
  FDetection.Reset();
  FStream.Reset();
  FRecovery.Reset();
  FRecoverAfterReset = false;
  FLine.ClearReopenWait();
  FRouter.Reset();
}

bool TVQ_SerialDevice::OpenPort(std::string& ErrorMsg) {
  Close();
  ReapReaderThread();
  LogInfo(".OpenPort ### " + ToString() + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  ResetConnectionState();
  FPortIsOpened = FLine.Open(FDevicePath, FBlockingIO);
  if (!FPortIsOpened) {
    ErrorMsg = ErrorMessage();
    return false;
  }
  // Bytes of an earlier connection that the port still holds (a card stopped by the last
  // close sends on for a moment) would be taken for the first bytes of this one, and 16 of
  // them without a report start make the detection settle on the wrong card kind.
  if (const int error = FLine.Purge(); error != 0) LogError(".OpenPort purge failed: " + std::to_string(error));
  SerialWrite(LineEntry(BuildOpenCmd()));
  if (!FBlockingIO) WaitSleep(kOpenDelayMs);  // delay first read
  FPortOpenedTime = NowMs();
  FSwallowVersionCommand = FPeerType != ptColdfire;
  if (FContextTool) {
    WaitSleep(kOpenDelayMs);
    SerialWrite(LineEntry(BuildEnterToolContextCmd()));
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
  if (FPeerType == ptESP) SendStopCmd();
  const bool result = FLine.Close(FDevicePath);
  FPortIsOpened = false;
  // The reader finds the port closed (or its read interrupted) and ends.
  ReapReaderThread();
  // Cleared only once the reader has ended, so that it takes the closed port for the close
  // and not for a lost connection.
  FCloseRequested = false;
  LogInfo(".ClosePort END ###");
  return result;
}

bool TVQ_SerialDevice::SerialSetRTS() { return FLine.SetRTS(FDevicePath, true) && SerialWrite("\xF0"); }

bool TVQ_SerialDevice::SerialClearRTS() {
  return FLine.SetRTS(FDevicePath, false) && SerialWrite(std::string(1, '\x0F'));
}

// ---- peer detection ----

void TVQ_SerialDevice::SetColdfirePeer() {
  FPeerType = ptColdfire;
  FSwallowVersionCommand = false;
  FHasCommandList = false;
  LogInfo(".CheckPeer: Coldfire");
  // From here on the caller's reads and peeks take the bytes through the receive buffer.
  if (const std::string bytes = FDetection.TakeBytes(); !bytes.empty()) WriteReceiveBuffer(*this, bytes);
}

void TVQ_SerialDevice::SetESPPeer() {
  FPeerType = ptESP;
  FSwallowVersionCommand = true;
  FReceiveBuffer->SetNoEOL();
  FHasCommandList = true;
  LogInfo(".CheckPeer: ESP");
  if (!FBlockingIO) {
    LogInfo(".CheckPeer BlockingIO needed");
    FBlockingIO = true;
    FLine.ApplyTimeouts(FDevicePath, FBlockingIO);
  }
  std::string bytes = FDetection.TakeBytes();
  if (bytes.size() < kTransmitHeaderSize) bytes += SerialReadAnsi(kTransmitHeaderSize - bytes.size());
  FStream.Begin(std::move(bytes));
  StartReaderThread();
  if (!FContextTool) {
    FRouter.HardFeatureRequested();
    QueueCommand(CommandText(BuildReadHardFeatureCmd()));
  }
}

void TVQ_SerialDevice::CheckPeer() {
  const auto verdict = FDetection.Check([this](std::size_t count) { return SerialReadAnsi(count); },
                                        [this](const std::string& text) { LogInfo(text); });
  if (verdict == TVQ_SerialPeerDetection::TVerdict::Coldfire) SetColdfirePeer();
  if (verdict == TVQ_SerialPeerDetection::TVerdict::ESP) SetESPPeer();
}

// ---- the caller's reads ----

bool TVQ_SerialDevice::FillFromPort(std::size_t want) {
  if (FPeerType == ptUnknown) {
    CheckPeer();
    return false;
  }
  const auto amount = static_cast<std::size_t>(std::max(FReceiveBuffer->Amount(), 0));
  if (amount >= want) return true;
  const std::string got = SerialReadAnsi(std::min<std::size_t>(want - amount, TVQ_SerialLine::kMaxRead));
  if (got.empty()) return true;
  WriteReceiveBuffer(*this, got);
  // The rest of a frame is usually there already: take it in one read, not byte by byte.
  if (const std::string more = ReadAhead(); !more.empty()) WriteReceiveBuffer(*this, more);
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

bool TVQ_SerialDevice::PeekChar(std::uint8_t& character) {
  if (FPeerType == ptESP) return TVQ_BaseDevice::PeekChar(character);
  const std::string one = PeekAnsi(1);
  if (one.empty()) return false;
  character = static_cast<std::uint8_t>(one[0]);
  return true;
}

// ---- the caller's writes ----

bool TVQ_SerialDevice::DeviceWrite(const std::string& Data) {
  if (FPeerType != ptESP) return SerialWrite(Data);
  if (!ReaderThreadRunning()) {
    LogError(".DeviceWrite: thread terminated");
    return false;
  }
  if (!Data.empty() && FSwallowVersionCommand && OpensWithVersionRequest(wire_bytes::AsBytes(Data))) {
    FSwallowVersionCommand = false;
    LogInfo(".DeviceWrite: ignore first version command");
    return true;
  }
  if (Data == CommandText(BuildReadConnectedUsersCmd())) FRouter.ConnectedUsersRequested();
  return QueueCommand(Data);
}

void TVQ_SerialDevice::DeleteCommands() {
  if (FReader) FReader->DeleteCommands();
}

int TVQ_SerialDevice::GetPendingCmdsCount() { return FReader ? FReader->CommandCount() : 0; }

// ---- re-open, reset recovery, watchdog ----

bool TVQ_SerialDevice::CheckNoData() {
  if (!FPortIsOpened) return false;
  const std::uint32_t now = NowMs();
  if (FRecovery.Needed()) {
    if (!FLine.EndReopenWait(now)) return false;
    if (!GetHandleClosed()) return false;
    if (!FReopenLogged) {
      LogInfo("-> ReOpen");
      FReopenLogged = true;
    }
    if (ErrorCode() == VQ_No_Err) FRecovery.ReportInterrupted();
    const TVQ_Result code = ErrorCode();
    const std::string message = ErrorMessage();
    ReapReaderThread();
    if (FLine.Open(FDevicePath, FBlockingIO)) {
      if (FPeerType == ptESP) StartReaderThread();
      FReopenLogged = false;
    } else {
      SetError(code, message);
      // The next attempt after the same pause as after a lost read.
      FLine.StartReopenWait(now, kReOpenWaitMs);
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
    FStream.ExpectFirstReport();
    FTRVReportHeader = kUnknownHeader;
    FCmdResponse = crt_none;
    FTRVChannelCount = 0;
    StartReaderThread();
    const std::uint8_t user = FCFuserID;
    if (user == kNoUser)
      SerialWrite(LineEntry(BuildOpenCmd()));
    else
      SerialWrite(LineEntry(BuildOpenCmd(static_cast<std::uint8_t>(user - 1))));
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

// Construction, identity, state, errors, reading and the statistics snapshot of the base device;
// the parts it owns live in their own files (see base_device.hpp).
#include "device/base_device.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

namespace {

// Prefix of every log line written here, so each line starts with the class name before the method
// name.
const char* const kClass = "TVQ_BaseDevice.";

}  // namespace

// Any state other than cold or warm start gives "unknown".
std::string DeviceStartStateName(int state) {
  switch (state) {
    case ds_ColdStart: return "ColdStart";
    case ds_WarmStart: return "WarmStart";
    default: return "unknown";
  }
}

// Without an event from the caller the device creates and owns one, so FReceiveEvent is never null
// afterwards; remote devices get the remote buffer size, and the tools buffer gets no event.
TVQ_BaseDevice::TVQ_BaseDevice(int aLogId, int aMultiId, TVQ_DeviceType aDevType, platform::Event* aReceiveEvent,
                               bool aDoResetEvent, const TVQ_Clock* clock, TReceiveFiller filler)
    : FLogId(aLogId),
      FMultiId(aMultiId),
      FDevType(aDevType),
      FReceiveEvent(aReceiveEvent),
      FFreeReceiveEvent(aReceiveEvent == nullptr),
      FDoResetEvent(aDoResetEvent),
      FClock(clock != nullptr ? clock : &SystemClock()),
      FRecording(aLogId) {
  if (FFreeReceiveEvent) {
    FOwnedReceiveEvent = std::make_unique<platform::Event>("BaseReceiveEvent");
    FReceiveEvent = FOwnedReceiveEvent.get();
  }
  const std::uint32_t size = FDevType == VQ_Remote ? kRemoteReceiveBufferSize : kReceiveBufferSize;
  FReceiveBuffer =
      std::make_unique<TCircularBuffer>(FLogId, FReceiveEvent, size, filler == TReceiveFiller::rfReaderThread);
  FToolsBuffer = std::make_unique<TCircularBuffer>(FLogId, nullptr, kToolsBufferSize, true);
  FReceiveBuffer->SetDoResetEvent(FDoResetEvent);
  FToolsBuffer->SetDoResetEvent(FDoResetEvent);
}

TVQ_BaseDevice::~TVQ_BaseDevice() {
  FRecording.Stop();
  // The buffers hold a pointer to the event: they go first.
  FReceiveBuffer.reset();
  FToolsBuffer.reset();
}

void TVQ_BaseDevice::LogInfo(const std::string& text) const { log::Info(FLogId, kClass + text); }
void TVQ_BaseDevice::LogError(const std::string& text) const { log::Error(FLogId, kClass + text); }

// ---- virtual defaults ----

void TVQ_BaseDevice::SetDeviceStartState(TVQ_DeviceStartState Value) {
  // exchange stores the new value and returns the old one in one step, so only a real change is
  // logged.
  if (FDeviceStartState.exchange(Value) != Value)
    LogInfo("SetDeviceStartState: " + DeviceStartStateName(Value));
}

void TVQ_BaseDevice::SetLowLevelLog(bool Value) {
  if (FLowLevelLog.exchange(Value) != Value) LogInfo(std::string("SetLowLevelLog ") + BoolText(Value));
}

void TVQ_BaseDevice::SetBlockingIO(bool Value) {
  // The transports set up their read time-outs when opening; switching under way would not take.
  if (FPortIsOpened) {
    // The call is refused, not deferred: the value only changes if it is set again while the port
    // is closed.
    LogInfo(std::string("SetBlockingIO refused while the port is open: ") + BoolText(Value));
    return;
  }
  FBlockingIO = Value;
}

void TVQ_BaseDevice::SetReadTimeoutMs(std::uint32_t Value) {
  FReadTimeoutMs = Value;
  LogInfo("SetReadTimeoutMs " + std::to_string(Value));
}

void TVQ_BaseDevice::SetDeviceBufferAmount(std::int32_t value) { FCounters.SetDeviceBufferAmount(value); }

void TVQ_BaseDevice::QuitError() { FErrors.Clear(); }

// ---- identity ----

void TVQ_BaseDevice::SetPeerType(TVQ_PeerType Value) {
  // Only binary and text file devices take a peer type; other kinds ignore the call. The logged
  // name starts as the number and PeerTypeName may replace it.
  if (FDevType != VQ_BinFile && FDevType != VQ_TxtFile) return;
  if (FPeerType.exchange(Value) != Value) {
    std::string name = std::to_string(Value);
    PeerTypeName(Value, name);
    LogInfo("SetPeerType " + name);
  }
}

void TVQ_BaseDevice::SetCFUserID(std::uint8_t Value) {
  const std::uint8_t old = FCFuserID.exchange(Value);
  LogInfo("SetCFUserID old=" + std::to_string(old) + ", new=" + std::to_string(Value));
}

void TVQ_BaseDevice::SetUserID(int Value) {
  // Any value outside 1..4, e.g. 0 or 5, becomes kNoUser.
  FUserID = Value >= 1 && Value <= 4 ? static_cast<std::uint8_t>(Value) : kNoUser;
}

std::unique_ptr<TVQ_DeviceInfo> TVQ_BaseDevice::GetDeviceInfo() const {
  const std::int32_t serial = FCard.SerialNumber();
  // A serial number of -1 means the card is not identified, so no info object is made.
  if (serial == -1) return nullptr;
  return std::make_unique<TVQ_DeviceInfo>(static_cast<std::uint32_t>(serial), FPeerType.load(), FCard.HardFeature32());
}

std::string TVQ_BaseDevice::GetCOMName() const {
  // Everything from the first "COM" on is the name, e.g. a path ending in COM3 gives "COM3"; a
  // path without it gives an empty name.
  const auto at = FDevicePath.find("COM");
  return at == std::string::npos ? std::string() : FDevicePath.substr(at);
}

// ---- state ----

void TVQ_BaseDevice::SetStreamLogIds(int streamLogId, int streamDebugLogId) {
  FStreamLogId = streamLogId;
  FStreamDebugLogId = streamDebugLogId;
}

void TVQ_BaseDevice::SetCmdResponse(TCmdResponseType Value) {
  if (FCmdResponse.exchange(Value) != Value) LogInfo("SetCmdResponse crt_" + CmdResponseName(Value));
}

void TVQ_BaseDevice::SetLastCommand(const std::string& Value) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FLastCommand = Value;
  }
  FLastCommandTicks = NowMs();
  // A command that NVSReadBlobNumber does not recognise sets kNoBlob, so an earlier blob number
  // never outlives the next command.
  FBlobNumber = NVSReadBlobNumber(wire_bytes::AsBytes(Value)).value_or(kNoBlob);
}

std::string TVQ_BaseDevice::LastCommand() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FLastCommand;
}

void TVQ_BaseDevice::SetContextTool(bool Value) {
  if (FContextTool == Value) return;
  LogInfo(std::string("SetContextTool ") + BoolText(Value));
  // The open state is taken before closing. The port is closed and the context and peer repeat
  // address are changed before the reopen, so the reopen uses the new context; a failed reopen is
  // only logged.
  const bool wasOpen = FPortIsOpened;
  if (FDevType == VQ_Remote) FForcedClose = true;
  ClosePort();
  FContextTool = Value;
  FPeerRepeatAddr = 0;
  if (wasOpen) {
    std::string message;
    if (!OpenPort(message)) LogError("SetContextTool reopen failed: " + message);
  }
}

void TVQ_BaseDevice::SetDemoData(bool Value) {
  // Switching between real and demo data discards received bytes so the two never mix; setting the
  // same value again keeps them.
  if (FDemoData.exchange(Value) == Value) return;
  LogInfo("SetDemoData: Wechsel reale Daten - Demodaten, lösche Empfangspuffer");
  FReceiveBuffer->Clear();
}

void TVQ_BaseDevice::SetDoResetEvent(bool Value) {
  FDoResetEvent = Value;
  FReceiveBuffer->SetDoResetEvent(Value);
  FToolsBuffer->SetDoResetEvent(Value);
}

void TVQ_BaseDevice::SetCalibFactorFloatToInt(std::int32_t Value) {
  // Zero or negative factors are logged and ignored; the old factor stays.
  if (Value <= 0) {
    LogInfo("SetCalibFactorFloatToInt invalid " + std::to_string(Value));
    return;
  }
  FCalibFactorFloatToInt = Value;
}

// A closed port still counts as open while received bytes wait in the buffer, so readers can drain
// them.
bool TVQ_BaseDevice::PortIsOpened() const { return FPortIsOpened || FReceiveBuffer->Amount() > 0; }

// ---- errors ----

TVQ_Result TVQ_BaseDevice::ErrorCode() const { return FErrors.Code(); }
std::string TVQ_BaseDevice::ErrorMessage() const { return FErrors.Message(); }
int TVQ_BaseDevice::SystemLastError() const { return FErrors.SystemLastError(); }
void TVQ_BaseDevice::SetError(TVQ_Result code, const std::string& message) { FErrors.Set(code, message); }

void TVQ_BaseDevice::SetSystemError(int LastError, const std::string& TextHeader, const std::string& TextContent) {
  // E.g. header "Open", code 5 and text "Access denied" give "Open: (5)=Access denied".
  const std::string message = TextHeader + ": (" + std::to_string(LastError) + ")=" + TextContent;
  FErrors.SetSystem(LastError, message);
  LogError("SetSystemError " + message);
}

void TVQ_BaseDevice::SetSystemError(const std::string& Text) {
  const int code = platform::LastSystemError();
  SetSystemError(code, Text, platform::SystemErrorText(code));
}

void TVQ_BaseDevice::SetSystemError(int LastError, const std::string& Text) {
  SetSystemError(LastError, Text, platform::SystemErrorText(LastError));
}

// ---- reading ----

bool TVQ_BaseDevice::WaitReceiveEvent() {
  // The receive event may be the application's own, shared by several sources, so
  // a wake cannot set it; the wait goes in short slices that look for a wake.
  constexpr std::uint32_t kSliceMs = 20;
  // Waits the read time-out in slices of at most 20 ms, e.g. 50 ms gives 20, 20 and 10, and
  // returns true once the event fires. It returns false when a wake is requested or the time runs
  // out; a time-out of 0 makes a single zero wait.
  std::uint32_t left = FReadTimeoutMs;
  while (!FWakeRequested.load()) {
    const std::uint32_t slice = left < kSliceMs ? left : kSliceMs;
    if (FReceiveEvent->Wait(slice)) return true;
    if (left <= slice) return false;
    left -= slice;
  }
  return false;
}

// The event is set before the flag and reset only after the flag was taken back, so a
// cleared flag always finds the event reset once both calls have ended: a poll, which
// clears for every report, then needs no reset while nobody woke it.
void TVQ_BaseDevice::WakeBlockingRead() {
  FWakeEvent.Set();
  FWakeRequested.store(true);
}

void TVQ_BaseDevice::ClearWake() {
  // Looked at first: the exchange is a locked instruction, and nearly every poll finds
  // nobody woke it.
  if (FWakeRequested.load() && FWakeRequested.exchange(false)) FWakeEvent.Reset();
}

bool TVQ_BaseDevice::SleepUnlessWoken(std::uint32_t ms) {
  // True only when the whole sleep passed without a wake; a wake requested before or during it
  // ends the sleep early with false.
  if (FWakeRequested.load()) return false;
  return !FWakeEvent.Wait(ms);
}

std::string TVQ_BaseDevice::DeviceRead(int len) {
  // The length is taken modulo 256 after an unsigned cast, so 256 reads nothing, 300 reads 44 and
  // -1 reads 255.
  const auto n = static_cast<std::uint32_t>(len) % 256;
  if (n == 0) return {};
  return ReadBlocking([&] { return FReceiveBuffer->ReadAnsiString(n); });
}

std::string TVQ_BaseDevice::PeekAnsi(int len) {
  if (len <= 0) return {};
  return ReadBlocking([&] { return FReceiveBuffer->PeekAnsiString(static_cast<std::uint32_t>(len)); });
}

bool TVQ_BaseDevice::PeekInto(std::span<std::uint8_t> dest) {
  if (dest.empty()) return false;
  // The queued peek is tried first unless FOwnPeekAlways is set. A peek that yields fewer bytes
  // than dest holds leaves dest untouched and returns false.
  if (!FOwnPeekAlways && FReceiveBuffer->TryPeekQueued(dest)) return true;
  const std::string data = PeekAnsi(static_cast<int>(dest.size()));
  if (data.size() < dest.size()) return false;
  std::memcpy(dest.data(), data.data(), dest.size());
  return true;
}

bool TVQ_BaseDevice::PeekChar(std::uint8_t& Zeichen) {
  const std::string one = ReadBlocking([&] {
    std::uint8_t c = 0;
    return FReceiveBuffer->PeekChar(c) ? std::string(1, static_cast<char>(c)) : std::string();
  });
  // An empty result means no byte was peeked, and Zeichen keeps its old value.
  if (one.empty()) return false;
  Zeichen = static_cast<std::uint8_t>(one[0]);
  return true;
}

bool TVQ_BaseDevice::ConfirmPeekedData(std::uint32_t len) { return FReceiveBuffer->ConfirmPeekedData(len); }

std::vector<std::uint8_t> TVQ_BaseDevice::ToolsRead(int len) {
  if (len <= 0 || len > 255) return {};
  return FToolsBuffer->Read(static_cast<std::uint32_t>(len));
}

std::string TVQ_BaseDevice::ToolsReadAnsi(int len) {
  if (len <= 0 || len > 255) return {};
  return FToolsBuffer->ReadAnsiString(static_cast<std::uint32_t>(len));
}

std::vector<std::uint8_t> TVQ_BaseDevice::ToolsReadAll() {
  std::vector<std::uint8_t> all;
  while (true) {
    // Takes the tools buffer in chunks of at most 255 bytes, the most ToolsRead accepts, e.g. 600
    // bytes come as 255, 255 and 90; it stops when the buffer is empty or a read yields nothing.
    const int n = std::min<std::int32_t>(FToolsBuffer->Amount(), 255);
    if (n <= 0) return all;
    const auto chunk = ToolsRead(n);
    if (chunk.empty()) return all;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

std::string TVQ_BaseDevice::ToolsReadAllAnsi() {
  const auto bytes = ToolsReadAll();
  return std::string(bytes.begin(), bytes.end());
}

// ---- recording ----

bool TVQ_BaseDevice::StartSaveBinaryData(const std::string& filename, bool raw) {
  // Recording is only for serial, HID, CDC, remote and CAN devices; any other kind returns false
  // without starting.
  if (FDevType != VQ_Serial && FDevType != VQ_HID && FDevType != VQ_CDC && FDevType != VQ_Remote &&
      FDevType != VQ_CAN_Dizid)
    return false;
  return FRecording.Start(filename, raw);
}

// ---- statistics ----

TVQ_Statistics TVQ_BaseDevice::GetStatistics() { return FCounters.Snapshot(FReceiveBuffer->Statistics()); }

void TVQ_BaseDevice::WaitSleep(std::uint32_t ms) {
  // Sleeps the full time and never checks for a wake, unlike SleepUnlessWoken.
  platform::SleepMs(ms);
  LogInfo("WaitSleep(" + std::to_string(ms) + ") finished");
}

}  // namespace vq

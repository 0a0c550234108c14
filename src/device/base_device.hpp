// Base of every device class (USB, serial, network, CAN, TCP, replay file, simulator,
// closed-library device). It owns what all of them share: the receive and tools ring
// buffers with their receive event, the connection's user numbers, the awaited command
// response used by the report device's command queue, and these parts, each with its
// fields and its lock:
//   Card()       TCardIdentity     serial number, firmware and FPGA versions, hardware features
//   Blocks()     TCardBlocks       calibration and FHR settings, flash read of the serial number
//   Counters()   TDeviceCounters   the traffic counts of the statistics
//   Recording()  TDeviceRecording  the raw recording of received bytes
//   (private)    TDeviceErrors     the error state, behind ErrorCode() and SetError()
//   (private)    TCommandDelay     the wait before the next command, behind Get/SetDelayNextCmdMs
// Transports override the port operations.
//
// Threads: the caller's thread drives the device while it holds the source's gate; the
// transport's reader thread writes the buffers and sets what it learns from the stream (user
// number, repeat address, device buffer amount, awaited response, statistics, errors).
// Scalars shared by both are atomics; the texts here are guarded by FStateLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/card_blocks.hpp"
#include "device/card_identity.hpp"
#include "device/command_delay.hpp"
#include "device/device_clock.hpp"
#include "device/device_counters.hpp"
#include "device/device_errors.hpp"
#include "device/device_recording.hpp"
#include "foundation/circular_buffer.hpp"
#include "foundation/device_info.hpp"
#include "foundation/device_statistics.hpp"
#include "foundation/format_settings.hpp"
#include "foundation/vq_types.hpp"
#include "platform/event.hpp"
#include "platform/file.hpp"

namespace vq {

// The command queue that carries the library's own data-block requests (the report device).
class TVQ_CommandSender {
 public:
  virtual ~TVQ_CommandSender() = default;
  virtual TVQ_Result SendCommand(const std::string& command) = 0;
};

std::string DeviceStartStateName(int state);  // "unknown", "ColdStart", "WarmStart"

class TVQ_BaseDevice {
 public:
  static constexpr std::uint32_t kReceiveBufferSize = 1u << 20;
  static constexpr std::uint32_t kRemoteReceiveBufferSize = 2u << 20;
  static constexpr std::uint32_t kToolsBufferSize = 4096;
  static constexpr std::uint32_t kDefaultReadTimeoutMs = 200;
  static constexpr std::uint8_t kNoUser = 255;
  static constexpr std::uint8_t kNoBlob = 255;
  static constexpr std::uint16_t kUnknownHeader = 0xFFFF;

  // Who fills the receive buffer. A reader thread of the transport needs the buffer's own
  // lock between it and the caller. Where only the caller fills it (a replay), every touch
  // of the buffer is made by the one thread that holds the source's gate, and the buffer
  // goes without: a locked instruction per report is a measurable part of a replay.
  enum class TReceiveFiller : std::uint8_t { rfReaderThread, rfCallerOnly };

  // aReceiveEvent may be null: the device then makes and owns an event "BaseReceiveEvent".
  // clock may be null for the system tick count; it is not owned.
  TVQ_BaseDevice(int aLogId, int aMultiId, TVQ_DeviceType aDevType, platform::Event* aReceiveEvent,
                 bool aDoResetEvent, const TVQ_Clock* clock = nullptr,
                 TReceiveFiller filler = TReceiveFiller::rfReaderThread);
  virtual ~TVQ_BaseDevice();
  TVQ_BaseDevice(const TVQ_BaseDevice&) = delete;
  TVQ_BaseDevice& operator=(const TVQ_BaseDevice&) = delete;

  // ---- operations transports specialise ----
  virtual std::string GetDeviceHost() { return {}; }
  virtual std::string GetDeviceIP() { return {}; }
  virtual void SetDeviceStartState(TVQ_DeviceStartState Value);
  virtual void SetReceivedSec(std::int64_t Value) { FReceivedSec = Value; }
  // A time stamp came out of the stream; a replay stops holding back reports then.
  virtual void TimestampSeen() {}
  std::int64_t ReceivedSec() const { return FReceivedSec; }
  // Channels per measurement report as the card reported them (0: not known yet).
  int TRVChannelCount() const { return FTRVChannelCount; }
  void SetTRVChannelCount(int Value) { FTRVChannelCount = Value; }
  void SetOpt7019(bool Value) { FOpt7019 = Value; }
  virtual void SetReferenceClockError(bool Value) { FReferenceClockError = Value; }
  // The serial number this device goes by: the card's, where a transport knows no other.
  virtual std::int32_t GetSerialNumberValue() { return FCard.SerialNumber(); }
  virtual void SetLowLevelLog(bool Value);
  // The source's logs for the raw stream and for the card's debug reports; -1 (the start)
  // logs nothing there. Set before the port opens, so that the open is logged too.
  void SetStreamLogIds(int streamLogId, int streamDebugLogId);
  int StreamLogId() const { return FStreamLogId; }
  int StreamDebugLogId() const { return FStreamDebugLogId; }
  // A transport checks whether its connection died and sets the error state.
  virtual void CheckDeviceClosed() = 0;
  virtual int GetPendingCmdsCount() { return 0; }
  virtual void SetBlockingIO(bool Value);
  virtual void SetReadTimeoutMs(std::uint32_t Value);
  virtual std::uint32_t GetDelayNextCmdMs();
  virtual void SetDelayNextCmdMs(std::uint32_t ms);
  virtual void DeleteCommands() {}
  virtual void ResetDevice() {}
  virtual void SetDeviceBufferAmount(std::int32_t value);
  virtual void QuitError();
  // Requests the next slice of the FHR settings (TCardBlocks::ReadFHRData).
  virtual bool ReadFHRData(TVQ_CommandSender* Sender) { return FBlocks.ReadFHRData(Sender); }
  virtual void ClosePort() = 0;
  virtual bool OpenPort(std::string& ErrorMsg) = 0;
  virtual std::string DeviceRead(int len);
  // Writes one command string; true when it went out.
  virtual bool DeviceWrite(const std::string& Data) = 0;
  virtual std::vector<std::uint8_t> ToolsRead(int len);
  virtual std::string ToolsReadAnsi(int len);
  virtual bool ConfirmPeekedData(std::uint32_t len);
  // A device whose peek does more than look at the queue even when the bytes are all
  // there (pacing, a port read, a file of its own) sets FOwnPeekAlways, or PeekInto
  // would pass it by.
  virtual std::string PeekAnsi(int len);
  virtual bool PeekChar(std::uint8_t& Zeichen);
  // What PeekAnsi(dest.size()) gives, copied into dest; false where it gives less. Bytes
  // already queued are copied without a call through the device or an allocation: a
  // framer peeks for every report, and only a peek that finds too little (or a device
  // that must see every peek) needs the device's waits and refills.
  bool PeekInto(std::span<std::uint8_t> dest);
  // For a reader that would peek `least` bytes through the device and then scan the queue
  // (TCircularBuffer::ScanQueued): both in one step where PeekInto would not have called
  // the device; false with nothing done otherwise.
  template <class Scan>
  bool TryScanQueued(std::size_t least, std::size_t limit, std::vector<std::uint8_t>& scratch, Scan&& scan) {
    return !FOwnPeekAlways && FReceiveBuffer->TryScanQueued(least, limit, scratch, scan);
  }
  virtual bool IsEqual(const TVQ_BaseDevice* item) const { return item == this; }
  // The receive buffer was full and is about to be cleared: the transport tells its caller.
  virtual void NoteReceiveOverflow() {
    SetError(VQ_Err_ReceiveBufferOverflow, "Receive buffer overflow, buffer cleared");
  }

  // ---- identity ----
  TVQ_DeviceType DevType() const { return FDevType; }
  const std::string& DevicePath() const { return FDevicePath; }
  TVQ_PeerType PeerType() const { return FPeerType; }
  // The peer type of a replay file is learned while reading; other devices know theirs.
  void SetPeerType(TVQ_PeerType Value);
  // What the card told about itself.
  TCardIdentity& Card() { return FCard; }
  const TCardIdentity& Card() const { return FCard; }
  void SetCFUserID(std::uint8_t Value);
  // The user number the card assigned; SetUserID sets the one requested for this connection.
  std::uint8_t UserID() const { return FCFuserID; }
  void SetUserID(int Value);
  std::uint8_t RequestedUserID() const { return FUserID; }
  // Null while the serial number is unknown.
  std::unique_ptr<TVQ_DeviceInfo> GetDeviceInfo() const;
  std::string GetCOMName() const;
  std::uint16_t TRVReportHeader() const { return FTRVReportHeader; }
  void SetTRVReportHeader(std::uint16_t Value) { FTRVReportHeader = Value; }
  std::uint32_t PeerRepeatAddr() const { return FPeerRepeatAddr; }
  void SetPeerRepeatAddr(std::uint32_t Value) { FPeerRepeatAddr = Value; }
  TVQ_DeviceStartState DeviceStartState() const { return FDeviceStartState; }

  // ---- state ----
  void SetCmdResponse(TCmdResponseType Value);
  TCmdResponseType CmdResponse() const { return FCmdResponse; }
  void SetLastCommand(const std::string& Value);
  std::string LastCommand() const;
  std::uint32_t LastCommandTicks() const { return FLastCommandTicks; }
  std::uint8_t BlobNumber() const { return FBlobNumber; }
  void SetContextTool(bool Value);
  bool ContextTool() const { return FContextTool; }
  void SetDemoData(bool Value);
  bool DemoData() const { return FDemoData; }
  void SetDoResetEvent(bool Value);
  void SetCalibFactorFloatToInt(std::int32_t Value);
  std::int32_t CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }
  void SetFormatSettings(const TVQ_FormatSettings& Value) { FFormatSettings = Value; }
  const TVQ_FormatSettings& FormatSettings() const { return FFormatSettings; }
  virtual bool PortIsOpened() const;
  bool BlockingIO() const { return FBlockingIO; }
  // The transport queues commands itself, so the report device may write at once.
  bool HasCommandList() const { return FHasCommandList; }
  std::uint32_t ReadTimeoutMs() const { return FReadTimeoutMs; }
  std::int32_t BufferAmount() const { return FReceiveBuffer->Amount(); }
  std::int32_t BufferHighAmount() const { return FReceiveBuffer->HighAmount(); }
  bool ReceiveBufferCleared() { return FReceiveBuffer->BufferCleared(); }
  TCircularBuffer& ReceiveBuffer() { return *FReceiveBuffer; }
  TCircularBuffer& ToolsBuffer() { return *FToolsBuffer; }
  platform::Event* ReceiveEvent() const { return FReceiveEvent; }
  bool LowLevelLog() const { return FLowLevelLog; }
  std::int32_t ReportCounter() const { return FReportCounter; }

  // ---- errors ----
  TVQ_Result ErrorCode() const;
  std::string ErrorMessage() const;
  int SystemLastError() const;
  void SetError(TVQ_Result code, const std::string& message);
  // Message: TextHeader ": (" LastError ")=" TextContent.
  void SetSystemError(int LastError, const std::string& TextHeader, const std::string& TextContent);
  // The calling thread's last system error and its system text.
  void SetSystemError(const std::string& Text);
  void SetSystemError(int LastError, const std::string& Text);

  // ---- commands ----
  static bool Is7020Cmd(std::string_view cmd);
  static bool IsChannelCmd(std::string_view cmd);
  static bool IsReadNVSCmd(std::string_view cmd);
  // Wide forms: the low byte of each character counts.
  static bool Is7020Cmd(std::u16string_view cmd);
  static bool IsChannelCmd(std::u16string_view cmd);
  static bool IsReadNVSCmd(std::u16string_view cmd);
  // The response a ptESP card will send for a written command; `keep` when the awaited
  // response stays as it was.
  struct TAwaited {
    bool keep = true;
    TCmdResponseType response = crt_none;
  };
  TAwaited AwaitedResponseFor(std::string_view cmd) const;

  // ---- card data blocks, connected users, start state ----
  // Calibration, FHR settings and the flash read of the serial number.
  TCardBlocks& Blocks() { return FBlocks; }
  const TCardBlocks& Blocks() const { return FBlocks; }
  void SetUserConnected(const std::string& ansi);
  std::string UserConnected() const;
  std::string ConvertConnectedUsersBinToAnsi(const std::string& BinString, const std::string& ServerIPAndPort) const;
  // Decides the start state once from the first 7016 frame in a block of stream data.
  void CheckTimeStampBytes(const std::string& ansi);

  // ---- reading ----
  std::vector<std::uint8_t> ToolsReadAll();
  std::string ToolsReadAllAnsi();
  // Waits up to the read time-out for the receive event; true when it was signalled.
  bool WaitReceiveEvent();

  // ---- recording ----
  // Only devices of live links record. raw: complete raw blocks instead of report data;
  // the caller decides it from its tag alone.
  bool StartSaveBinaryData(const std::string& filename, bool raw);
  TDeviceRecording& Recording() { return FRecording; }

  // ---- statistics ----
  TDeviceCounters& Counters() { return FCounters; }
  const TDeviceCounters& Counters() const { return FCounters; }
  // The counts with the receive buffer's.
  TVQ_Statistics GetStatistics();
  void IncReportCounter() { ++FReportCounter; }
  bool IsCANDevice() const { return FDevType == VQ_CAN_Dizid; }
  bool IsNetworkDevice() const { return FDevType == VQ_Remote; }
  bool IsSerialDevice() const { return FDevType == VQ_Serial; }
  bool IsUSBDevice() const { return IsUsbType(FDevType); }

  void WaitSleep(std::uint32_t ms);

  // Another export wants the source: a blocking read in progress returns empty at once.
  // Only a flag and an event are touched, so it is safe from any thread.
  void WakeBlockingRead();
  // Called by the poll before it reads; a wake meant for an earlier read is dropped.
  void ClearWake();
  bool WakeRequested() const { return FWakeRequested.load(); }
  // Sleeps ms unless a wake comes first; false when woken.
  bool SleepUnlessWoken(std::uint32_t ms);

  // Work a reader thread hands to the caller's thread, where a port may be written, waited
  // for or closed without the reader ending up joining itself: the report device runs it
  // at the start of every poll.
  bool CallerWorkPending() const { return FCallerWorkPending.load(std::memory_order_relaxed); }
  virtual void RunCallerWork() { FCallerWorkPending = false; }

 protected:
  void RequestCallerWork() { FCallerWorkPending = true; }
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  std::uint32_t NowMs() const { return FClock->NowMs(); }
  // Peek or read with the closed check and one wait on the receive event.
  template <typename Attempt>
  auto ReadBlocking(Attempt attempt) -> decltype(attempt());

  const int FLogId;
  const int FMultiId;
  const TVQ_DeviceType FDevType;
  std::string FDevicePath;
  std::atomic<TVQ_PeerType> FPeerType{ptUnknown};

  std::unique_ptr<platform::Event> FOwnedReceiveEvent;  // set when FFreeReceiveEvent
  platform::Event* FReceiveEvent;
  bool FFreeReceiveEvent;
  bool FDoResetEvent;
  std::unique_ptr<TCircularBuffer> FReceiveBuffer;
  std::unique_ptr<TCircularBuffer> FToolsBuffer;

  std::uint32_t FReadTimeoutMs = kDefaultReadTimeoutMs;
  bool FBlockingIO = false;
  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FForcedClose{false};
  bool FHasCommandList = false;
  // Every peek goes through PeekAnsi (see there). Used on the caller's thread only, which
  // the source's gate serialises.
  bool FOwnPeekAlways = false;

  std::atomic<std::uint8_t> FUserID{kNoUser};
  std::atomic<std::uint8_t> FCFuserID{kNoUser};
  std::atomic<std::uint16_t> FTRVReportHeader{kUnknownHeader};
  std::atomic<TCmdResponseType> FCmdResponse{crt_none};

  std::atomic<std::uint32_t> FLastCommandTicks{0};
  std::atomic<std::uint8_t> FBlobNumber{kNoBlob};
  std::atomic<bool> FResetCmdSent{false};
  std::int32_t FCalibFactorFloatToInt = 1000;

  std::atomic<TVQ_DeviceStartState> FDeviceStartState{ds_unknown};
  std::atomic<bool> FReferenceClockError{false};
  std::atomic<std::int64_t> FReceivedSec{0};
  std::atomic<std::int32_t> FReportCounter{0};
  std::atomic<bool> FContextTool{false};
  std::atomic<bool> FDemoData{false};
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FOpt7019{false};  // set by the caller, read by reader threads
  std::atomic<std::uint32_t> FPeerRepeatAddr{0};
  std::atomic<int> FTRVChannelCount{0};
  TVQ_FormatSettings FFormatSettings;
  // Written by the caller's thread before a reader thread starts; atomics all the same, as a
  // later set must not tear a read.
  std::atomic<int> FStreamLogId{-1};
  std::atomic<int> FStreamDebugLogId{-1};

 private:
  const TVQ_Clock* FClock;

  // The parts; each guards its own fields.
  TCardIdentity FCard{FLogId, FPeerType};
  TCardBlocks FBlocks{*this, FLogId, *FClock};
  TDeviceErrors FErrors;
  TDeviceRecording FRecording;
  TDeviceCounters FCounters{FLogId};
  TCommandDelay FCommandDelay;

  // Guards the connected-users text and the last command: both threads write them.
  mutable std::mutex FStateLock;
  std::string FUserConnected;  // guarded by FStateLock
  std::string FLastCommand;    // guarded by FStateLock

  std::atomic<bool> FWakeRequested{false};
  std::atomic<bool> FCallerWorkPending{false};
  platform::Event FWakeEvent;  // set with FWakeRequested; ends SleepUnlessWoken

};

template <typename Attempt>
auto TVQ_BaseDevice::ReadBlocking(Attempt attempt) -> decltype(attempt()) {
  auto result = attempt();
  if (!result.empty()) return result;
  CheckDeviceClosed();
  if (ErrorCode() != VQ_No_Err || !FBlockingIO) return result;
  if (!WaitReceiveEvent()) return result;
  return attempt();
}

}  // namespace vq

// The reader thread of a ptESP card on a serial port: its loop and command queue, and the
// receive step that checks transmit reports, recovers lost data through the resumption
// address and routes each report to the receive buffer, the tools buffer or the logs.
#include <chrono>

#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/system_error.hpp"
#include "platform/thread_join.hpp"
#include "transport/serial/serial_device.hpp"

namespace vq {

namespace {

constexpr std::uint32_t kStopWaitMs = 3000;
constexpr std::uint32_t kThreadEndWaitMs = 5000;
constexpr std::size_t kConnectedUsersSize = 16;
// Half the card's serial transmit buffer: a repeat never lies further back than that.
constexpr std::uint32_t kRepeatWindowWords = 0x10000;

std::span<const std::uint8_t> Bytes(const std::string& s) { return wire_bytes::AsBytes(s); }

std::string Text(std::span<const std::uint8_t> bytes) { return std::string(wire_bytes::AsText(bytes)); }

// Scrambler bits of a measurement header against the scrambler command that asked for them.
bool ScramblerMatches(std::uint16_t header, std::uint8_t cmd) {
  const unsigned bits = header & 0x30;
  const unsigned c = cmd & 0x7F;
  return (c == 0x50 && bits == 0x00) || (c == 0x5E && bits == 0x10) || (c == 0x5F && bits == 0x20);
}

}  // namespace

// ---------------- TVQ_SerialThread ----------------

TVQ_SerialThread::TVQ_SerialThread(TVQ_SerialDevice& aOwner) : FLogId(aOwner.FLogId), FOwner(aOwner) {}

TVQ_SerialThread::~TVQ_SerialThread() {
  Terminate("destroyed");
  Join();
}

void TVQ_SerialThread::Start() { FThread = std::thread([this] { Execute(); }); }

void TVQ_SerialThread::AddCommand(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FCmdLock);
  FCmdList.push_back(entry);
}

void TVQ_SerialThread::AddCommandFirst(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FCmdLock);
  FCmdList.push_front(entry);
}

void TVQ_SerialThread::DeleteCommands() {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    count = FCmdList.size();
    FCmdList.clear();
  }
  FCmdTaken.notify_all();
  if (count > 0) log::Info(FLogId, "TVQ_SerialThread.DeleteCommands Count=" + std::to_string(count));
}

int TVQ_SerialThread::CommandCount() const {
  std::lock_guard<std::mutex> lock(FCmdLock);
  return static_cast<int>(FCmdList.size());
}

bool TVQ_SerialThread::WaitQueueEmpty(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FCmdLock);
  return FCmdTaken.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return FCmdList.empty() || FTerminated; });
}

void TVQ_SerialThread::Terminate(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (FTerminated) return;
    FTerminated = true;
  }
  FCmdTaken.notify_all();
  log::Info(FLogId, "TVQ_SerialThread.Terminate: " + reason);
}

bool TVQ_SerialThread::Join() {
  if (!FThread.joinable()) return true;
  const bool ended = platform::EndStoppedThread(FThread, FFinished, kThreadEndWaitMs);
  if (!ended) log::Error(FLogId, "TVQ_SerialThread did not end in time");
  return ended;
}

void TVQ_SerialThread::Execute() {
  try {
    while (!FTerminated) {
      SendNextCommand();
      if (FTerminated) break;
      FOwner.ESPRead();
    }
  } catch (const std::exception& e) {
    log::Error(FLogId, std::string("TVQ_SerialThread.Execute failed -> terminate: ") + e.what());
    Terminate("exception");
  }
  FCmdTaken.notify_all();
  FFinished.Set();
}

void TVQ_SerialThread::SendNextCommand() {
  bool resumption = false;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (FCmdList.empty()) return;
    const auto entry = Bytes(FCmdList.front());
    resumption = entry.size() > 1 && ParseResumptionRequest(entry.subspan(1)).has_value();
  }
  const std::uint32_t delay = FOwner.GetDelayNextCmdMs();
  if (delay > 1) return;
  if (delay == 1) FOwner.SetDelayNextCmdMs(0);
  // A resumption request does not wait for the acknowledgement of an earlier command: that
  // acknowledgement may lie in the very data the card is asked to repeat.
  if (!resumption && FOwner.CmdResponse() != crt_none) return;
  std::string entry;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (FCmdList.empty()) return;
    entry = std::move(FCmdList.front());
    FCmdList.pop_front();
  }
  if (entry.empty()) {
    log::Info(FLogId, "TVQ_SerialThread.SendNextCommand: cmd is empty");
  } else if (FOwner.SerialWrite(entry)) {
    FOwner.CommandWritten(entry.substr(1));
  }
  FCmdTaken.notify_all();
}

// ---------------- the device's side of the thread ----------------

bool TVQ_SerialDevice::ReaderThreadRunning() const { return FESPThread && !FESPThread->Terminated(); }

void TVQ_SerialDevice::StartReaderThread() {
  ReapReaderThread();
  FRepeatGuardWords = 0;
  FRepeatsSkipped = 0;
  FESPThread = std::make_unique<TVQ_SerialThread>(*this);
  FESPThread->Start();
}

void TVQ_SerialDevice::ReapReaderThread() {
  if (!FESPThread) return;
  FESPThread->Terminate("stopped by the device");
  // A thread that does not confirm its end during an unload keeps its object.
  if (FESPThread->Join())
    FESPThread.reset();
  else
    static_cast<void>(FESPThread.release());
}

void TVQ_SerialDevice::TerminateReaderThread(const std::string& reason) {
  LogInfo(".TerminateReaderThread ######## TERMINATED: " + reason);
  if (FESPThread) FESPThread->Terminate(reason);
}

bool TVQ_SerialDevice::QueueCommand(const std::string& cmd) {
  if (!ReaderThreadRunning() || cmd.empty() || cmd.size() > 255) return false;
  FESPThread->AddCommand(static_cast<char>(cmd.size()) + cmd);
  return true;
}

void TVQ_SerialDevice::QueueResumption() {
  if (FRecoverSend || !ReaderThreadRunning()) return;
  const TCommand cmd = BuildResumptionRequest(FPeerRepeatAddr);
  FESPThread->AddCommandFirst(static_cast<char>(cmd.size()) + Text(cmd));
  FRecoverSend = true;
  FRepeatGuardWords = kRepeatWindowWords;
  LogInfo(".QueueResumption Addr=" + IntToHex(FPeerRepeatAddr, 5));
}

bool TVQ_SerialDevice::SendStopCmd() {
  SetCmdResponse(crt_none);
  auto waitSent = [this] {
    if (!ReaderThreadRunning()) return;
    if (!FESPThread->WaitQueueEmpty(kStopWaitMs)) LogError(".SendStopCmd: commands not sent in time");
  };
  bool ok = true;
  if (FContextTool) {
    ok = QueueCommand("\x85\x11");
    waitSent();
  }
  if (ok) {
    ok = QueueCommand("\x85\x60");
    waitSent();
  }
  return ok;
}

void TVQ_SerialDevice::CommandWritten(const std::string& cmd) {
  SetLastCommand(cmd);
  const auto bytes = Bytes(cmd);
  if (IsResetCmd(bytes)) {
    FResetCmdSent = true;
    return;
  }
  const TAwaited awaited = AwaitedResponseFor(cmd);
  if (!awaited.keep) {
    SetCmdResponse(awaited.response);
  } else if (vq::Is7020Cmd(bytes) && (bytes[0] & 0x70) == 0x50) {
    LogInfo(".CommandWritten invalid scrambler cmd -> no wait CmdResponse");
  }
}

// ---------------- the receive step ----------------

void TVQ_SerialDevice::ESPRead() {
  if (FremainingData.size() < kTransmitHeaderSize) {
    const std::string got = SerialReadAnsi(kTransmitHeaderSize - FremainingData.size());
    if (got.empty()) {
      if (!FremainingData.empty()) {
        LogInfo(".ESPRead Header failed -> ignore FremainingData=" + BytesToHex(FremainingData));
        FremainingData.clear();
      }
      if (ErrorCode() == VQ_System_Err && SystemLastError() == platform::syserr::kInvalidHandle)
        TerminateReaderThread("invalid handle");
      return;
    }
    FremainingData += got;
    if (FremainingData.size() < kTransmitHeaderSize) return;
  }
  const auto h = *ParseTransmitReportHeader(Bytes(FremainingData));
  if (!IsValidTransmitReportHeader(h)) {
    // Reads come in header-sized windows, so the next magic may be cut by the window's end:
    // its start stays for the next read, or every later report would be cut the same way.
    const std::size_t skip = TransmitResyncSkip(Bytes(FremainingData), 1);
    LogStream("skipped " + BytesToHex(std::string_view(FremainingData).substr(0, skip)));
    FremainingData.erase(0, skip);
    if (FfirstReceive) {
      LogInfo(".ESPRead: bytes before the first report skipped");
      return;
    }
    if (!FRecoverNeeded) StartRecovery();
    QueueResumption();
    return;
  }
  const std::uint32_t address = h.CheckWord & kSerialAddressMask;
  const std::size_t length = TransmitReportLength(h);
  if (FremainingData.size() < length) {
    const std::string got = SerialReadAnsi(length - FremainingData.size());
    if (got.empty()) {
      LogInfo(".ESPRead Values failed -> ignore FremainingData=" + BytesToHex(FremainingData));
      if (FRecoverNeeded && FRecoverSend && address == FPeerRepeatAddr) FRecoverSend = false;
      FremainingData.clear();
      return;
    }
    FremainingData += got;
    if (FremainingData.size() < length) {
      if (ErrorCode() == VQ_System_Err && SystemLastError() == platform::syserr::kInvalidHandle)
        TerminateReaderThread("invalid handle");
      return;
    }
  }
  const std::string report = FremainingData.substr(0, length);
  FremainingData.erase(0, length);
  FignoreNextEmptyReport = false;
  FfirstReceive = false;
  FRecoverAfterReset = false;

  const std::uint8_t sum = TransmitReportByteSum(Bytes(report));
  if (sum != 0) {
    LogError(".ESPRead CheckSum error: stored=" + IntToHex(CheckSumByte(h), 2) + " sum=" + IntToHex(sum, 2));
    // A report cut short by a lost byte runs into the next one: restart at that one's magic,
    // also when only its first bytes lie within the length this header announced.
    const std::size_t next = TransmitResyncSkip(Bytes(report), 1);
    LogStream("skipped " + BytesToHex(std::string_view(report).substr(0, next)));
    FremainingData.insert(0, report.substr(next));
    if (!FRecoverNeeded) {
      StartRecovery();
      QueueResumption();
    }
    return;
  }
  const std::uint32_t nextAddress = NextBufferPtr(h, kSerialAddressMask);
  if (!FRecoverNeeded && IsRepeat(address)) return;
  if (FRecoverNeeded) {
    if (address != FPeerRepeatAddr) {
      QueueResumption();
      LogInfo(".ESPRead recovering, dropped Addr=" + IntToHex(address, 5) + " waiting for " +
                IntToHex(FPeerRepeatAddr, 5));
      return;
    }
    FRecoverNeeded = false;
    FRecoverSend = false;
    SetError(VQ_No_Err_Recovered, kRecoveredText);
    LogInfo(".ESPRead Data transmission recovered at Addr=" + IntToHex(address, 5));
    FignoreNextEmptyReport = true;
  }
  FPeerRepeatAddr = nextAddress;
  CountDelivered(h);
  ProcessReport(report, h);
}

bool TVQ_SerialDevice::IsRepeat(std::uint32_t address) {
  if (FRepeatGuardWords <= 0 || address == FPeerRepeatAddr) return false;
  const std::uint32_t behind = (FPeerRepeatAddr - address) & kSerialAddressMask;
  if (behind >= kRepeatWindowWords) return false;
  ++FRepeatsSkipped;
  return true;
}

void TVQ_SerialDevice::CountDelivered(const TTransmitReportHeader& h) {
  if (FRepeatsSkipped > 0) {
    LogInfo(".ESPRead " + std::to_string(FRepeatsSkipped) + " repeated reports skipped");
    FRepeatsSkipped = 0;
  }
  if (FRepeatGuardWords > 0) FRepeatGuardWords -= static_cast<std::int64_t>(TransmitReportLength(h) / 4);
}

void TVQ_SerialDevice::WriteReceive(const std::string& report) {
  if (FReceiveBuffer->WriteAnsiString(report)) return;
  SetError(VQ_Err_ReceiveBufferOverflow, "SerialDevice: Receive buffer overflow, buffer cleared");
  FReceiveBuffer->BufferOverflow();
  FReceiveBuffer->WriteAnsiString(report);
}

void TVQ_SerialDevice::WriteTools(const std::string& data) {
  if (!FToolsBuffer->WriteAnsiString(data)) LogError(".WriteTools: tools buffer full, " + std::to_string(data.size()) + " bytes dropped");
  if (FReadConnectedUsers && data.size() == kConnectedUsersSize) {
    FReadConnectedUsers = false;
    WriteReceive(Text(BuildMessageTransmitReport(0x7030, Bytes(data))));
  }
}

void TVQ_SerialDevice::ReadUserField(const TTransmitReportHeader& h) {
  const std::uint8_t user = UserNumber(h);
  if (user >= 5) {
    LogInfo(".ESPRead invalid UserID=" + std::to_string(user));
  } else if (user != FCFuserID) {
    SetCFUserID(user);
  }
}

void TVQ_SerialDevice::MatchAcknowledgement(std::uint16_t oldHeader, std::uint16_t newHeader) {
  const TCmdResponseType awaited = FCmdResponse;
  if (awaited == crt_none) return;
  const std::string last = LastCommand();
  const std::uint8_t c = last.empty() ? 0xFF : static_cast<std::uint8_t>(last[0]);
  bool done = false;
  switch (awaited) {
    case crt_interval: done = ((newHeader >> 8) & 0xF) == (c & 0xF); break;
    case crt_mode: done = (newHeader >> 12) == (c & 0xF); break;
    case crt_scrambler:
      if (oldHeader == kUnknownHeader)
        done = ScramblerMatches(newHeader, c);
      else
        done = (oldHeader & 0x30) != (newHeader & 0x30) || ScramblerMatches(newHeader, c);
      break;
    case crt_channel:
    case crt_phaseReset: done = true; break;
    default: break;
  }
  if (done) SetCmdResponse(crt_none);
}

void TVQ_SerialDevice::ProcessReport(const std::string& report, const TTransmitReportHeader& h) {
  const auto parsed = ParseTransmitReport(Bytes(report));
  const std::string tools = Text(TransmitTextPayload(*parsed));
  const std::uint8_t type = h.Type;
  const bool hardFeatureAwaited = FReadHardFeatureRequested;
  auto takeHardFeature = [&] {
    if (tools.size() >= 4) SetHardFeature32(wire_bytes::LoadLE32(Bytes(tools).data()));
    FReadHardFeatureRequested = false;
  };
  auto toReceive = [&] {
    WriteReceive(report);
    SaveBinaryData(report.data(), report.size());
  };
  if (FLowLevelLog) LogInfo(".ESPRead " + TransmitReportLogText(*parsed, FlagVersion()));
  // The user number is known before the report can be read from the buffer.
  const bool toolsOnly = type == ttNVSData || type == ttRawTools || type == ttDebug ||
                         (type == ttStatus && h.FPGA == kStatusBufferCleared) ||
                         (type == ttNVSEntry && (h.FPGA & 0xFF) != 'b' && !hardFeatureAwaited);
  if (!toolsOnly) ReadUserField(h);

  if (type == ttNVSData) {
    const bool oldFirmware = FFirmwareVersionNumber < 109;
    if (oldFirmware && hardFeatureAwaited && FOpt7019)
      toReceive();
    else if (oldFirmware && hardFeatureAwaited)
      takeHardFeature();
    else
      WriteTools(tools);
  } else if (type == ttRawTools) {
    WriteTools(tools);
  } else if (type == ttNVSEntry) {
    const std::uint8_t code = h.FPGA & 0xFF;
    const std::uint8_t index = h.FPGA >> 8;
    if (code == 'b') {
      WriteReceive(report);
    } else if (code == 'i' && index == 5 && hardFeatureAwaited) {
      takeHardFeature();
      if (FOpt7019) WriteReceive(report);
    } else if (hardFeatureAwaited) {
      WriteReceive(report);
    } else {
      WriteTools(tools);
    }
    if (FCmdResponse == crt_ReadNVS) SetCmdResponse(crt_none);
  } else if (type == ttDebug) {
    log::Info(FLogId + 2, TransmitReportLogText(*parsed, FlagVersion()));
  } else if (type == ttStatus && h.FPGA == kStatusBufferCleared) {
    FReceiveBuffer->Clear();
    FReceiveBuffer->SetReceivedDataIgnored();
  } else {
    toReceive();
  }

  if (IsMeasurementType(type)) {
    FTRVChannelCount = h.ValueCount;
    const std::uint16_t oldHeader = FTRVReportHeader;
    const std::uint16_t newHeader = TransmitMeasurementHeaderWord(h, FlagVersion());
    FTRVReportHeader = newHeader;
    MatchAcknowledgement(oldHeader, newHeader);
  } else if (type == ttStatus && h.FPGA < kStatusFirstNonHeader && FCmdResponse != crt_channel) {
    SetCmdResponse(crt_none);
  }
}

}  // namespace vq

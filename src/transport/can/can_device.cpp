/*
 * Creates, opens, writes to and watches one measuring card behind a Dizid node, and runs the
 * reader thread's side of that node. Create checks the name and address, takes the process-wide
 * channel, connects the node and then listens briefly: any data arriving unasked means another
 * program owns the node, so it is released again. OpenPort sends the open command, waits one
 * reader pass for the answer and judges the device's error code; a failed open releases the node
 * and, if it was the last, the channel. The reader thread classifies the peer from its first
 * payload (CheckPeer), hands payloads on (TakePayload), and marks recoveries that the caller's
 * thread completes in RecoverIfMarked.
 */
#include "transport/can/can_device.hpp"

#include <cctype>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "protocol/bytes.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq {

namespace {

// Used both when Create gets no node handle and when OpenPort finds a system error after the open
// command.
constexpr const char* kNotResponding = "Open device via CAN failed. V+Q device is not responding";

// Casting to unsigned char keeps std::toupper defined for bytes above 0x7F; "dizid" becomes
// "DIZID".
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Node in hex with one digit, then the decimal channel; Create limits nodes to 0..15, so one digit
// always suffices.
std::string NodeName(int node, int channel) { return IntToHex(static_cast<unsigned>(node), 1) + "/" + std::to_string(channel); }

}  // namespace

void TVQ_CANDeviceItem::LogInfo(const std::string& text) const { log::Info(FLogId, kDbgTag + text); }
void TVQ_CANDeviceItem::LogError(const std::string& text) const { log::Error(FLogId, kDbgTag + text); }

// FIds is built from FType, FNode and FChannel, so those fields must stay declared before FIds in
// the class, or FIds would read them uninitialised.
TVQ_CANDeviceItem::TVQ_CANDeviceItem(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                     int aNode, int aChannel, int aType)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_CAN_Dizid, aReceiveEvent, aDoResetEvent),
      FNode(static_cast<std::uint8_t>(aNode)),
      FChannel(static_cast<std::uint8_t>(aChannel)),
      FType(static_cast<std::uint8_t>(aType)),
      FIds(DizidIdentifiers(FType, FNode, FChannel)),
      FCANName("Dizid " + NodeName(aNode, aChannel)),
      FRouter(*this, aLogId, kDbgTag) {
  FDevicePath = "CAN:" + FCANName;
}

std::unique_ptr<TVQ_CANDeviceItem> TVQ_CANDeviceItem::Create(int aLogId, int aMultiId, platform::Event* aReceiveEvent,
                                                             bool aDoResetEvent, const std::string& CANname,
                                                             int aNode, int aChannel, int aType) {
  // The channel is taken before the arguments are checked; its timeout is set only when this call
  // created it, so an existing channel keeps the timeout its other devices set.
  bool created = false;
  std::shared_ptr<TDizidItem> channel = AcquireDizid(aLogId, aMultiId, created);
  if (created) channel->SetTimeout(kDefaultReadTimeoutMs);
  // The name is matched without regard to case.
  if (Upper(CANname) != "DIZID") throw EVQ_Exception("Unknown CAN device: " + CANname);
  if (aNode < 0 || aNode > 15) throw EVQ_Exception("Dizid-CAN device invalid node " + std::to_string(aNode));
  if (aChannel < 0 || aChannel > 3) throw EVQ_Exception("Dizid-CAN device invalid channel " + std::to_string(aChannel));

  std::unique_ptr<TVQ_CANDeviceItem> device(
      new TVQ_CANDeviceItem(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, aNode, aChannel, aType));
  // Each node learns its own card's generation: nodes of both kinds can share the bus.
  device->LogInfo(".Create " + device->FCANName);
  device->FDizid = channel;
  // A second device on the same node and channel is refused before it connects.
  if (channel->IsAlreadyConnected(device->FNode, device->FChannel))
    throw EVQ_Exception("Dizid-CAN device node " + IntToHex(static_cast<unsigned>(aNode), 1) + " and channel " +
                        std::to_string(aChannel) + " already in use");
  device->FIndex = channel->Connect(*device);
  // Connect returned -1: the device is thrown away still holding FIndex -1, so its destructor
  // disconnects nothing.
  if (device->FIndex < 0) {
    device->SetError(VQ_DeviceNotConnected, kNotResponding);
    throw EVQ_Exception(kNotResponding);
  }
  // A node that talks before anybody asked it is some other program's.
  const bool lowLevel = device->LowLevelLog();
  // Low-level logging is forced on for the listening window so stray traffic is logged, then
  // restored.
  device->SetLowLevelLog(true);
  device->WaitSleep(kOpenWaitMs);
  channel->WaitForPass(kOpenAnswerPassMs);
  device->SetLowLevelLog(lowLevel);
  // Anything in the buffer now came unasked. Disconnecting first lets FreeDizidIfEmpty see the
  // node gone and end the channel if no node is left.
  if (device->ReceiveBuffer().Amount() > 0) {
    device->Disconnect(*channel);
    const std::string message = "CAN-Channel " + std::to_string(aChannel) + " already in use";
    channel->SetErrorMessage(message);
    device->LogError(".Create: " + message);
    FreeDizidIfEmpty(channel, aLogId, ".Create: free PCanItem");
    throw EVQ_Exception(message);
  }
  device->LogInfo(".Create CAN-Channel " + std::to_string(aChannel) + " ok");
  return device;
}

TVQ_CANDeviceItem::~TVQ_CANDeviceItem() {
  try {
    // ClosePort does nothing when the port is not open.
    ClosePort();
    // A device whose open failed or never ran still holds its node.
    if (FIndex >= 0) {
      // The channel may already have been released; then there is no node entry left to remove.
      if (auto channel = FDizid.lock()) {
        Disconnect(*channel);
        FreeDizidIfEmpty(channel, FLogId, ".Destroy: free PCanItem");
      }
    }
  } catch (const std::exception& e) {
    log::Exception(FLogId, std::string(kDbgTag) + ".Destroy", e);
  }
}

void TVQ_CANDeviceItem::Disconnect(TDizidItem& channel) {
  // Resetting FIndex makes a second call (from ClosePort, then the destructor) a no-op.
  if (FIndex < 0) return;
  channel.DisConnect(FIndex);
  FIndex = -1;
}

std::string TVQ_CANDeviceItem::OpenCommand() const {
  // One byte, followed by the requested user ID minus one when a user was requested: user 3
  // appends byte 2.
  std::string command(1, static_cast<char>(0xBE));
  const std::uint8_t user = RequestedUserID();
  if (user != kNoUser) command += static_cast<char>(user - 1);
  return command;
}

bool TVQ_CANDeviceItem::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  // Opening an open port succeeds without sending anything.
  if (FPortIsOpened) return true;
  std::shared_ptr<TDizidItem> channel = FDizid.lock();
  LogInfo(".OpenPort ### " + FCANName + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  FCFuserID = kNoUser;
  // A released channel counts as a failed write and leaves ok false.
  bool ok = channel && WriteOn(*channel, OpenCommand());
  if (ok) {
    WaitSleep(kOpenWaitMs);
    // The reader looks at the adapter every pass only: what the card answered within the
    // wait must have been read before the answer is judged.
    channel->WaitForPass(kOpenAnswerPassMs);
    const TVQ_Result code = ErrorCode();
    if (code == VQ_TooManyUser) {
      ok = false;
    } else if (code == VQ_System_Err) {
      SetError(VQ_DeviceNotConnected, kNotResponding);
      ok = false;
    } else if (channel->ThreadEnded()) {
      SetError(VQ_DeviceNotConnected, channel->ErrorMessage());
      ok = false;
    }
  } else if (!channel) {
    // Only when the channel is gone; a write that failed with the reader ended already set its
    // error in WriteOn.
    SetError(VQ_DeviceNotConnected, "Thread terminated -> no connection");
  }
  if (ok) {
    FPortIsOpened = true;
    // Success clears earlier errors and tells the channel that this node's port is open.
    QuitError();
    channel->SetPortOpened(FIndex);
    LogInfo(".OpenPort " + FCANName + " ok");
    return true;
  }
  FPortIsOpened = false;
  ErrorMsg = ErrorMessage();
  LogError(".OpenPort " + FCANName + " failed: " + ErrorMsg);
  if (channel) {
    Disconnect(*channel);
    FreeDizidIfEmpty(channel, FLogId, ".OpenPort: free PCanItem");
  }
  return false;
}

void TVQ_CANDeviceItem::ClosePort() {
  if (!FPortIsOpened) return;
  LogInfo(".ClosePort ### " + FCANName + " ###");
  std::shared_ptr<TDizidItem> channel = FDizid.lock();
  bool ok = false;
  if (channel) {
    // The node is released and the port marked closed whether or not these two bytes went out.
    ok = WriteOn(*channel, std::string("\x85\x60", 2));
    Disconnect(*channel);
  }
  FPortIsOpened = false;
  if (!ok) LogError(".ClosePort " + FCANName + ": stop command not sent");
  FreeDizidIfEmpty(channel, FLogId, ".ClosePort: free PCanItem");
}

bool TVQ_CANDeviceItem::DeviceWrite(const std::string& Data) {
  std::shared_ptr<TDizidItem> channel = FDizid.lock();
  if (!channel) {
    LogError(".DeviceWrite(" + FCANName + ") failed : no connection");
    SetError(VQ_DeviceNotConnected, "Thread terminated -> no connection");
    return false;
  }
  const bool ok = WriteOn(*channel, Data);
  // The channel is never freed on its own reader thread, so that cleanup is left to callers'
  // threads.
  if (!ok && channel->ThreadEnded() && !channel->OnReaderThread())
    FreeDizidIfEmpty(channel, FLogId, ".DeviceWrite: free PCanItem");
  return ok;
}

bool TVQ_CANDeviceItem::WriteOn(TDizidItem& channel, const std::string& Data) {
  LogInfo(".DeviceWrite(" + FCANName + "): " + BytesToHex(Data));
  // Armed by CheckPeer for ESP cards only: the first command starting with 0x01, 0x80 or 0x81 is
  // reported as sent without being written, and the flag then clears.
  if (FFirstCommand && PeerType() == ptESP && !Data.empty()) {
    const auto first = static_cast<std::uint8_t>(Data[0]);
    if (first == 0x01 || first == 0x80 || first == 0x81) {
      // The card sends its version on the open already.
      FFirstCommand = false;
      LogInfo(".DeviceWrite(" + FCANName + "): ignore first version command");
      return true;
    }
  }
  const bool ok = channel.WriteCANFrames(Data, FIndex, *this);
  if (ok) {
    LogInfo(".DeviceWrite {" + BytesToHex(Data) + "}");
  } else if (channel.ThreadEnded() && !channel.OnReaderThread()) {
    LogError(".DeviceWrite(" + FCANName + ") failed : no connection");
    Disconnect(channel);
    FPortIsOpened = false;
    SetError(VQ_DeviceNotConnected, channel.ErrorMessage());
  }
  return ok;
}

void TVQ_CANDeviceItem::CheckDeviceClosed() {
  std::shared_ptr<TDizidItem> channel = FDizid.lock();
  if (!channel || FIndex < 0) {
    // An error already standing is kept, so the first reason survives.
    if (ErrorCode() == VQ_No_Err) SetError(VQ_DeviceNotConnected, "Thread terminated -> no connection");
    return;
  }
  // Recovery marked by the reader is finished here, on the caller's thread.
  RecoverIfMarked(*channel);
  if (channel->ThreadEnded()) {
    LogInfo(".CheckDeviceClosed -> Yes");
    // The reader is gone for good until the next node connects: say why instead of
    // returning empty reads for ever.
    if (ErrorCode() == VQ_No_Err) {
      const std::string why = channel->ErrorMessage();
      SetError(VQ_DeviceNotConnected, why.empty() ? std::string("Thread terminated -> no connection") : why);
    }
    return;
  }
  const auto info = channel->Find(FIndex);
  // Find returns null once the node was removed; only a node flagged NoData is judged further.
  if (!info || !info->NoData) return;
  // Never having received a single frame points at the addressing rather than the adapter.
  if (!info->DataReceived) {
    SetError(VQ_HardwareFault, "Nothing received, please check CAN-IDs, CAN node!");
    return;
  }
  const bool clockError = FReferenceClockError;
  // Only a change of the clock flag is acted on, and the error is set only when it rises.
  if (clockError != info->ReferenceClockError) {
    info->ReferenceClockError = clockError;
    if (clockError) SetError(VQ_HardwareFault, "Nothing received, please check device reference clock!");
  }
  // FPCANmissing makes this error fire once instead of on every poll.
  if (!FPCANmissing && !info->ReferenceClockError) {
    SetError(VQ_Err_DataTransferInterrupted, "Nothing received, please check PCAN-USB device!");
    FPCANmissing = true;
  }
  // Paces the polling; the sleep can be woken early.
  SleepUnlessWoken(TDizidItem::kPassPauseMs);
}

void TVQ_CANDeviceItem::RecoverIfMarked(TDizidItem& channel) {
  // exchange consumes the mark atomically, so only one caller resends; a mark arriving while the
  // port is closed is dropped.
  if (!FRecoverPending.exchange(false) || !FPortIsOpened) return;
  LogInfo(".RecoverFromPCANError: PCAN reconnected -> open command again");
  WriteOn(channel, OpenCommand());
}

void TVQ_CANDeviceItem::RunCallerWork() {
  TVQ_BaseDevice::RunCallerWork();
  if (auto channel = FDizid.lock()) RecoverIfMarked(*channel);
}

void TVQ_CANDeviceItem::SetReadTimeoutMs(std::uint32_t Value) {
  // The timeout is pushed to the shared channel too, so the device that sets it last decides it
  // for every node.
  if (Value == ReadTimeoutMs()) return;
  TVQ_BaseDevice::SetReadTimeoutMs(Value);
  if (auto channel = FDizid.lock()) channel->SetTimeout(Value);
  LogInfo(".SetReadTimeoutMs(" + std::to_string(Value) + ")");
}

// ---- the reader thread's side ----

void TVQ_CANDeviceItem::CheckPeer(TDizidItem& channel, const std::string& payload) {
  LogInfo(".CheckPeer " + BytesToHex(payload));
  // A short payload is padded with zeros to the header size so it can be parsed; only a valid
  // transmit-report header counts as ESP, anything else as ColdFire.
  std::string padded = payload;
  padded.resize(kTransmitHeaderSize, '\0');
  const auto header = ParseTransmitReportHeader(wire_bytes::AsBytes(padded));
  const bool esp = header && IsValidTransmitReportHeader(*header);
  FPeerType = esp ? ptESP : ptColdfire;
  if (esp) {
    ReceiveBuffer().SetNoEOL();
    // The router is told of the request before it is written, so the answer is expected when it
    // arrives.
    FRouter.HardFeatureRequested();
    LogInfo(".CheckPeer ESP -> read hard feature");
    WriteOn(channel, std::string("\x85\x45\x69\x05", 4));
  } else {
    LogInfo(".CheckPeer ColdFire");
  }
  channel.SetPeerType(PeerType());
  FFirstCommand = esp;
}

void TVQ_CANDeviceItem::RecoverFromPCANError() {
  // Arms the duplicate-frame check and schedules RunCallerWork; the reader itself sends nothing
  // here.
  FIgnoreFirstFrame = true;
  FLastFrame.clear();
  FRecoverPending = true;
  RequestCallerWork();
}

void TVQ_CANDeviceItem::TakePayload(const std::string& payload) {
  if (PeerType() == ptESP) {
    // ESP payloads never reach the receive buffer raw; they go through reassembly and the router.
    DoESPFrame(payload);
    return;
  }
  WriteReceiveBuffer(*this, payload);
  // The raw payload is recorded after it is buffered.
  Recording().Save(payload.data(), payload.size());
}

void TVQ_CANDeviceItem::DoESPFrame(const std::string& payload) {
  std::vector<std::string> diagnostics;
  // One payload can complete zero, one or several reports; reassembly diagnostics go to the
  // device's log.
  const std::vector<std::string> reports = FReassembly.Add(payload, diagnostics);
  for (const std::string& text : diagnostics) log::Info(FLogId, text);
  for (const std::string& report : reports) {
    const auto parsed = ParseTransmitReport(wire_bytes::AsBytes(report));
    // A report that fails to parse is skipped without error.
    if (!parsed) continue;
    log::Info(StreamLogId(), TransmitReportLogText(*parsed, Card().FlagVersion()));
    FRouter.Route(report, parsed->Header, FOpt7019);
  }
}

// ---- the adapter check of the enumeration ----

std::string TVQ_CANDeviceItem::CheckCAN(int logId) {
  std::string result;
  std::uint32_t condition = 0;
  // While the library is not loaded, GetValue raises EPCANException, caught below.
  TCanAdapter& adapter = PCANBasic();
  try {
    const TPCANStatus r = adapter.GetValue(TDizidItem::kChannel, pcan::kChannelCondition, &condition, sizeof condition);
    if (r != pcan::kOk) {
      log::Error(logId, "CheckCAN get PCAN_CHANNEL_CONDITION failed: (" + std::to_string(r) + ")=" +
                            adapter.GetErrorText(r));
      result = "No PCAN-USB device connected";
    } else if (condition == pcan::kConditionUnavailable) {
      result = "No PCAN-USB device connected";
    } else if (condition == 1 || condition == 3) {
      result.clear();
    } else {
      // Any other condition is accepted only when this process's channel exists and has a node
      // connected.
      const auto channel = CurrentDizid();
      if (!channel || channel->NodeCount() == 0) result = "PCAN-USB device not available";
    }
  } catch (const EPCANException&) {
    result = "No PCAN devices installed";
  }
  if (result.empty())
    log::Info(logId, std::string(kDbgTag) + ".CheckCAN ok");
  else
    log::Info(logId, std::string(kDbgTag) + ".CheckCAN failed: " + result);
  return result;
}

}  // namespace vq

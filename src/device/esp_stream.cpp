/*
 * TVQ_ESPStream keeps the bytes read but not yet taken in FPending. The transport asks Missing how
 * many more to read, calls CheckHeader once a header is complete and TakeReport once the report
 * is, and calls NothingRead after an empty read. Damage after the first report starts a recovery
 * through the shared TVQ_ConnectionRecovery and queues one resumption request for the peer's
 * repeat address at the front of the command queue. Until a report at that address arrives, every
 * other report is dropped; afterwards the repeat guard skips reports sent again.
 * TVQ_ESPConfirmations clears the device's awaited command response when a report confirms it.
 */
#include "device/esp_stream.hpp"

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

namespace {

// Half the card's transmit buffer: a repeat never lies further back than that.
constexpr std::uint32_t kStreamRepeatWindowWords = 0x10000;


// Scrambler bits of a measurement header against the scrambler command that asked for them.
bool ScramblerMatches(std::uint16_t header, std::string_view command) {
  const auto code = CommandCodeOf(wire_bytes::AsBytes(command));
  const auto setting = code ? ScramblerSettingOf(*code) : std::nullopt;
  // Bits 4 and 5 hold the scrambler setting; e.g. setting 2 matches when (header & 0x30) == 0x20.
  // A command with no code or no scrambler setting never matches.
  return setting && (header & 0x30u) == static_cast<unsigned>(*setting) << 4;
}

}  // namespace

// ---------------- TVQ_ConnectionRecovery ----------------

void TVQ_ConnectionRecovery::Start() {
  // Clearing RequestQueued lets QueueResumption send a fresh request even if one went out for an
  // earlier loss.
  FNeeded = true;
  FRequestQueued = false;
  ReportInterrupted();
}

void TVQ_ConnectionRecovery::Finish() {
  FNeeded = false;
  FRequestQueued = false;
  // The caller sees VQ_No_Err_Recovered in place of the interruption error.
  FDevice.SetError(VQ_No_Err_Recovered, kRecoveredText);
}

void TVQ_ConnectionRecovery::Reset() {
  FNeeded = false;
  FRequestQueued = false;
}

// ---------------- TVQ_ESPStream ----------------

TVQ_ESPStream::TVQ_ESPStream(TVQ_BaseDevice& device, TVQ_ConnectionRecovery& recovery, TVQ_ESPRequestQueue& queue,
                             int logId, std::string logTag, std::uint32_t addressMask)
    : FDevice(device),
      FRecovery(recovery),
      FQueue(queue),
      FLogId(logId),
      FLogTag(std::move(logTag)),
      FAddressMask(addressMask),
      FConfirmations(device, logId, FLogTag) {}

// The log texts are kept byte for byte as they always were ("FremainingData" included):
// support staff and their tools search the logs that users send for these lines.
void TVQ_ESPStream::LogInfo(const std::string& text) const { log::Info(FLogId, FLogTag + text); }
void TVQ_ESPStream::LogError(const std::string& text) const { log::Error(FLogId, FLogTag + text); }
void TVQ_ESPStream::LogSkipped(std::string_view bytes) const {
  log::Info(FDevice.StreamLogId(), "skipped " + BytesToHex(bytes));
}

void TVQ_ESPStream::Reset() {
  FPending.clear();
  FFirstReport = true;
  FTimeoutGrace = false;
  ForgetRepeats();
}

void TVQ_ESPStream::ForgetRepeats() {
  FRepeatGuardWords = 0;
  FRepeatsSkipped = 0;
}

std::size_t TVQ_ESPStream::Missing() const {
  // Before the header is complete only its remaining bytes are asked for; e.g. with 3 bytes
  // pending, kTransmitHeaderSize minus 3.
  if (!HasHeader()) return kTransmitHeaderSize - FPending.size();
  const auto h = *ParseTransmitReportHeader(wire_bytes::AsBytes(FPending));
  const std::size_t length = TransmitReportLength(h);
  // Pending bytes beyond this report's length belong to the next one, so the answer is 0, never
  // negative.
  return FPending.size() < length ? length - FPending.size() : 0;
}

void TVQ_ESPStream::NothingRead() {
  if (!HasHeader()) {
    // A partial header is dropped, and logged only if any bytes were there.
    if (!FPending.empty()) {
      LogInfo(".ESPRead Header failed -> ignore FremainingData=" + BytesToHex(FPending));
      FPending.clear();
    }
    return;
  }
  LogInfo(".ESPRead Values failed -> ignore FremainingData=" + BytesToHex(FPending));
  // The request may have gone out before the card could take it: ask again.
  const auto h = *ParseTransmitReportHeader(wire_bytes::AsBytes(FPending));
  // Only a cut report at the awaited address reopens the request; a cut report at any other
  // address leaves the queued request standing.
  if (FRecovery.Needed() && FRecovery.RequestQueued() && (h.CheckWord & FAddressMask) == FDevice.PeerRepeatAddr())
    FRecovery.SetRequestQueued(false);
  FPending.clear();
}

void TVQ_ESPStream::StartRecovery() {
  // Started once per loss, so repeated damage neither sets the interruption error again nor clears
  // the queued-request flag.
  if (!FRecovery.Needed()) FRecovery.Start();
}

void TVQ_ESPStream::QueueResumption() {
  // One request at a time: until it is reopened, further damage queues nothing.
  if (FRecovery.RequestQueued()) return;
  const std::uint32_t address = FDevice.PeerRepeatAddr();
  // If the queue refuses, RequestQueued stays false and the next damaged or unexpected report
  // tries again.
  if (!FQueue.QueueFirst(std::string(wire_bytes::AsText(BuildResumptionRequest(address))))) return;
  FRecovery.SetRequestQueued(true);
  // Each new request arms the repeat guard for a full window of words.
  FRepeatGuardWords = kStreamRepeatWindowWords;
  LogInfo(".QueueResumption Addr=" + IntToHex(address, 5));
}

bool TVQ_ESPStream::CheckHeader() {
  const auto h = *ParseTransmitReportHeader(wire_bytes::AsBytes(FPending));
  if (IsValidTransmitReportHeader(h)) return true;
  // Reads come in header-sized windows, so the next magic may be cut by the window's end:
  // its start stays for the next read, or every later report would be cut the same way.
  const std::size_t skip = TransmitResyncSkip(wire_bytes::AsBytes(FPending), 1);
  LogSkipped(std::string_view(FPending).substr(0, skip));
  FPending.erase(0, skip);
  // Damage before any report was taken is no loss: the bytes are skipped without starting a
  // recovery.
  if (FFirstReport) {
    LogInfo(".ESPRead: bytes before the first report skipped");
    return false;
  }
  // After the first report a damaged header means lost data, so a recovery starts and the
  // resumption request is queued.
  StartRecovery();
  QueueResumption();
  return false;
}

TVQ_ESPStream::TReport TVQ_ESPStream::TakeReport() {
  TReport out;
  out.Header = *ParseTransmitReportHeader(wire_bytes::AsBytes(FPending));
  const TTransmitReportHeader& h = out.Header;
  const std::size_t length = TransmitReportLength(h);
  // The report leaves FPending here even when damaged, so FFirstReport turns false on the first
  // complete report whatever its checksum.
  out.Bytes = FPending.substr(0, length);
  FPending.erase(0, length);
  FTimeoutGrace = false;
  FFirstReport = false;

  const std::uint8_t sum = TransmitReportByteSum(wire_bytes::AsBytes(out.Bytes));
  // Any non-zero byte sum is treated as a checksum error.
  if (sum != 0) {
    LogError(".ESPRead CheckSum error: stored=" + IntToHex(CheckSumByte(h), 2) + " sum=" + IntToHex(sum, 2));
    // A report cut short by a lost byte runs into the next one: restart at that one's magic,
    // also when only its first bytes lie within the length this header announced.
    const std::size_t next = TransmitResyncSkip(wire_bytes::AsBytes(out.Bytes), 1);
    LogSkipped(std::string_view(out.Bytes).substr(0, next));
    // The bytes from the next magic on go back to the front of FPending, so they are parsed again
    // as the start of the next report.
    FPending.insert(0, out.Bytes.substr(next));
    // A recovery already under way queues nothing new here.
    if (!FRecovery.Needed()) {
      FRecovery.Start();
      QueueResumption();
    }
    return out;
  }
  const std::uint32_t address = h.CheckWord & FAddressMask;
  // Outside a recovery a repeat is dropped silently; during one, the address check below decides
  // instead.
  if (!FRecovery.Needed() && IsRepeat(address)) return out;
  if (FRecovery.Needed()) {
    const std::uint32_t awaited = FDevice.PeerRepeatAddr();
    // Every report except the one at the resumption address is dropped, and the request is queued
    // again if NothingRead reopened it.
    if (address != awaited) {
      QueueResumption();
      LogInfo(".ESPRead recovering, dropped Addr=" + IntToHex(address, 5) + " waiting for " + IntToHex(awaited, 5));
      return out;
    }
    FRecovery.Finish();
    LogInfo(".ESPRead Data transmission recovered at Addr=" + IntToHex(address, 5));
    FTimeoutGrace = true;
  }
  // The next resumption request would start right after this report, the last one delivered.
  FDevice.SetPeerRepeatAddr(NextBufferPtr(h, FAddressMask));
  CountDelivered(h);
  out.Deliver = true;
  return out;
}

bool TVQ_ESPStream::IsRepeat(std::uint32_t address) {
  const std::uint32_t expected = FDevice.PeerRepeatAddr();
  if (FRepeatGuardWords <= 0 || address == expected) return false;
  // Distance behind the expected address, within the mask. E.g. with mask 0xFFFFF, expected
  // 0x00010 and address 0xFFFF0 give 0x20, which is a repeat. Expected 0x10 and address 0x20 give
  // 0xFFFF0, which is at least the window, so the report passes.
  const std::uint32_t behind = (expected - address) & FAddressMask;
  if (behind >= kStreamRepeatWindowWords) return false;
  ++FRepeatsSkipped;
  return true;
}

void TVQ_ESPStream::CountDelivered(const TTransmitReportHeader& h) {
  if (FRepeatsSkipped > 0) {
    LogInfo(".ESPRead " + std::to_string(FRepeatsSkipped) + " repeated reports skipped");
    FRepeatsSkipped = 0;
  }
  // Counts down by the report's length in 4-byte words; at 0 or below, IsRepeat stops skipping.
  if (FRepeatGuardWords > 0) FRepeatGuardWords -= static_cast<std::int64_t>(TransmitReportLength(h) / 4);
}

// ---------------- confirmations ----------------

bool TVQ_ESPConfirmations::CommandWritten(const std::string& command) {
  FDevice.SetLastCommand(command);
  const auto bytes = wire_bytes::AsBytes(command);
  // A reset sets no awaited response; the true result tells the transport it was a reset.
  if (IsResetCmd(bytes)) return true;
  const TVQ_BaseDevice::TAwaited awaited = FDevice.AwaitedResponseFor(command);
  // An awaited response that is not to be kept is set now. A kept one stays as it is, and for a
  // scrambler answer only a log line is written.
  if (!awaited.keep) {
    FDevice.SetCmdResponse(awaited.response);
  } else if (CommandAnswer(bytes) == crt_scrambler) {
    log::Info(FLogId, FLogTag + ".CommandWritten invalid scrambler cmd -> no wait CmdResponse");
  }
  return false;
}

void TVQ_ESPConfirmations::Confirm(const TTransmitReportHeader& h) {
  const std::uint8_t type = h.Type;
  // An NVS entry report ends a wait for crt_ReadNVS.
  if (type == ttNVSEntry && FDevice.CmdResponse() == crt_ReadNVS) FDevice.SetCmdResponse(crt_none);
  if (IsMeasurementType(type)) {
    FDevice.SetTRVChannelCount(h.ValueCount);
    const std::uint16_t oldHeader = FDevice.TRVReportHeader();
    const std::uint16_t newHeader = TransmitMeasurementHeaderWord(h, FDevice.Card().FlagVersion());
    FDevice.SetTRVReportHeader(newHeader);
    MatchConfirmation(oldHeader, newHeader);
  } else if (type == ttStatus && h.FPGA < kStatusFirstNonHeader && FDevice.CmdResponse() != crt_channel) {
    FDevice.SetCmdResponse(crt_none);
  }
}

void TVQ_ESPConfirmations::MatchConfirmation(std::uint16_t oldHeader, std::uint16_t newHeader) {
  const TCmdResponseType awaited = FDevice.CmdResponse();
  if (awaited == crt_none) return;
  const std::string last = FDevice.LastCommand();
  // An empty last command gives 0xFF, whose low nibble 0xF is compared like any other command's.
  const std::uint8_t c = last.empty() ? 0xFF : static_cast<std::uint8_t>(last[0]);
  bool done = false;
  switch (awaited) {
    // Interval in header bits 8 to 11 and in the command's low nibble; e.g. header 0x0300 confirms
    // a command whose first byte is 0x43.
    case crt_interval: done = ((newHeader >> 8) & 0xF) == (c & 0xF); break;
    case crt_mode: done = (newHeader >> 12) == (c & 0xF); break;
    case crt_scrambler:
      // With no header known yet, only the command decides; otherwise any change of the scrambler
      // bits also confirms.
      if (oldHeader == TVQ_BaseDevice::kUnknownHeader)
        done = ScramblerMatches(newHeader, last);
      else
        done = (oldHeader & 0x30) != (newHeader & 0x30) || ScramblerMatches(newHeader, last);
      break;
    case crt_channel:
    // Any measurement report confirms a channel command or a phase reset.
    case crt_phaseReset: done = true; break;
    default: break;
  }
  if (done) FDevice.SetCmdResponse(crt_none);
}

}  // namespace vq

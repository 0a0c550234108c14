/*
 * Reads reports from an ESP card over USB and delivers them to the device of each card user.
 * ReadESP appends raw bytes to FremainingData; TakeESPReports cuts them into reports,
 * resynchronising on the magic when bytes are lost, and hands each complete report to
 * AcceptESPReportLocked under FLockObj. ESPTargetLocked picks the device for a report's user and
 * binds a joining device once its buffer-cleared and version answers have come.
 * AcceptESPReportLocked then skips repeats behind the device's resumption address and routes the
 * rest. Empty reads go to ReadESPNoReceive, which counts them against a limit. After data,
 * orphaned users are queued for disconnect and login deadlines are checked.
 */
#include <algorithm>
#include <cstring>

#include "device/esp_router.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"
#include "transport/usb/usb_thread.hpp"

namespace vq {

namespace {

// Half the card's 19-bit word window: a repeat never lies further back than that.
constexpr std::uint32_t kUsbRepeatWindowWords = (kTransmitPtrMaskUsb + 1) / 2;

// False when fewer than four bytes remain at pos, so a magic cut off at the end of the data is not
// matched.
bool MagicAt(const std::string& s, std::size_t pos) {
  return pos + 4 <= s.size() && std::string_view(s).substr(pos, 4) == kTransmitMagicText;
}

}  // namespace

// Errors during the first receive or a reconnect are not recorded. A recorded one is delivered
// later to the next report's device as a 7F21 report.
void TVQ_UsbThread::ESPDataError(const std::string& message) {
  if (FfirstReceive || FisReconnected) return;
  std::lock_guard<std::mutex> lock(FLockObj);
  FLastError = kBadData;
  FErrorMessage = message;
}

// Returns true while the thread should go on: after a termination, on an empty read, or when at
// least one report was accepted; otherwise false.
bool TVQ_UsbThread::ReadESP() {
  std::size_t n = 0;
  const int error = FPort.Read(FinBuffer.data(), FinBuffer.size(), n);
  if (FTerminated) return true;
  if (error != platform::syserr::kSuccess) {
    std::lock_guard<std::mutex> lock(FLockObj);
    TVQ_UsbDevice* owner = FOwner;
    // After a reset command in tool mode a read error is expected, so it neither ends the thread
    // nor reports an error.
    if (owner != nullptr && owner->ResetCmdSent() && FToolMode) return true;
    if (owner != nullptr) {
      owner->SetSystemError(error, "Reading from USB failed");
      // After a reset the owner's resumption address and received seconds are zeroed, so the next
      // report is not compared with stale values.
      if (owner->ResetCmdSent()) {
        owner->SetPeerRepeatAddr(0);
        owner->SetReceivedSec(0);
      }
    }
    EndOnReadErrorLocked(error, "ReadESP");
    return false;
  }
  if (n == 0) {
    ReadESPNoReceive();
    return true;
  }
  FTotalBytesRead += n;
  FremainingData.append(reinterpret_cast<const char*>(FinBuffer.data()), n);
  const bool accepted = TakeESPReports();
  std::lock_guard<std::mutex> lock(FLockObj);
  // Disconnects are queued only while no device is waiting to join, since a joining device may
  // still claim the user.
  if (FNewDevices.empty()) QueueOrphanDisconnectsLocked();
  CheckLoginDeadlinesLocked();
  return accepted;
}

// Cuts the bytes read so far into reports; a partial report stays for the next read.
bool TVQ_UsbThread::TakeESPReports() {
  bool accepted = false;
  std::size_t off = 0;
  const std::string& data = FremainingData;
  while (off < data.size()) {
    const std::size_t avail = data.size() - off;
    // Fewer than four bytes at the tail are compared as far as they go, so a partial magic at the
    // end is kept for the next read rather than skipped.
    const std::size_t probe = std::min<std::size_t>(avail, 4);
    if (std::memcmp(data.data() + off, kTransmitMagic.data(), probe) != 0) {
      // Garbage while reconnecting before anything was received is discarded whole, without an
      // error.
      if (FisReconnected && !FfirstReceive) {
        off = data.size();
        break;
      }
      // Skips ahead to the next possible magic, at least one byte so the loop always advances.
      const std::size_t skip = TransmitResyncSkip(wire_bytes::AsBytes(std::string_view(data).substr(off)), 1);
      ESPDataError("Read error on USB. Data lost!");
      off += std::max<std::size_t>(skip, 1);
      continue;
    }
    if (avail < kTransmitHeaderSize) break;
    const auto header = ParseTransmitReportHeader(wire_bytes::AsBytes(std::string_view(data).substr(off, kTransmitHeaderSize)));
    // A value count of 25 or more is taken as corrupt, and everything buffered is discarded.
    if (header->ValueCount >= 25) {
      ESPDataError("Read error on USB. Data lost!");
      off = data.size();
      break;
    }
    // A magic eight bytes in means the header itself was cut short; parsing restarts at that
    // magic.
    if (MagicAt(data, off + 8)) {
      ESPDataError("Read error on USB. Data lost!");
      off += 8;
      continue;
    }
    const std::size_t length = TransmitReportLength(*header);
    // An incomplete report stays in FremainingData until more bytes arrive.
    if (avail < length) break;
    std::size_t inner = 0;
    // A magic at the start of any value slot means a report began inside this one. Parsing
    // restarts there, at the first such slot.
    for (std::size_t k = 0; k < header->ValueCount && inner == 0; ++k)
      if (MagicAt(data, off + kTransmitHeaderSize + k * kTransmitValueSize)) inner = kTransmitHeaderSize + k * kTransmitValueSize;
    if (inner != 0) {
      ESPDataError("Read error on USB. Data lost!");
      off += inner;
      continue;
    }
    const std::string report = data.substr(off, length);
    off += length;
    ++FTotalReports;
    // The lock is taken per report, so other threads can run between reports of one read.
    std::lock_guard<std::mutex> lock(FLockObj);
    AcceptESPReportLocked(report, *header);
    accepted = true;
  }
  // Only consumed bytes are erased: if a 40-byte buffer holds one 32-byte report and 8 bytes of
  // the next, off is 32 and those 8 bytes remain.
  FremainingData.erase(0, off);
  return accepted;
}

// The device a report of card user `user` goes to, binding a joining device once its login
// answers have arrived. drop: the report goes to nobody.
TVQ_UsbDevice* TVQ_UsbThread::ESPTargetLocked(std::uint8_t user, const TTransmitReportHeader& h, bool& drop) {
  // A too-many-users status carries no usable user, so it goes to the first joining device not yet
  // flagged and flags it. If every joining device is flagged, it is dropped.
  drop = false;
  if (h.Type == ttStatus && h.FPGA == kStatusTooManyUsers) {
    for (TVQ_UsbDevice* d : FNewDevices) {
      if (d->TooManyUsers()) continue;
      d->SetTooManyUsers(true);
      return d;
    }
    drop = true;
    return nullptr;
  }
  // A user already bound keeps receiving its reports.
  if (TVQ_UsbDevice* bound = FDevices[user]; bound != nullptr) return bound;
  TVQ_UsbDevice* candidate = nullptr;
  // A joining device that has this user, or that has none but requested this one, is preferred;
  // otherwise any joining device with neither is taken.
  for (TVQ_UsbDevice* d : FNewDevices)
    if (!d->TooManyUsers() && (d->UserID() == user || (d->UserID() == TVQ_BaseDevice::kNoUser && d->RequestedUserID() == user))) {
      candidate = d;
      break;
    }
  if (candidate == nullptr)
    for (TVQ_UsbDevice* d : FNewDevices)
      if (!d->TooManyUsers() && d->UserID() == TVQ_BaseDevice::kNoUser && d->RequestedUserID() == TVQ_BaseDevice::kNoUser) {
        candidate = d;
        break;
      }
  if (candidate == nullptr) {
    drop = true;
    // NVS entries with no owner go to the lowest-numbered bound device.
    if (h.Type == ttNVSEntry) {
      for (std::size_t i = 1; i < FDevices.size(); ++i)
        if (FDevices[i] != nullptr) {
          drop = false;
          return FDevices[i];
        }
    }
    // User 3 gives bit 0x04. A closed user's stray report only clears its closed bit; otherwise
    // the user is recorded once for an orphan disconnect.
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (user - 1));
    if ((FClosedDevices & bit) != 0)
      FClosedDevices &= static_cast<std::uint8_t>(~bit);
    else if (std::find(FMissingDisconnects.begin(), FMissingDisconnects.end(), user) == FMissingDisconnects.end())
      FMissingDisconnects.push_back(user);
    return nullptr;
  }
  // Login advances on a buffer-cleared status and then on a version message. Reports before
  // registration are dropped; the version message that completes it is delivered.
  if (candidate->LoginState() == TLoginState::ls_waitBufferCleared && h.Type == ttStatus && h.FPGA == kStatusBufferCleared)
    candidate->SetLoginState(TLoginState::ls_waitVersion);
  else if (candidate->LoginState() == TLoginState::ls_waitVersion && h.Type == ttMessage && h.FPGA == kCodeVersion)
    candidate->SetLoginState(TLoginState::ls_registered);
  if (candidate->LoginState() != TLoginState::ls_registered) {
    drop = true;
    return nullptr;
  }
  // Binding makes the device current for commands, cancels any pending orphan disconnect or closed
  // mark for the user, and passes on the owner's hard features.
  FDevices[user] = candidate;
  std::erase(FNewDevices, candidate);
  FLastCmdDevice = candidate;
  std::erase(FMissingDisconnects, user);
  FClosedDevices &= static_cast<std::uint8_t>(~(1u << (user - 1)));
  if (candidate != FOwner && FOwner != nullptr) candidate->ReportHardFeature32(FOwner->Card().HardFeature32());
  candidate->SetCFUserID(user);
  if (candidate->CmdResponse() == crt_login) {
    candidate->SetCmdResponse(crt_none);
    log::Info(candidate->LogId(), "TVQ_UsbThread Login ok " + candidate->ToUserString());
  }
  return candidate;
}

void TVQ_UsbThread::AcceptESPReportLocked(const std::string& report, const TTransmitReportHeader& h) {
  const std::uint8_t user = UserNumber(h);
  const bool tooMany = h.Type == ttStatus && h.FPGA == kStatusTooManyUsers;
  // Users outside 1 to 4 are recorded as bad data and the report is ignored; only the
  // too-many-users status is exempt.
  if (!tooMany && (user < 1 || user > 4)) {
    FLastError = kBadData;
    FErrorMessage = "Invalid user ID " + std::to_string(user);
    log::Error(FLogId, "TVQ_UsbThread.ReadESP " + FErrorMessage + " -> ignore report");
    return;
  }
  bool drop = false;
  TVQ_UsbDevice* target = ESPTargetLocked(user, h, drop);
  if (drop || target == nullptr) return;
  // A device bound without a user takes the report's user.
  if (!tooMany && target->UserID() == TVQ_BaseDevice::kNoUser) target->SetCFUserID(user);

  // Each card user has a transmit buffer of its own, so each user's device keeps its own
  // resumption address.
  const std::uint32_t address = h.CheckWord & kTransmitPtrMaskUsb;
  const std::uint32_t next = NextBufferPtr(h, kTransmitPtrMaskUsb);
  const std::uint32_t expected = target->PeerRepeatAddr();
  if (!tooMany && expected != 0 && address != expected) {
    // A report behind the expected address was delivered already: the card repeats from a
    // resumption address while the backlog it sent on its own has arrived. Delivering it a
    // second time would corrupt the caller's data. A cleared buffer starts afresh.
    const bool cleared = h.Type == ttStatus && h.FPGA == kStatusBufferCleared;
    // Distance back from expected, modulo the window. For example, expected 16 and address 8 give
    // 8, a repeat to skip. An address 8 ahead wraps to nearly the full window, which is not a
    // repeat.
    const std::uint32_t behind = (expected - address) & kTransmitPtrMaskUsb;
    if (!cleared && behind < kUsbRepeatWindowWords) {
      // Only the first skipped repeat is logged; the count is logged once a report is accepted
      // again.
      if (FRepeatsSkipped++ == 0)
        log::Info(FLogId, "TVQ_UsbThread.ReadESP repeated report Addr=" + IntToHex(address, 5) + " expected " +
                              IntToHex(expected, 5) + " -> skipped");
      return;
    }
    if (FRepeatsSkipped != 0) {
      log::Info(FLogId, "TVQ_UsbThread.ReadESP " + std::to_string(FRepeatsSkipped) + " repeated reports skipped");
      FRepeatsSkipped = 0;
    }
    log::Info(FLogId, "TVQ_UsbThread.ReadESP Addr=" + IntToHex(address, 5) + " expected " + IntToHex(expected, 5));
    // During a reconnect a mismatched report is never delivered. More than 1000 ticks after the
    // last 04 73 command, the reconnect is declared failed, and the resumption address moves past
    // this report.
    if (FisReconnected || target->IsReconnected()) {
      if (platform::TickCount() - FRepeatAddrTicks > 1000) {
        target->SetReconnectFailed(false, cleared);
        target->ClearReconnected();
        FisReconnected = false;
        target->SetPeerRepeatAddr(next);
      }
      return;
    }
  } else if (expected != 0) {
    if (FRepeatsSkipped != 0) {
      log::Info(FLogId, "TVQ_UsbThread.ReadESP " + std::to_string(FRepeatsSkipped) + " repeated reports skipped");
      FRepeatsSkipped = 0;
    }
    FisReconnected = false;
    target->ClearReconnected();
  }
  // A too-many-users status leaves the resumption address unchanged.
  if (!tooMany) target->SetPeerRepeatAddr(next);
  FTimeoutCount = 0;
  FfirstReceive = false;

  // A pending bad-data error is delivered before this report, in the stream where the loss
  // happened.
  if (FLastError == kBadData) {
    WriteReceiveBuffer(*target, wire_bytes::AsText(Build7F21TransmitReport(FErrorMessage)));
    FLastError = 0;
    FErrorMessage.clear();
  }
  // When Route reports hard features, they are copied to every other bound device.
  const bool hardFeature = target->Router().Route(report, h, target->Opt7019());
  if (hardFeature) {
    FReadHardFeatureRequested = false;
    for (TVQ_UsbDevice* d : FDevices)
      if (d != nullptr && d != target) d->ReportHardFeature32(target->Card().HardFeature32());
  }
  // NVS entries with low byte 'b' are copied to every other bound device as well.
  if (h.Type == ttNVSEntry && (h.FPGA & 0xFF) == 'b')
    for (TVQ_UsbDevice* d : FDevices)
      if (d != nullptr && d != target) WriteReceiveBuffer(*d, report);
  if (IsMeasurementType(h.Type) && FOwner != nullptr) FOwner->SetTRVChannelCount(h.ValueCount);
  target->Confirmations().Confirm(h);
  target->NoteDataArrived();
  target->Counters().AddReceivedBytes(static_cast<std::int64_t>(report.size()));
}

void TVQ_UsbThread::QueueOrphanDisconnectsLocked() {
  // Each missing user gets one disconnect entry, skipped if one is already queued; SendNextCommand
  // writes it. The list is emptied afterwards.
  for (const std::uint8_t user : FMissingDisconnects) {
    const bool queued = std::any_of(FCmdList.begin(), FCmdList.end(),
                                    [user](const TCommand& c) { return c.Device == nullptr && c.DisconnectUser == user; });
    if (!queued) {
      log::Info(FLogId, "TVQ_UsbThread orphaned UserID=" + std::to_string(user) + " -> disconnect");
      FCmdList.push_back(TCommand{{}, nullptr, user});
    }
  }
  FMissingDisconnects.clear();
}

// Each joining user has its own deadline: a login the card never answers fails that user
// only, and the others go on.
void TVQ_UsbThread::CheckLoginDeadlinesLocked() {
  const std::uint32_t now = platform::TickCount();
  // Entries whose device has joined or no longer awaits a login answer are removed without error.
  for (auto it = FLoginStarted.begin(); it != FLoginStarted.end();) {
    TVQ_UsbDevice* d = it->first;
    const bool waiting = std::find(FNewDevices.begin(), FNewDevices.end(), d) != FNewDevices.end() &&
                         d->CmdResponse() == crt_login;
    if (!waiting) {
      it = FLoginStarted.erase(it);
      continue;
    }
    // Unsigned subtraction stays correct when the tick count wraps.
    if (now - it->second > kLoginTimeoutMs) {
      d->SetCmdResponse(crt_none);
      d->SetThreadError(VQ_Err_RequestTimeout, kLoginExpiredText);
      log::Error(d->LogId(), "TVQ_UsbThread wait login expired " + d->ToUserString());
      it = FLoginStarted.erase(it);
      continue;
    }
    ++it;
  }
}

void TVQ_UsbThread::ReadESPNoReceive() {
  std::lock_guard<std::mutex> lock(FLockObj);
  CheckLoginDeadlinesLocked();
  // Queued commands suspend the empty-read count.
  if (!FCmdList.empty()) return;
  if (FTerminateOnTimeout) {
    LogInfo(".ReadESPNoReceive close requested: terminate Thread");
    FTerminated = true;
    return;
  }
  if (FOwner != nullptr && FOwner->ReferenceClockErrorSet()) return;
  // The count is reset whenever a report is accepted, so only consecutive empty reads end the
  // thread. It is logged as info when a timeout was expected after a stop, reset or 85 30.
  if (++FTimeoutCount > FTimeoutCountLimit) {
    FLastError = platform::syserr::kTimeout;
    FErrorMessage = "TVQ_UsbThread.ReadESPNoReceive " + std::to_string(FTimeoutCountLimit) +
                    " empty reads: terminate Thread";
    if (FTimeoutExpected)
      log::Info(FLogId, FErrorMessage);
    else
      log::Error(FLogId, FErrorMessage);
    FTerminated = true;
  }
}

}  // namespace vq

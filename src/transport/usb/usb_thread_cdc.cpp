#include <algorithm>
#include <cstring>

#include "foundation/logger.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "transport/usb/usb_thread.hpp"

namespace vq {

void TVQ_UsbThread::WriteTarget(TVQ_UsbDevice* target, std::string_view bytes, bool insertFront) {
  TCircularBuffer& buffer = target->ReceiveBuffer();
  const bool ok = insertFront ? buffer.InsertAnsiString(bytes) : buffer.WriteAnsiString(bytes);
  if (ok) return;
  target->SetBufferOverflow();
  buffer.BufferOverflow();
  if (insertFront)
    buffer.InsertAnsiString(bytes);
  else
    buffer.WriteAnsiString(bytes);
}

// A failed port read ends the thread; FLockObj is held.
void TVQ_UsbThread::EndOnReadErrorLocked(int error, const char* reader) {
  FLastError = static_cast<std::uint32_t>(error);
  FErrorMessage = "Reading from USB failed: (" + std::to_string(error) + ")=" + platform::SystemErrorText(error);
  log::Error(FLogId, std::string("TVQ_UsbThread.") + reader + " " + FErrorMessage);
  FTerminated = true;
}

// An empty read: false when the thread ends.
bool TVQ_UsbThread::EmptyRead(const char* what) {
  std::lock_guard<std::mutex> lock(FLockObj);
  if (!FCmdList.empty()) return true;
  if (FTerminateOnTimeout) {
    FLastError = platform::syserr::kTimeout;
    FErrorMessage = std::string(what) + ": nothing received, terminate Thread";
    log::Info(FLogId, "TVQ_UsbThread." + FErrorMessage);
    FTerminated = true;
    return false;
  }
  if (FOwner != nullptr && FOwner->ReferenceClockErrorSet()) return true;
  if (++FTimeoutCount > FTimeoutCountLimit) {
    FLastError = platform::syserr::kTimeout;
    FErrorMessage = std::string(what) + ": " + std::to_string(FTimeoutCountLimit) + " empty reads, terminate Thread";
    if (FTimeoutExpected)
      log::Info(FLogId, "TVQ_UsbThread." + FErrorMessage);
    else
      log::Error(FLogId, "TVQ_UsbThread." + FErrorMessage);
    FTerminated = true;
    return false;
  }
  return true;
}

// One block of a ColdFire card: its header, its data area, then the device of the user
// it belongs to.
void TVQ_UsbThread::ReadCDCBlock() {
  TCDCHeader header{};
  if (!ReadCDCHeaderBytes() || !TakeCDCHeader(header)) return;
  std::string area(header.Size, '\0');
  std::size_t got = 0;
  if (!ReadCDCArea(area, got)) return;
  std::lock_guard<std::mutex> lock(FLockObj);
  if (got < area.size()) {
    FLastError = kBadData;
    FErrorMessage = "ReadCDCBlock: not enough bytes! requested=" + std::to_string(area.size()) +
                    ", received=" + std::to_string(got);
    return;
  }
  RouteCDCBlockLocked(header, area);
}

// Fills FremainingData up to a header's size: what is left over from a resynchronisation,
// then the port. False when no whole header came; the error state says why.
bool TVQ_UsbThread::ReadCDCHeaderBytes() {
  std::string& pending = FremainingData;
  while (pending.size() < kCDCHeaderSize) {
    std::size_t n = 0;
    const std::size_t want = kCDCHeaderSize - pending.size();
    const int error = FPort.Read(FinBuffer.data(), want, n);
    if (FTerminated) return false;
    if (error != platform::syserr::kSuccess) {
      std::lock_guard<std::mutex> lock(FLockObj);
      if (FOwner != nullptr && FOwner->ResetCmdSent() && FToolMode) return false;
      if (FOwner != nullptr) FOwner->SetSystemError(error, "Reading from USB failed");
      EndOnReadErrorLocked(error, "ReadCDCBlock");
      return false;
    }
    if (n == 0) {
      if (pending.empty()) {
        EmptyRead("ReadCDCBlock");
        return false;
      }
      std::lock_guard<std::mutex> lock(FLockObj);
      FLastError = kBadData;
      FErrorMessage = "ReadCDCBlock: not enough bytes! requested=32, received=" + std::to_string(pending.size());
      pending.clear();
      return false;
    }
    FTotalBytesRead += n;
    pending.append(reinterpret_cast<const char*>(FinBuffer.data()), n);
  }
  return true;
}

// The header in FremainingData, checked. A bad one leaves what may be the start of the
// next header for the next read.
bool TVQ_UsbThread::TakeCDCHeader(TCDCHeader& header) {
  std::string& pending = FremainingData;
  const auto parsed = ParseCDCHeader(wire_bytes::AsBytes(pending));
  // A data area over 64 KiB is no header of a card: the sizes come from the wire.
  if (!parsed || !IsValidCDCHeader(*parsed) || parsed->Size > kMaxCDCDataSize) {
    {
      std::lock_guard<std::mutex> lock(FLockObj);
      FLastError = kBadData;
      FErrorMessage = "ReadCDCBlock: CDC-Header-Block has bad format";
    }
    log::Error(FLogId, "TVQ_UsbThread.ReadCDCBlock: CDC-Header-Block has bad format");
    pending.erase(0, CDCResyncSkip(pending));
    return false;
  }
  pending.clear();
  header = *parsed;
  return true;
}

// Reads the data area; `got` may fall short where the card stopped sending. False when the
// thread ends.
bool TVQ_UsbThread::ReadCDCArea(std::string& area, std::size_t& got) {
  got = 0;
  while (got < area.size()) {
    std::size_t n = 0;
    const int error = FPort.Read(reinterpret_cast<std::uint8_t*>(area.data()) + got, area.size() - got, n);
    if (FTerminated) return false;
    if (error != platform::syserr::kSuccess) {
      std::lock_guard<std::mutex> lock(FLockObj);
      if (FOwner != nullptr) FOwner->SetSystemError(error, "ReadCDCBlock: ReadFile CDC-Block failed");
      FLastError = static_cast<std::uint32_t>(error);
      FErrorMessage = "ReadCDCBlock: ReadFile CDC-Block failed";
      FTerminated = true;
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  FTotalBytesRead += got;
  return true;
}

// The device a block goes to, null where it is ignored. `user` comes in as the header's and
// goes out as the target's where a tools answer was awaited.
TVQ_UsbDevice* TVQ_UsbThread::CDCTargetLocked(const TCDCHeader& header, bool tools, std::uint8_t& user) {
  if (tools && FToolsDataDevice != nullptr) {
    TVQ_UsbDevice* target = FToolsDataDevice;
    FToolsDataDevice = nullptr;
    user = target->UserID();
    return target;
  }
  if (user != kCDCNoUser) {
    if (FDevices[user] != nullptr) return FDevices[user];
    TVQ_UsbDevice* target = NewDeviceForUserLocked(user);
    if (target != nullptr) {
      FDevices[user] = target;
      std::erase(FNewDevices, target);
    }
    return target;
  }
  for (TVQ_UsbDevice* d : FNewDevices)
    if (!d->TooManyUsers()) return d;
  if (FOwner != nullptr && FOwner->LowLevelLog())
    log::Info(FLogId, "TVQ_UsbThread.ReadCDCBlock ignore " + CDCHeaderText(header));
  return nullptr;
}

// A device waiting for its user number: the latest that has or asked for this one, else
// the first that asked for none.
TVQ_UsbDevice* TVQ_UsbThread::NewDeviceForUserLocked(std::uint8_t user) const {
  for (auto it = FNewDevices.rbegin(); it != FNewDevices.rend(); ++it)
    if ((*it)->UserID() == user || ((*it)->UserID() == kCDCNoUser && (*it)->RequestedUserID() == user)) return *it;
  for (TVQ_UsbDevice* d : FNewDevices)
    if (d->RequestedUserID() == kCDCNoUser) return d;
  return nullptr;
}

void TVQ_UsbThread::RouteCDCBlockLocked(const TCDCHeader& header, const std::string& area) {
  const bool tools = CDCHasFlag(header, kCDCFlagToolsData);
  std::uint8_t user = CDCUserNumber(header, true);
  TVQ_UsbDevice* target = CDCTargetLocked(header, tools, user);
  if (target == nullptr) return;
  ++FTotalReports;
  target->Recording().Save(area.data(), area.size());
  if (FLastError == kBadData) {
    const auto lost = Build7F21Frame();
    WriteTarget(target, wire_bytes::AsText(lost), true);
    FLastError = 0;
    FErrorMessage.clear();
  }
  if (user != kCDCNoUser && target->UserID() == kCDCNoUser) target->SetCFUserID(user);
  ApplyCDCFlagsLocked(*target, header, user);
  const auto valid = CDCValidBytes(header, wire_bytes::AsBytes(area));
  FTimeoutCount = 0;
  FfirstReceive = false;
  if (tools)
    DeliverCDCToolsLocked(*target, valid);
  else
    DeliverCDCDataLocked(*target, user, std::string(wire_bytes::AsText(valid)));
}

// What the header's flags tell about the card and the target's stream.
void TVQ_UsbThread::ApplyCDCFlagsLocked(TVQ_UsbDevice& target, const TCDCHeader& header, std::uint8_t user) {
  if ((FisReconnected || target.IsReconnected()) && CDCHasFlag(header, kCDCFlagRepeatAddress)) {
    const TCDCRepeatCheck check = CDCCheckRepeatAddress(header, target.PeerRepeatAddr());
    if (!check.Ok) {
      log::Info(FLogId, "TVQ_UsbThread.ReadCDCBlock " + check.Message);
      target.SetReconnectFailed(CDCRestartIndication(header), CDCHasFlag(header, kCDCFlagBufferCleared));
    }
    FisReconnected = false;
    target.ClearReconnected();
  }
  target.SetDeviceBufferAmount(static_cast<std::int32_t>(CDCPendingBytes(header)));
  if (CDCHasFlag(header, kCDCFlagBufferCleared)) {
    target.ReceiveBuffer().Clear();
    if (user >= 1 && user <= 4) FIgnoreDataUntilStreamInterrupted[user] = false;
    target.ReceiveBuffer().SetReceivedDataIgnored();
  }
  if (CDCHasFlag(header, kCDCFlagChannelSelection)) {
    const auto frame = Build7021Frame(CDCChannelMask(header));
    WriteTarget(&target, wire_bytes::AsText(frame), true);
  }
  if (CDCHasFlag(header, kCDCFlagMultiUser)) target.SetMultiUSB(true);
  if (CDCHasFlag(header, kCDCFlagRepeatAddress)) target.SetPeerRepeatAddr(CDCRepeatAddress(header));
}

void TVQ_UsbThread::DeliverCDCToolsLocked(TVQ_UsbDevice& target, std::span<const std::uint8_t> valid) {
  if (!target.ToolsBuffer().WriteAnsiString(wire_bytes::AsText(valid)))
    log::Error(FLogId, "TVQ_UsbThread.ReadCDCBlock tools buffer full");
  if (FReadConnectedUsers && valid.size() == 16) {
    FReadConnectedUsers = false;
    WriteTarget(&target, wire_bytes::AsText(Build7030Frame(valid)));
  }
}

void TVQ_UsbThread::DeliverCDCDataLocked(TVQ_UsbDevice& target, std::uint8_t user, std::string data) {
  if (user != kCDCNoUser && user <= 4 && FIgnoreDataUntilStreamInterrupted[user]) {
    target.ReceiveBuffer().SetReceivedDataIgnored();
    return;
  }
  // The card's refusal of a further user, with the connected users behind it where it has room.
  if ((data.size() == 21 || data.size() == 37) && static_cast<std::uint8_t>(data[2]) == 0x7F &&
      static_cast<std::uint8_t>(data[3]) == 0xFA && data.find("Too Many") != std::string::npos) {
    target.SetTooManyUsers(true);
    if (data.size() == 37) {
      target.SetUserConnected(data.substr(21, 16));
      data.resize(21);
    }
  }
  if (!data.empty()) WriteTarget(&target, data);
  target.NoteDataArrived();
  target.Counters().AddReceivedBytes(static_cast<std::int64_t>(data.size()));
}

}  // namespace vq

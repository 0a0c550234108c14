#include <algorithm>
#include <cstring>

#include "foundation/logger.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "transport/usb/usb_thread.hpp"

namespace vq {

namespace {

constexpr std::uint32_t kBadData = 11;
constexpr std::uint8_t kMagicByte = 0xBF;

// The first place a header may start after the front: four magic bytes, or magic bytes cut
// off by the end of what was read.
std::size_t CDCResyncSkip(const std::string& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    std::size_t n = 0;
    while (n < 4 && i + n < s.size() && static_cast<std::uint8_t>(s[i + n]) == kMagicByte) ++n;
    if (n == 4 || i + n == s.size()) return i;
  }
  return s.size();
}

}  // namespace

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

void TVQ_UsbThread::ReadCDCBlock() {
  // The header: what is left over from a resynchronisation, then the port.
  std::string& pending = FremainingData;
  while (pending.size() < kCDCHeaderSize) {
    std::size_t n = 0;
    const std::size_t want = kCDCHeaderSize - pending.size();
    const int error = FPort.Read(FinBuffer.data(), want, n);
    if (FTerminated) return;
    if (error != platform::syserr::kSuccess) {
      std::lock_guard<std::mutex> lock(FLockObj);
      if (FOwner != nullptr && FOwner->ResetCmdSent() && FToolMode) return;
      if (FOwner != nullptr) FOwner->SetSystemError(error, "Reading from USB failed");
      FLastError = static_cast<std::uint32_t>(error);
      FErrorMessage = "Reading from USB failed: (" + std::to_string(error) + ")=" + platform::SystemErrorText(error);
      log::Error(FLogId, "TVQ_UsbThread.ReadCDCBlock " + FErrorMessage);
      FTerminated = true;
      return;
    }
    if (n == 0) {
      if (pending.empty()) {
        EmptyRead("ReadCDCBlock");
        return;
      }
      std::lock_guard<std::mutex> lock(FLockObj);
      FLastError = kBadData;
      FErrorMessage = "ReadCDCBlock: not enough bytes! requested=32, received=" + std::to_string(pending.size());
      pending.clear();
      return;
    }
    FTotalBytesRead += n;
    pending.append(reinterpret_cast<const char*>(FinBuffer.data()), n);
  }
  auto header = ParseCDCHeader(wire_bytes::AsBytes(pending));
  // A data area over 64 KiB is no header of a card: the sizes come from the wire.
  if (!header || !IsValidCDCHeader(*header) || header->Size > kMaxCDCDataSize) {
    {
      std::lock_guard<std::mutex> lock(FLockObj);
      FLastError = kBadData;
      FErrorMessage = "ReadCDCBlock: CDC-Header-Block has bad format";
    }
    log::Error(FLogId, "TVQ_UsbThread.ReadCDCBlock: CDC-Header-Block has bad format");
    pending.erase(0, CDCResyncSkip(pending));
    return;
  }
  pending.clear();

  // The data area.
  std::string area;
  area.resize(header->Size);
  std::size_t got = 0;
  while (got < area.size()) {
    std::size_t n = 0;
    const int error = FPort.Read(reinterpret_cast<std::uint8_t*>(area.data()) + got, area.size() - got, n);
    if (FTerminated) return;
    if (error != platform::syserr::kSuccess) {
      std::lock_guard<std::mutex> lock(FLockObj);
      if (FOwner != nullptr) FOwner->SetSystemError(error, "ReadCDCBlock: ReadFile CDC-Block failed");
      FLastError = static_cast<std::uint32_t>(error);
      FErrorMessage = "ReadCDCBlock: ReadFile CDC-Block failed";
      FTerminated = true;
      return;
    }
    if (n == 0) break;
    got += n;
  }
  FTotalBytesRead += got;
  std::lock_guard<std::mutex> lock(FLockObj);
  if (got < area.size()) {
    FLastError = kBadData;
    FErrorMessage = "ReadCDCBlock: not enough bytes! requested=" + std::to_string(area.size()) +
                    ", received=" + std::to_string(got);
    return;
  }

  // Whose block it is.
  const bool tools = CDCHasFlag(*header, kCDCFlagToolsData);
  std::uint8_t user = CDCUserNumber(*header, true);
  TVQ_UsbDevice* target = nullptr;
  bool ignore = false;
  if (tools && FToolsDataDevice != nullptr) {
    target = FToolsDataDevice;
    FToolsDataDevice = nullptr;
    user = target->UserID();
  } else if (user != kCDCNoUser) {
    target = FDevices[user];
    if (target == nullptr) {
      for (auto it = FNewDevices.rbegin(); it != FNewDevices.rend() && target == nullptr; ++it)
        if ((*it)->UserID() == user || ((*it)->UserID() == kCDCNoUser && (*it)->RequestedUserID() == user)) target = *it;
      if (target == nullptr)
        for (TVQ_UsbDevice* d : FNewDevices)
          if (d->RequestedUserID() == kCDCNoUser) {
            target = d;
            break;
          }
      if (target != nullptr) {
        FDevices[user] = target;
        std::erase(FNewDevices, target);
      } else {
        ignore = true;
      }
    }
  } else {
    for (TVQ_UsbDevice* d : FNewDevices)
      if (!d->TooManyUsers()) {
        target = d;
        break;
      }
    if (target == nullptr) {
      target = FOwner;
      ignore = true;
    }
  }
  if (target == nullptr || ignore) {
    if (target != nullptr && target->LowLevelLog())
      log::Info(FLogId, "TVQ_UsbThread.ReadCDCBlock ignore " + CDCHeaderText(*header));
    return;
  }
  ++FTotalReports;
  target->SaveBinaryData(area.data(), area.size());
  if (FLastError == kBadData) {
    const auto lost = Build7F21Frame();
    WriteTarget(target, wire_bytes::AsText(lost), true);
    FLastError = 0;
    FErrorMessage.clear();
  }
  if (user != kCDCNoUser && target->UserID() == kCDCNoUser) target->SetCFUserID(user);
  if ((FisReconnected || target->IsReconnected()) && CDCHasFlag(*header, kCDCFlagRepeatAddress)) {
    const TCDCRepeatCheck check = CDCCheckRepeatAddress(*header, target->PeerRepeatAddr());
    if (!check.Ok) {
      log::Info(FLogId, "TVQ_UsbThread.ReadCDCBlock " + check.Message);
      target->SetReconnectFailed(CDCRestartIndication(*header), CDCHasFlag(*header, kCDCFlagBufferCleared));
    }
    FisReconnected = false;
    target->ClearReconnected();
  }
  target->SetDeviceBufferAmount(static_cast<std::int32_t>(CDCPendingBytes(*header)));
  if (CDCHasFlag(*header, kCDCFlagBufferCleared)) {
    target->ReceiveBuffer().Clear();
    if (user >= 1 && user <= 4) FIgnoreDataUntilStreamInterrupted[user] = false;
    target->ReceiveBuffer().SetReceivedDataIgnored();
  }
  if (CDCHasFlag(*header, kCDCFlagChannelSelection)) {
    const auto frame = Build7021Frame(CDCChannelMask(*header));
    WriteTarget(target, wire_bytes::AsText(frame), true);
  }
  if (CDCHasFlag(*header, kCDCFlagMultiUser)) target->SetMultiUSB(true);
  if (CDCHasFlag(*header, kCDCFlagRepeatAddress)) target->SetPeerRepeatAddr(CDCRepeatAddress(*header));

  const auto valid = CDCValidBytes(*header, wire_bytes::AsBytes(area));
  std::string data(wire_bytes::AsText(valid));
  FTimeoutCount = 0;
  FfirstReceive = false;
  if (tools) {
    if (!target->ToolsBuffer().WriteAnsiString(data))
      log::Error(FLogId, "TVQ_UsbThread.ReadCDCBlock tools buffer full");
    if (FReadConnectedUsers && data.size() == 16) {
      FReadConnectedUsers = false;
      WriteTarget(target, wire_bytes::AsText(Build7030Frame(valid)));
    }
    return;
  }
  if (user == kCDCNoUser || user > 4 || !FIgnoreDataUntilStreamInterrupted[user]) {
    if ((data.size() == 21 || data.size() == 37) && static_cast<std::uint8_t>(data[2]) == 0x7F &&
        static_cast<std::uint8_t>(data[3]) == 0xFA && data.find("Too Many") != std::string::npos) {
      target->SetTooManyUsers(true);
      if (data.size() == 37) {
        target->SetUserConnected(data.substr(21, 16));
        data.resize(21);
      }
    }
    if (!data.empty()) WriteTarget(target, data);
    target->NoteDataArrived();
  target->AddReceivedBytes(static_cast<std::int64_t>(data.size()));
  } else {
    target->ReceiveBuffer().SetReceivedDataIgnored();
  }
}

}  // namespace vq

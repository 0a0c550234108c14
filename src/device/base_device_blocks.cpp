// The card's data blocks: calibration and FHR settings, the flash read of the serial
// number, the connected-users block and the start-state time stamp.
#include <algorithm>

#include "device/base_device.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/command.hpp"
#include "protocol/connected_users.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Copies the bytes one to one into a std::string, the form DeviceWrite and SendCommand take; zero
// bytes stay inside the string.
std::string AsString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// ---- calibration ----

bool TVQ_BaseDevice::SetCalibrationData(const TCalibrationValues& values) {
  TCalibrationInts ints{};
  // Each channel is scaled by FCalibFactorFloatToInt (1000 unless set). CalibrationToInt gives no
  // value when a channel does not fit, and the first such channel ends the call before anything is
  // written, so the card keeps its whole old calibration.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto scaled = CalibrationToInt(values[i], FCalibFactorFloatToInt);
    if (!scaled) {
      // The card would store a wrapped value; better nothing than a wrong calibration.
      LogError("SetCalibrationData out of range: channel " + std::to_string(i + 1) + " value " +
               ShortestFloat(values[i]));
      return false;
    }
    ints[i] = *scaled;
  }
  auto block = CalibrationBlock(ints);
  TCommand cmd;
  // An ESP card keeps the calibration as NVS blob 0, zero-padded to the FHR slice block size. Any
  // other peer type gets a FRAM write at the calibration address.
  if (FPeerType == ptESP) {
    block.resize(kFHRSliceBlockSize, 0);
    cmd = BuildNVSWriteBlobCmd(0, block);
  } else {
    cmd = BuildFRAMWriteCmd(kFRAMCalibrationAddress, block);
  }
  // The hex text is made once, so the log shows the exact command both before the write and after
  // a failure.
  const std::string hex = BytesToHex(cmd);
  LogInfo("SetCalibrationData {" + hex + "}");
  if (DeviceWrite(AsString(cmd))) return true;
  LogError("SetCalibrationData failed cmd=" + hex);
  return false;
}

bool TVQ_BaseDevice::SetCalibrationDataString(const std::string& Data) {
  std::string error;
  const auto ints = ParseCalibrationText(Data, FCalibFactorFloatToInt, "TVQ_BaseDevice.SetCalibrationDataString", error);
  if (!ints) {
    log::Error(FLogId, error);
    return false;
  }
  TCalibrationValues values{};
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>((*ints)[i]) / FCalibFactorFloatToInt;
  return SetCalibrationData(values);
}

// ---- FHR settings ----

bool TVQ_BaseDevice::SetFHRData(const TFHRSettings& settings) {
  // Slices go out in order 1 to kFHRSlices, one command each. On Coldfire the slice lands at the
  // calibration address plus kFRAMSliceSize times the slice number; on other peers it becomes NVS
  // blob number slice. The first failed write ends the call, and slices already sent stay written.
  for (int slice = 1; slice <= kFHRSlices; ++slice) {
    const auto block = FHRSliceBlock(settings, slice);
    const TCommand cmd = FPeerType == ptColdfire
                             ? BuildFRAMWriteCmd(kFRAMCalibrationAddress + kFRAMSliceSize * slice, block)
                             : BuildNVSWriteBlobCmd(static_cast<std::uint8_t>(slice), block);
    if (!DeviceWrite(AsString(cmd))) {
      LogError("SetFHRData failed cmd=" + BytesToHex(cmd));
      return false;
    }
  }
  return true;
}

bool TVQ_BaseDevice::SetFHRDataString(const std::string& Data) {
  std::string error;
  const auto settings = ParseFHRSettingsText(Data, error);
  if (!settings) {
    LogError("SetFHRDataString failed " + error);
    return false;
  }
  return SetFHRData(*settings);
}

bool TVQ_BaseDevice::ReadFHRData(TVQ_CommandSender* Sender) {
  const int c = FFHRReadCount;
  // FFHRReadCount is the zero-based slice to read next, so 0 to 3 asks for slices 1 to 4. Any
  // other value puts the read back to its start and fails.
  if (c < 0 || c > 3) {
    LogError("ReadFHRData failed: invalid FHRReadCount=" + std::to_string(c));
    FFHRReadCount = 0;
    FFHRReadCountLast = -1;
    return false;
  }
  // The sender is kept so that Check7902Report can ask for the next slice from the reader's side.
  FFHRSender = Sender;
  const auto slice = static_cast<std::uint8_t>(c + 1);
  const TCommand cmd = FPeerType == ptESP ? BuildNVSReadBlobCmd(slice) : BuildReadFHRSliceCmd(slice);
  // Asking for the same slice twice in a row counts as a repeat. A pending 1 ms command delay is
  // ended first.
  if (c == FFHRReadCountLast) {
    LogInfo("ReadFHRData repeat FHRReadCount=" + std::to_string(c));
    if (GetDelayNextCmdMs() == 1) EndCommandDelay();
  }
  // A null sender or a refused command still records c as the last count, so the next call with
  // the same count is logged as a repeat.
  const bool accepted = Sender != nullptr && IsSuccess(Sender->SendCommand(AsString(cmd)));
  FFHRReadCountLast = c;
  return accepted;
}

// The read is over: a later ReadFHRData starts at slice 1 again.
std::string TVQ_BaseDevice::FHRResultLine(const char* logText) {
  // Resetting FFHRReadCountLast to -1 keeps the next read's slice 1 from being taken as a repeat.
  const std::string line = "7902; " + FHRSettingsText(FFHRReadSettings, FFormatSettings.DecimalSeparator);
  LogInfo(logText + line);
  FFHRReadCount = 0;
  FFHRReadCountLast = -1;
  return line;
}

std::string TVQ_BaseDevice::Check7902Report(const std::string& BinaryString) {
  const auto data = wire_bytes::AsBytes(BinaryString);
  // Empty data gets -1 and matches neither case below. It then reaches the all-zero branch (size
  // 0) and reports empty settings.
  const int first = data.empty() ? -1 : data[0];
  // With bit 0x4000 of the hardware features set, the same slice is asked for again, since
  // FFHRReadCount is unchanged. The call returns an empty line because no result exists yet.
  if (first == 0xFF) {
    if ((FCard.HardFeature() & 0x4000) != 0) {
      LogInfo("Check7902Report repeat read " + std::to_string(FFHRReadCount));
      EndCommandDelay();
      ReadFHRData(FFHRSender);
      return {};
    }
    FFHRReadSettings = TFHRSettings{};
    const std::string line = FHRResultLine("Check7902Report empty Flash Result=");
    EndCommandDelay();
    return line;
  }
  // Slice 1 starts fresh settings, and each slice is merged in. A reply for slice 2 sets
  // FFHRReadCount to 2, so ReadFHRData asks for slice 3. Only the last slice yields the result
  // line.
  if (first >= 1 && first <= kFHRSlices) {
    EndCommandDelay();
    if (first == 1) FFHRReadSettings = TFHRSettings{};
    TakeFHRSlice(FFHRReadSettings, first, data);
    if (first == kFHRSlices) return FHRResultLine("Check7902Report Result=");
    FFHRReadCount = first;
    LogInfo("Check7902Report next read " + std::to_string(first));
    ReadFHRData(FFHRSender);
    return {};
  }
  std::string line;
  // With at most one byte, or all bytes after the first zero, the settings are reported empty.
  // Otherwise every whole 4-byte group from byte 0 is listed as 8-digit big-endian hex: 10 bytes
  // give two words and the last two bytes are dropped.
  const bool allZero = data.size() <= 1 || std::all_of(data.begin() + 1, data.end(), [](std::uint8_t b) { return b == 0; });
  if (allZero) {
    FFHRReadSettings = TFHRSettings{};
    line = FHRResultLine("Check7902Report empty FRAM Result=");
  } else {
    line = "7902;";
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      line += ' ';
      line += IntToHex(wire_bytes::LoadBE32(&data[i]), 8);
    }
    FFHRReadCount = 0;
    FFHRReadCountLast = -1;
  }
  EndCommandDelay();
  return line;
}

// ---- flash read of the serial number ----

bool TVQ_BaseDevice::ReadFlash() {
  // Only CDC or remote devices, a Coldfire peer and firmware above 18 get past here.
  if (FDevType != VQ_CDC && FDevType != VQ_Remote) {
    LogInfo("ReadFlash not supported for device type " + DeviceTypeName(FDevType));
    return false;
  }
  if (FPeerType != ptColdfire) {
    // The number stands as the name unless PeerTypeName supplies one.
    std::string name = std::to_string(FPeerType.load());
    PeerTypeName(FPeerType, name);
    LogInfo("ReadFlash not supported for peer type " + name);
    return false;
  }
  if (FCard.FirmwareVersionNumber() <= 18) {
    LogInfo("ReadFlash not supported FirmwareVersion=" + std::to_string(FCard.FirmwareVersionNumber()));
    return false;
  }
  std::unique_lock<std::mutex> lock(FFlashLock);
  // States: 0 sends the read, 1 evaluates the tools buffer, 2 waits for bytes until
  // kFlashTimeoutMs, and 3 means done. A done read keeps returning true without reading again.
  switch (FStatusReadFlash) {
    case 0: {
      // Old tools bytes and the previous serial number are dropped, so only this read's reply is
      // evaluated.
      FToolsBuffer->Clear();
      FToolsBuffer->BufferCleared();
      FCard.ForgetSerialNumber();
      FFlashVariables.clear();
      FReadFlashBlockSize = kFlashBlockSize;
      const TCommand cmd = BuildFlashReadCmd(kFlashAddress, static_cast<std::uint8_t>(kFlashBlockSize));
      // The status and tick are set before unlocking, so a re-entry from the transport's thread
      // already sees the read as sent.
      FStatusReadFlash = 1;
      FTickReadFlash = NowMs();
      // The transport may take its own locks when writing and re-enters here from its thread.
      lock.unlock();
      if (DeviceWrite(AsString(cmd))) return true;
      lock.lock();
      FStatusReadFlash = 0;
      LogError("ReadFlash Block1 failed: ErrorCode=" + ResultName(ErrorCode()));
      return false;
    }
    case 1:
      return ReadFlashEvaluate(FToolsBuffer->Amount());
    case 2: {
      const std::int32_t amount = FToolsBuffer->Amount();
      if (amount >= FReadFlashBlockSize) {
        FStatusReadFlash = 1;
        return ReadFlashEvaluate(amount);
      }
      // The unsigned subtraction still gives the elapsed time across a wrap of the tick count.
      if (NowMs() - FTickReadFlash > kFlashTimeoutMs) {
        FStatusReadFlash = 0;
        LogError("ReadFlash wait Failed Amount=" + std::to_string(amount) + ", requested=" +
                 std::to_string(FReadFlashBlockSize));
        return false;
      }
      LogInfo("ReadFlash wait again, Amount=" + std::to_string(amount));
      return true;
    }
    default:
      return true;
  }
}

// Expects FFlashLock to be held and the status to be 1.
bool TVQ_BaseDevice::ReadFlashEvaluate(std::int32_t amount) {
  // No bytes yet starts the wait in state 2. A partial block counts as a failure and puts the
  // status back to 0.
  if (amount < FReadFlashBlockSize) {
    if (amount == 0) {
      FStatusReadFlash = 2;
      LogInfo("ReadFlash start wait Amount=0");
      return true;
    }
    FStatusReadFlash = 0;
    LogError("ReadFlash failed Amount=" + std::to_string(amount) + ", requested=" + std::to_string(FReadFlashBlockSize));
    return false;
  }
  std::string block;
  // All whole blocks queued are read, and the last one is kept, so the newest reply wins.
  while (FToolsBuffer->Amount() >= FReadFlashBlockSize) {
    std::string next = FToolsBuffer->ReadAnsiString(static_cast<std::uint32_t>(FReadFlashBlockSize));
    if (next.empty()) break;
    block = std::move(next);
  }
  if (block.empty()) {
    FStatusReadFlash = 0;
    return false;
  }
  FStatusReadFlash = 3;
  FFlashVariables = block;
  // The serial number is taken big-endian from byte offset 48 of the kept block, which is also
  // stored raw for FlashVariables.
  const std::uint32_t serial = wire_bytes::LoadBE32(wire_bytes::AsBytes(block).data() + 48);
  FCard.StoreFlashSerialNumber(serial);
  LogInfo("ReadFlash SerialNumber=" + IntToHex(serial, 8));
  return true;
}

std::string TVQ_BaseDevice::FlashVariables() const {
  // The lock pairs this copy with ReadFlashEvaluate's write of the block.
  std::lock_guard<std::mutex> lock(FFlashLock);
  return FFlashVariables;
}

// ---- connected users and start state ----

void TVQ_BaseDevice::SetUserConnected(const std::string& ansi) {
  // The block is always parsed in the Coldfire layout. An invalid block stores an empty text.
  const auto users = ParseConnectedUsers(wire_bytes::AsBytes(ansi), ptColdfire);
  std::string text;
  if (!users) {
    LogInfo("SetUserConnected invalid string " + BytesToHex(ansi));
  } else {
    text = "Connected: ";
    for (const TConnectedUser& u : *users) {
      switch (u.Kind) {
        case cuNone: text += "---"; break;
        case cuUsb: text += "USB"; break;
        case cuCan: text += "CAN"; break;
        case cuSerial: text += "Serial"; break;
        case cuNetwork:
          text += std::to_string(u.Address[0]) + "." + std::to_string(u.Address[1]) + "." +
                  std::to_string(u.Address[2]) + "." + std::to_string(u.Address[3]);
          break;
      }
      // Each entry ends in five spaces, the last one included.
      text += "     ";
    }
  }
  // The text is built outside the lock, which guards only the swap of the stored string.
  std::lock_guard<std::mutex> lock(FStateLock);
  FUserConnected = std::move(text);
}

std::string TVQ_BaseDevice::UserConnected() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FUserConnected;
}

std::string TVQ_BaseDevice::ConvertConnectedUsersBinToAnsi(const std::string& BinString,
                                                           const std::string& ServerIPAndPort) const {
  TConnectedUserKind own = cuNone;
  // The device types are exclusive, so at most one of these applies. Any other type passes cuNone.
  if (IsUSBDevice()) own = cuUsb;
  if (IsCANDevice()) own = cuCan;
  if (IsSerialDevice()) own = cuSerial;
  return ConnectedUsersText(wire_bytes::AsBytes(BinString), FPeerType, own, ServerIPAndPort);
}

void TVQ_BaseDevice::CheckTimeStampBytes(const std::string& ansi) {
  // Only the first decision counts. A block that yields no state leaves the question to the next
  // block, and the setter is virtual so transports see the change.
  if (FDeviceStartState != ds_unknown) return;
  const TVQ_DeviceStartState state = ScanStartState(wire_bytes::AsBytes(ansi));
  if (state != ds_unknown) SetDeviceStartState(state);
}

}  // namespace vq

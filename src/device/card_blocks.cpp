/*
 * Writes the calibration and the FHR settings to the card, reads the FHR settings back, and reads
 * the card's flash block that holds the serial number. Calibration values are scaled to integers
 * and sent as one FRAM write, or as one padded NVS blob on ptESP; the FHR settings go as one write
 * per slice. The FHR read is a chain: ReadFHRData asks for slice FFHRReadCount + 1, and
 * Check7902Report takes each answer and asks the device for the next slice until the last one,
 * then returns the 7902 line and resets the counters. ReadFlash is a state machine moved on by
 * repeated calls: 0 sends the read, 1 evaluates the tools buffer, 2 waits for the rest of the
 * block, and 3 is done.
 */
#include "device/card_blocks.hpp"

#include <algorithm>

#include "device/base_device.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

// The texts read as the device's own: the log has always named the device.
void TCardBlocks::LogInfo(const std::string& text) const { log::Info(FLogId, "TVQ_BaseDevice." + text); }
void TCardBlocks::LogError(const std::string& text) const { log::Error(FLogId, "TVQ_BaseDevice." + text); }

// The transport may end the delay its own way.
void TCardBlocks::EndCommandDelay() { FDevice.SetDelayNextCmdMs(0); }

// ---- calibration ----

bool TCardBlocks::SetCalibrationData(const TCalibrationValues& values) {
  TCalibrationInts ints{};
  // Every channel is scaled before anything is sent, so a single out-of-range value sends no
  // command at all.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto scaled = CalibrationToInt(values[i], FDevice.CalibFactorFloatToInt());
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
  // ptESP stores the calibration as NVS blob 0, zero-padded to one FHR slice's size; other peers
  // get it at the FRAM calibration address.
  if (FDevice.PeerType() == ptESP) {
    block.resize(kFHRSliceBlockSize, 0);
    cmd = BuildNVSWriteBlobCmd(0, block);
  } else {
    cmd = BuildFRAMWriteCmd(kFRAMCalibrationAddress, block);
  }
  const std::string hex = BytesToHex(cmd);
  LogInfo("SetCalibrationData {" + hex + "}");
  if (FDevice.DeviceWrite(wire_bytes::AsString(cmd))) return true;
  LogError("SetCalibrationData failed cmd=" + hex);
  return false;
}

bool TCardBlocks::SetCalibrationDataString(const std::string& Data) {
  std::string error;
  // The text is scaled with the same factor, and the integers are turned back into doubles here
  // only to pass through SetCalibrationData, which scales them again and checks their range.
  const auto ints = ParseCalibrationText(Data, FDevice.CalibFactorFloatToInt(), "TVQ_BaseDevice.SetCalibrationDataString", error);
  if (!ints) {
    log::Error(FLogId, error);
    return false;
  }
  TCalibrationValues values{};
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>((*ints)[i]) / FDevice.CalibFactorFloatToInt();
  return SetCalibrationData(values);
}

// ---- FHR settings ----

bool TCardBlocks::SetFHRData(const TFHRSettings& settings) {
  // Slices are numbered from 1: on ptColdfire slice n lies kFRAMSliceSize * n bytes after the
  // calibration address, and other peers use NVS blob n. The first failing write stops the loop,
  // and the slices before it stay written.
  for (int slice = 1; slice <= kFHRSlices; ++slice) {
    const auto block = FHRSliceBlock(settings, slice);
    const TCommand cmd = FDevice.PeerType() == ptColdfire
                             ? BuildFRAMWriteCmd(kFRAMCalibrationAddress + kFRAMSliceSize * slice, block)
                             : BuildNVSWriteBlobCmd(static_cast<std::uint8_t>(slice), block);
    if (!FDevice.DeviceWrite(wire_bytes::AsString(cmd))) {
      LogError("SetFHRData failed cmd=" + BytesToHex(cmd));
      return false;
    }
  }
  return true;
}

bool TCardBlocks::SetFHRDataString(const std::string& Data) {
  std::string error;
  const auto settings = ParseFHRSettingsText(Data, error);
  if (!settings) {
    LogError("SetFHRDataString failed " + error);
    return false;
  }
  return SetFHRData(*settings);
}

bool TCardBlocks::ReadFHRData(TVQ_CommandSender* Sender) {
  const int c = FFHRReadCount;
  // Counts 0 to 3 request slices 1 to 4; any other count resets the read, so the next call starts
  // at slice 1.
  if (c < 0 || c > 3) {
    LogError("ReadFHRData failed: invalid FHRReadCount=" + std::to_string(c));
    FFHRReadCount = 0;
    FFHRReadCountLast = -1;
    return false;
  }
  FFHRSender = Sender;
  const auto slice = static_cast<std::uint8_t>(c + 1);
  const TCommand cmd = FDevice.PeerType() == ptESP ? BuildNVSReadBlobCmd(slice) : BuildReadFHRSliceCmd(slice);
  // Asking again for the slice just requested means its answer did not come. A delay of 1 ms is
  // what a run-out delay still awaiting its answer reports, so that delay is ended to let the
  // repeat go out.
  if (c == FFHRReadCountLast) {
    LogInfo("ReadFHRData repeat FHRReadCount=" + std::to_string(c));
    if (FDevice.GetDelayNextCmdMs() == 1) EndCommandDelay();
  }
  // A null Sender sends nothing and returns false, yet the count is still recorded as the last one
  // requested.
  const bool accepted = Sender != nullptr && IsSuccess(Sender->SendCommand(wire_bytes::AsString(cmd)));
  FFHRReadCountLast = c;
  return accepted;
}

// The read is over: a later ReadFHRData starts at slice 1 again.
std::string TCardBlocks::FHRResultLine(const char* logText) {
  const std::string line = "7902; " + FHRSettingsText(FFHRReadSettings, FDevice.FormatSettings().DecimalSeparator);
  LogInfo(logText + line);
  FFHRReadCount = 0;
  FFHRReadCountLast = -1;
  return line;
}

std::string TCardBlocks::Check7902Report(const std::string& BinaryString) {
  const auto data = wire_bytes::AsBytes(BinaryString);
  const int first = data.empty() ? -1 : data[0];
  // A first byte of 0xFF is empty flash. Cards with hard-feature bit 0x4000 ask for the same slice
  // again, because FFHRReadCount is left unchanged; other cards report default settings.
  if (first == 0xFF) {
    if ((FDevice.Card().HardFeature() & 0x4000) != 0) {
      LogInfo("Check7902Report repeat read " + std::to_string(FFHRReadCount));
      EndCommandDelay();
      FDevice.ReadFHRData(FFHRSender);
      return {};
    }
    FFHRReadSettings = TFHRSettings{};
    const std::string line = FHRResultLine("Check7902Report empty Flash Result=");
    EndCommandDelay();
    return line;
  }
  // A first byte from 1 to kFHRSlices numbers the slice. Slice 1 clears the collected settings,
  // each slice is merged in, and the last one produces the line. For any other slice the count
  // becomes that number: slice 2 sets it to 2, so ReadFHRData asks for slice 3.
  if (first >= 1 && first <= kFHRSlices) {
    EndCommandDelay();
    if (first == 1) FFHRReadSettings = TFHRSettings{};
    TakeFHRSlice(FFHRReadSettings, first, data);
    if (first == kFHRSlices) return FHRResultLine("Check7902Report Result=");
    FFHRReadCount = first;
    LogInfo("Check7902Report next read " + std::to_string(first));
    FDevice.ReadFHRData(FFHRSender);
    return {};
  }
  std::string line;
  // For any other first byte, the read counts as empty FRAM with default settings when every byte
  // after the first is zero, or when there is none. Otherwise the raw data goes out as 8-digit hex
  // words, each made of four big-endian bytes counted from the first byte; a tail under four bytes
  // is dropped, so 10 bytes give two words.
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

bool TCardBlocks::ReadFlash() {
  // Only CDC and remote devices on a ptColdfire card with firmware above 18 can read the flash.
  // Each refusal returns false without touching the read's state.
  if (FDevice.DevType() != VQ_CDC && FDevice.DevType() != VQ_Remote) {
    LogInfo("ReadFlash not supported for device type " + DeviceTypeName(FDevice.DevType()));
    return false;
  }
  if (const TVQ_PeerType peer = FDevice.PeerType(); peer != ptColdfire) {
    std::string name = std::to_string(peer);
    PeerTypeName(peer, name);
    LogInfo("ReadFlash not supported for peer type " + name);
    return false;
  }
  if (FDevice.Card().FirmwareVersionNumber() <= 18) {
    LogInfo("ReadFlash not supported FirmwareVersion=" + std::to_string(FDevice.Card().FirmwareVersionNumber()));
    return false;
  }
  std::unique_lock<std::mutex> lock(FFlashLock);
  switch (FStatusReadFlash) {
    case 0: {
      // Starting over clears the tools buffer and the known serial number, so the block read
      // afterwards is the only source of both.
      FDevice.ToolsBuffer().Clear();
      FDevice.ToolsBuffer().BufferCleared();
      FDevice.Card().ForgetSerialNumber();
      FFlashVariables.clear();
      FReadFlashBlockSize = kFlashBlockSize;
      const TCommand cmd = BuildFlashReadCmd(kFlashAddress, static_cast<std::uint8_t>(kFlashBlockSize));
      FStatusReadFlash = 1;
      // The status is set to 1 before the write, so a re-entry from the reader thread during the
      // write finds the request already sent.
      FTickReadFlash = FClock.NowMs();
      // The transport may take its own locks when writing and re-enters here from its thread.
      lock.unlock();
      if (FDevice.DeviceWrite(wire_bytes::AsString(cmd))) return true;
      lock.lock();
      // After a failed write the status goes back to 0, so the next call sends the read again.
      FStatusReadFlash = 0;
      LogError("ReadFlash Block1 failed: ErrorCode=" + ResultName(FDevice.ErrorCode()));
      return false;
    }
    case 1:
      return ReadFlashEvaluate(FDevice.ToolsBuffer().Amount());
    case 2: {
      const std::int32_t amount = FDevice.ToolsBuffer().Amount();
      // A partial amount keeps waiting until kFlashTimeoutMs has passed since the send. Sent at
      // tick 5000 and still short at tick 6001, 1001 > 1000 fails the read; the unsigned
      // subtraction also holds across a tick wrap.
      if (amount >= FReadFlashBlockSize) {
        FStatusReadFlash = 1;
        return ReadFlashEvaluate(amount);
      }
      if (FClock.NowMs() - FTickReadFlash > kFlashTimeoutMs) {
        FStatusReadFlash = 0;
        LogError("ReadFlash wait Failed Amount=" + std::to_string(amount) + ", requested=" +
                 std::to_string(FReadFlashBlockSize));
        return false;
      }
      LogInfo("ReadFlash wait again, Amount=" + std::to_string(amount));
      return true;
    }
    // Status 3 (done) and any other value: there is nothing more to do.
    default:
      return true;
  }
}

// Expects FFlashLock to be held and the status to be 1.
bool TCardBlocks::ReadFlashEvaluate(std::int32_t amount) {
  // An empty buffer means the answer is still on its way, so the read moves to waiting; a buffer
  // some bytes short of a block fails it.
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
  // When more than one full block has gathered, only the newest is kept; leftover bytes under a
  // block stay in the buffer.
  while (FDevice.ToolsBuffer().Amount() >= FReadFlashBlockSize) {
    std::string next = FDevice.ToolsBuffer().ReadAnsiString(static_cast<std::uint32_t>(FReadFlashBlockSize));
    if (next.empty()) break;
    block = std::move(next);
  }
  if (block.empty()) {
    FStatusReadFlash = 0;
    return false;
  }
  FStatusReadFlash = 3;
  FFlashVariables = block;
  // The serial number is the big-endian 32-bit word at offset 48 of the 76-byte block.
  const std::uint32_t serial = wire_bytes::LoadBE32(wire_bytes::AsBytes(block).data() + 48);
  FDevice.Card().StoreFlashSerialNumber(serial);
  LogInfo("ReadFlash SerialNumber=" + IntToHex(serial, 8));
  return true;
}

std::string TCardBlocks::FlashVariables() const {
  std::lock_guard<std::mutex> lock(FFlashLock);
  return FFlashVariables;
}

}  // namespace vq

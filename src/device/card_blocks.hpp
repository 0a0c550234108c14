// The card's data blocks: writing the calibration and the FHR settings, reading the FHR
// settings slice by slice through the report device's command queue, and reading the serial
// number from the card's flash. The writes and the reads go through the device that owns
// this part; a transport may override the device's ReadFHRData, so a slice requested from
// here goes through the device as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/device_clock.hpp"
#include "protocol/calibration_fhr.hpp"

namespace vq {

class TVQ_BaseDevice;
class TVQ_CommandSender;

class TCardBlocks {
 public:
  static constexpr std::int32_t kFlashBlockSize = 76;
  static constexpr std::uint32_t kFlashAddress = 0x7F000;
  static constexpr std::uint32_t kFlashTimeoutMs = 1000;

  TCardBlocks(TVQ_BaseDevice& device, int logId, const TVQ_Clock& clock)
      : FDevice(device), FLogId(logId), FClock(clock) {}
  TCardBlocks(const TCardBlocks&) = delete;
  TCardBlocks& operator=(const TCardBlocks&) = delete;

  // ---- calibration and FHR settings ----
  bool SetCalibrationData(const TCalibrationValues& values);
  bool SetCalibrationDataString(const std::string& Data);
  bool SetFHRData(const TFHRSettings& settings);
  bool SetFHRDataString(const std::string& Data);
  // Requests the next slice of the FHR settings through Sender.
  bool ReadFHRData(TVQ_CommandSender* Sender);
  // The report line for the data of a 7902 report; empty while more slices follow.
  std::string Check7902Report(const std::string& BinaryString);
  const TFHRSettings& FHRReadSettings() const { return FFHRReadSettings; }
  int FHRReadCount() const { return FFHRReadCount; }
  int FHRReadCountLast() const { return FFHRReadCountLast; }

  // ---- flash read of the serial number ----
  // One step of the read; true while it runs or is done.
  bool ReadFlash();
  int StatusReadFlash() const { return FStatusReadFlash; }
  std::string FlashVariables() const;

 private:
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  bool ReadFlashEvaluate(std::int32_t amount);
  std::string FHRResultLine(const char* logText);
  void EndCommandDelay();

  TVQ_BaseDevice& FDevice;
  const int FLogId;
  const TVQ_Clock& FClock;

  // The FHR read: started by an export and carried on by the report device, both on the
  // caller's thread under the source's gate.
  TVQ_CommandSender* FFHRSender = nullptr;
  int FFHRReadCount = 0;
  int FFHRReadCountLast = -1;
  TFHRSettings FFHRReadSettings{};

  // Guards the flash-read state machine: the caller starts it, the reader thread re-enters it.
  mutable std::mutex FFlashLock;
  std::int32_t FReadFlashBlockSize = kFlashBlockSize;  // guarded by FFlashLock
  std::atomic<int> FStatusReadFlash{0};                // written under FFlashLock
  std::uint32_t FTickReadFlash = 0;                    // guarded by FFlashLock
  std::string FFlashVariables;                         // guarded by FFlashLock
};

}  // namespace vq

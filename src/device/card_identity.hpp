// What the connected card told about itself: serial number, firmware and FPGA versions,
// hardware features. The transport's reader thread and the report device on the caller's
// thread both set and read it; the numbers are atomics, the texts and pairs sit behind FLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

class TCardIdentity {
 public:
  // peerType is the device's: what a firmware or FPGA version means depends on the card's kind.
  TCardIdentity(int logId, const std::atomic<TVQ_PeerType>& peerType) : FLogId(logId), FPeerType(peerType) {}

  // -1 while unknown.
  std::int32_t SerialNumber() const { return FSerialNumber; }
  // The card said its serial number (a report, the flash read).
  bool SerialNumberRead() const { return FSerialNumberRead; }
  // As the card said it; logged where it changes.
  void SetSerialNumber(std::int32_t Value);
  // What is known before the card says anything (the USB descriptor): not counted as read.
  void PresetSerialNumber(std::int32_t Value) { FSerialNumber = Value; }
  // The flash read starts over, and its result, logged by the read.
  void ForgetSerialNumber();
  void StoreFlashSerialNumber(std::uint32_t Value);

  std::int32_t FirmwareVersionNumber() const { return FFirmwareVersionNumber; }
  void SetFirmwareVersionNumber(std::int32_t Value);
  // A ptESP card's firmware version as major.minor; -1.-1 while unknown.
  void SetESPFirmwareVersion(std::int32_t aMajor, std::int32_t aMinor);
  void GetESPFirmwareVersion(std::int32_t& aMajor, std::int32_t& aMinor) const;
  // The layout of a ptESP card's transmit reports, from its firmware version (255: not known).
  std::uint8_t FlagVersion() const { return FFlagVersion; }

  // "YYMMDD.CC"; the FPGA type follows from it.
  void SetFPGAVersion(const std::string& Value);
  std::string FPGAVersion() const;
  TVQ_FPGAType FPGAType() const { return FFPGAType; }

  void SetHardFeature(std::uint16_t Value);
  // Sets the 16-bit feature word from the low half too.
  void SetHardFeature32(std::uint32_t Value);
  std::uint16_t HardFeature() const { return FHardFeature; }
  std::uint32_t HardFeature32() const { return FHardFeature32; }

 private:
  void LogInfo(const std::string& text) const;

  const int FLogId;
  const std::atomic<TVQ_PeerType>& FPeerType;
  std::atomic<std::int32_t> FSerialNumber{-1};
  std::atomic<bool> FSerialNumberRead{false};
  std::atomic<std::int32_t> FFirmwareVersionNumber{0};
  std::atomic<std::uint8_t> FFlagVersion{255};
  std::atomic<std::uint16_t> FHardFeature{0};
  std::atomic<std::uint32_t> FHardFeature32{0};

  // Guards the FPGA version and the ESP version pair: each changes as a whole.
  mutable std::mutex FLock;
  std::string FFPGAVersion;                         // guarded by FLock
  std::atomic<TVQ_FPGAType> FFPGAType{ft_unknown};  // written under FLock with FFPGAVersion
  std::int32_t FFirmwareVersionMajor = -1;          // guarded by FLock
  std::int32_t FFirmwareVersionMinor = -1;          // guarded by FLock
};

}  // namespace vq

// The network card reached through its companion library (connection string "TRN:/<address>").
// The library speaks to the card; this device pings the card, opens and starts a job through
// the library, and hands the values it delivers to the report device one at a time, each
// described by the measurement header word 0x3900. Commands are never sent to this card.
//
// Threads: only the caller's thread (the source's gate) opens, reads and closes; the device
// starts no thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/base_device.hpp"
#include "device/value_source.hpp"
#include "transport/trn/trn_lib.hpp"

namespace vq {

class TVQ_TRNDevice final : public TVQ_BaseDevice, public TVQ_ValueSource {
 public:
  static constexpr std::uint32_t kPingTimeoutMs = 1500;
  static constexpr std::uint16_t kHeader = 0x3900;

  // Throws ETRNLibException when the companion library or one of its functions is missing.
  TVQ_TRNDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent, std::string address);
  ~TVQ_TRNDevice() override;

  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  // Never reached: the source's command check refuses every command for this card.
  bool DeviceWrite(const std::string& Data) override;
  // The library reports a lost card through its results; there is nothing to look at here.
  void CheckDeviceClosed() override {}
  std::string GetDeviceIP() override { return FIP; }

  TVQ_Result GetValue(std::optional<double>& value) override;
  std::uint16_t ValueHeader() const override { return FTRNHeader; }

  std::string ToString() const;
  std::int32_t LastLibError() const { return FLastError; }

 private:
  // The device's error state from a result of the library.
  void SetLibError(std::uint8_t code, const char* step);

  const std::string FIP;
  std::unique_ptr<TTRNLib> FtrnLib;
  std::uint16_t FTRNHeader = kUnknownHeader;
  std::int32_t FLastError = 0;
};

}  // namespace vq

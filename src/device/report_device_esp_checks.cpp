// Supervision of a ptESP card's stream: the FPGA millisecond counter must advance by one
// measurement interval per measurement, older firmware needs 100 ms stamps made from that
// counter, a card sending only heartbeats has lost its reference, and version reports set
// the card's identity.
#include <memory>

#include "device/report_device.hpp"
#include "protocol/bytes.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Firmware above this marks the end of the measurement interval with its FPGA time.
constexpr int kIntervalEndFirmware = 110;
// From this firmware on the card sends its own 100 ms stamps.
constexpr int kOwnStampsFirmware = 114;
constexpr std::uint32_t kMaxGeneratedStampInterval = 100;
constexpr std::uint8_t kRawDataType = 0x60;

}  // namespace

void TVQ_ReportDevice::ResetReceiveTicks() {
  FFirstReceiveTicks = 0;
  FReceiveTicksTimestamp = 0;
  FReceiveTicksMeasuremnt = 0;
}

TVQ_ReportDevice::TMeasCheck TVQ_ReportDevice::CheckESP_TRVMeasurement(const TTransmitReport& trv,
                                                                     std::uint32_t a, std::uint32_t& f,
                                                                     std::string& errorText) {
  const std::uint8_t t = trv.Header.Type;
  f = trv.Header.FPGA;
  if (!IsBinFile() && FVersion.FVersion == -1) return TMeasCheck::mcNoVersion;
  FReceiveTicksMeasuremnt = Ticks();
  FRefClockErrorSend = false;

  if (FLastMeasMode == 255) {
    FLastMeasMode = t;
  } else if (t != FLastMeasMode) {
    Log(".ModeRate changed " + IntToHex(FLastMeasMode, 2) + " -> " + IntToHex(t, 2));
    FLastFPGA = -1;
    FLastMeasMode = t;
  }
  if (FTRVMeasIntervalEnd && FVersion.FVersion < kOwnStampsFirmware) FDevice100ms = trv.Header.Flags;
  if (t == kRawDataType) f = f == 0 ? kFPGATimeModulo - 1 : f - 1;

  if (IsBinFile() && FVersion.FVersion == -1) {
    if ((f + 1) % a == 0) {
      FTRVMeasIntervalEnd = true;
      FVersion.FVersion = kOwnStampsFirmware;
      Log(".FileData interval end, version " + std::to_string(FVersion.FVersion));
    } else if (f % a != 0) {
      FTRVMeasIntervalEnd = false;
      FVersion.FVersion = kIntervalEndFirmware;
      Log(".FileData interval start, version " + std::to_string(FVersion.FVersion));
    }
  }

  if (FLastFPGA == -1) {
    const bool onGrid = FTRVMeasIntervalEnd ? (f + 1) % a == 0 : f % a == 0;
    if (!onGrid) {
      errorText = "FPGA time Error, expected=" + std::to_string(f - f % a) + " found=" + std::to_string(f);
      LogErr("." + errorText + " ms=" + std::to_string(a) + " aInt=" + std::to_string(f % a));
    }
  } else {
    const auto expected = static_cast<std::uint32_t>((FLastFPGA + a) % kFPGATimeModulo);
    if (f != expected) {
      errorText = "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(f);
      LogErr("." + errorText);
    }
  }
  FLastFPGA = f;
  return TMeasCheck::mcAccept;
}

std::optional<TVQ_ReportDevice::TGeneratedStamp> TVQ_ReportDevice::ESPGenerateTimestamps(std::uint32_t f,
                                                                                        std::uint32_t a) {
  if (FVersion.FVersion >= kOwnStampsFirmware || a > kMaxGeneratedStampInterval) return std::nullopt;
  if (!FTRVMeasIntervalEnd) {
    const auto d = static_cast<std::uint32_t>(
        ((static_cast<std::int64_t>(f) - FOffsetFPGA) % kFPGATimeModulo + kFPGATimeModulo) % kFPGATimeModulo);
    FDevice100ms += d / 100;
    FOffsetFPGA = f - f % 100;
    if (f % 100 == 0) return TGeneratedStamp{FDevice100ms, true};
  } else if ((f + 1) % 100 == 0) {
    return TGeneratedStamp{FDevice100ms + 1, false};
  }
  return std::nullopt;
}

bool TVQ_ReportDevice::CheckESP_Timestamp(const TTransmitReport& trv) {
  const std::uint32_t c = trv.Header.Flags;
  const std::uint32_t f = trv.Header.FPGA;
  FDevice100ms = c;
  FDeviceMs = 100 * static_cast<std::int64_t>(c) + f % 100;
  FOffsetFPGA = f - f % 100;
  if (f % 100 != 0) {
    Log(".CheckESP_Timestamp ersten timestamp ignorieren: FPGA=" + std::to_string(f) + " Counter=" + std::to_string(c));
    FLastFPGA = -1;
    return false;
  }
  FDevice->UpdateRunningSince(FDeviceMs);
  if (FTimestampSeen || FDeviceMs != 0) {
    FReceiveTicksTimestamp = Ticks();
    FRefClockErrorSend = false;
  } else {
    // A first stamp at device time 0: the card has just powered up without its reference.
    FPowerUpNoReference = true;
  }
  FTimestampSeen = true;
  NotifyFileTimestamp();
  return true;
}

TVQ_ReportDevice::TVersionCheck TVQ_ReportDevice::CheckESP_Version(const TTransmitReport& trv, std::string& text) {
  std::vector<std::uint8_t> payload{0x70, 0x01};
  const auto textPayload = TransmitTextPayload(trv);
  payload.insert(payload.end(), textPayload.begin(), textPayload.end());
  if (!ESPExtractFirmware(payload, FDevice->HardFeature(), FVersion, TVersionLog{FLogId, FDbgTag})) {
    Log(".ESPGetReport invalid version string -> send cmd");
    WriteToDevice(std::string(1, '\x01'));
    return TVersionCheck::vcDrop;
  }
  if (FVersion.FVersionUser != TVQ_BaseDevice::kNoUser)
    FDevice->SetCFUserID(static_cast<std::uint8_t>(FVersion.FVersionUser));
  FDevice->SetESPFirmwareVersion(FVersion.FMajor, FVersion.FMinor);
  FDevice->SetFirmwareVersionNumber(FVersion.FVersion);
  FTRVMeasIntervalEnd = FVersion.FVersion > kIntervalEndFirmware;
  if (!FVersion.FFPGAVersion.empty()) FDevice->SetFFPGAVersion(FVersion.FFPGAVersion);
  if (FVersion.FVersionSerialNumber != -1) {
    FDevice->SetSerialNumberValue(static_cast<std::int32_t>(FVersion.FVersionSerialNumber));
    if (FDeviceInfoList != nullptr) {
      const std::uint32_t feature = FDevice->HardFeature32() != 0 ? FDevice->HardFeature32() : FDevice->HardFeature();
      auto info = std::make_unique<TVQ_DeviceInfo>(static_cast<std::uint32_t>(FVersion.FVersionSerialNumber), ptESP,
                                                   feature);
      info->FIPAddress = FVersion.FVersionIP;
      FDeviceInfoList->AddInfo(std::move(info));
    }
  }
  FVersionReceived = true;
  text = ESPVersionReportText(FVersion);
  return TVersionCheck::vcDeliver;
}

bool TVQ_ReportDevice::CheckESP_Heartbeat(std::string& text) {
  if (FRefClockErrorSend || FRefClockError) return false;
  const std::uint32_t now = Ticks();
  auto old = [&](std::uint32_t t) { return t == 0 || now - t > kHeartbeatSilenceMs; };
  const bool seen = FReceiveTicksTimestamp != 0 || FReceiveTicksMeasuremnt != 0;
  const bool silent = seen ? old(FReceiveTicksTimestamp) && old(FReceiveTicksMeasuremnt)
                           : FFirstReceiveTicks != 0 && now - FFirstReceiveTicks > kHeartbeatSilenceMs;
  if (!silent) return false;
  text = FPowerUpNoReference ? "Device does not send measurement data: Please check reference clock and re-power!"
                             : "Device does not send measurement data: Please check reference!";
  LogErr(".CheckESP_Heartbeat " + text);
  FRefClockErrorSend = true;
  ResetReceiveTicks();
  return true;
}

}  // namespace vq

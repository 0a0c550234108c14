// Supervision of a ptESP card's stream: the FPGA millisecond counter must advance by one
// measurement interval per measurement, older firmware needs 100 ms stamps made from that
// counter, a card sending only heartbeats has lost its reference, and version reports set
// the card's identity.
#include <memory>

#include "device/report_device_framers.hpp"
#include "protocol/bytes.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// Firmware above this marks the end of the measurement interval with its FPGA time.
constexpr int kIntervalEndFirmware = 110;
// From this firmware on the card sends its own 100 ms stamps.
constexpr int kOwnStampsFirmware = 114;
// Checks each measurement's FPGA counter against the interval grid or against the previous counter
// plus one interval, and reports a gap as an FPGA time error. Below kOwnStampsFirmware,
// ESPGenerateTimestamps derives 100 ms stamps from the counter and the device's 100 ms counter,
// which CheckESP_Timestamp sets from real stamps. Measurements and stamps set the receive tick
// fields and ResetReceiveTicks clears them; CheckESP_Heartbeat uses them to warn once when only
// heartbeats arrive for kHeartbeatSilenceMs. CheckESP_Version applies the parsed version to the
// card and sets FTRVMeasIntervalEnd, which decides whether a counter marks the start or the end of
// its interval.
constexpr std::uint32_t kMaxGeneratedStampInterval = 100;
constexpr std::uint8_t kRawDataType = 0x60;

}  // namespace

// A zero tick means nothing received, and the heartbeat check treats it as old.
void TVQ_EspFramer::ResetReceiveTicks() {
  FFirstReceiveTicks = 0;
  FReceiveTicksTimestamp = 0;
  FReceiveTicksMeasuremnt = 0;
}

TVQ_EspFramer::TMeasCheck TVQ_EspFramer::CheckESP_TRVMeasurement(const TTransmitReport& trv,
                                                                     std::uint32_t a, std::uint32_t& f,
                                                                     std::string& errorText) {
  const std::uint8_t t = trv.Header.Type;
  f = trv.Header.FPGA;
  // Live data needs the version first because it sets the counter convention; replays go on
  // without it.
  if (!FContext.IsBinFile() && FContext.Version().FVersion == -1) return TMeasCheck::mcNoVersion;
  FReceiveTicksMeasuremnt = FContext.Ticks();
  FRefClockErrorSend = false;

  // 255 means no type seen yet; a change of type restarts the counter chain.
  if (FLastMeasMode == 255) {
    FLastMeasMode = t;
  } else if (t != FLastMeasMode) {
    FContext.Log(".ModeRate changed " + IntToHex(FLastMeasMode, 2) + " -> " + IntToHex(t, 2));
    FLastFPGA = -1;
    FLastMeasMode = t;
  }
  // With interval-end counters below kOwnStampsFirmware, the header's Flags field sets the 100 ms
  // counter.
  if (FTRVMeasIntervalEnd && FContext.Version().FVersion < kOwnStampsFirmware) FContext.SetDevice100ms(trv.Header.Flags);
  // The raw data counter is moved back by one with wrap, so f 0 becomes 19999 and f 500 becomes
  // 499.
  if (t == kRawDataType) f = f == 0 ? kFPGATimeModulo - 1 : f - 1;

  if (FContext.IsBinFile() && FContext.Version().FVersion == -1) {
    // With a 10 ms interval, f 99 selects interval end and kOwnStampsFirmware, and f 105 selects
    // interval start and kIntervalEndFirmware. f 100 fits the start grid, so the version stays
    // unknown.
    if ((f + 1) % a == 0) {
      FTRVMeasIntervalEnd = true;
      FContext.Version().FVersion = kOwnStampsFirmware;
      FContext.Log(".FileData interval end, version " + std::to_string(FContext.Version().FVersion));
    } else if (f % a != 0) {
      FTRVMeasIntervalEnd = false;
      FContext.Version().FVersion = kIntervalEndFirmware;
      FContext.Log(".FileData interval start, version " + std::to_string(FContext.Version().FVersion));
    }
  }

  // Without a predecessor only the grid is checked; at interval start with 10 ms, f 1234 reports
  // expected 1230.
  if (FLastFPGA == -1) {
    const bool onGrid = FTRVMeasIntervalEnd ? (f + 1) % a == 0 : f % a == 0;
    if (!onGrid) {
      errorText = "FPGA time Error, expected=" + std::to_string(f - f % a) + " found=" + std::to_string(f);
      FContext.LogErr("." + errorText + " ms=" + std::to_string(a) + " aInt=" + std::to_string(f % a));
    }
  } else {
    // A previous counter of 19995 with 10 ms expects 5.
    const auto expected = static_cast<std::uint32_t>((FLastFPGA + a) % kFPGATimeModulo);
    if (f != expected) {
      errorText = "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(f);
      FContext.LogErr("." + errorText);
    }
  }
  // The counter is kept even after an error, so one gap is reported once and not on every
  // following measurement.
  FLastFPGA = f;
  return TMeasCheck::mcAccept;
}

std::optional<TVQ_EspFramer::TGeneratedStamp> TVQ_EspFramer::ESPGenerateTimestamps(std::uint32_t f,
                                                                                        std::uint32_t a) {
  // Stamps are made only for firmware below kOwnStampsFirmware and intervals of at most 100 ms.
  if (FContext.Version().FVersion >= kOwnStampsFirmware || a > kMaxGeneratedStampInterval) return std::nullopt;
  if (!FTRVMeasIntervalEnd) {
    // The distance from the last 100 ms base, wrapped into 0..19999, advances the 100 ms counter;
    // base 19900 and f 100 give d 200 and add 2.
    const auto d = static_cast<std::uint32_t>(
        ((static_cast<std::int64_t>(f) - FOffsetFPGA) % kFPGATimeModulo + kFPGATimeModulo) % kFPGATimeModulo);
    FContext.SetDevice100ms(FContext.Device100ms() + d / 100);
    FOffsetFPGA = f - f % 100;
    if (f % 100 == 0) return TGeneratedStamp{FContext.Device100ms(), true};
  } else if ((f + 1) % 100 == 0) {
    return TGeneratedStamp{FContext.Device100ms() + 1, false};
  }
  return std::nullopt;
}

bool TVQ_EspFramer::CheckESP_Timestamp(const TTransmitReport& trv) {
  const std::uint32_t c = trv.Header.Flags;
  const std::uint32_t f = trv.Header.FPGA;
  FContext.SetDevice100ms(c);
  // Counter 57 and FPGA 1200 give 5700 ms.
  const std::int64_t deviceMs = 100 * static_cast<std::int64_t>(c) + f % 100;
  FContext.SetDeviceMs(deviceMs);
  FOffsetFPGA = f - f % 100;
  // A stamp off the 100 ms boundary still sets the counters but is not delivered and breaks the
  // counter chain.
  if (f % 100 != 0) {
    FContext.Log(".CheckESP_Timestamp ersten timestamp ignorieren: FPGA=" + std::to_string(f) + " Counter=" + std::to_string(c));
    FLastFPGA = -1;
    return false;
  }
  FContext.Device().Counters().UpdateRunningSince(deviceMs);
  if (FTimestampSeen || deviceMs != 0) {
    FReceiveTicksTimestamp = FContext.Ticks();
    FRefClockErrorSend = false;
  } else {
    // A first stamp at device time 0: the card has just powered up without its reference.
    FPowerUpNoReference = true;
  }
  FTimestampSeen = true;
  FContext.NotifyFileTimestamp();
  return true;
}

TVQ_EspFramer::TVersionCheck TVQ_EspFramer::CheckESP_Version(const TTransmitReport& trv, std::string& text) {
  TVQ_BaseDevice& device = FContext.Device();
  TVQ_VersionFields& version = FContext.Version();
  std::vector<std::uint8_t> payload{0x70, 0x01};
  const auto textPayload = TransmitTextPayload(trv);
  payload.insert(payload.end(), textPayload.begin(), textPayload.end());
  if (!ESPExtractFirmware(payload, device.Card().HardFeature(), version, FContext.VersionLog())) {
    FContext.Log(".ESPGetReport invalid version string -> send cmd");
    // On failure one command byte is written to the device and the report is dropped.
    FContext.WriteToDevice(std::string(1, '\x01'));
    return TVersionCheck::vcDrop;
  }
  if (version.FVersionUser != TVQ_BaseDevice::kNoUser) device.SetCFUserID(static_cast<std::uint8_t>(version.FVersionUser));
  device.Card().SetESPFirmwareVersion(version.FMajor, version.FMinor);
  device.Card().SetFirmwareVersionNumber(version.FVersion);
  // Firmware above kIntervalEndFirmware marks interval ends, which changes the counter checks and
  // stamp generation.
  FTRVMeasIntervalEnd = version.FVersion > kIntervalEndFirmware;
  if (!version.FFPGAVersion.empty()) device.Card().SetFPGAVersion(version.FFPGAVersion);
  if (version.FVersionSerialNumber != -1) {
    device.Card().SetSerialNumber(static_cast<std::int32_t>(version.FVersionSerialNumber));
    if (TVQ_DeviceInfoList* list = FContext.DeviceInfoList(); list != nullptr) {
      // The 32-bit hardware feature is used when non-zero, otherwise the shorter one.
      const std::uint32_t feature = device.Card().HardFeature32() != 0 ? device.Card().HardFeature32() : device.Card().HardFeature();
      auto info = std::make_unique<TVQ_DeviceInfo>(static_cast<std::uint32_t>(version.FVersionSerialNumber), ptESP,
                                                   feature);
      info->FIPAddress = version.FVersionIP;
      list->AddInfo(std::move(info));
    }
  }
  // After this, ProcessMessage ignores further version reports.
  FContext.SetVersionReceived(true);
  text = ESPVersionReportText(version);
  return TVersionCheck::vcDeliver;
}

bool TVQ_EspFramer::CheckESP_Heartbeat(std::string& text) {
  // FRefClockErrorSend stays set until a measurement or stamp arrives, so the warning comes at
  // most once, and a known reference error suppresses it.
  if (FRefClockErrorSend || FRefClockError) return false;
  const std::uint32_t now = FContext.Ticks();
  // The unsigned difference stays correct across a wrap of the tick counter.
  auto old = [&](std::uint32_t t) { return t == 0 || now - t > kHeartbeatSilenceMs; };
  const bool seen = FReceiveTicksTimestamp != 0 || FReceiveTicksMeasuremnt != 0;
  // With neither kind received yet, silence counts from the first report; a first report at 1000
  // and now 6500 is silent.
  const bool silent = seen ? old(FReceiveTicksTimestamp) && old(FReceiveTicksMeasuremnt)
                           : FFirstReceiveTicks != 0 && now - FFirstReceiveTicks > kHeartbeatSilenceMs;
  if (!silent) return false;
  text = FPowerUpNoReference ? "Device does not send measurement data: Please check reference clock and re-power!"
                             : "Device does not send measurement data: Please check reference!";
  FContext.LogErr(".CheckESP_Heartbeat " + text);
  FRefClockErrorSend = true;
  // Clearing the ticks restarts the silence timing from the next report read.
  ResetReceiveTicks();
  return true;
}

}  // namespace vq

/*
 * Records what the card reports about itself and logs each change. The numbers are swapped
 * atomically so that a repeated value logs nothing, and the FPGA version and the ESP version pair
 * are replaced under FLock. Setting the FPGA version also derives the FPGA type from its date and
 * the firmware version. Setting the firmware version on a ptESP card derives the flag version.
 */
#include "device/card_identity.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"

namespace vq {

namespace {

// Digits of text[from, from + count) as a number in the given base; false when any is not a digit.
bool ParsePart(const std::string& text, std::size_t from, std::size_t count, int base, int& value) {
  // The isxdigit check rejects a sign that from_chars would accept, and the end check rejects a
  // part parsed only partly: "1A" in base 10 stops after "1" and fails.
  if (from + count > text.size()) return false;
  const char* first = text.data() + from;
  const char* last = first + count;
  if (!std::all_of(first, last, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  const auto [end, ec] = std::from_chars(first, last, value, base);
  return ec == std::errc() && end == last;
}

}  // namespace

// The texts read as the device's own: the log has always named the device.
void TCardIdentity::LogInfo(const std::string& text) const { log::Info(FLogId, "TVQ_BaseDevice." + text); }

void TCardIdentity::SetSerialNumber(std::int32_t Value) {
  // Only a changed value marks the number read and logs it. A preset equal to the reported number
  // therefore stays counted as not read.
  if (FSerialNumber.exchange(Value) == Value) return;
  FSerialNumberRead = true;
  LogInfo("SetSerialNumberValue " + IntToHex(static_cast<std::uint32_t>(Value), 8));
}

void TCardIdentity::ForgetSerialNumber() {
  FSerialNumber = -1;
  FSerialNumberRead = false;
}

void TCardIdentity::StoreFlashSerialNumber(std::uint32_t Value) {
  FSerialNumber = static_cast<std::int32_t>(Value);
  FSerialNumberRead = true;
}

void TCardIdentity::SetFirmwareVersionNumber(std::int32_t Value) {
  const std::int32_t old = FFirmwareVersionNumber.exchange(Value);
  if (old != Value) LogInfo("SetFirmwareVersionNumber old=" + std::to_string(old) + ", new=" + std::to_string(Value));
  // Firmware above 113 gives flag version 1, and 113 or below gives 0; non-ESP cards keep their
  // flag version.
  if (FPeerType == ptESP) FFlagVersion = Value > 113 ? 1 : 0;
}

void TCardIdentity::SetESPFirmwareVersion(std::int32_t aMajor, std::int32_t aMinor) {
  std::lock_guard<std::mutex> lock(FLock);
  // Either part changing is a new version (1.5 -> 1.6 must not keep 1.5).
  if (aMajor == FFirmwareVersionMajor && aMinor == FFirmwareVersionMinor) return;
  LogInfo("SetESPFirmwareVersion old=" + std::to_string(FFirmwareVersionMajor) + "." +
          std::to_string(FFirmwareVersionMinor) + " new=" + std::to_string(aMajor) + "." + std::to_string(aMinor));
  FFirmwareVersionMajor = aMajor;
  FFirmwareVersionMinor = aMinor;
}

void TCardIdentity::GetESPFirmwareVersion(std::int32_t& aMajor, std::int32_t& aMinor) const {
  std::lock_guard<std::mutex> lock(FLock);
  aMajor = FFirmwareVersionMajor;
  aMinor = FFirmwareVersionMinor;
}

void TCardIdentity::SetFPGAVersion(const std::string& Value) {
  std::lock_guard<std::mutex> lock(FLock);
  // The same text again changes nothing. An empty text is stored but keeps the previous FPGA type.
  if (Value == FFPGAVersion) return;
  FFPGAVersion = Value;
  if (Value.empty()) {
    LogInfo("SetFFPGAVersion: empty string");
    return;
  }
  FFPGAType = ft_unknown;
  if (Value == "FFFFFF.FF") {
    LogInfo("SetFFPGAVersion: empty FPGA");
    return;
  }
  // Parsed as YYMMDD.CC: two decimal digits each for year, month and day at 0, 2 and 4, and two
  // hex digits for the code at 7; the character at 6 is not checked. "210315.1A" gives year 21,
  // month 3, day 15 and code 26.
  int year = 0, month = 0, day = 0, code = 0;
  const bool ok = ParsePart(Value, 0, 2, 10, year) && ParsePart(Value, 2, 2, 10, month) &&
                  ParsePart(Value, 4, 2, 10, day) && ParsePart(Value, 7, 2, 16, code);
  if (!ok) {
    LogInfo("SetFFPGAVersion: illegal FPGA version " + Value);
    return;
  }
  LogInfo("SetFFPGAVersion: year=" + std::to_string(year));
  LogInfo("SetFFPGAVersion: month=" + std::to_string(month));
  LogInfo("SetFFPGAVersion: day=" + std::to_string(day));
  LogInfo("SetFFPGAVersion: code=" + std::to_string(code));
  const int currentYear = platform::LocalTimeNow().year;
  // A year after the current one is refused, and the type stays unknown.
  if (2000 + year > currentYear) {
    LogInfo("SetFFPGAVersion: illegal FPGA year " + Value + ", CurrentYear=" + std::to_string(currentYear));
    return;
  }
  if (month == 0 || month > 12) {
    LogInfo("SetFFPGAVersion: illegal FPGA month " + Value);
    return;
  }
  if (day == 0 || day > 31) {
    LogInfo("SetFFPGAVersion: illegal FPGA day " + Value);
    return;
  }
  // ptESP cards always get MicroSemi; other cards get it from firmware 73 with an FPGA year of 22
  // or later, and Altera otherwise.
  if (FPeerType == ptESP || (FFirmwareVersionNumber >= 73 && year >= 22))
    FFPGAType = ft_MicroSemi;
  else
    FFPGAType = ft_Altera;
  LogInfo("SetFFPGAVersion: FPGA type=" + FPGATypeName(FFPGAType.load()));
}

std::string TCardIdentity::FPGAVersion() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFPGAVersion;
}

void TCardIdentity::SetHardFeature(std::uint16_t Value) {
  const std::uint16_t old = FHardFeature.exchange(Value);
  if (old != Value) LogInfo("SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(Value, 4));
}

void TCardIdentity::SetHardFeature32(std::uint32_t Value) {
  FHardFeature32 = Value;
  const auto low = static_cast<std::uint16_t>(Value & 0xFFFF);
  // The 16-bit word is set, and logged, only when the low half differs from it.
  if (low != FHardFeature) SetHardFeature(low);
}

}  // namespace vq

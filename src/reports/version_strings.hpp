// The card's answer to the version command (report 7001) parsed into identity fields:
// firmware version and date, FPGA version, serial number, user number, hardware features
// and, for network cards, the IP address. ptColdfire and ptESP cards word the text
// differently, and recorded report-line files carry the ptColdfire form as a line.
//
// These are pure functions on a small value type; the report device keeps one
// TVQ_VersionFields and hands the results to its device (firmware number, FPGA version,
// serial number, hard feature, user number).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vq {

inline constexpr std::uint16_t kHardFeatureUnknown = 0x8000;

struct TVQ_VersionFields {
  std::string FVersionString;
  int FVersion = -1;
  int FMajor = -1;
  int FMinor = -1;
  std::string FMajorMinorStr;
  std::string FFirmwareDate;
  std::string FFPGAVersion;
  std::string FFWVersionString;
  std::uint16_t FHardFeature = kHardFeatureUnknown;
  std::string FHardFeatureString;
  std::int64_t FVersionSerialNumber = -1;  // 32-bit serial number, -1 = not known
  int FVersionUser = 255;
  std::string FVersionIP;

  void Reset() { *this = TVQ_VersionFields{}; }
  // Bit 0 clear and bit 1 set: the card measures counter (WQD) values only.
  bool IsWQDonly() const { return IsWQDonlyFeature(FHardFeature); }
  static bool IsWQDonlyFeature(std::uint16_t hardFeature) { return (hardFeature & 3) == 2; }
};

// Where the parsers write their log lines: the log id and the prefix of the caller
// ("TVQ_ReportDevice[<index>]"). The default logs nowhere.
struct TVersionLog {
  int LogId = -1;
  std::string_view Tag;
};

// ptColdfire 7001 payload (code bytes included). Payloads of other codes return false and
// leave the fields alone. The hard feature in `fields` is what the device should take over.
bool ExtractFirmware(std::span<const std::uint8_t> payload, TVQ_VersionFields& fields, const TVersionLog& log = {});

// ptESP 7001 payload. `deviceHardFeature` is the 16-bit word the card reported through its
// hard-feature answer; the text itself does not carry it.
bool ESPExtractFirmware(std::span<const std::uint8_t> payload, std::uint16_t deviceHardFeature,
                        TVQ_VersionFields& fields, const TVersionLog& log = {});

// A report line starting "7001VERSION" (report-line replay files).
bool ExtractFirmwareVersionDateTextReport(std::string_view line, TVQ_VersionFields& fields,
                                          const TVersionLog& log = {});

// Third " / " part of a version text, as hexadecimal. Used after every report of CAN devices.
bool ExtractSerialNumber(std::string_view text, std::int64_t& serialNumber);

// The digit right after the first "User" of a version text.
bool ExtractUserID(std::string_view text, int& userID, const TVersionLog& log = {});

// The text of the 7001 report the report device delivers for a ptESP card after a successful
// ESPExtractFirmware: "VERSION <features> / # <serial> User <n> / <firmware> / HW: <fpga> / IP: <ip>".
std::string ESPVersionReportText(const TVQ_VersionFields& fields);

}  // namespace vq

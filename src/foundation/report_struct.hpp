// The 512-byte structured report: what Multi_GetReportStruct hands to callers,
// plus two cached texts (debug text and report line) that stay inside the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/phase_value.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr int kReportStructSize = 512;
inline constexpr int kReportDataOffset = 16;
inline constexpr int kReportDataMax = 496;
inline constexpr int kReportDecimalsOffset = 400;
inline constexpr int kReportChannels = 24;

class TVQ_ReportStruct {
 public:
  TVQ_ReportStruct() { Clear(); }

  // Setters; each clears the cached texts and the decimals block.
  void Clear();
  void SetError(TVQ_Result result, std::string_view text);
  void SetMessage(std::uint16_t code, std::string_view bytes);
  void SetDoublesFromBytes(std::uint16_t code, std::string_view bytes);
  void SetDoubles(std::uint16_t code, int count, const std::array<double, kReportChannels>& values);
  void SetPhases(std::uint16_t code, int count, const std::array<TVQ_PhaseValue, kReportChannels>& values);
  // The block holds 2 x n 32-bit integers (at most 48, i.e. 192 bytes).
  void SetInt32Values(std::uint16_t code, int n, std::span<const std::uint8_t> block);
  void Set100msStamp(std::uint32_t value);
  void SetDeviceTime(std::uint64_t ms);
  void SetDecimals(int channel, std::uint8_t decimals);  // channel 1..24

  // Readers.
  TVQ_ReportType Type() const { return static_cast<TVQ_ReportType>(FIntern[0]); }
  TVQ_Result Result() const;
  int ReportCode() const;  // -1 for rt_None and rt_Error
  int Length() const;
  std::uint64_t DeviceTime() const;
  std::string DataText() const;
  int FirstWord() const;    // first 2 data bytes big-endian, -1 if fewer
  std::int64_t FirstLong() const;  // first 4 data bytes big-endian, -1 if fewer
  std::int64_t TimeStampValue() const;  // FirstLong for 7015/7016, else -1
  int ElementCount() const;
  std::array<double, kReportChannels> Doubles() const;
  std::array<TVQ_PhaseValue, kReportChannels> Phases() const;
  std::array<std::int32_t, 2 * kReportChannels> Int32Values() const;
  std::array<std::uint8_t, kReportChannels> Decimals() const;

  // Text forms, computed once and cached until the record changes.
  const std::string& ReportLine(char decimalSeparator = '.') const;
  const std::string& DebugText() const;

  const std::uint8_t* Bytes() const { return FIntern.data(); }
  std::uint8_t* MutableBytes() { InvalidateTexts(); return FIntern.data(); }

 private:
  void StartRecord(TVQ_ReportType type, std::uint16_t code, int length);
  void InvalidateTexts() const;
  void SetLength(int length);
  std::string BuildReportLine(char decimalSeparator) const;

  std::array<std::uint8_t, kReportStructSize> FIntern{};
  mutable std::string FDbgString;
  mutable std::string FLogString;
  mutable bool FDbgValid = false;
  mutable bool FLogValid = false;
  mutable char FLogSeparator = '.';
};

}  // namespace vq

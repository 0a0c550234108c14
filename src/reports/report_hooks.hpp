// What the report conversion tells the source, and asks it, while it turns reports into
// lines. The source implements these with its data-flow counters (time stamps against
// measurements), its report device and its device; the conversion itself keeps none of that
// state. Every method has a neutral default so that a converter works without a source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vq {

class TVQ_ReportHooks {
 public:
  virtual ~TVQ_ReportHooks() = default;

  // A 7015 (seconds) or 7016 (100 ms) time stamp arrived with its value: count it.
  virtual void TimeStampReceived(std::uint16_t /*code*/, std::uint32_t /*value*/) {}
  // A measurement report arrived: count it. Returning false drops its line (the source is
  // skipping data the card repeats after a reconnection).
  virtual bool MeasurementReceived() { return true; }
  // A 7016 stamp that is not a whole second: run the data-flow check. A non-empty message
  // ("7F22: ...") becomes the line in place of the stamp.
  virtual std::string CheckDataFlow() { return {}; }
  // The data-flow and time-stamp checks start again; `reason` is the log text.
  virtual void RestartChecks(std::string_view /*reason*/) {}
  // The card reported lost data (bit 15 of a measurement header): the device counts a
  // transmit-buffer overflow.
  virtual void LostData() {}
  // 7F51: the report device counts a re-synchronisation.
  virtual void ReSync() {}
  // 7FF8 (false) and 7FF9 (true): the card's reference-clock error state.
  virtual void ReferenceClockError(bool /*set*/) {}
  // A version line went out (7001): take over the WQD-only state of the card.
  virtual void VersionReceived(std::string_view /*line*/) {}
  // 7114 / 7115 with their 32-bit value: the card starts repeating data.
  virtual void RepeatedData(std::uint16_t /*code*/, std::uint32_t /*value*/) {}
  // 7902 data: the device's FHR settings line, empty while more slices follow.
  virtual std::string FHRLine(std::span<const std::uint8_t> /*data*/) { return {}; }
};

}  // namespace vq

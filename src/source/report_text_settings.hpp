// How a source writes its report lines: the decimal separator (with its thousands
// separator), the WQD mode of counter values, the factor that turns calibration values
// into the card's integers, and whether 7016 stamps between whole seconds are delivered.
// The source passes each change on to its conversion and its device.
#pragma once

#include "foundation/format_settings.hpp"
#include "source/source_logs.hpp"

namespace vq {

class TReportTextSettings {
 public:
  explicit TReportTextSettings(const TSourceLogs& logs) : FLogs(logs) {}

  // True when the separator ('.' or ',') changed; anything else is ignored.
  bool SetDecimalSeparator(char separator);
  const TVQ_FormatSettings& Format() const { return FFormat; }
  char DecimalSeparator() const { return FFormat.DecimalSeparator; }
  // False for a mode outside 0..2, which is ignored.
  bool SetWQDMode(int mode);
  int WQDMode() const { return FWQDMode; }
  void SetSend7016(bool on) { FSend7016 = on; }
  bool Send7016() const { return FSend7016; }
  // False (logged) for a factor below 1; `changed` tells whether an accepted one differs.
  bool SetCalibFactorFloatToInt(int factor, bool& changed);
  int CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }

 private:
  const TSourceLogs& FLogs;
  TVQ_FormatSettings FFormat;
  int FWQDMode = 0;
  int FCalibFactorFloatToInt = 1000;
  bool FSend7016 = false;
};

}  // namespace vq

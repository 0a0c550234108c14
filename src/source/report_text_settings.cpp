/*
 * Checks and stores a source's report text settings; the return value tells the caller whether to
 * pass a change on.
 */
#include "source/report_text_settings.hpp"

#include <string>

namespace vq {

bool TReportTextSettings::SetDecimalSeparator(char separator) {
  TVQ_FormatSettings next;
  if (!TVQ_FormatSettings::ForDecimalSeparator(separator, next)) return false;
  // An unchanged separator also returns false, so true means there is a change to pass on.
  if (next.DecimalSeparator == FFormat.DecimalSeparator) return false;
  FFormat = next;
  return true;
}

bool TReportTextSettings::SetWQDMode(int mode) {
  if (mode < 0 || mode >= 3) return false;
  FWQDMode = mode;
  return true;
}

bool TReportTextSettings::SetCalibFactorFloatToInt(int factor, bool& changed) {
  changed = false;
  // Zero and negative factors are refused and logged; the same factor again is accepted with
  // changed false.
  if (factor <= 0) {
    FLogs.Error(".SetCalibFactorFloatToInt invalid " + std::to_string(factor));
    return false;
  }
  if (factor != FCalibFactorFloatToInt) {
    FLogs.Info(".SetCalibFactorFloatToInt old=" + std::to_string(FCalibFactorFloatToInt) +
               ", new=" + std::to_string(factor));
    FCalibFactorFloatToInt = factor;
    changed = true;
  }
  return true;
}

}  // namespace vq

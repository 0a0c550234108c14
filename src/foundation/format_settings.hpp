// How numbers are written into report lines and setting texts: the decimal separator
// the caller chose, and the thousands separator that goes with it.
#pragma once

namespace vq {

struct TVQ_FormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';

  // The pair for a decimal separator; false for anything but '.' and ','.
  static bool ForDecimalSeparator(char separator, TVQ_FormatSettings& out) {
    if (separator == '.') out = {'.', ','};
    else if (separator == ',') out = {',', '.'};
    else return false;
    return true;
  }
};

}  // namespace vq

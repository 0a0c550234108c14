// Counter values (WQD, report code 7900): one value in the single form, or a run of
// records whose marker bits keep the stream in step. A record with wrong marker bits or a
// length that is not a whole number of records is a sync error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

// The source's WQD format option: 0 chooses the form by length.
enum TWQDMode : std::uint8_t { wqdAuto = 0, wqdSingle = 1, wqdRecords = 2 };

inline constexpr double kCounterValueMax = 999999999.999;
inline constexpr double kCounterValueNoSignal = -9.99;  // record with a or b zero

struct TCounterValues {
  enum TForm : std::uint8_t { cfNone, cfSingle, cfRecords, cfCodeOnly };
  TForm Form = cfNone;
  // Single form: one value. Record form: the values in record order (first record first);
  // with a sync error, those decoded before it.
  std::vector<double> Values;
  bool SyncError = false;
  bool LengthError = false;  // the sync error was the length, not a marker bit
  std::size_t ErrorRecord = 0;  // 0-based record with wrong marker bits
};

// Decodes the data after the code. Never reads beyond `data`.
TCounterValues DecodeCounterValues(std::span<const std::uint8_t> data, TVQ_PeerType peer, int wqdMode);

// "%13.2f;" with the decimal point replaced by `separator`, appended to `out`.
void AppendCounterField(std::string& out, double value, char separator);

}  // namespace vq

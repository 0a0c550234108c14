// Family F: settings of a source and the card data blocks.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// Calibration and FHR exports: no device is 10, an unsupported card 12.
int32_t CardDataCode(TVQ_Result r) {
  // Maps a card result to an export code: VQ_No_Err gives 1, and any result other than the two
  // named ones gives 0. For example, VQ_DeviceNotFound from ReadFHRData gives 10.
  if (r == VQ_DeviceNotFound) return 10;
  if (r == VQ_DLL_internalError) return 12;
  return r == VQ_No_Err ? 1 : 0;
}

// Runs set on the source found for index and reports 1 whenever the lookup succeeds, since the
// setters it wraps return nothing; an unknown index gives the BadIndexCode result.
template <typename Set>
int32_t Setting(const char* name, int32_t index, Set&& set) {
  return WithSource(name, index, int32_t{15}, BadIndexCode(), [&](LibraryState&, TSourceItem& source) {
    set(source);
    return int32_t{1};
  });
}
}  // namespace

extern "C" {

VQ_API int32_t Multi_SetDecimalSeparator(int32_t index, char separator) {
  return Setting("Multi_SetDecimalSeparator", index, [separator](TSourceItem& s) { s.SetDecimalSeparator(separator); });
}

VQ_API int32_t Multi_SetWQD(int32_t index, int32_t mode) {
  return Setting("Multi_SetWQD", index, [mode](TSourceItem& s) { s.SetWQDMode(mode); });
}

VQ_API int32_t Multi_SetSend7016(int32_t index, uint8_t send) {
  // Any non-zero byte turns sending on, so both 1 and 255 enable it.
  return Setting("Multi_SetSend7016", index, [send](TSourceItem& s) { s.SetSend7016(send != 0); });
}

VQ_API int32_t Multi_GetCalibFactorFloatToInt(int32_t index) {
  // Returns the factor itself rather than a status, and 0 is the bad-index answer; the setter
  // below refuses factors of 0 or less.
  return WithSource("Multi_GetCalibFactorFloatToInt", index, int32_t{0}, BadIndexValue(int32_t{0}),
                    [](LibraryState&, TSourceItem& s) { return static_cast<int32_t>(s.CalibFactorFloatToInt()); });
}

VQ_API int32_t Multi_SetCalibFactorFloatToInt(int32_t index, int32_t factor) {
  // So a factor of -5 yields 0 whatever the index is, and never the bad-index code.
  if (factor <= 0) return 0;  // refused before the lock and the index
  return WithSource("Multi_SetCalibFactorFloatToInt", index, int32_t{15}, BadIndexCode(),
                    [factor](LibraryState&, TSourceItem& s) { return s.SetCalibFactorFloatToInt(factor) ? 1 : 0; });
}

VQ_API int32_t Multi_SetWQDCalibrationData(int32_t index, const char* data) {
  // The caller's text is taken through FromCaller, and the card's answer is mapped by
  // CardDataCode, so a missing device yields 10 rather than 0.
  return WithSource("Multi_SetWQDCalibrationData", index, int32_t{15}, BadIndexCode(),
                    [data](LibraryState&, TSourceItem& s) { return CardDataCode(s.SetWQDCalibrationData(FromCaller(data))); });
}

VQ_API int32_t Multi_ReadFHRData(int32_t index) {
  // Only the status comes back from this export; the card result passes through CardDataCode, as
  // the set exports' results do.
  return WithSource("Multi_ReadFHRData", index, int32_t{15}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& s) { return CardDataCode(s.ReadFHRData()); });
}

VQ_API int32_t Multi_SetFHRData(int32_t index, const char* data) {
  return WithSource("Multi_SetFHRData", index, int32_t{15}, BadIndexCode(),
                    [data](LibraryState&, TSourceItem& s) { return CardDataCode(s.SetFHRData(FromCaller(data))); });
}

}  // extern "C"

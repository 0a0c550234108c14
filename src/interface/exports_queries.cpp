// Family E: queries of the source's current device.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// Runs get on the source that the index names and casts the value to R. The fallback doubles as
// the bad-index answer, so each query sets its own value for no answer.
template <typename R, typename Get>
R Query(const char* name, int32_t index, R fallback, Get&& get) {
  return WithSource(name, index, fallback, BadIndexValue(fallback),
                    [&](LibraryState&, TSourceItem& source) { return static_cast<R>(get(source)); });
}
}  // namespace

extern "C" {

// Buffer amounts answer 0 for a bad index, the same as an empty buffer.
VQ_API int32_t Multi_GetBufferAmount(int32_t index) {
  return Query("Multi_GetBufferAmount", index, int32_t{0}, [](TSourceItem& s) { return s.BufferAmount(); });
}
VQ_API int32_t Multi_GetTransmitBufferAmount(int32_t index) {
  return Query("Multi_GetTransmitBufferAmount", index, int32_t{0}, [](TSourceItem& s) { return s.TransmitBufferAmount(); });
}
// A bad index answers 255 here, not 0.
VQ_API int32_t Multi_GetUserID(int32_t index) {
  return Query("Multi_GetUserID", index, int32_t{255}, [](TSourceItem& s) { return s.UserID(); });
}
// The file-device and serial-device flags are folded to 1 or 0.
VQ_API int32_t Multi_IsFileDevice(int32_t index) {
  return Query("Multi_IsFileDevice", index, int32_t{0}, [](TSourceItem& s) { return s.IsFileDevice() ? 1 : 0; });
}
VQ_API int32_t Multi_IsSerialDevice(int32_t index) {
  return Query("Multi_IsSerialDevice", index, int32_t{0}, [](TSourceItem& s) { return s.IsSerialDevice() ? 1 : 0; });
}
// Hands back the source's device pointer untyped, or nullptr for a bad index.
VQ_API void* Multi_GetActualDevice(int32_t index) {
  return Query("Multi_GetActualDevice", index, static_cast<void*>(nullptr), [](TSourceItem& s) { return s.ActualDevice(); });
}
// Keeps only the low 16 bits, e.g. 0x12345 gives 0x2345.
VQ_API int32_t Multi_GetHardFeature(int32_t index) {
  return Query("Multi_GetHardFeature", index, int32_t{0}, [](TSourceItem& s) { return s.HardFeature() & 0xFFFF; });
}
// Tests bit 14 of the same feature word: 0x4000 gives 1 and 0x3FFF gives 0.
VQ_API int32_t Multi_HasFRam(int32_t index) {
  return Query("Multi_HasFRam", index, int32_t{0}, [](TSourceItem& s) { return (s.HardFeature() >> 14) & 1; });
}
// The firmware version and the serial number both answer -1 for a bad index.
VQ_API int32_t Multi_GetFirmwareVersion(int32_t index) {
  return Query("Multi_GetFirmwareVersion", index, int32_t{-1}, [](TSourceItem& s) { return s.FirmwareVersion(); });
}
VQ_API int32_t Multi_GetSerialNumber(int32_t index) {
  return Query("Multi_GetSerialNumber", index, int32_t{-1}, [](TSourceItem& s) { return s.SerialNumber(); });
}
VQ_API int32_t Multi_GetDeviceStartState(int32_t index) {
  return Query("Multi_GetDeviceStartState", index, int32_t{0}, [](TSourceItem& s) { return s.DeviceStartState(); });
}

}  // extern "C"

// Family H: binary and report recording.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

VQ_API int32_t Multi_StartSaveBinaryData(int32_t index, const char* tag) {
  return WithSource("Multi_StartSaveBinaryData", index, int32_t{7}, BadIndexCode(),
                    [tag](LibraryState&, TSourceItem& s) { return s.StartSaveBinaryData(FromCaller(tag)) ? 1 : 7; });
}

VQ_API int32_t Multi_StopSaveBinaryData(int32_t index) {
  return WithSource("Multi_StopSaveBinaryData", index, int32_t{7}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& s) { return s.StopSaveBinaryData() ? 1 : 7; });
}

VQ_API int32_t Multi_StartSaveReportData(int32_t index, const char* tag) {
  // A report file that cannot be created answers 7 like the binary recording,
  // instead of a success that would record nothing.
  return WithSource("Multi_StartSaveReportData", index, int32_t{7}, BadIndexCode(),
                    [tag](LibraryState&, TSourceItem& s) {
                      s.StartSaveReportData(FromCaller(tag));
                      return int32_t{1};
                    });
}

VQ_API int32_t Multi_StopSaveReportData(int32_t index) {
  if (Library() == nullptr) return 1;
  return WithSource("Multi_StopSaveReportData", index, int32_t{0}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& s) { return s.StopSaveReportData() ? 1 : 0; });
}

}  // extern "C"

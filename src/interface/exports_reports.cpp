// Family C: reports and the tool channel.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"
#include "interface/report_requests.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

// Forwards to the shared report-request path; deviceMs receives the device time of the served line
// only when a line is actually served and the pointer is not null.
VQ_API int32_t Multi_GetReportEx(int32_t index, char* buf, int64_t* deviceMs) {
  return GetReportEx(index, buf, deviceMs);
}

VQ_API int32_t Multi_GetReport(int32_t index, char* buf) {
  // A local sink, so that GetReportEx has a time to write to; this export's caller sees only the
  // text and the code.
  int64_t deviceMs = -1;
  return GetReportEx(index, buf, &deviceMs);
}

VQ_API int32_t Multi_GetReportStruct(int32_t index, void* record) { return GetReportStruct(index, record); }

VQ_API int32_t Multi_GetToolsData(int32_t index, char* buf) {
  return WithSource("Multi_GetToolsData", index, int32_t{15}, BadIndexMessage(index, buf),
                    [&](LibraryState&, TSourceItem& source) {
                      std::string text;
                      int32_t code = ExportCode(source.GetToolsData(text));
                      // A success whose copy CopyToCaller reports as true returns 6 instead of 1;
                      // any other code is passed on unchanged.
                      if (CopyToCaller(buf, text) && code == 1) code = 6;
                      return code;
                    });
}

}  // extern "C"

// Family G: logging and output path.
#include "VQ_Library_64.h"
#include "foundation/text_format.hpp"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// Shared by Multi_Debug and Multi_Debug_ErrorOnly, which differ only in errorOnly. A null tag
// falls back to the index in decimal, e.g. index 3 gives tag "3". SetDebugLog's text is placed in
// the library's static buffer, so a caller that needs it later copies it, as TR_Debug does.
const char* DebugMain(const char* name, int32_t index, uint8_t on, const char* tag, bool errorOnly) {
  return WithSource(name, index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [&](LibraryState& lib, TSourceItem& s) {
                      const std::string t = tag != nullptr ? FromCaller(tag) : std::to_string(index);
                      return ToStaticBuffer(lib, s.SetDebugLog(on != 0, t, errorOnly));
                    });
}
}  // namespace

extern "C" {

VQ_API const char* Multi_Debug(int32_t index, uint8_t on, const char* tag) {
  return DebugMain("Multi_Debug", index, on, tag, false);
}

VQ_API const char* Multi_Debug_ErrorOnly(int32_t index, uint8_t on, const char* tag) {
  return DebugMain("Multi_Debug_ErrorOnly", index, on, tag, true);
}

// Unlike DebugMain, the tag is passed as given with no index fallback, and errorOnly comes from
// the caller.
VQ_API const char* Multi_DebugStream(int32_t index, uint8_t on, const char* tag, uint8_t errorOnly) {
  return WithSource("Multi_DebugStream", index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [&](LibraryState& lib, TSourceItem& s) {
                      return ToStaticBuffer(lib, s.SetDebugLogStream(on != 0, FromCaller(tag), errorOnly != 0));
                    });
}

VQ_API const char* Multi_DebugGetFilename(int32_t index) {
  return WithSource("Multi_DebugGetFilename", index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [](LibraryState& lib, TSourceItem& s) { return ToStaticBuffer(lib, s.GetDebugFilename()); });
}

// The new flags are logged to the source's log before they are set; the answer is 1 whenever the
// index names a source.
VQ_API int32_t Multi_DebugFlags(int32_t index, uint8_t reportLog, uint8_t lowLevelLog) {
  return WithSource("Multi_DebugFlags", index, int32_t{15}, BadIndexCode(), [&](LibraryState&, TSourceItem& s) {
    s.LogInfo(std::string("Multi_DebugFlags(") + std::to_string(index) + "): ReportLog=" + BoolText(reportLog != 0) +
              ", LowLevelLog=" + BoolText(lowLevelLog != 0));
    s.SetReportLog(reportLog != 0);
    s.SetLowLevelLog(lowLevelLog != 0);
    return int32_t{1};
  });
}

// limitType goes through as given; a size of zero or below becomes 0, e.g. -1 gives 0.
VQ_API int32_t Multi_DebugLogLimit(int32_t index, int32_t limitType, int32_t size) {
  return WithSource("Multi_DebugLogLimit", index, int32_t{15}, BadIndexCode(), [&](LibraryState&, TSourceItem& s) {
    s.SetDebugLimit(limitType, size > 0 ? static_cast<uint32_t>(size) : 0u);
    return int32_t{1};
  });
}

// Writes the caller's text to the library's default log; with no library loaded the text is
// dropped.
VQ_API void Multi_DebugDefault(const char* text) {
  if (LibraryState* lib = Library()) log::Info(lib->defaultLogId, FromCaller(text));
}

// The answer is SetOutputPath's text in the library's static buffer, or BadIndexStatic's text for
// a bad index.
VQ_API const char* Multi_SetOutputPath(int32_t index, const char* path) {
  return WithSource("Multi_SetOutputPath", index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [&](LibraryState& lib, TSourceItem& s) {
                      std::string p = FromCaller(path);
                      if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
                      return ToStaticBuffer(lib, s.SetOutputPath(p));
                    });
}

VQ_API const char* Multi_GetOutputPath(int32_t index) {
  return WithSource("Multi_GetOutputPath", index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [](LibraryState& lib, TSourceItem& s) { return ToStaticBuffer(lib, s.GetOutputPath()); });
}

}  // extern "C"

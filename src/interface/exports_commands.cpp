// Family D: commands.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

// Returns 11 for a length outside 1..127, and writes the reason into buf only when the library
// exists. Otherwise it returns the source's SendCommand result as mapped by ExportCode.
VQ_API int32_t Multi_SendCommand(int32_t index, char* buf, int32_t len) {
  // The length is checked before the index: a bad length never reaches a source.
  if (len < 1 || len > 127) {
    if (LibraryState* lib = Library()) {
      std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
      CopyToCaller(buf, "Invalid command length = " + std::to_string(len) + ", valid: 1..127");
    }
    return 11;
  }
  // A null buf sends an empty command. On any answer other than 1, buf is rewritten with the
  // command text that was sent.
  return WithSource("Multi_SendCommand", index, int32_t{15}, BadIndexMessage(index, buf),
                    [&](LibraryState&, TSourceItem& source) {
                      std::string command(buf != nullptr ? buf : "", buf != nullptr ? static_cast<std::size_t>(len) : 0);
                      const int32_t code = ExportCode(source.SendCommand(command));
                      if (code != 1) CopyToCaller(buf, command);
                      return code;
                    });
}

// A limit of zero or below is passed on as 0, e.g. -5 gives 0. The answer is 1 whenever the index
// names a source.
VQ_API int32_t Multi_SetCommandLimit(int32_t index, int32_t limit) {
  return WithSource("Multi_SetCommandLimit", index, int32_t{15}, BadIndexCode(),
                    [limit](LibraryState&, TSourceItem& source) {
                      source.SetCommandLimit(limit > 0 ? static_cast<uint32_t>(limit) : 0u);
                      return int32_t{1};
                    });
}

// An index that names no source answers 0, the same as an empty queue.
VQ_API int32_t Multi_GetPendingCmdsCount(int32_t index) {
  return WithSource("Multi_GetPendingCmdsCount", index, int32_t{0}, BadIndexValue(int32_t{0}),
                    [](LibraryState&, TSourceItem& source) { return static_cast<int32_t>(source.PendingCommands()); });
}

}  // extern "C"

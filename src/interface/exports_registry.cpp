// Family A: registry and library-wide exports.
#include <cstring>

#include "VQ_Library_64.h"
#include "foundation/version.hpp"
#include "interface/export_frame.hpp"
#include "platform/platform.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

VQ_API int32_t CreateMultiSource(void) {
  return WithLibrary("CreateMultiSource", int32_t{-1}, [](LibraryState& lib) { return CreateSourceLocked(lib); });
}

VQ_API void Multi_ConfigGlobalReceiveEvent(void* event, uint8_t resetEvent) {
  if (LibraryState* lib = Library()) {
    lib->globalReceiveEvent = static_cast<TVQ_Event*>(event);
    lib->globalResetEvent = resetEvent != 0;
  }
}

VQ_API void Multi_Option(int32_t option) {
  LibraryState* lib = Library();
  if (lib == nullptr) return;
  if (option == 4711) lib->optRawData = true;
  else if (option == 0x7019) lib->opt7019 = true;
  else return;
  // One lookup at a time under the lock, so a long option run never starves readers.
  for (int32_t i = 0;; ++i) {
    std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
    TSourceItem* source = FindSource(*lib, i);
    if (source == nullptr) break;
    source->SetOptRawData(lib->optRawData);
    source->SetOpt7019(lib->opt7019);
  }
}

VQ_API const char* Multi_GetDLLVersion(void) {
  return WithLibrary("Multi_GetDLLVersion", static_cast<const char*>(kLibraryVersionText),
                     [](LibraryState& lib) { return ToStaticBuffer(lib, kLibraryVersionText, true); });
}

VQ_API int32_t Multi_GetHostAndIPs(char* host, char* addresses, char* error) {
  LibraryState* lib = Library();
  if (lib == nullptr) return 0;
  log::Info(lib->defaultLogId, "Multi_GetHostAndIPs vor Lock");
  return WithLibrary("Multi_GetHostAndIPs", int32_t{0}, [&](LibraryState& l) -> int32_t {
    log::Info(l.defaultLogId, "Multi_GetHostAndIPs nach Lock");
    std::string hostName, errorText;
    std::vector<std::string> ips;
    if (!platform::HostNameAndAddresses(hostName, ips, errorText)) {
      log::Error(l.defaultLogId, "Multi_GetHostAndIPs failed: " + errorText + " host=: " + hostName);
      return 0;
    }
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : ",") + ip;
    log::Info(l.defaultLogId, "Multi_GetHostAndIPs: host=" + hostName + ", ips=" + list);
    bool cut = false;
    cut = CopyTextToBuffer(host, 80, hostName) || cut;
    cut = CopyTextToBuffer(addresses, 80, list) || cut;
    cut = CopyTextToBuffer(error, 80, "") || cut;
    return cut ? 6 : 1;
  });
}

VQ_API int32_t Multi_EnumerateDevices(char* list, int32_t flags) {
  (void)flags;
  return WithLibrary("Multi_EnumerateDevices", int32_t{7}, [list](LibraryState& lib) -> int32_t {
    lib.enumerationError.clear();
    lib.enumerationList.clear();
    // No enumeration backend is present: say so rather than report an empty success.
    lib.enumerationError = "Serial enumeration not available; USB enumeration not available; CAN enumeration not available";
    if (list != nullptr) CopyToCaller(list, lib.enumerationList);
    return 1 | 2 | 4;
  });
}

VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void) {
  return WithLibrary("Multi_GetEnumerateDevicesErrorMsg", static_cast<const char*>(nullptr),
                     [](LibraryState& lib) { return ToStaticBuffer(lib, lib.enumerationError); });
}

}  // extern "C"

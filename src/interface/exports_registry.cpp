// Family A: registry and library-wide exports.
#include <cstring>

#include "VQ_Library_64.h"
#include "foundation/version.hpp"
#include "interface/export_frame.hpp"
#include "platform/platform.hpp"
#include "source/local_devices.hpp"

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
  if (option != 4711 && option != 0x7019) return;
  {
    std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
    if (option == 4711) lib->optRawData = true;
    else lib->opt7019 = true;
  }
  // One lookup at a time under the lock, so a long option run never starves readers;
  // each source takes the options through its gate, like every other setting. A source
  // busy with a read or a slow open takes them as that ends: waiting for each busy source
  // would hold the caller for seconds per source.
  for (int32_t i = 0;; ++i) {
    bool rawData = false, opt7019 = false;
    TSourceItem* source = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
      source = FindSource(*lib, i);
      rawData = lib->optRawData;
      opt7019 = lib->opt7019;
    }
    if (source == nullptr) break;
    // Sources live until unload, so the source outlives the work handed to its gate.
    source->Gate().RunOrHandOver([source, rawData, opt7019] {
      try {
        source->SetOptRawData(rawData);
        source->SetOpt7019(opt7019);
      } catch (const std::exception& e) {
        LogEscapedException("Multi_Option", e);
      }
    });
  }
}

VQ_API const char* Multi_GetDLLVersion(void) {
  return WithLibrary("Multi_GetDLLVersion", static_cast<const char*>(kLibraryVersionText),
                     [](LibraryState& lib) { return ToStaticBuffer(lib, kLibraryVersionText, true); });
}

VQ_API int32_t Multi_GetHostAndIPs(char* host, char* addresses, char* error) {
  LibraryState* lib = Library();
  if (lib == nullptr) return 0;
  const int logId = lib->defaultLogId;
  try {
    log::Info(logId, "Multi_GetHostAndIPs vor Lock");
    // Name resolution may take seconds and touches no library state, so it runs
    // without the export lock; the two log lines keep their familiar texts.
    log::Info(logId, "Multi_GetHostAndIPs nach Lock");
    std::string hostName, errorText;
    std::vector<std::string> ips;
    if (!platform::HostNameAndAddresses(hostName, ips, errorText)) {
      log::Error(logId, "Multi_GetHostAndIPs failed: " + errorText + " host=: " + hostName);
      return 0;
    }
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : ",") + ip;
    log::Info(logId, "Multi_GetHostAndIPs: host=" + hostName + ", ips=" + list);
    bool cut = false;
    cut = CopyTextToBuffer(host, 80, hostName) || cut;
    cut = CopyTextToBuffer(addresses, 80, list) || cut;
    cut = CopyTextToBuffer(error, 80, "") || cut;
    return cut ? 6 : 1;
  } catch (const std::exception& e) {
    LogEscapedException("Multi_GetHostAndIPs", e);
  } catch (...) {
    LogEscapedException("Multi_GetHostAndIPs", EVQ_Exception("unknown exception"));
  }
  return 0;
}

namespace {
// Callers pass a buffer of 1024 characters for the list (and its end).
constexpr std::size_t kEnumerationListMax = 1024;
}  // namespace

VQ_API int32_t Multi_EnumerateDevices(char* list, int32_t flags) {
  // The system is read without the export lock; only the texts are stored under it.
  TEnumerationResult found;
  try {
    found = LocalDevices().Enumerate(flags, 0);
  } catch (const std::exception& e) {
    LogEscapedException("Multi_EnumerateDevices", e);
    return 7;
  }
  return WithLibrary("Multi_EnumerateDevices", int32_t{7}, [&](LibraryState& lib) -> int32_t {
    lib.enumerationError = found.Error;
    lib.enumerationList = found.List;
    if (lib.enumerationList.size() > kEnumerationListMax) {
      lib.enumerationList.resize(kEnumerationListMax);
      lib.enumerationError += (lib.enumerationError.empty() ? "" : "; ") + std::string("Buffer too small");
    }
    if (list != nullptr) CopyToCaller(list, lib.enumerationList);
    return found.FailedFlags;
  });
}

VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void) {
  return WithLibrary("Multi_GetEnumerateDevicesErrorMsg", static_cast<const char*>(nullptr),
                     [](LibraryState& lib) { return ToStaticBuffer(lib, lib.enumerationError); });
}

}  // extern "C"

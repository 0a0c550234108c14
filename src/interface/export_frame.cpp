/*
 * Holds the library-wide state between load and unload, with the helpers every export uses.
 * InitExportFrame builds the state with source 0 before publishing it through gLibrary;
 * FinalizeExportFrame empties the state under the export lock, then destroys the sources outside
 * it, highest index first, and deletes the state last. The other functions look sources up by
 * index, map results to export codes and move text between caller buffers, the shared static
 * buffer and internal strings.
 */
#include "interface/export_frame.hpp"

#include <cstring>

#include "foundation/caller_text.hpp"

#include "interface/report_requests.hpp"
#include "platform/platform.hpp"

namespace vq::iface {

namespace {
LibraryState* gLibrary = nullptr;  // set at load, cleared at unload (loader-serialised)
}

LibraryState* Library() { return gLibrary; }

int CreateSourceLocked(LibraryState& lib) {
  // The id is the registry size before the push, so ids start at 0, grow by one and always equal
  // the source's index in registry.
  const auto id = static_cast<std::uint32_t>(lib.registry.size());
  auto source = std::make_unique<TSourceItem>(id, lib.globalReceiveEvent, lib.globalResetEvent);
  // Each new source takes the library-wide options as they stand at its creation.
  source->SetOptRawData(lib.optRawData);
  source->SetOpt7019(lib.opt7019);
  lib.registry.push_back(std::move(source));
  return static_cast<int>(id);
}

void InitExportFrame() {
  // A second call is ignored and keeps the state created first.
  if (gLibrary != nullptr) return;
  auto* lib = new LibraryState();
  CreateReportRequests();
  {
    std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
    // Source 0 always exists after init; its log becomes the default log that LogEscapedException
    // and the unload messages use.
    if (lib->registry.empty()) CreateSourceLocked(*lib);
    lib->defaultLogId = lib->registry.front()->LogId();
  }
  // Published last, so Library() hands out a state only once it holds source 0.
  gLibrary = lib;
}

void FinalizeExportFrame() {
  LibraryState* lib = gLibrary;
  if (lib == nullptr) return;
  // Filled by swap under the lock, so the sources can be destroyed after the lock is released.
  std::vector<std::unique_ptr<TSourceItem>> sources;
  {
    std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
    FreeReportRequests();
    lib->enumerationList.clear();
    lib->enumerationError.clear();
    lib->deviceInfoList.Clear();
    sources.swap(lib->registry);
    lib->ansiScratch.clear();
  }
  // Closing sources stops threads and talks to cards: never under the export lock.
  try {
    const int logId = lib->defaultLogId;
    // Written first: the default log is source 0's own, which closes with it.
    log::Info(logId, "TMultiList.Destroy, count=" + std::to_string(sources.size()));
    // Highest index first, so source 0 and its log go last.
    while (!sources.empty()) sources.pop_back();
  } catch (const std::exception& e) {
    log::Exception(lib->defaultLogId, "Free ManagementList failed", e);
  }
  // gLibrary is cleared before the delete, so Library() stops returning the state before it is
  // freed.
  gLibrary = nullptr;
  delete lib;
}

TSourceItem* FindSource(LibraryState& lib, std::int32_t index) {
  // Negative and too large indices both give null, e.g. -1 or registry.size().
  if (index < 0 || static_cast<std::size_t>(index) >= lib.registry.size()) return nullptr;
  return lib.registry[static_cast<std::size_t>(index)].get();
}

std::string SourceNotFoundText(std::int32_t index) {
  return "Source-ID " + std::to_string(index) + " not found";
}

std::int32_t ExportCode(TVQ_Result result) {
  // Every result not listed, VQ_No_Err_ASCII included, maps to 0.
  switch (result) {
    case VQ_No_Err: return 1;
    case VQ_WriteError: return 3;
    case VQ_Err_ServerDown: return 4;
    case VQ_DeviceNotConnected:
    case VQ_Err_EndOfFile:
    case VQ_Err_Disconnected: return 7;
    case VQ_Err_ReceiveBufferOverflow: return 8;
    case VQ_HardwareFault: return 9;
    case VQ_Err_SourceNotFound: return 10;
    case VQ_CmdIgnored: return 11;
    case VQ_Err_Reconnected: return 13;
    case VQ_No_Err_Recovered: return 14;
    case VQ_Err_Exception: return 15;
    default: return 0;
  }
}

bool CopyToCaller(char* buffer, const std::string& text) {
  return CopyTextToBuffer(buffer, kCallerBufferSize, text);
}

const char* ToStaticBuffer(LibraryState& lib, const std::string& text, bool alwaysBuffer) {
  std::lock_guard<std::recursive_mutex> lock(lib.exportLock);
  lib.ansiScratch = platform::InternalToAnsi(text);
  // An empty converted text gives null when alwaysBuffer is false.
  if (lib.ansiScratch.empty() && !alwaysBuffer) return nullptr;
  // The library's own texts stay far below the buffer; anything longer is cut
  // and still terminated, so a caller never reads past the buffer.
  CopyTextTerminated(lib.staticBuffer.data(), lib.staticBuffer.size(), text);
  // One buffer serves every call; its contents hold only until the next ToStaticBuffer.
  return lib.staticBuffer.data();
}

std::string FromCaller(const char* text) { return TextFromCaller(text, kZeroTerminated); }

std::string FromCallerBuffer(const char* buffer) { return TextFromCaller(buffer, kCallerBufferSize); }

void LogGateTimeout(const char* exportName, TSourceItem& source) {
  source.LogError(std::string(" ") + exportName + ": a report read of this source did not end within " +
                  std::to_string(TSourceGate::kEnterLimit.count()) + " ms, call not carried out");
}

void LogEscapedException(const char* exportName, const std::exception& e) {
  // Falls back to log id 0 when called while no library state exists.
  const int logId = gLibrary != nullptr ? gLibrary->defaultLogId : 0;
  log::Exception(logId, std::string(exportName) + " failed", e);
}

}  // namespace vq::iface

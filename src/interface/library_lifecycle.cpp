// Load and unload in the documented order: loggers first and last, the export
// frame in between, and the single-source family bound to source 0.
#include "foundation/logger.hpp"
#include "interface/export_frame.hpp"
#include "interface/legacy_state.hpp"
#include "platform/library_entry.hpp"
#include "transport/can/can_device.hpp"
#include "transport/simulator/simul_settings.hpp"
#include "transport/trn/trn_lib.hpp"

namespace vq::platform {

void OnLibraryLoad() {
  log::CreateRegistry();
  iface::InitExportFrame();
}

void OnLibraryUnload() {
  iface::LibraryState* lib = iface::Library();
  const int logId = lib != nullptr ? lib->defaultLogId : 0;
  // Single-source layer: its report recording and splash go first.
  try {
    log::Info(logId, "VQ_TRP_Routinen.Finalization 1: StopSaveReportData");
    if (lib != nullptr) {
      std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
      if (TSourceItem* legacy = iface::FindSource(*lib, lib->legacyIndex)) legacy->StopSaveReportData();
    }
  } catch (const std::exception& e) {
    log::Exception(logId, "VQ_TRP_Routinen.Finalization 1", e);
  }
  log::Info(logId, "VQ_TRP_Routinen.Finalization 2: FreeSplash");
  iface::ClearLegacyState();
  try {
    iface::FinalizeExportFrame();
  } catch (const std::exception& e) {
    log::Exception(logId, "Free ManagementList failed", e);
  }
  FreeSimulGlobals();
  // After the sources: a CAN node still open was closed with its source.
  FreeCanGlobals();
  // Only now that every source is freed: their devices called into the companion library.
  UnloadTRNLibrary();
  log::DestroyRegistry();
}

}  // namespace vq::platform

// The DLL entry point: load and unload of the library frame. How unload ends the
// library's threads under the loader lock, and why nothing is torn down at process
// exit, is described in platform/thread_join.hpp.
#include "platform/library_entry.hpp"
#include "platform/thread_join.hpp"
#include "platform/windows/win32.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      try {
        vq::platform::OnLibraryLoad();
      } catch (...) {
        // LoadLibrary then fails and the loader sends DLL_PROCESS_DETACH, which
        // frees whatever part of the frame was built.
        return FALSE;
      }
      break;
    case DLL_PROCESS_DETACH:
      // lpReserved is NULL for FreeLibrary (or a failed load) and not NULL when the
      // process ends; only the first may touch what other threads could have held.
      if (reserved == nullptr) {
        vq::platform::SetThreadJoinAllowed(false);
        try {
          vq::platform::OnLibraryUnload();
        } catch (...) {
          // Unload reports its own failures; nothing may leave the entry point.
        }
        vq::platform::SetThreadJoinAllowed(true);
      }
      break;
    default:
      break;
  }
  return TRUE;
}

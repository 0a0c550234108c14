// The DLL entry point: load and unload of the library frame. How unload ends the
// library's threads under the loader lock, and why nothing is torn down at process
// exit, is described in platform/thread_join.hpp.
#include "platform/library_entry.hpp"
#include "platform/thread_join.hpp"
#include "platform/windows/win32.hpp"

// Destructors of thread_local objects. The C++ runtime's own registration is wrong for
// a DLL built with this toolchain, in two ways:
//  - it takes a reference on the DLL for every thread that registers a destructor and
//    drops it only when that thread ends (the main thread's in an exit handler of the
//    DLL itself). While the thread that polled is alive, FreeLibrary does not unload
//    the library: the sources stay open, and the next load gets the old library;
//  - it runs the destructors from a thread-specific key created after the emulated
//    TLS's own key, whose destructor frees the thread's storage first: the destructors
//    run on freed memory. A crash there is swallowed by the loader, which leaves the
//    DLL referenced and the thread library's key lock taken; the DLL's exit handlers
//    then wait for that lock at process exit, for ever.
// The MinGW runtime's registration has neither fault: it runs the destructors from a
// TLS callback that comes before the thread library's, and those of the unloading
// thread at unload. Defining the symbol here keeps the C++ runtime's version out.
extern "C" int __mingw_cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) {
  return __mingw_cxa_thread_atexit(destructor, object, dso);
}

namespace {
constexpr DWORD kDetachedThreadExitMs = 200;
}  // namespace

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
        // A detached thread that confirmed its end still runs the thread runtime's exit
        // code, which is linked into this image, before it waits for the loader lock
        // outside it. Under load that can take longer than the rest of the unload; the
        // image must not be unmapped under it. No lock is needed to get that far.
        if (vq::platform::TakeDetachedThreadCount() > 0) Sleep(kDetachedThreadExitMs);
        vq::platform::SetThreadJoinAllowed(true);
      }
      break;
    default:
      break;
  }
  return TRUE;
}

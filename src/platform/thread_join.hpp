// Ending the library's threads, also while the library is being unloaded.
//
// Unload (OnLibraryUnload) frees every source, and a source stops the threads of its
// device, data server and receiver before it goes. Whether that stop may wait for a
// thread's end depends on how the unload was reached:
//  - Linux, dlclose or process exit: the shared object's destructor runs on the
//    unloading thread while every other thread still runs; threads are joined.
//  - Windows, FreeLibrary (DllMain, DLL_PROCESS_DETACH with lpReserved NULL): DllMain
//    holds the loader lock, and no thread can finish exiting without it, so a join
//    would never return. The entry point turns ThreadJoinAllowed() off around the
//    unload; threads are then told to stop as usual, their own "finished" signal is
//    awaited with a deadline, and they are detached instead of joined. After that
//    signal a thread touches none of the library's objects any more; it only runs
//    the few instructions of the runtime's thread start code that are linked into
//    the library and then waits for the loader lock in the system's thread exit,
//    outside the library's image. The rest of the unload (freeing the sources and
//    loggers) gives it that time; a thread that never confirms makes
//    EndStoppedThread return false, and its owner keeps what it uses.
//  - Windows, process exit (lpReserved not NULL): the system has already ended every
//    other thread, possibly inside one of the library's locks. The library frame is
//    not torn down (the system reclaims memory, handles and files), as the DllMain
//    rules demand. For the same reason library-wide state that owns threads or takes
//    locks on destruction lives on the heap and is freed by OnLibraryUnload, never in
//    a static object whose destructor would run at process exit.
// Applications that unload the library at run time close their connections first
// (Multi_CloseConnection stops and joins the threads on the caller's thread); the
// detaching path is the safety net for those that do not.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/event.hpp"

namespace vq::platform {

// False while threads must not be joined (see above).
bool ThreadJoinAllowed();
// Set by the platform's library entry around the unload; tests use it to take the
// detaching path.
void SetThreadJoinAllowed(bool allowed);
// Threads detached because they could not be joined, since the last call; the unload
// gives them a moment to leave the library's image (see the platform's entry point).
int TakeDetachedThreadCount();

// Ends a thread that has been told to stop. `finished` is set by the thread as the
// last thing it does. Joins where that is allowed; otherwise waits up to timeoutMs
// for `finished` and detaches the thread. A thread that ends itself (a stop reached
// from its own callback) is detached. Returns false when the thread did not confirm
// its end in time; its owner must then keep what the thread still uses.
bool EndStoppedThread(std::thread& thread, Event& finished, std::uint32_t timeoutMs);
// The time a port's reader thread is given to confirm its end.
inline constexpr std::uint32_t kReaderThreadEndWaitMs = 5000;

// A thread that confirms its own end, for EndStoppedThread: Start runs the body and then
// sets the finished signal as the last thing it does.
class LibraryThread {
 public:
  LibraryThread() = default;
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;
  ~LibraryThread() { End(kDefaultEndWaitMs); }

  static constexpr std::uint32_t kDefaultEndWaitMs = 2000;

  template <typename Body>
  void Start(Body body) {
    finished_.Reset();
    thread_ = std::thread([this, body = std::move(body)]() mutable {
      body();
      finished_.Set();
    });
  }
  bool Joinable() const { return thread_.joinable(); }
  bool Finished() const { return finished_.IsSet(); }
  // Joins, or on a Windows unload waits for the end and detaches (see above).
  bool End(std::uint32_t timeoutMs = kDefaultEndWaitMs) { return EndStoppedThread(thread_, finished_, timeoutMs); }

 private:
  Event finished_;
  std::thread thread_;
};

}  // namespace vq::platform

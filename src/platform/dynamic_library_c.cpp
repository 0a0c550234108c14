/*
 * Wraps DynamicLibrary behind opaque C pointers: open returns a new one, symbol and close cast it
 * back, and a failed open leaves its reason in a per-thread text.
 */
#include "platform/dynamic_library_c.h"

#include <string>

#include "platform/dynamic_library.hpp"

namespace {
thread_local std::string gLastError;  // per thread, like the system's own loader errors
}

extern "C" {

void* vq_library_open(const char* path) {
  auto* library = new vq::platform::DynamicLibrary();
  if (path == nullptr || !library->Load(path)) {
    // Kept past the delete, so vq_library_error's pointer stays valid until this thread's next
    // failed open.
    gLastError = path == nullptr ? "no path" : library->Error();
    delete library;
    return nullptr;
  }
  return library;
}

void* vq_library_symbol(void* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return static_cast<vq::platform::DynamicLibrary*>(library)->Symbol(name);
}

void vq_library_close(void* library) { delete static_cast<vq::platform::DynamicLibrary*>(library); }

const char* vq_library_error(void) { return gLastError.c_str(); }

}  // extern "C"

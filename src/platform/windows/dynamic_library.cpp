/*
 * Wraps one Windows module handle. Load frees any module already held, then loads the named
 * library with critical-error dialogs suppressed for this thread, and keeps either the handle or a
 * formatted error text. Symbol and FilePath query the held module, and Unload or the destructor
 * free it.
 */
#include "platform/dynamic_library.hpp"

#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

DynamicLibrary::~DynamicLibrary() { Unload(); }

bool DynamicLibrary::Load(const std::string& name) {
  Unload();
  // The loader wants backslashes in paths; callers may hand in either delimiter.
  std::string path = name;
  for (char& c : path)
    if (c == '/') c = '\\';
  // A missing library must fail with an error code, not with a message box.
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = LoadLibraryW(win::Widen(path).c_str());
  // Read before the mode is restored, so that the restoring call cannot overwrite the load's error
  // code.
  const int error = LastSystemError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) {
    error_ = "LoadLibrary(" + name + "): (" + std::to_string(error) + ")=" + SystemErrorText(error);
    return false;
  }
  handle_ = reinterpret_cast<void*>(module);
  error_.clear();
  return true;
}

void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

// Returns nullptr both when nothing is loaded and when the module exports no such name.
void* DynamicLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name.c_str()));
}

std::string DynamicLibrary::FilePath() const {
  if (handle_ == nullptr) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut. The buffer then doubles from
    // MAX_PATH up to 32768 characters, and past that an empty string is returned.
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(handle_), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win::Narrow(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string SharedLibraryFileName(const std::string& base) { return base + ".dll"; }

}  // namespace vq::platform

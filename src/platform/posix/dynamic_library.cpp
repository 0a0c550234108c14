/*
 * Implements DynamicLibrary with dlopen: Load drops any earlier handle and records dlerror's text
 * on failure; Symbol and FilePath answer empty while nothing is loaded.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <link.h>

namespace vq::platform {

DynamicLibrary::~DynamicLibrary() { Unload(); }

bool DynamicLibrary::Load(const std::string& name) {
  Unload();
  // RTLD_NOW makes an unresolved symbol fail Load itself; RTLD_LOCAL keeps the library's symbols
  // from libraries loaded later.
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    error_ = e != nullptr ? e : "dlopen failed";
    return false;
  }
  error_.clear();
  return true;
}

void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynamicLibrary::Symbol(const std::string& name) const {
  return handle_ != nullptr ? dlsym(handle_, name.c_str()) : nullptr;
}

std::string DynamicLibrary::FilePath() const {
  link_map* map = nullptr;
  // The link map's name is the path the loader found the library under.
  if (handle_ == nullptr || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return {};
  return map->l_name;
}

std::string SharedLibraryFileName(const std::string& base) { return "lib" + base + ".so"; }

}  // namespace vq::platform

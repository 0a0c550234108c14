// Run-time loading of shared libraries (vendor libraries, and the library itself in tests).
#pragma once

#include <string>

namespace vq::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads by path or by bare name through the system's search rules; false with Error() set on failure.
  bool Load(const std::string& name);
  void Unload();
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Symbol(const std::string& name) const;
  const std::string& Error() const { return error_; }
  // The file the loader really took (a bare name resolved through its search); empty when
  // nothing is loaded.
  std::string FilePath() const;

  template <typename Fn>
  Fn Function(const std::string& name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The file a shared library of this base name has on this system ("libx.so", "x.dll"): the
// name its loader finds it by, in the search path or among the libraries already loaded.
std::string SharedLibraryFileName(const std::string& base);

}  // namespace vq::platform

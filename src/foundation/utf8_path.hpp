// Names reach the library as UTF-8 on every system; std::filesystem would read a plain string
// in the system's code page on Windows and mangle anything beyond ASCII.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace vq

// Texts handed to callers: converted to the ANSI code page and copied with their
// zero into a buffer of fixed size, cut (without zero) when they do not fit.
#pragma once

#include <cstddef>
#include <string>

namespace vq {

inline constexpr std::size_t kCallerBufferSize = 1024;

// Copies min(len + 1, size) bytes; returns true when the text was cut (len >= size).
bool CopyTextToBuffer(char* buffer, std::size_t size, const std::string& text);
// Same for the static result buffer: always terminated, cut to size - 1 characters.
void CopyTextTerminated(char* buffer, std::size_t size, const std::string& text);

}  // namespace vq

// Texts handed to callers: converted to the ANSI code page and copied with their
// zero into a buffer of fixed size, cut (without zero) when they do not fit.
// Texts taken from callers: read up to their zero and never past the buffer they
// are documented to live in, whether or not the caller ended them.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vq {

inline constexpr std::size_t kCallerBufferSize = 1024;

// Copies min(len + 1, size) bytes; returns true when the text was cut (len >= size).
bool CopyTextToBuffer(char* buffer, std::size_t size, const std::string& text);
// Same for the static result buffer: always terminated, cut to size - 1 characters.
void CopyTextTerminated(char* buffer, std::size_t size, const std::string& text);

// For text arguments documented only as zero-terminated, with no buffer size.
inline constexpr std::size_t kZeroTerminated = std::numeric_limits<std::size_t>::max();

// The caller's bytes up to the zero, at most size of them; null counts as empty.
std::string_view CallerText(const char* text, std::size_t size);
// The same converted from the ANSI code page to the library's text.
std::string TextFromCaller(const char* text, std::size_t size);

}  // namespace vq

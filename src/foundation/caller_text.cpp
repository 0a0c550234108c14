/*
 * Moves text across the caller boundary. Outgoing texts are copied with or without a guaranteed
 * terminator. Incoming texts are measured only inside the caller's stated buffer and then
 * converted from the ANSI code page. Only CopyTextToBuffer asks the platform whether conversion is
 * needed at all.
 */
#include "foundation/caller_text.hpp"

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"

namespace vq {

bool CopyTextToBuffer(char* buffer, std::size_t size, const std::string& text) {
  if (buffer == nullptr || size == 0) return false;
  if (!platform::TextNeedsConversion()) {
    // The copy takes len + 1 bytes so the zero comes along. When that does not fit, exactly size
    // bytes are copied with no zero, and the true return tells the caller.
    std::memcpy(buffer, text.c_str(), std::min(text.size() + 1, size));
    return text.size() >= size;
  }
  const std::string ansi = platform::InternalToAnsi(text);
  std::memcpy(buffer, ansi.c_str(), std::min(ansi.size() + 1, size));
  return ansi.size() >= size;
}

void CopyTextTerminated(char* buffer, std::size_t size, const std::string& text) {
  if (buffer == nullptr || size == 0) return;
  const std::string ansi = platform::InternalToAnsi(text);
  // One byte is kept for the zero: size 4 and a 6-byte text copy 3 bytes and then the terminator.
  const std::size_t n = std::min(ansi.size(), size - 1);
  std::memcpy(buffer, ansi.data(), n);
  buffer[n] = '\0';
}

std::string_view CallerText(const char* text, std::size_t size) {
  if (text == nullptr) return {};
  // strnlen stops at size, so an unterminated caller buffer is never read past its end.
  return std::string_view(text, size == kZeroTerminated ? std::strlen(text) : strnlen(text, size));
}

std::string TextFromCaller(const char* text, std::size_t size) {
  return platform::AnsiToInternal(CallerText(text, size));
}

}  // namespace vq

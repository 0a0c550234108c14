/*
 * Keeps the single-source family's shared state in one function-local static and hands texts back
 * through its two fixed buffers. Every write into a buffer goes through Place, which cuts the text
 * to fit and always terminates it. HandBackText does this under the state's lock and then points
 * the caller's pointer at the buffer, so what the pointer shows changes with the next hand-back
 * into the same buffer.
 */
#include "interface/legacy_state.hpp"

#include <algorithm>
#include <cstring>

#include "interface/export_frame.hpp"

namespace vq::iface {

namespace {
constexpr std::size_t kArgumentMax = kCallerBufferSize - 1;

void Place(LegacyBuffer& buffer, std::string_view text) {
  // Cuts the text to one byte below the buffer size. For example, a 2000-character text placed
  // into a 1025-byte LegacyBuffer keeps 1024 characters, with the zero at index 1024.
  const std::size_t n = std::min(text.size(), buffer.size() - 1);
  // memcpy is skipped for an empty text, whose data() may be null for a default string_view.
  if (n > 0) std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = '\0';
}
}  // namespace

LegacyState& Legacy() {
  static LegacyState state;
  return state;
}

void ClearLegacyState() {
  LegacyState& s = Legacy();
  std::lock_guard<std::mutex> lock(s.lock);
  s.text.fill('\0');
  s.report.fill('\0');
  s.outputPath.clear();
  s.debugResult.clear();
  // A fresh decoder replaces any TRH state left partly decoded.
  s.trh = TTrhDecoder();
}

std::int32_t LegacySource() {
  const LibraryState* lib = Library();
  // Falls back to source 0 when there is no library state.
  return lib != nullptr ? lib->legacyIndex : 0;
}

WorkBuffer::WorkBuffer(std::string_view text) { Place(data, text); }

std::string_view LegacyArgument(char* const* var) {
  return var != nullptr ? CallerText(*var, kArgumentMax) : std::string_view();
}

char LegacyFirstChar(char* const* var) {
  const std::string_view text = LegacyArgument(var);
  return text.empty() ? '\0' : text.front();
}

void HandBack(char** var, LegacyBuffer LegacyState::*buffer, const WorkBuffer& work, bool emptyIsNull) {
  HandBackText(var, buffer, std::string_view(work.data.data()));
  // The pointer is nulled after the copy, so the buffer is still overwritten, and this write
  // happens after HandBackText has released the lock.
  if (var != nullptr && emptyIsNull && work.Empty()) *var = nullptr;
}

void HandBackText(char** var, LegacyBuffer LegacyState::*buffer, std::string_view text) {
  LegacyState& s = Legacy();
  std::lock_guard<std::mutex> lock(s.lock);
  LegacyBuffer& target = s.*buffer;
  Place(target, text);
  if (var != nullptr) *var = target.data();
}

}  // namespace vq::iface

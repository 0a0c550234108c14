// What the single-source family keeps between calls: the two buffers it hands back
// by pointer, the output path TR_Log writes into, and the TRH decoder.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/caller_text.hpp"
#include "protocol/trh_message.hpp"

namespace vq::iface {

// One byte more than a caller buffer: a Multi_ export may fill all 1024 bytes of a
// cut text without a zero, and a text handed back by pointer must still end.
using LegacyBuffer = std::array<char, kCallerBufferSize + 1>;

struct LegacyState {
  // Guards every field below. A leaf lock: no source's gate and no export lock is
  // taken while it is held, so the Multi_ exports are called outside it.
  std::mutex lock;
  LegacyBuffer text{};    // connection strings, commands, device lists, TCP-log addresses
  LegacyBuffer report{};  // report lines, TCP-log lines, TRH messages
  std::string outputPath;
  std::string debugResult;
  TTrhDecoder trh;
};

LegacyState& Legacy();
// Back to the state after load; the library's unload calls it.
void ClearLegacyState();
// The source the family works on.
std::int32_t LegacySource();

// A caller buffer for one Multi_ call of the family, always terminated.
struct WorkBuffer {
  explicit WorkBuffer(std::string_view text = {});
  LegacyBuffer data{};
  char* get() { return data.data(); }
  bool Empty() const { return data[0] == '\0'; }
};

// The text a pointer-to-pointer argument refers to; either pointer null counts as
// empty. At most 1023 characters are taken, so the text and its zero fit a buffer.
std::string_view LegacyArgument(char* const* var);
// The first character of the argument, 0 for none.
char LegacyFirstChar(char* const* var);
// Copies work into buffer under the legacy lock and points *var at it (null when
// emptyIsNull and the text is empty); a null var is left alone.
void HandBack(char** var, LegacyBuffer LegacyState::*buffer, const WorkBuffer& work, bool emptyIsNull);
// As HandBack for a text of the library's own.
void HandBackText(char** var, LegacyBuffer LegacyState::*buffer, std::string_view text);

}  // namespace vq::iface

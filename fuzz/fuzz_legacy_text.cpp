// Runs the single-source family's command-text decoder and the TRH message decoder
// on arbitrary bytes: no read past the text, bounded output, messages of the two
// lengths only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/legacy_command.hpp"
#include "protocol/trh_message.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool serial : {false, true}) {
    const std::string command = DecodeLegacyCommandText(text, serial);
    FUZZ_CHECK(command.size() <= 2 * size);
    if (!serial) FUZZ_CHECK(command.size() <= size);
    if (text.find(kLegacyEscape) == std::string_view::npos && !serial) FUZZ_CHECK(command == text);
  }
  TTrhDecoder trh;
  for (std::size_t i = 0; i < size; ++i) {
    if (!trh.Feed(data[i])) continue;
    const std::string& message = trh.Message();
    FUZZ_CHECK(message.size() == TTrhDecoder::kShortMessage || message.size() == TTrhDecoder::kLongMessage);
    for (const char c : message) FUZZ_CHECK((static_cast<std::uint8_t>(c) & 0x80) == 0);
    const std::string line = FormatTrhMessage(message, trh.Marker());
    // Longest: the hexadecimal label of a long message; values come with named ranges only.
    FUZZ_CHECK(!line.empty() && line.size() <= 3 * TTrhDecoder::kLongMessage + 8 * 18);
  }
  return 0;
}

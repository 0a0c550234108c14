/*
 * Turns a legacy command text into raw command bytes by undoing the escape that carries byte 00
 * and, on serial lines, the BC..BF expansion.
 */
#include "protocol/legacy_command.hpp"

#include <cstdint>

namespace vq {

std::string DecodeLegacyCommandText(std::string_view text, bool serialLine) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b == static_cast<std::uint8_t>(kLegacyEscape)) {
      if (i + 1 == text.size()) break;
      // Example: 01 01 gives 00. The pre-increment consumes the escaped byte, so the loop never
      // decodes it a second time.
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(text[++i]) - 1));
    } else if (serialLine && b >= 0xBC && b <= 0xBF) {
      out.push_back(static_cast<char>(0xBC));
      out.push_back(static_cast<char>(b + 4));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace vq

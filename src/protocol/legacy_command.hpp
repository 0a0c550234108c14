// The text form in which older applications hand a command to the single-source
// family: a zero-terminated text cannot carry byte 00, and a serial line keeps
// BC..BF for its framing, so both travel escaped.
#pragma once

#include <string>
#include <string_view>

namespace vq {

inline constexpr char kLegacyEscape = 0x01;

// Command bytes of text: 01 x gives x - 1; on a serial line each of BC..BF becomes
// BC followed by the byte + 4. A lone escape at the end has nothing to act on and is
// dropped, so a decoder never looks past the text it was given.
std::string DecodeLegacyCommandText(std::string_view text, bool serialLine);

}  // namespace vq

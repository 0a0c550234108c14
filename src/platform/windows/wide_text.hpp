// Conversions between the library's UTF-8 texts and the UTF-16 and ANSI texts of the
// Windows API.
#pragma once

#include <string>

namespace vq::platform::win {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const wchar_t* wide, std::size_t length);
inline std::string Narrow(const std::wstring& wide) { return Narrow(wide.data(), wide.size()); }

// Converts between an 8-bit code page and UTF-16.
std::wstring FromCodePage(unsigned codePage, const char* text, std::size_t length);
std::string ToCodePage(unsigned codePage, const wchar_t* text, std::size_t length);

}  // namespace vq::platform::win

/*
 * Converts text between an 8-bit code page and UTF-16 with the usual two calls: the first asks for
 * the output size, and the second fills a string of exactly that size. Null or empty input and a
 * conversion that fails both give an empty string. Widen and Narrow fix the code page to UTF-8.
 */
#include "platform/windows/wide_text.hpp"

#include <climits>

#include "platform/windows/win32.hpp"

namespace vq::platform::win {

namespace {
// The API counts in int; longer texts are cut rather than wrapped to a negative size.
int ApiLength(std::size_t length) {
  // Longer input is cut to its first INT_MAX units.
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}
}  // namespace

std::wstring FromCodePage(unsigned codePage, const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int n = ApiLength(length);
  const int needed = MultiByteToWideChar(codePage, 0, text, n, nullptr, 0);
  // A size of zero or less means the conversion failed; the second call is not checked.
  if (needed <= 0) return {};
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(codePage, 0, text, n, result.data(), needed);
  return result;
}

std::string ToCodePage(unsigned codePage, const wchar_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int n = ApiLength(length);
  const int needed = WideCharToMultiByte(codePage, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string result(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(codePage, 0, text, n, result.data(), needed, nullptr, nullptr);
  return result;
}

std::wstring Widen(const std::string& utf8) { return FromCodePage(CP_UTF8, utf8.data(), utf8.size()); }

std::string Narrow(const wchar_t* wide, std::size_t length) { return ToCodePage(CP_UTF8, wide, length); }

}  // namespace vq::platform::win

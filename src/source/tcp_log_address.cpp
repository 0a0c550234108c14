/*
 * Validates the text a TCP log is opened with. Before the first colon there must be four
 * dot-separated decimal parts of 1 to 3 digits, each 0 to 255; after it, 1 to 5 digits no greater
 * than 65535. Each non-empty time format must contain a known date-time token. The first failing
 * check sets the message and returns VQ_Err_BadFormat.
 */
#include "source/tcp_log_address.hpp"

#include <cctype>

namespace vq {

bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      value = value * 10 + (text[j] - '0');
      // A value above 255 or a fourth digit fails, so "256" and "0001" are rejected while "001"
      // passes.
      if (value > 255 || j - i >= 3) return false;
      ++j;
    }
    // An empty part fails, so "1..2.3", ".1.2.3" and "1.2.3." are rejected.
    if (j == i) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  // Exactly four parts: "1.2.3.4.5" fails.
  return parts == 4;
}

bool IsUsableTimeFormat(const std::string& format) {
  static const char* const kTokens[] = {"yy", "mm", "dd", "hh", "nn", "ss", "zzz", "d", "m", "h", "n", "s"};
  std::string lower;
  // Matching ignores case, and one-letter tokens suffice, so "Sec" passes through its "s".
  for (char c : format) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* t : kTokens)
    if (lower.find(t) != std::string::npos) return true;
  return false;
}

TVQ_Result CheckTcpLogAddress(const std::string& address, const std::string& timeFormat,
                              const std::string& cardTimeFormat, std::string& message) {
  const auto colon = address.find(':');
  // The shortest dotted address ("1.1.1.1") has 7 characters, so the first ":" must come later.
  if (colon == std::string::npos || colon + 1 <= 7) {
    message = "Invalid <IP>:<Port>=" + address;
    return VQ_Err_BadFormat;
  }
  if (!IsDottedIPv4(address.substr(0, colon))) {
    message = "Invalid IP address=" + address;
    return VQ_Err_BadFormat;
  }
  const std::string port = address.substr(colon + 1);
  // At most 5 digits keeps stoi in range: "123456" fails on length, "65536" on the comparison.
  bool numeric = !port.empty() && port.size() <= 5;
  for (char c : port) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  if (!numeric || std::stoi(port) > 65535) {
    message = "Invalid port number=" + address;
    return VQ_Err_BadFormat;
  }
  // Empty formats are allowed and switch their prefix off; the time format is checked before the
  // card time format.
  for (const std::string* f : {&timeFormat, &cardTimeFormat}) {
    if (!f->empty() && !IsUsableTimeFormat(*f)) {
      message = "Invalid time format string=" + *f;
      return VQ_Err_BadFormat;
    }
  }
  return VQ_No_Err;
}

}  // namespace vq

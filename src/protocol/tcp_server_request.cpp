/*
 * Parses the request lines a TCP data server receives, and the data part of CONNECT.
 * ParseTcpRequest checks the seven-character keyword and its blank. It splits the rest at the
 * first colon into an address, checked by DottedIPv4, and a port, checked by PortNumber, and keeps
 * whatever follows the blank after the port as Data. ParseTcpConnectOptions splits that data with
 * Tokens and reads the time prefixes and MODE=. kLogNames is shared by the mode texts and by
 * MODE=, so its order fixes the mode numbers 16..23.
 */
#include "protocol/tcp_server_request.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace vq {

namespace {

// The index is the log type and the mode is kTcpModeFirstLog plus that index, so "WQDLOG" at index
// 3 is mode 19.
constexpr std::array<const char*, kTcpLogTypes> kLogNames = {
    "PHASELOG", "FREQLOG", "PHASEDIFFLOG", "WQDLOG", "WQDDIFFLOG", "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly four dot-separated parts of one to three digits, each at most 255, with leading zeros
// allowed. "1.2.3." fails on the empty fourth part, and "1.2.3.4.5" fails because a dot follows
// the fourth part.
bool DottedIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops after a fourth digit, which is enough for the digits > 3 test to reject the
    // part while a long digit run cannot overflow value.
    while (i < s.size() && IsDigit(s[i]) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// At most five digits, so value cannot overflow before the 65535 check: "65536" fails, "00080"
// gives 80 and "0" is accepted.
std::optional<std::uint16_t> PortNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits at every single blank and keeps empty tokens: "a  b" gives "a", "", "b", a trailing blank
// adds a final empty token, and empty data gives one empty token.
std::vector<std::string_view> Tokens(std::string_view data) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start <= data.size()) {
    const std::size_t blank = data.find(' ', start);
    const std::size_t end = blank == std::string_view::npos ? data.size() : blank;
    tokens.push_back(data.substr(start, end - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return tokens;
}

}  // namespace

TTcpRequestParse ParseTcpRequest(std::string_view line) {
  TTcpRequestParse result;
  // A blank inside the first seven characters, or a line too short to hold keyword and blank, is
  // refused before the address is looked at.
  if (line.size() < 8 || line[7] != ' ' || line.substr(0, 7).find(' ') != std::string_view::npos) {
    result.Refusal = "ERR unknown request: " + std::string(line);
    return result;
  }
  const std::string_view keyword = line.substr(0, 7);
  const std::string_view rest = line.substr(8);
  const std::size_t colon = rest.find(':');
  // The port ends at the first blank after the colon; without one it runs to the end of the line.
  const std::size_t blank = colon == std::string_view::npos ? std::string_view::npos : rest.find(' ', colon);
  const std::string_view portText =
      colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1, blank == std::string_view::npos ? std::string_view::npos : blank - colon - 1);
  const auto port = PortNumber(portText);
  if (colon == std::string_view::npos || colon < 7 || !DottedIPv4(rest.substr(0, colon)) || !port) {
    result.Refusal = "ERR bad format (IP:Port): " + std::string(rest);
    return result;
  }
  TTcpRequest r;
  r.Address = std::string(rest.substr(0, colon));
  r.Port = *port;
  // Data keeps further blanks as they stand; "…:5000 " yields an empty Data.
  if (blank != std::string_view::npos) r.Data = std::string(rest.substr(blank + 1));
  // The keyword is checked only after the address, so an unknown keyword with a bad address gets
  // the bad-format refusal.
  if (keyword == "CONNECT") {
    r.Kind = TTcpRequestKind::Connect;
  } else if (keyword == "DISCONN") {
    r.Kind = TTcpRequestKind::Disconn;
  } else if (keyword == "TRYBABY") {
    r.Kind = TTcpRequestKind::TryBaby;
  } else if (keyword == "ARCHIVE") {
    r.Kind = TTcpRequestKind::Archive;
  } else if (keyword == "GETDATA") {
    r.Kind = TTcpRequestKind::GetData;
  } else if (keyword == "APPDATA") {
    r.Kind = TTcpRequestKind::AppData;
  } else {
    result.Refusal = "ERR request not supported: " + std::string(keyword);
    return result;
  }
  result.Request = std::move(r);
  return result;
}

std::string TcpLogName(int logType) {
  if (logType < 0 || logType >= kTcpLogTypes) return {};
  return kLogNames[static_cast<std::size_t>(logType)];
}

// Example: 19 gives "WQDLOG", 1 gives "01", 255 gives "FF"; the four-byte buffer holds two hex
// digits and the terminator.
std::string TcpModeText(std::uint8_t mode) {
  switch (mode) {
    case 0: return "PHASE";
    case 2: return "FREQ";
    case 4: return "PHASEDIFF";
    case kTcpModeAllReports: return "all Reports";
    default: break;
  }
  if (mode >= kTcpModeFirstLog && mode <= kTcpModeLastLog) return TcpLogName(mode - kTcpModeFirstLog);
  char b[4];
  std::snprintf(b, sizeof b, "%02X", mode);
  return b;
}

std::optional<TTcpConnectOptions> ParseTcpConnectOptions(std::string_view data) {
  TTcpConnectOptions o;
  // Empty data keeps the defaults: mode 7 and no time prefixes.
  if (data.empty()) return o;
  // The format a plain token may still continue (each format takes one continuation).
  std::string* continuing = nullptr;
  for (const std::string_view token : Tokens(data)) {
    // Found anywhere in the token, not only at its start, and text before the prefix is dropped; a
    // repeated prefix replaces the earlier format.
    if (const std::size_t at = token.find("UTC-Time="); at != std::string_view::npos) {
      o.WithUtcTime = true;
      o.UtcFormat = std::string(token.substr(at + 9));
      continuing = &o.UtcFormat;
      continue;
    }
    if (const std::size_t at = token.find("TRV-Time="); at != std::string_view::npos) {
      o.WithTrvTime = true;
      o.TrvFormat = std::string(token.substr(at + 9));
      continuing = &o.TrvFormat;
      continue;
    }
    // MODE= must start the token and the name must match exactly; an unknown name makes the whole
    // data invalid rather than falling back to mode 7.
    if (token.substr(0, 5) == "MODE=") {
      bool known = false;
      for (int type = 0; type < kTcpLogTypes; ++type) {
        if (token.substr(5) == kLogNames[static_cast<std::size_t>(type)]) {
          o.Mode = static_cast<std::uint8_t>(kTcpModeFirstLog + type);
          known = true;
        }
      }
      if (!known) return std::nullopt;
      continuing = nullptr;
      continue;
    }
    // An empty token, from a double blank, never continues a format, and neither does a second
    // plain token, since continuing was cleared.
    if (continuing != nullptr && !token.empty()) {
      *continuing += " ";
      *continuing += token;
      continuing = nullptr;
      continue;
    }
    return std::nullopt;
  }
  return o;
}

}  // namespace vq

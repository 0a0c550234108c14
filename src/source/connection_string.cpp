/*
 * Turns a connection string into a target in two stages. SplitConnectionString strips the prefixes
 * and keyword options, pulls out the UserID, and splits the rest at its last colon into port and
 * baud. ClassifyConnection then tries CAN, TCP server, archive, simulator, TRN and network in that
 * order, and takes anything left as a local port or file. Format errors return VQ_Err_BadFormat
 * with a message ending in ": ". UserID problems only add notes.
 */
#include "source/connection_string.hpp"

#include <cctype>

#include "foundation/text_format.hpp"
#include "source/tcp_log_address.hpp"

namespace vq {

namespace {

// Finds keyword case-insensitively; npos when absent.
std::size_t FindNoCase(const std::string& text, const std::string& keyword) {
  if (keyword.size() > text.size()) return std::string::npos;
  // Returns the first match, scanning every start position.
  for (std::size_t i = 0; i + keyword.size() <= text.size(); ++i)
    if (EqualsNoCase(std::string_view(text).substr(i, keyword.size()), keyword)) return i;
  return std::string::npos;
}

bool RemoveKeyword(std::string& text, const std::string& keyword) {
  const auto pos = FindNoCase(text, keyword);
  if (pos == std::string::npos) return false;
  // Removes only the first occurrence. Callers pass keywords with a leading blank, so the option
  // must follow a blank.
  text.erase(pos, keyword.size());
  return true;
}

bool RemovePrefix(std::string& text, const std::string& prefix) {
  // Case-sensitive and only at the very start, unlike RemoveKeyword.
  if (text.rfind(prefix, 0) != 0) return false;
  text.erase(0, prefix.size());
  return true;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

TVQ_Result ClassifyCan(const std::string& baud, TConnectionTarget& t, std::string& message) {
  message = "Invalid CAN address: ";
  // "DIZID" followed by one hex digit: "DIZIDA" gives CAN address 10.
  if (!StartsWithNoCase(baud, "DIZID") || baud.size() < 6) return VQ_Err_BadFormat;
  t.canAddress = HexDigitValue(baud[5]);
  if (t.canAddress < 0) return VQ_Err_BadFormat;
  const std::string rest = baud.substr(6);
  const auto ch = rest.find(" CHANNEL");
  if (ch != std::string::npos) {
    const std::size_t at = ch + 8;
    // The digit must follow " CHANNEL" directly: "DIZID3 CHANNEL2" gives channel 2. This match is
    // case-sensitive.
    if (at >= rest.size() || rest[at] < '0' || rest[at] > '3') return VQ_Err_BadFormat;
    t.canChannel = rest[at] - '0';
  }
  const auto ty = rest.find(" TYPE=0x");
  if (ty != std::string::npos) {
    const std::size_t at = ty + 8;
    // Exactly two hex digits are read and must make 0x20 or 0x21; anything after them is ignored.
    if (at + 2 > rest.size()) return VQ_Err_BadFormat;
    const int hi = HexDigitValue(rest[at]), lo = HexDigitValue(rest[at + 1]);
    if (hi < 0 || lo < 0 || (hi * 16 + lo != 0x20 && hi * 16 + lo != 0x21)) return VQ_Err_BadFormat;
    t.canType = hi * 16 + lo;
  }
  // The message is cleared only here, so every failure above keeps "Invalid CAN address: ".
  message.clear();
  t.kind = TConnectionKind::Can;
  return VQ_No_Err;
}

TVQ_Result ClassifyServer(const std::string& address, const std::string& port, TConnectionTarget& t,
                          std::string& message) {
  if (!IsDottedIPv4Address(address) || !IsPortNumber(port)) {
    message = "Invalid TCP-Server address: ";
    return VQ_Err_BadFormat;
  }
  t.address = address;
  // IsPortNumber has already checked digits and range, so stoi cannot throw here.
  t.tcpPort = std::stoi(port);
  return VQ_No_Err;
}

TVQ_Result ClassifyArchive(const std::string& address, const std::string& baud, TConnectionTarget& t,
                           std::string& message) {
  // Baud has the form "<port> <start>[;<end>]"; a blank at index 0 means the port is empty.
  const auto blank = baud.find(' ');
  if (blank == std::string::npos || blank < 1) {
    message = "TCP-Archive StartTime missing: ";
    return VQ_Err_BadFormat;
  }
  if (ClassifyServer(address, Trim(baud.substr(0, blank)), t, message) != VQ_No_Err) return VQ_Err_BadFormat;
  const std::string times = Trim(baud.substr(blank + 1));
  const auto semi = times.find(';');
  // A leading ';' leaves the whole text as the start time, which then fails IsArchiveTime. An end
  // time is optional.
  if (semi != std::string::npos && semi >= 1) {
    t.archiveStart = Trim(times.substr(0, semi));
    t.archiveEnd = Trim(times.substr(semi + 1));
  } else {
    t.archiveStart = times;
  }
  if (!IsArchiveTime(t.archiveStart)) {
    message = "Invalid TCP-Archive StartTime: ";
    return VQ_Err_BadFormat;
  }
  if (!t.archiveEnd.empty() && !IsArchiveTime(t.archiveEnd)) {
    message = "Invalid TCP-Archive EndTime: ";
    return VQ_Err_BadFormat;
  }
  t.kind = TConnectionKind::Archive;
  return VQ_No_Err;
}

}  // namespace

bool IsDottedIPv4Address(const std::string& text) { return IsDottedIPv4(text); }

bool IsPortNumber(const std::string& text) {
  // Limiting the length to 5 keeps stoi within int range; "99999" passes the digit check but fails
  // the range check.
  return AllDigits(text) && text.size() <= 5 && std::stoi(text) <= 65535;
}

bool IsArchiveTime(const std::string& text) {
  // Layout YYYYMMDD_hhmmss. The year is not range-checked, and the day is not checked against the
  // month.
  if (text.size() != 15 || text[8] != '_') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  const int month = std::stoi(text.substr(4, 2)), day = std::stoi(text.substr(6, 2));
  const int hour = std::stoi(text.substr(9, 2)), minute = std::stoi(text.substr(11, 2));
  const int second = std::stoi(text.substr(13, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60;
}

TVQ_Result SplitConnectionString(const std::string& text, TConnectionString& out,
                                 const std::function<bool(const std::string&)>& fileExists) {
  // Resets the output so nothing survives from an earlier call.
  out = TConnectionString{};
  std::string rest = Trim(text);
  // Each prefix is removed only at the current start, in this order: "TRN:/RawTRV:/x" sets both
  // flags, "RawTRV:/TRN:/x" only rawTrv.
  out.trn = RemovePrefix(rest, "TRN:/");
  out.rawTrv = RemovePrefix(rest, "RawTRV:/");
  out.host = RemovePrefix(rest, "HOST:/");

  const auto uid = FindNoCase(rest, "USERID=");
  if (uid != std::string::npos) {
    std::size_t end = uid + 7;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    const std::string digits = rest.substr(uid + 7, end - uid - 7);
    rest.erase(uid, end - uid);
    rest = Trim(rest);
    if (digits.empty()) {
      out.notes.emplace_back(".SplitConnectionString extract UserID failed");
    } else {
      // More than 9 digits becomes -1, keeping stol in range. Only 1..4 is taken; otherwise userId
      // keeps its default and a note is added.
      const long id = digits.size() > 9 ? -1 : std::stol(digits);
      if (id >= 1 && id <= 4) out.userId = static_cast<std::uint8_t>(id);
      else out.notes.push_back(".SplitConnectionString: invalid UserID " + digits);
    }
  }
  out.loopForEver = RemoveKeyword(rest, " LOOP_FOR_EVER");
  out.waitInterval = RemoveKeyword(rest, " WAIT_INTERVAL");
  rest = Trim(rest);

  // Splits at the last colon: "COM3:9600" gives port COM3 and baud 9600. A colon at index 1 of an
  // existing file, as in "C:\x.bin", keeps the whole text as port.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) {
    out.port = rest;
  } else if (colon == 0) {
    return VQ_Err_BadFormat;
  } else if (colon == 1 && fileExists && fileExists(rest)) {
    out.port = rest;
  } else {
    out.port = rest.substr(0, colon);
    out.baud = rest.substr(colon + 1);
  }
  return VQ_No_Err;
}

TVQ_Result ClassifyConnection(const TConnectionString& cs, TConnectionTarget& t, std::string& message) {
  t = TConnectionTarget{};
  message.clear();
  // "CAN" must be the whole port, in any case; "DemoData" below is matched case-sensitively.
  if (EqualsNoCase(cs.port, "CAN")) return ClassifyCan(cs.baud, t, message);
  if (StartsWithNoCase(cs.port, "TCP:")) {
    if (ClassifyServer(cs.port.substr(4), cs.baud, t, message) != VQ_No_Err) return VQ_Err_BadFormat;
    t.kind = TConnectionKind::Tcp;
    return VQ_No_Err;
  }
  if (StartsWithNoCase(cs.port, "ARCHIVE:")) return ClassifyArchive(cs.port.substr(8), cs.baud, t, message);
  if (cs.port == "DemoData") {
    t.kind = TConnectionKind::Simulator;
    return VQ_No_Err;
  }
  // TRN comes after CAN, TCP, archive and simulator, but before the network test.
  if (cs.trn) {
    t.kind = TConnectionKind::Trn;
    t.address = cs.port;
    return VQ_No_Err;
  }
  // An empty baud is allowed. A non-numeric baud makes a dotted address fall through to
  // LocalOrFile, unless HOST was given.
  const bool portOk = cs.baud.empty() || IsPortNumber(cs.baud);
  if (cs.host || (IsDottedIPv4Address(cs.port) && portOk)) {
    t.kind = cs.host ? TConnectionKind::NetworkHost : TConnectionKind::NetworkIp;
    t.address = cs.port;
    // A HOST target whose baud is empty or not a port number gets port 0.
    t.tcpPort = !cs.baud.empty() && IsPortNumber(cs.baud) ? std::stoi(cs.baud) : 0;
    return VQ_No_Err;
  }
  t.kind = TConnectionKind::LocalOrFile;
  return VQ_No_Err;
}

}  // namespace vq

// The request lines a TCP data server takes from its clients, one per line: a keyword of
// seven characters, a blank, the client's data address as dotted IPv4 ":" port, and an
// optional blank and data part. Keywords: CONNECT, DISCONN, TRYBABY, ARCHIVE, GETDATA, APPDATA.
// Also the data part of CONNECT (the connection's mode and its time prefixes) and the text
// forms of the modes. Pure text formats: no sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

enum class TTcpRequestKind : std::uint8_t { Connect, Disconn, TryBaby, Archive, GetData, AppData };

struct TTcpRequest {
  TTcpRequestKind Kind = TTcpRequestKind::Connect;
  std::string Address;  // dotted IPv4
  std::uint16_t Port = 0;
  std::string Data;     // after the blank that follows the port; may be empty
};

// A request, or the answer line that refuses it ("ERR unknown request: ...",
// "ERR bad format (IP:Port): ...", "ERR request not supported: ...").
struct TTcpRequestParse {
  std::optional<TTcpRequest> Request;
  std::string Refusal;
};
TTcpRequestParse ParseTcpRequest(std::string_view line);

// Connection modes: 7 every report line, 16..23 the log lines of log type 0..7, 255 archive
// records only.
// The first line a data server sends on every connection.
inline constexpr std::string_view kTcpServerGreeting = "AUTH=VQ-TCP-Server";
inline constexpr std::uint8_t kTcpModeAllReports = 7;
inline constexpr std::uint8_t kTcpModeFirstLog = 16;
inline constexpr std::uint8_t kTcpModeLastLog = 23;
inline constexpr std::uint8_t kTcpModeArchive = 255;
inline constexpr int kTcpLogTypes = 8;

// "all Reports", "PHASELOG" ... "USERLOG2", "PHASE", "FREQ", "PHASEDIFF", else two hex digits.
std::string TcpModeText(std::uint8_t mode);
// The log name of a log type 0..7 ("PHASELOG" ...); empty outside.
std::string TcpLogName(int logType);

struct TTcpConnectOptions {
  std::uint8_t Mode = kTcpModeAllReports;
  bool WithUtcTime = false;
  std::string UtcFormat;
  bool WithTrvTime = false;
  std::string TrvFormat;
};
// nullopt: a token that is none of UTC-Time=, TRV-Time=, MODE=<log name> nor the one
// continuation of a format.
std::optional<TTcpConnectOptions> ParseTcpConnectOptions(std::string_view data);

}  // namespace vq

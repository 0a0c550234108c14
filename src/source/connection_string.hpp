// Connection strings: the text a caller opens a source with, split into its
// prefixes, keywords, port and baud parts, and classified into the kind of device
// it selects. Pure functions, so every rule can be tested without a device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

struct TConnectionString {
  bool trn = false;        // "TRN:/": closed-library network device
  bool rawTrv = false;     // "RawTRV:/": raw-data connection
  bool host = false;       // "HOST:/": the port is a host name
  std::uint8_t userId = 255;
  bool loopForEver = false;
  bool waitInterval = false;
  std::string port;
  std::string baud;
  // Lines for the source's log (invalid user ids and the like), in order.
  std::vector<std::string> notes;
};

// Splits text; VQ_Err_BadFormat for a string that starts with ":" after the keywords
// are removed. fileExists decides whether "X:..." is a drive-letter path.
TVQ_Result SplitConnectionString(const std::string& text, TConnectionString& out,
                                 const std::function<bool(const std::string&)>& fileExists);

enum class TConnectionKind : std::uint8_t { Can, Tcp, Archive, Simulator, Trn, NetworkHost, NetworkIp, LocalOrFile };

struct TConnectionTarget {
  TConnectionKind kind = TConnectionKind::LocalOrFile;
  // CAN
  int canAddress = 0;
  int canChannel = 0;
  int canType = 0x20;
  // TCP, archive, network
  std::string address;
  int tcpPort = 0;
  std::string archiveStart;  // "YYYYMMDD_hhnnss"
  std::string archiveEnd;    // empty: open end
};

// Classifies a split string in the order the open procedure tests it; format errors
// give VQ_Err_BadFormat and the message without the connection string appended.
TVQ_Result ClassifyConnection(const TConnectionString& cs, TConnectionTarget& target, std::string& message);

bool IsDottedIPv4Address(const std::string& text);
bool IsPortNumber(const std::string& text);
bool IsArchiveTime(const std::string& text);

}  // namespace vq

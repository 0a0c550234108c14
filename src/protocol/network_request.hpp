// The management requests of network cards: one request per short TCP connection to the
// card's management port, one short text answer. Every request but set-port starts with an
// eight-byte keyword field; CONNECT, DISCONN and TRYBABY end in CR LF. The address field tells
// the card where the library's data server waits for its data connection.
//
// Also the texts that name a request in messages, the classification of the card's answers
// ("ok", "sv", "ta", "ab", "bu", the "fe" prefix) and the entries of the missing-disconnect
// list. Pure byte formats: no sockets here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr std::uint16_t kNetworkManagementPort = 1024;
inline constexpr std::size_t kNetworkMaxCommand = 255;
inline constexpr std::uint32_t kNetworkMaxBlock = 0x100000;

// Where the card connects back to: the library's local address and data port.
struct TNetworkAddress {
  std::array<std::uint8_t, 4> Ip{};
  std::uint16_t Port = 0;
};
// nullopt unless the text is a dotted IPv4 address.
std::optional<TNetworkAddress> ParseNetworkAddress(std::string_view dotted, std::uint16_t port);

// '0'..'3' for users 1..4, a blank for any other number (255 = any user).
char NetworkUserCharacter(std::uint8_t user);
// The four address bytes, ':' and the port high byte first.
std::string NetworkAddressField(const TNetworkAddress& address);

enum class TNetworkLineRequest : std::uint8_t { Connect, Disconn, TryBaby };
std::string BuildNetworkLineRequest(TNetworkLineRequest kind, std::uint8_t user, const TNetworkAddress& address);
// "CMD.... ", address field, blank, length byte, command. The caller refuses commands over 255 bytes.
std::string BuildNetworkCmdRequest(const TNetworkAddress& address, std::string_view command);
// "BLO.... " (encrypted) or "BLK.... ", address field, blank, length and card address as
// 4 bytes little-endian each.
std::string BuildNetworkBlockStart(bool encrypted, const TNetworkAddress& address, std::uint32_t length,
                                   std::uint32_t cardAddress);
// "PO" + value when an answer is wanted, else "P " + value.
std::string BuildNetworkSetPort(std::uint8_t value, bool answerWanted);

// Request texts for messages and logs.
std::string NetworkLineRequestText(TNetworkLineRequest kind, std::uint8_t user, const TNetworkAddress& address);
std::string NetworkCmdRequestText(const TNetworkAddress& address, std::string_view command);
std::string NetworkBlockStartText(bool encrypted, const TNetworkAddress& address, std::uint32_t length,
                                  std::uint32_t cardAddress);
std::string NetworkSetPortText(std::uint8_t value, bool answerWanted);
// The command in hexadecimal for failure messages of CMD; `cut` limits it to ten bytes and "...".
std::string NetworkCommandHex(std::string_view command, bool cut);

// The CONNECT answer is whatever arrived within its short wait, up to the first CR LF.
std::string NetworkConnectAnswer(std::string_view received);

// What a request's answer means. Code VQ_No_Err with Ok: success (the device's error is left
// as it was unless the request says otherwise).
struct TNetworkVerdict {
  bool Ok = false;
  TVQ_Result Code = VQ_No_Err;
  std::string Message;
  bool DisconnectNeeded = false;   // CONNECT "sv": a DISCONN must follow
  bool TimedOut = false;           // nothing came
};
// deviceIPAndPort names the card ("192.168.1.10:1024"); requestedUser is the caller's user (255 = any).
TNetworkVerdict ClassifyConnectAnswer(const std::string& answer, const std::string& deviceIPAndPort,
                                      std::uint8_t requestedUser);
// The card's connected-users table in a 20-byte "ab" answer (bytes 5..20).
std::optional<std::array<std::uint8_t, 16>> ConnectAnswerUsers(const std::string& answer);
TNetworkVerdict ClassifyDisconnAnswer(const std::string& answer, const std::string& requestText);
TNetworkVerdict ClassifyTryBabyAnswer(const std::string& answer, const std::string& requestText);
// requestText is cut to its first 40 characters in the messages.
TNetworkVerdict ClassifyCmdAnswer(const std::string& answer, const std::string& requestText);
TNetworkVerdict ClassifyBlockStartAnswer(const std::string& answer, const std::string& requestText);
TNetworkVerdict ClassifySetPortAnswer(const std::string& answer, std::uint8_t value);

// Socket errors of a request: 10054/10060/10061 "No connection to network device", 10065 "No
// connection to network", others "NetworkDevice.SocketError(<code>): <text>".
// `unreachable` names the other side in the first text (a TCP data server's client: "No
// connection to data server"), `source` the part that met the error in the last.
std::string NetworkSocketErrorText(int code, const std::string& systemText,
                                   std::string_view unreachable = "No connection to network device",
                                   std::string_view source = "NetworkDevice");

// Missing-disconnect entries: "UserID=<n>Port=<XXXX>".
std::string MissingDisconnectEntry(std::uint8_t user, std::uint16_t port);
bool MissingDisconnectIsForUser(std::string_view entry, std::uint8_t user);
std::optional<std::uint16_t> MissingDisconnectPort(std::string_view entry);

}  // namespace vq

/*
 * Builds the byte strings of network-card management requests and, separately, the texts that name
 * them in messages, where the binary address field is shown in hexadecimal. It also turns the
 * card's short text answers into verdicts, and it builds and reads missing-disconnect entries. A
 * caller parses the local address with ParseNetworkAddress and builds the request with a Build
 * function. For CONNECT it cuts the received bytes with NetworkConnectAnswer, then hands the
 * answer to the matching Classify function, which tests "ok" first and an empty answer (timeout)
 * second. No state is shared between calls.
 */
#include "protocol/network_request.hpp"

#include <cstdio>

#include "foundation/text_format.hpp"

namespace vq {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Each keyword has seven letters, and the user character appended after it fills the eight-byte
// keyword field. The empty string is reached only for a value outside the enumerators.
const char* Keyword(TNetworkLineRequest kind) {
  switch (kind) {
    case TNetworkLineRequest::Connect: return "CONNECT";
    case TNetworkLineRequest::Disconn: return "DISCONN";
    case TNetworkLineRequest::TryBaby: return "TRYBABY";
  }
  return "";
}

// Low byte first: 0x00100000 becomes 00 00 10 00.
std::string LittleEndian32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Matches any answer beginning with "fe". The size test keeps one-character answers from being
// indexed past their end.
bool StartsFe(const std::string& answer) { return answer.size() >= 2 && answer[0] == 'f' && answer[1] == 'e'; }

TNetworkVerdict Failure(TVQ_Result code, std::string message) {
  TNetworkVerdict v;
  v.Code = code;
  v.Message = std::move(message);
  return v;
}

TNetworkVerdict Success() {
  TNetworkVerdict v;
  v.Ok = true;
  return v;
}

}  // namespace

std::optional<TNetworkAddress> ParseNetworkAddress(std::string_view dotted, std::uint16_t port) {
  TNetworkAddress a;
  a.Port = port;
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (std::size_t i = 0; i <= dotted.size(); ++i) {
    if (i == dotted.size() || dotted[i] == '.') {
      if (digits == 0 || value > 255 || part >= 4) return std::nullopt;
      a.Ip[part++] = static_cast<std::uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    // Counting digits caps each part at three, so value cannot grow large before the 255 test.
    // "0001" is rejected even though its value is 1.
    if (dotted[i] < '0' || dotted[i] > '9' || ++digits > 3) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(dotted[i] - '0');
  }
  if (part != 4) return std::nullopt;
  return a;
}

char NetworkUserCharacter(std::uint8_t user) {
  // User 2 gives '1'. Zero, 5 and up, and 255 all give a blank.
  return user >= 1 && user <= 4 ? static_cast<char>('0' + user - 1) : ' ';
}

std::string NetworkAddressField(const TNetworkAddress& address) {
  std::string s;
  for (const std::uint8_t b : address.Ip) s.push_back(static_cast<char>(b));
  s.push_back(':');
  s.push_back(static_cast<char>(address.Port >> 8));
  s.push_back(static_cast<char>(address.Port & 0xFF));
  return s;
}

std::string BuildNetworkLineRequest(TNetworkLineRequest kind, std::uint8_t user, const TNetworkAddress& address) {
  // Example for Connect, user 1: "CONNECT0", the seven-byte address field, then CR LF.
  return std::string(Keyword(kind)) + NetworkUserCharacter(user) + NetworkAddressField(address) + std::string(kCrLf);
}

std::string BuildNetworkCmdRequest(const TNetworkAddress& address, std::string_view command) {
  std::string s = "CMD.... " + NetworkAddressField(address) + " ";
  // Only the low byte of the size is sent, so the length byte is the size modulo 256.
  s.push_back(static_cast<char>(command.size() & 0xFF));
  s.append(command);
  return s;
}

std::string BuildNetworkBlockStart(bool encrypted, const TNetworkAddress& address, std::uint32_t length,
                                   std::uint32_t cardAddress) {
  // A length of 0x100000 is sent as 00 00 10 00, followed by the card address in the same order.
  return std::string(encrypted ? "BLO.... " : "BLK.... ") + NetworkAddressField(address) + " " + LittleEndian32(length) +
         LittleEndian32(cardAddress);
}

std::string BuildNetworkSetPort(std::uint8_t value, bool answerWanted) {
  std::string s = answerWanted ? "PO" : "P ";
  s.push_back(static_cast<char>(value));
  return s;
}

std::string NetworkLineRequestText(TNetworkLineRequest kind, std::uint8_t user, const TNetworkAddress& address) {
  // Unlike the request itself, this text has no CR LF and shows the address field in hexadecimal,
  // so it can go into messages.
  return std::string(Keyword(kind)) + NetworkUserCharacter(user) + BytesToHex(NetworkAddressField(address));
}

std::string NetworkCmdRequestText(const TNetworkAddress& address, std::string_view command) {
  std::string lengthAndCommand(1, static_cast<char>(command.size() & 0xFF));
  lengthAndCommand.append(command);
  return "CMD.... " + BytesToHex(NetworkAddressField(address)) + " " + BytesToHex(lengthAndCommand);
}

std::string NetworkBlockStartText(bool encrypted, const TNetworkAddress& address, std::uint32_t length,
                                  std::uint32_t cardAddress) {
  // Length and card address appear here in decimal, while the request carries them as
  // little-endian bytes.
  return std::string(encrypted ? "BLO.... " : "BLK.... ") + BytesToHex(NetworkAddressField(address)) + " " +
         std::to_string(length) + " " + std::to_string(cardAddress);
}

std::string NetworkSetPortText(std::uint8_t value, bool answerWanted) {
  return std::string(answerWanted ? "PO" : "P ") + BytesToHex(std::string(1, static_cast<char>(value)));
}

std::string NetworkCommandHex(std::string_view command, bool cut) {
  // A 12-byte command with cut set gives the first ten bytes in hex followed by "...". Ten bytes
  // or fewer are shown whole.
  if (cut && command.size() > 10) return BytesToHex(command.substr(0, 10)) + "...";
  return BytesToHex(command);
}

std::string NetworkConnectAnswer(std::string_view received) {
  const auto end = received.find(kCrLf);
  // Without a CR LF the result is empty, which ClassifyConnectAnswer reports as a timeout.
  return end == std::string_view::npos ? std::string() : std::string(received.substr(0, end));
}

TNetworkVerdict ClassifyConnectAnswer(const std::string& answer, const std::string& deviceIPAndPort,
                                      std::uint8_t requestedUser) {
  // The order of tests matters: exact "ok", then empty, then "sv", then "ta" or the "fe" prefix,
  // and only then the "ab" prefix. Any other text is a denial that quotes the answer.
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "CONNECT-Request timed out");
    v.TimedOut = true;
    return v;
  }
  if (answer == "sv") {
    TNetworkVerdict v = Failure(VQ_Err_AlreadyConnected, "Already connected");
    v.DisconnectNeeded = true;
    return v;
  }
  if (answer == "ta" || StartsFe(answer)) return Failure(VQ_Err_RepeatRequest, "Please repeat CONNECT-Request(" + answer + ")");
  // rfind with position 0 is a starts-with test, so longer "ab..." answers such as the 20-byte
  // users table also land here.
  if (answer.rfind("ab", 0) == 0) {
    // A specific user 1..4 means that ID is taken. Any other number, such as 255 for any user,
    // means the card has no free user.
    const std::string reason = requestedUser >= 1 && requestedUser <= 4
                                   ? "UserID " + std::to_string(requestedUser) + " already in use"
                                   : "Too many users";
    return Failure(VQ_TooManyUser, "CONNECT-Request to " + deviceIPAndPort + " failed: " + reason);
  }
  return Failure(VQ_Err_RequestDenied, "CONNECT-Request to " + deviceIPAndPort + " failed: " + answer);
}

std::optional<std::array<std::uint8_t, 16>> ConnectAnswerUsers(const std::string& answer) {
  // The users table is taken only from an answer of exactly 20 bytes starting with "ab". The two
  // bytes after "ab" are skipped, and offsets 4..19 are copied.
  if (answer.size() != 20 || answer.rfind("ab", 0) != 0) return std::nullopt;
  std::array<std::uint8_t, 16> users{};
  for (std::size_t i = 0; i < users.size(); ++i) users[i] = static_cast<std::uint8_t>(answer[4 + i]);
  return users;
}

TNetworkVerdict ClassifyDisconnAnswer(const std::string& answer, const std::string& requestText) {
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "Request " + requestText + " timed out");
    v.TimedOut = true;
    return v;
  }
  if (StartsFe(answer)) return Failure(VQ_Err_RepeatRequest, "repeat DISCONN-Request(" + answer + ")");
  return Failure(VQ_Err_RequestDenied, "Request " + requestText + " failed: " + answer);
}

TNetworkVerdict ClassifyTryBabyAnswer(const std::string& answer, const std::string& requestText) {
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "Request " + requestText + " timed out");
    v.TimedOut = true;
    return v;
  }
  if (StartsFe(answer)) return Failure(VQ_Err_RepeatRequest, "repeat TRYBABY-Request(" + answer + ")");
  return Failure(VQ_Err_RequestDenied, "Request " + requestText + " failed: " + answer);
}

TNetworkVerdict ClassifyCmdAnswer(const std::string& answer, const std::string& requestText) {
  // The request text is cut to 40 characters before any test, so even long hex command texts keep
  // messages short.
  const std::string text = requestText.substr(0, 40);
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "Request " + text + " timed out -> PingNeeded");
    v.TimedOut = true;
    return v;
  }
  // "bu" and the "fe" prefix are both reported as repeatable, with a message that does not quote
  // the answer.
  if (answer == "bu" || StartsFe(answer))
    return Failure(VQ_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD");
  return Failure(VQ_Err_RequestDenied, "Request " + text + " failed: " + answer);
}

TNetworkVerdict ClassifyBlockStartAnswer(const std::string& answer, const std::string& requestText) {
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "Request " + requestText + " timed out");
    v.TimedOut = true;
    return v;
  }
  if (answer == "bu" || StartsFe(answer))
    return Failure(VQ_Err_RepeatRequest, "Block execution denied (busy), please repeat BLOCK");
  return Failure(VQ_Err_RequestDenied, "Request " + requestText + " failed: " + answer);
}

TNetworkVerdict ClassifySetPortAnswer(const std::string& answer, std::uint8_t value) {
  // The message always uses the "PO" text. Unlike the other requests, no answer here is classified
  // as repeatable: every non-empty answer other than "ok" is a denial.
  const std::string text = NetworkSetPortText(value, true);
  if (answer == "ok") return Success();
  if (answer.empty()) {
    TNetworkVerdict v = Failure(VQ_Err_RequestTimeout, "Request " + text + " timed out");
    v.TimedOut = true;
    return v;
  }
  return Failure(VQ_Err_RequestDenied, "Request " + text + " failed: " + answer);
}

std::string NetworkSocketErrorText(int code, const std::string& systemText, std::string_view unreachable,
                                   std::string_view source) {
  // These three codes all give the caller's unreachable text, and 10065 gives its own fixed text.
  // Any other code is reported with the source name, the number and the system's text.
  if (code == 10054 || code == 10060 || code == 10061) return std::string(unreachable);
  if (code == 10065) return "No connection to network";
  return std::string(source) + ".SocketError(" + std::to_string(code) + "): " + systemText;
}

std::string MissingDisconnectEntry(std::uint8_t user, std::uint16_t port) {
  char hex[8];
  // The port is written as four uppercase hex digits: user 2 with port 1024 gives
  // "UserID=2Port=0400".
  std::snprintf(hex, sizeof hex, "%04X", port);
  return "UserID=" + std::to_string(user) + "Port=" + hex;
}

bool MissingDisconnectIsForUser(std::string_view entry, std::uint8_t user) {
  const std::string prefix = "UserID=" + std::to_string(user);
  // "UserID=1Port=..." must not match user 1 against "UserID=12...": the port keyword follows.
  return entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix &&
         entry.substr(prefix.size(), 5) == "Port=";
}

std::optional<std::uint16_t> MissingDisconnectPort(std::string_view entry) {
  // Only the last four characters are read as hex, and the "Port=" keyword is not checked:
  // "UserID=2Port=0400" gives 1024. A non-hex character among them gives nullopt.
  if (entry.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : entry.substr(entry.size() - 4)) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace vq

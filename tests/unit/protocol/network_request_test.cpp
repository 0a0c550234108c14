// Management requests of network cards: the exact request bytes, the texts that name them,
// and what each answer of the card means.
#include <gtest/gtest.h>

#include <string>

#include "protocol/network_request.hpp"

namespace {

using namespace vq;

// Both the byte tests and the text tests use this server, so its address and port (0xC350) appear
// in every expectation. The optional is dereferenced without a check because a well-formed dotted
// address is expected to parse.
TNetworkAddress Server() { return *ParseNetworkAddress("192.168.1.5", 0xC350); }

// The expectations show a line request's layout: a seven-letter name, then one user character
// (user 2 gives '1' and user 4 gives '3', one below the user number), then the address bytes C0 A8
// 01 05, a colon, the port high byte first, and CR LF.
TEST(NetworkRequest, RequestBytes) {
  const std::string field{'\xC0', '\xA8', '\x01', '\x05', ':', '\xC3', '\x50'};
  EXPECT_EQ(BuildNetworkLineRequest(TNetworkLineRequest::Connect, 2, Server()), "CONNECT1" + field + "\r\n");
  EXPECT_EQ(BuildNetworkLineRequest(TNetworkLineRequest::Disconn, 255, Server()), "DISCONN " + field + "\r\n");
  EXPECT_EQ(BuildNetworkLineRequest(TNetworkLineRequest::TryBaby, 4, Server()), "TRYBABY3" + field + "\r\n");
  // A command goes after the name, the address field and a blank as one length byte (here 3)
  // followed by the command bytes.
  EXPECT_EQ(BuildNetworkCmdRequest(Server(), std::string("\x85\x42\x01", 3)),
            "CMD.... " + field + " " + std::string("\x03\x85\x42\x01", 4));
  // The start and size go out little-endian as four bytes each: 0x100000 becomes 00 00 10 00 and
  // 0x7F000 becomes 00 F0 07 00. The flag selects "BLO...." instead of "BLK....".
  EXPECT_EQ(BuildNetworkBlockStart(false, Server(), 0x100000, 0x7F000),
            "BLK.... " + field + " " + std::string("\x00\x00\x10\x00\x00\xF0\x07\x00", 8));
  EXPECT_EQ(BuildNetworkBlockStart(true, Server(), 1, 2).substr(0, 8), "BLO.... ");
  // The flag chooses "PO" or "P " before the raw port byte.
  EXPECT_EQ(BuildNetworkSetPort(0x12, true), "PO\x12");
  EXPECT_EQ(BuildNetworkSetPort(0x12, false), "P \x12");
  // A user number outside 1..4 is "any user": a blank.
  for (const int user : {0, 5, 255}) EXPECT_EQ(NetworkUserCharacter(static_cast<std::uint8_t>(user)), ' ');
}

// The readable texts write the address field as hex, with the colon as 3A, so user 1 gives
// "CONNECT0C0A801053AC350". The block start's two numbers appear in decimal. With the flag set, a
// command longer than ten bytes shows its first ten bytes in hex followed by "...", while exactly
// ten bytes get no dots.
TEST(NetworkRequest, RequestTexts) {
  EXPECT_EQ(NetworkLineRequestText(TNetworkLineRequest::Connect, 1, Server()), "CONNECT0C0A801053AC350");
  EXPECT_EQ(NetworkCmdRequestText(Server(), std::string("\x01", 1)), "CMD.... C0A801053AC350 0101");
  EXPECT_EQ(NetworkBlockStartText(false, Server(), 1024, 4096), "BLK.... C0A801053AC350 1024 4096");
  EXPECT_EQ(NetworkSetPortText(0x0A, true), "PO0A");
  EXPECT_EQ(NetworkCommandHex(std::string(12, '\x11'), true), "11111111111111111111...");
  EXPECT_EQ(NetworkCommandHex(std::string(10, '\x11'), true), "11111111111111111111");
}

// "ok" is the only success and "sv" is the only answer that also asks for a disconnect. Answers
// starting "ta" or "fe" ask for a repeat and quote the answer. "ab" with user 255 reports too many
// users, while any other user number is named as already in use. An empty answer is a timeout, and
// anything else is a denial that quotes the answer and the card.
TEST(NetworkRequest, ConnectAnswers) {
  struct Case {
    std::string answer;
    std::uint8_t user;
    bool ok;
    TVQ_Result code;
    std::string message;
  };
  const std::string card = "192.168.1.10:1024";
  const Case cases[] = {
      {"ok", 255, true, VQ_No_Err, ""},
      {"", 255, false, VQ_Err_RequestTimeout, "CONNECT-Request timed out"},
      {"sv", 255, false, VQ_Err_AlreadyConnected, "Already connected"},
      {"ta", 255, false, VQ_Err_RepeatRequest, "Please repeat CONNECT-Request(ta)"},
      {"fe12", 255, false, VQ_Err_RepeatRequest, "Please repeat CONNECT-Request(fe12)"},
      {"ab", 255, false, VQ_TooManyUser, "CONNECT-Request to 192.168.1.10:1024 failed: Too many users"},
      {"ab", 3, false, VQ_TooManyUser, "CONNECT-Request to 192.168.1.10:1024 failed: UserID 3 already in use"},
      {"no", 255, false, VQ_Err_RequestDenied, "CONNECT-Request to 192.168.1.10:1024 failed: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const TNetworkVerdict v = ClassifyConnectAnswer(c.answer, card, c.user);
    EXPECT_EQ(v.Ok, c.ok);
    EXPECT_EQ(v.Code, c.code);
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.DisconnectNeeded, c.answer == "sv");
  }
  // Only the text before the first CR LF counts, and an answer with no CR LF yet gives an empty
  // string.
  EXPECT_EQ(NetworkConnectAnswer("ok\r\nrest"), "ok");
  EXPECT_EQ(NetworkConnectAnswer("ok"), "") << "an answer without its line end is not complete";

  // After "ab\r\n" come sixteen table bytes, so table index 8 is string position 12. Without the
  // table the result is empty.
  std::string withTable = "ab\r\n" + std::string(16, '\0');
  withTable[4 + 8] = '\xC0';
  const auto users = ConnectAnswerUsers(withTable);
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ((*users)[8], 0xC0);
  EXPECT_FALSE(ConnectAnswerUsers("ab").has_value());
}

// A command timeout quotes only the first 40 characters of the request text. Socket errors 10061
// and 10065 have fixed texts, and any other code is shown with its number and the given text.
TEST(NetworkRequest, OtherAnswers) {
  const std::string text = "CMD.... C0A801053AC350 0101" + std::string(30, 'X');
  EXPECT_TRUE(ClassifyCmdAnswer("ok", text).Ok);
  EXPECT_EQ(ClassifyCmdAnswer("", text).Message, "Request " + text.substr(0, 40) + " timed out -> PingNeeded");
  EXPECT_EQ(ClassifyCmdAnswer("bu", text).Message, "Command execution denied (busy), please repeat CMD");
  EXPECT_EQ(ClassifyCmdAnswer("fe", text).Code, VQ_Err_RepeatRequest);
  EXPECT_EQ(ClassifyCmdAnswer("xx", text).Message, "Request " + text.substr(0, 40) + " failed: xx");
  EXPECT_EQ(ClassifyDisconnAnswer("fe1", "D").Message, "repeat DISCONN-Request(fe1)");
  EXPECT_EQ(ClassifyDisconnAnswer("", "D").Message, "Request D timed out");
  EXPECT_EQ(ClassifyTryBabyAnswer("no", "T").Message, "Request T failed: no");
  EXPECT_EQ(ClassifyTryBabyAnswer("fe", "T").Message, "repeat TRYBABY-Request(fe)");
  EXPECT_EQ(ClassifyBlockStartAnswer("bu", "B").Message, "Block execution denied (busy), please repeat BLOCK");
  EXPECT_EQ(ClassifySetPortAnswer("", 0x0A).Message, "Request PO0A timed out");
  EXPECT_EQ(NetworkSocketErrorText(10061, "x"), "No connection to network device");
  EXPECT_EQ(NetworkSocketErrorText(10065, "x"), "No connection to network");
  EXPECT_EQ(NetworkSocketErrorText(10048, "in use"), "NetworkDevice.SocketError(10048): in use");
}

// An entry is "UserID=" with the user number, then "Port=" with the port in hex. Reading the port
// back fails on text that is not hex.
TEST(NetworkRequest, MissingDisconnectEntries) {
  const std::string entry = MissingDisconnectEntry(2, 0xC350);
  EXPECT_EQ(entry, "UserID=2Port=C350");
  EXPECT_TRUE(MissingDisconnectIsForUser(entry, 2));
  EXPECT_FALSE(MissingDisconnectIsForUser(entry, 1));
  EXPECT_EQ(MissingDisconnectPort(entry), 0xC350);
  EXPECT_FALSE(MissingDisconnectPort("UserID=2Port=ZZZZ").has_value());
}

// Rejected forms include a wrong number of parts, an empty part, a part over 255 or longer than
// three digits, letters, and trailing blanks. The all-zero address still parses.
TEST(NetworkRequest, DottedAddresses) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "1234.1.1.1"})
    EXPECT_FALSE(ParseNetworkAddress(bad, 0).has_value()) << bad;
  EXPECT_TRUE(ParseNetworkAddress("0.0.0.0", 0).has_value());
}

}  // namespace

// Network cards through the exports, against the network card emulator on loopback. Every
// emulated card listens on the management port 1024 of an address of its own (127.0.15.x, one
// per test), as a card on a network does, so the library needs no test hook to find it.
// Covered: the open with its exact CONNECT request and user character, numbered lines without
// loss or repetition, the close (DISCONN, no thread or descriptor left, also after many cycles),
// the CONNECT answers and their texts, the card's answers to commands and the login, a command
// that timed out, the connected-users line, a cut data connection reported once, damaged data
// and a foreign client leaving the stream intact, four cards at once, and a source used from
// several threads.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "emulators/network_card_emulator.hpp"
#include "emulators/free_port.hpp"
#include "export_test.hpp"
#include "platform/socket.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TAnswerFault;
using vq::test::TEmulatedPeer;
using vq::test::TNetworkCardEmulator;
using vq::test::TNetworkEmulatorOptions;
using vq::test::TRequestFault;
using vq::test::TRequestKind;

int EntryCount(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
int ThreadCount() { return EntryCount("/proc/self/task"); }
int DescriptorCount() { return EntryCount("/proc/self/fd"); }

// A data port nobody uses at the moment, so that the test knows the CONNECT's address field.
std::uint16_t FreePort() { return vq::test::FreeLoopbackPort(); }

std::string Hex4(unsigned value) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", value & 0xFFFF);
  return b;
}

class NetworkExports : public ExportTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < 4; ++i) api.Multi_CloseConnection(i);
  }

  // Each test takes its own card address; 1024 is the port the library asks.
  bool StartCard(TEmulatedPeer peer, const std::string& address) {
    TNetworkEmulatorOptions o;
    o.Peer = peer;
    o.Address = address;
    o.ManagementPort = 1024;
    o.Channels = 4;
    o.IntervalIndex = 4;
    card = std::make_unique<TNetworkCardEmulator>(o);
    std::string error;
    if (!card->Start(error)) {
      skipped = "no emulated card on " + address + ":1024: " + error;
      return false;
    }
    return true;
  }

  int32_t Open(int32_t index, const std::string& connection) {
    char b[VQ_TEXT_BUFFER_SIZE + 1] = {};
    connection.copy(b, VQ_TEXT_BUFFER_SIZE - 1);
    const int32_t r = api.Multi_OpenConnection(index, b, 0);
    opened[index] = b;
    return r;
  }

  void Poll(int32_t index) {
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    const int32_t r = api.Multi_GetReport(index, line);
    streams[index].Take(r, line);
  }

  bool ReadUntil(int32_t index, const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      Poll(index);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  bool Measurements(int32_t index, long long n, int ms = 10000) {
    const long long target = streams[index].measurements + n;
    return ReadUntil(index, [&] { return streams[index].measurements >= target; }, ms);
  }

  int RequestsStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : card->Requests()) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::string LastRequest() const {
    const auto r = card->Requests();
    return r.empty() ? std::string() : r.back();
  }
  int CommandsReaching(const std::string& hex) const {
    int n = 0;
    for (const auto& c : card->Commands()) n += c.Hex == hex ? 1 : 0;
    return n;
  }

  std::string LastConnect() const {
    std::string last;
    for (const auto& r : card->Requests())
      if (r.rfind("CONNECT", 0) == 0) last = r;
    return last;
  }

  // Sends command bytes; the result and, when it is not 1, the text the library wrote back.
  std::pair<int32_t, std::string> Send(int32_t index, const std::string& bytes) {
    char b[VQ_TEXT_BUFFER_SIZE + 1] = {};
    bytes.copy(b, VQ_TEXT_BUFFER_SIZE - 1);
    const int32_t r = api.Multi_SendCommand(index, b, static_cast<int32_t>(bytes.size()));
    return {r, r == 1 ? std::string() : std::string(b)};
  }

  // Reads on for a while, so that a command's delay has passed before the next one.
  void ReadFor(int32_t index, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    ReadUntil(index, [&] { return Clock::now() > end; }, ms + 1000);
  }

  // The card's threads (it runs in this process) end shortly after their connections closed.
  // The limit only ends a wait that fails: under Wine on a loaded machine the handles of
  // closed connections took more than 5 s to go (measured), never more than their number before.
  static bool Settles(const std::function<int()>& count, int before) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (count() > before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count() <= before;
  }

  std::unique_ptr<TNetworkCardEmulator> card;
  std::string skipped;
  std::map<int32_t, TStream> streams;
  std::map<int32_t, std::string> opened;
};

// ctest runs tests side by side: each test and generation has a card address of its own.
class NetworkPeers : public NetworkExports, public ::testing::WithParamInterface<TEmulatedPeer> {
 protected:
  bool Start(int test) {
    address = "127.0." + std::to_string(16 + test) + "." + (GetParam() == TEmulatedPeer::ESP ? "2" : "3");
    return StartCard(GetParam(), address);
  }
  std::string address;
};

// The open announces the library's address and data port, the card's counter arrives without
// a gap, and the close releases the card and leaves no thread behind.
TEST_P(NetworkPeers, OpenStreamsWithoutLossAndClosesClean) {
  ASSERT_TRUE(Start(0)) << skipped;
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const int before = ThreadCount();
  ASSERT_EQ(Open(0, address + ":" + std::to_string(port) + " USERID=2"), 1) << opened[0];
  const auto requests = card->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "CONNECT1" "7F0000013A" + Hex4(port));
  ASSERT_TRUE(Measurements(0, 300)) << streams[0].measurements << " measurements";
  // The card names the user in its stream, which may still be on its way when the open returns.
  EXPECT_EQ(api.Multi_GetUserID(0), 2);
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_TRUE(streams[0].replies.empty()) << streams[0].replies.front().second;
  EXPECT_TRUE(card->Streaming(2));

  api.Multi_CloseConnection(0);
  EXPECT_EQ(RequestsStartingWith("DISCONN1" "7F0000013A" + Hex4(port)), 1);
  EXPECT_FALSE(card->Streaming(2));
  EXPECT_TRUE(card->LoggedInUsers().empty());
  // The card's own threads (it runs in this process) end after its side of the connection
  // closed; the library's are joined by the close.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), before);
  // The data port is free again.
  vq::platform::TcpListener again;
  EXPECT_EQ(again.Listen("", port), 0);
}

// Damage on the data connection: bytes that are no block or report, a block or report
// written in two parts, one written twice, a header announcing an absurd size. The stream
// goes on without a lost or repeated measurement.
TEST_P(NetworkPeers, DamagedDataLeavesTheStreamIntact) {
  ASSERT_TRUE(Start(1)) << skipped;
  ASSERT_EQ(Open(0, address), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 20));
  const std::vector<std::pair<const char*, std::function<void()>>> faults = {
      {"garbage", [&] { card->SendGarbage(57); }},
      {"split", [&] { card->SplitNext(9, 80); }},
      {"split header", [&] { card->SplitNext(3, 80); }},
      {"duplicate", [&] { card->DuplicateNext(); }},
      {"oversize", [&] { card->SendOversizeHeader(); }},
  };
  for (const auto& [name, inject] : faults) {
    inject();
    ASSERT_TRUE(Measurements(0, 30)) << name;
    EXPECT_EQ(streams[0].gaps, 0) << name;
  }
  for (const auto& [code, text] : streams[0].replies) ADD_FAILURE() << code << ": " << text;
  // Only damage before a report is news to the reader of an ESP card.
  if (GetParam() == TEmulatedPeer::ESP) {
    EXPECT_GE(streams[0].LinesStartingWith("7F21"), 1);
  } else {
    EXPECT_EQ(streams[0].LinesStartingWith("7F21"), 0);
  }
}

// The card closes the data connection: the reader hears it once, with code 7, and the source
// is closed.
TEST_P(NetworkPeers, CutDataConnectionIsReportedOnce) {
  ASSERT_TRUE(Start(2)) << skipped;
  const int before = ThreadCount();
  ASSERT_EQ(Open(0, address), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 20));
  card->CutDataConnection();
  ASSERT_TRUE(ReadUntil(0, [&] { return streams[0].Count(7) > 0; }, 5000));
  for (int i = 0; i < 200; ++i) Poll(0);
  EXPECT_EQ(streams[0].Count(7), 1);
  EXPECT_EQ(streams[0].replies.back().second, "No connection to device. Port closed");
  EXPECT_EQ(streams[0].gaps, 0);
  api.Multi_CloseConnection(0);
  EXPECT_EQ(ThreadCount(), before);
}

// A ptESP card sends its version by itself after the open: the caller's first version command
// is answered without going to the card, the next one goes. A ColdFire card gets both.
TEST_P(NetworkPeers, FirstVersionCommandGoesToColdFireCardsOnly) {
  ASSERT_TRUE(Start(3)) << skipped;
  ASSERT_EQ(Open(0, address), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 20));
  const bool esp = GetParam() == TEmulatedPeer::ESP;
  const std::string version(1, '\x01');
  const int sentBefore = RequestsStartingWith("CMD");
  EXPECT_EQ(Send(0, version).first, 1);
  EXPECT_EQ(CommandsReaching("01"), esp ? 0 : 1);
  EXPECT_EQ(RequestsStartingWith("CMD") - sentBefore, esp ? 0 : 1);
  ReadFor(0, 60);
  EXPECT_EQ(Send(0, version).first, 1);
  EXPECT_EQ(CommandsReaching("01"), esp ? 1 : 2);
  ASSERT_TRUE(Measurements(0, 10));
  EXPECT_EQ(streams[0].gaps, 0);
}

// The card's table of connected users arrives as a 7030 line that names every user with its
// address.
TEST_P(NetworkPeers, ConnectedUsersLineNamesUsersAndAddresses) {
  ASSERT_TRUE(Start(4)) << skipped;
  card->HoldRegistration(3, "10.1.2.3", 5000);
  ASSERT_EQ(Open(0, address + " USERID=1"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil(0, [&] { return streams[0].LinesStartingWith("7001") > 0 && streams[0].measurements >= 10; },
                        10000));
  ASSERT_EQ(api.Multi_RequestConnectedUser(0), 1);
  ASSERT_TRUE(ReadUntil(0, [&] { return streams[0].LinesStartingWith("7030") > 0; }, 5000))
      << "no 7030 line" << streams[0].RepliesText();
  std::string line;
  for (const auto& l : streams[0].lines)
    if (l.rfind("7030", 0) == 0) line = l;
  EXPECT_EQ(line.rfind("7030; Connected users:  1: 127.0.0.1", 0), 0u) << line;
  EXPECT_TRUE(Contains(line, "  2: ---  3: 10.1.2.3")) << line;
  EXPECT_FALSE(Contains(line, "10.1.2.3 (me)")) << line;
  EXPECT_TRUE(Contains(line, "1: 127.0.0.1 (me)")) << line;
  EXPECT_EQ(streams[0].LinesStartingWith("7030"), 1);
  EXPECT_EQ(streams[0].gaps, 0);
}

INSTANTIATE_TEST_SUITE_P(Generations, NetworkPeers,
                         ::testing::Values(TEmulatedPeer::ESP, TEmulatedPeer::Coldfire),
                         [](const auto& param) { return param.param == TEmulatedPeer::ESP ? "ESP" : "ColdFire"; });

// Each CONNECT answer gives its documented text; "sv" and "ta" are repeated before they count.
TEST_F(NetworkExports, ConnectAnswersGiveTheirTexts) {
  const std::string address = "127.0.15.4";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  const std::string device = address + ":1024";
  struct TCase {
    TRequestFault fault;
    std::string text;
    int connects;
    bool disconnSilent = false;  // the card answers no release either
  };
  const std::vector<TCase> cases = {
      {{TAnswerFault::Text, "sv", 0, 0}, "Already connected", 4},
      {{TAnswerFault::Text, "ta", 0, 0}, "Connect to " + device + " failed - command execution denied", 4},
      {{TAnswerFault::Text, "fe12", 0, 0}, "Connect to " + device + " failed - command execution denied", 4},
      {{TAnswerFault::Text, "ab", 0, 0}, "CONNECT-Request to " + device + " failed: Too many users", 1},
      {{TAnswerFault::Text, "xy", 0, 0}, "CONNECT-Request to " + device + " failed: xy", 1},
      {{TAnswerFault::Late, "", 400, 0}, "CONNECT-Request timed out", 1},
      {{TAnswerFault::Close, "", 0, 0}, "CONNECT-Request failed: TCP-connection closed", 1},
      // The release after it is no news to the user: the card does not answer at all.
      {{TAnswerFault::Silent, "", 0, 0},
       "Network device " + device +
           " accepts the connection but does not answer (CONNECT-Request timed out); please check that the card at "
           "this address runs, or restart it",
       1, true},
  };
  for (const TCase& c : cases) {
    card->SetRequestFault(TRequestKind::Connect, c.fault);
    if (c.disconnSilent) card->SetRequestFault(TRequestKind::Disconnect, {TAnswerFault::Silent, "", 0, 0});
    const int before = RequestsStartingWith("CONNECT");
    EXPECT_EQ(Open(0, address), 0) << c.text;
    EXPECT_EQ(opened[0], c.text);
    EXPECT_EQ(RequestsStartingWith("CONNECT") - before, c.connects) << c.text;
    card->ClearRequestFaults();
    // A late card registers anyway; its registration is released before the next case.
    card->Restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // "sv" once: released by a DISCONN and taken by the repeated CONNECT.
  card->SetRequestFault(TRequestKind::Connect, {TAnswerFault::Text, "sv", 0, 1});
  EXPECT_EQ(Open(0, address), 1) << opened[0];
  EXPECT_GE(RequestsStartingWith("DISCONN"), 1);
}

// A user taken by another host: "ab" with the card's table of connected users.
TEST_F(NetworkExports, TakenUserNamesTheConnectedUsers) {
  const std::string address = "127.0.15.5";
  ASSERT_TRUE(StartCard(TEmulatedPeer::Coldfire, address)) << skipped;
  card->HoldRegistration(2, "10.1.2.3", 5000);
  EXPECT_EQ(Open(0, address + " USERID=2"), 0);
  EXPECT_EQ(opened[0].rfind("CONNECT-Request to " + address + ":1024 failed: UserID 2 already in use. Connected: ", 0), 0u)
      << opened[0];
  EXPECT_TRUE(Contains(opened[0], "10.1.2.3")) << opened[0];
}

// Only the card may connect to the data server: another host's connection is closed at once
// and the card's stream goes on.
TEST_F(NetworkExports, ForeignClientOnTheDataPortIsTurnedAway) {
  const std::string address = "127.0.15.6";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  const std::uint16_t port = FreePort();
  ASSERT_EQ(Open(0, address + ":" + std::to_string(port)), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 20));
  std::unique_ptr<vq::platform::TcpConnection> intruder;
  ASSERT_EQ(vq::platform::ConnectTcp("127.0.0.1", port, 2000, intruder, "127.0.0.7"), 0);
  const std::string noise = "TRV2 not a card";
  intruder->WriteAll(noise.data(), noise.size(), 1000);
  char b[16];
  std::size_t read = 0;
  int r = 0;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while ((r = intruder->Read(b, sizeof b, read, 100)) == 0 && Clock::now() < end) {
  }
  EXPECT_NE(r, 0) << "the library kept the foreign connection";
  ASSERT_TRUE(Measurements(0, 30));
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_TRUE(streams[0].replies.empty()) << streams[0].replies.front().second;
}

// Commands go to the card one management request each, and the card's answer decides: a busy
// card is asked again (four times in all), anything but "ok" fails the command, and a refused
// login fails the login.
TEST_P(NetworkPeers, CommandAnswersDecideResultAndRepetition) {
  ASSERT_TRUE(Start(5)) << skipped;
  ASSERT_EQ(Open(0, address), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 20));
  const std::string version(1, '\x01');
  ASSERT_EQ(Send(0, version).first, 1);  // a ptESP card's is answered by the card's own version
  ReadFor(0, 60);
  struct TCase {
    const char* name;
    TRequestFault fault;
    int32_t result;
    int requests;  // CMD requests the command took
    std::function<std::string(const std::string& request)> text;  // the caller's message
  };
  const auto none = [](const std::string&) { return std::string(); };
  const std::vector<TCase> cases = {
      {"fe once", {TAnswerFault::Text, "fe01", 0, 1}, 1, 2, none},
      {"bu once", {TAnswerFault::Text, "bu", 0, 1}, 1, 2, none},
      {"busy throughout", {TAnswerFault::Text, "bu", 0, 4}, 0, 4,
       [](const std::string&) { return std::string("Command execution denied (busy), please repeat CMD"); }},
      {"denied", {TAnswerFault::Text, "xy", 0, 1}, 0, 1,
       [](const std::string& request) { return "Request " + request.substr(0, 40) + " failed: xy"; }},
      {"closed", {TAnswerFault::Close, "", 0, 1}, 0, 1,
       [](const std::string&) { return std::string("Command (01) failed: TCP connection closed"); }},
  };
  for (const TCase& c : cases) {
    card->SetRequestFault(TRequestKind::Command, c.fault);
    const int requests = RequestsStartingWith("CMD");
    const int reached = CommandsReaching("01");
    const auto [result, text] = Send(0, version);
    EXPECT_EQ(result, c.result) << c.name << ": " << text;
    if (c.result != 1) {
      EXPECT_EQ(text, c.text(LastRequest())) << c.name;
    }
    EXPECT_EQ(RequestsStartingWith("CMD") - requests, c.requests) << c.name;
    EXPECT_EQ(CommandsReaching("01") - reached, c.result == 1 ? 1 : 0) << c.name;
    card->ClearRequestFaults();
    ReadFor(0, 60);
  }

  char message[VQ_TEXT_BUFFER_SIZE + 1] = {};
  card->DenyLogin(true);
  EXPECT_EQ(api.Multi_RemoteLogin(0, 1234, message), 0);
  EXPECT_EQ(std::string(message), "Login failed: invalid password");
  card->DenyLogin(false);
  ReadFor(0, 60);
  EXPECT_EQ(api.Multi_RemoteLogin(0, 1234, message), 1) << message;
  int logins = 0;
  for (const auto& c : card->Commands()) logins += c.Hex.rfind("8512", 0) == 0 ? 1 : 0;
  EXPECT_EQ(logins, 2);

  ASSERT_TRUE(Measurements(0, 20));
  EXPECT_EQ(streams[0].gaps, 0);
}

// A command the card never answers fails after its wait, and the next command asks whether the
// card is there before it waits again: a card that has gone away is reported at once.
TEST_F(NetworkExports, TimedOutCommandMakesTheNextOneFailFastWhenTheCardIsGone) {
  const std::string address = "127.0.15.7";
  ASSERT_TRUE(StartCard(TEmulatedPeer::Coldfire, address)) << skipped;
  ASSERT_EQ(Open(0, address), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 10));
  const std::string version(1, '\x01');
  card->SetRequestFault(TRequestKind::Command, {TAnswerFault::Silent, "", 0, 1});
  auto start = Clock::now();
  const auto [timedOut, timedOutText] = Send(0, version);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(timedOut, 0) << timedOutText;
  EXPECT_EQ(timedOutText, "Request " + LastRequest().substr(0, 40) + " timed out -> PingNeeded");

  card->RefuseConnections(true);
  start = Clock::now();
  const auto [refused, refusedText] = Send(0, version);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(refused, 0) << refusedText;
  EXPECT_TRUE(Contains(refusedText, "No connection to network device")) << refusedText;

  card->RefuseConnections(false);
  ReadFor(0, 100);
  const int reached = CommandsReaching("01");
  EXPECT_EQ(Send(0, version).first, 1);
  EXPECT_EQ(CommandsReaching("01") - reached, 1);
  ASSERT_TRUE(Measurements(0, 10));
  EXPECT_EQ(streams[0].gaps, 0);
}

// The user the connection string asks for travels as the CONNECT's user character ('0'..'3'
// for users 1..4, a blank for "any"); an unusable number asks for any user. The source then
// tells the user the card gave it.
TEST_F(NetworkExports, UserIdTravelsInTheConnectRequest) {
  const std::string address = "127.0.15.8";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  struct TCase {
    std::string option;
    char character;
    int32_t user;  // the card gives "any" its first free user
  };
  const std::vector<TCase> cases = {
      {" USERID=1", '0', 1}, {" USERID=4", '3', 4}, {"", ' ', 1}, {" USERID=7", ' ', 1}, {" USERID=", ' ', 1},
  };
  for (const TCase& c : cases) {
    streams.clear();
    const int connects = RequestsStartingWith("CONNECT");
    ASSERT_EQ(Open(0, address + c.option), 1) << c.option << ": " << opened[0];
    ASSERT_EQ(RequestsStartingWith("CONNECT") - connects, 1) << c.option;
    EXPECT_EQ(LastConnect().substr(0, 8), std::string("CONNECT") + c.character) << c.option;
    ASSERT_TRUE(Measurements(0, 5)) << c.option;
    EXPECT_EQ(api.Multi_GetUserID(0), c.user) << c.option;
    api.Multi_CloseConnection(0);
    EXPECT_TRUE(card->LoggedInUsers().empty()) << c.option;
  }
}

// Two sources cannot share a data port: the second is refused before it asks the card for
// anything, and the first goes on.
TEST_F(NetworkExports, SecondSourceOnTheSameDataPortIsRefused) {
  const std::string address = "127.0.15.16";
  ASSERT_TRUE(StartCard(TEmulatedPeer::Coldfire, address)) << skipped;
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const std::string connection = address + ":" + std::to_string(port);
  ASSERT_EQ(Open(0, connection), 1) << opened[0];
  ASSERT_TRUE(Measurements(0, 5));
  const int32_t second = api.CreateMultiSource();
  ASSERT_GT(second, 0);
  const int connects = RequestsStartingWith("CONNECT");
  EXPECT_NE(Open(second, connection), 1);
  EXPECT_NE(opened[second].find("Could not bind socket"), std::string::npos) << opened[second];
  EXPECT_EQ(RequestsStartingWith("CONNECT"), connects);
  ASSERT_TRUE(Measurements(0, 5));
  EXPECT_EQ(streams[0].gaps, 0);
}

// Opening and closing one source again and again leaves no thread, descriptor or registration
// behind.
TEST_F(NetworkExports, RepeatedOpenAndCloseLeaveNothingBehind) {
  const std::string address = "127.0.15.9";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  const int threads = ThreadCount();
  const int descriptors = DescriptorCount();
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(Open(0, address), 1) << "cycle " << i << ": " << opened[0];
    ASSERT_TRUE(Measurements(0, 5)) << "cycle " << i;
    api.Multi_CloseConnection(0);
  }
  EXPECT_EQ(RequestsStartingWith("DISCONN"), kCycles);
  EXPECT_TRUE(card->LoggedInUsers().empty());
  EXPECT_TRUE(Settles(ThreadCount, threads)) << ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(Settles(DescriptorCount, descriptors)) << DescriptorCount() << " descriptors, " << descriptors
                                                     << " before";
}

// The tests where several threads meet in the library (the callers', the data servers' and
// the cards'); the sanitizer runs pick them by name.
class NetworkThreads : public NetworkExports {};

// Four cards on four addresses, each read by a thread of its own: every source gets its own
// card's counter without loss, and every close releases its card.
TEST_F(NetworkThreads, FourCardsStreamInParallelAndCloseClean) {
  constexpr int kCards = 4;
  std::vector<std::unique_ptr<TNetworkCardEmulator>> cards;
  for (int i = 0; i < kCards; ++i) {
    ASSERT_TRUE(StartCard(i % 2 == 0 ? TEmulatedPeer::ESP : TEmulatedPeer::Coldfire, "127.0.15." + std::to_string(10 + i)))
        << skipped;
    cards.push_back(std::move(card));
  }
  const int before = ThreadCount();
  for (int i = 1; i < kCards; ++i) ASSERT_EQ(api.CreateMultiSource(), i);
  for (int i = 0; i < kCards; ++i) ASSERT_EQ(Open(i, cards[i]->Address()), 1) << i << ": " << opened[i];
  std::vector<TStream*> mine;
  for (int i = 0; i < kCards; ++i) mine.push_back(&streams[i]);
  std::vector<std::thread> readers;
  for (int i = 0; i < kCards; ++i) {
    readers.emplace_back([this, i, &mine] {
      const auto end = Clock::now() + std::chrono::seconds(20);
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      while (mine[i]->measurements < 300 && Clock::now() < end) {
        const int32_t r = api.Multi_GetReport(i, line);
        mine[i]->Take(r, line);
        if (line[0] == '\0') std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      api.Multi_CloseConnection(i);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kCards; ++i) {
    EXPECT_GE(mine[i]->measurements, 300) << i;
    EXPECT_EQ(mine[i]->gaps, 0) << "source " << i;
    EXPECT_TRUE(mine[i]->replies.empty()) << i << ":" << mine[i]->RepliesText();
    EXPECT_TRUE(cards[i]->LoggedInUsers().empty()) << i;
    EXPECT_EQ(cards[i]->Requests().back().substr(0, 7), "DISCONN") << i;
  }
  EXPECT_TRUE(Settles(ThreadCount, before)) << ThreadCount() << " threads, " << before << " before";
}

// A worker reads the source (polled or blocking) while another thread sends commands, changes
// settings and closes it, and opens it again: no hang, the close keeps to its bound, and every
// opening delivers.
TEST_F(NetworkThreads, ReadInProgressWhileAnotherThreadCommandsConfiguresAndCloses) {
  const std::string address = "127.0.15.14";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  for (const uint8_t blocking : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(blocking != 0 ? "blocking" : "polled");
    std::atomic<bool> stop{false};
    std::atomic<long> measurements{0}, reads{0};
    std::thread worker([&] {
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      while (!stop.load()) {
        const int32_t r = api.Multi_GetReport(0, line);
        ++reads;
        if (r == 1 && line[0] >= '0' && line[0] < '7') ++measurements;
        if (line[0] == '\0') std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    for (int round = 0; round < 3; ++round) {
      char b[VQ_TEXT_BUFFER_SIZE + 1] = {};
      address.copy(b, sizeof b - 1);
      ASSERT_EQ(api.Multi_OpenConnection(0, b, blocking), 1) << b;
      const long seen = measurements.load();
      const auto until = Clock::now() + std::chrono::milliseconds(400);
      for (int n = 0; Clock::now() < until; ++n) {
        char cmd[8] = {'\x01'};
        api.Multi_SendCommand(0, cmd, 1);
        api.Multi_SetDecimalSeparator(0, n % 2 == 0 ? '.' : ',');
        api.Multi_SetCommandLimit(0, 0);
        api.Multi_DebugFlags(0, static_cast<uint8_t>(n & 1), 0);
        api.Multi_GetBufferAmount(0);
        api.Multi_GetUserID(0);
        api.Multi_GetFirmwareVersion(0);
        api.Multi_GetToolsData(0, b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto until2 = Clock::now() + std::chrono::seconds(5);
      while (measurements.load() == seen && Clock::now() < until2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_GT(measurements.load(), seen) << "round " << round << " delivered";
      const auto start = Clock::now();
      api.Multi_CloseConnection(0);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "round " << round;
      // The worker's reads on the closed source come back.
      const long after = reads.load();
      const auto until3 = Clock::now() + std::chrono::seconds(2);
      while (reads.load() < after + 10 && Clock::now() < until3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GE(reads.load(), after + 10) << "a read hangs on the closed source";
    }
    stop = true;
    worker.join();
    EXPECT_TRUE(card->LoggedInUsers().empty());
  }
}

// Multi_Option does not wait for sources that are busy: two sources each spend some ten
// seconds opening a card that does not answer, and the option call returns while both opens
// still run. Each source takes the option as its open ends.
TEST_F(NetworkExports, OptionDoesNotWaitForBusySources) {
  const std::string address = "127.0.15.17";
  ASSERT_TRUE(StartCard(TEmulatedPeer::ESP, address)) << skipped;
  card->SetRequestFault(TRequestKind::Connect, {TAnswerFault::Silent, "", 0, 0});
  card->SetRequestFault(TRequestKind::Disconnect, {TAnswerFault::Silent, "", 0, 0});
  const auto dir = ScratchFolder();
  const std::vector<int32_t> busy = {api.CreateMultiSource(), api.CreateMultiSource()};
  for (const int32_t i : busy) {
    ASSERT_EQ(api.Multi_SetOutputPath(i, dir.string().c_str()), nullptr);
    ASSERT_EQ(api.Multi_Debug(i, 1, ("option" + std::to_string(i)).c_str()), nullptr);
  }
  std::atomic<int> openEnded{0};
  std::vector<std::thread> opens;
  for (const int32_t i : busy) {
    opens.emplace_back([&, i] {
      char b[VQ_TEXT_BUFFER_SIZE] = {};
      address.copy(b, sizeof b - 1);
      api.Multi_OpenConnection(i, b, 0);
      ++openEnded;
    });
  }
  // Both opens have asked the card and now wait for its answer to the release.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (RequestsStartingWith("DISCONN") < 2 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(RequestsStartingWith("DISCONN"), 2);
  api.Multi_Option(0x7019);
  EXPECT_EQ(openEnded.load(), 0);
  for (auto& t : opens) t.join();
  for (const int32_t i : busy) {
    api.Multi_Debug(i, 0, nullptr);
    const std::string log = ReadFile(dir / ("VQ_DLL_LOG_option" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(Contains(log, "TSourceItem[" + std::to_string(i) + "].SetOpt7019=True")) << log;
  }
}

}  // namespace

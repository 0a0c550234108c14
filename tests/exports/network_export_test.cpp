// Network cards through the exports, against the network card emulator on loopback. Every
// emulated card listens on the management port 1024 of an address of its own (127.0.15.x, one
// per test), as a card on a network does, so the library needs no test hook to find it.
// Covered: the open with its exact CONNECT request, numbered lines without loss or repetition,
// the close (DISCONN, no thread left), the CONNECT answers and their texts, a cut data
// connection reported once, damaged data and a foreign client leaving the stream intact.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "emulators/network_card_emulator.hpp"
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

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A data port nobody uses at the moment, so that the test knows the CONNECT's address field.
std::uint16_t FreePort() {
  vq::platform::TcpListener probe;
  if (probe.Listen("127.0.0.1", 0) != 0) return 0;
  const std::uint16_t port = probe.Port();
  probe.Close();
  return port;
}

std::string Hex4(unsigned value) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", value & 0xFFFF);
  return b;
}

// What one source read: its lines, the results other than 1, and a check that value 0 of the
// measurements (the card user's counter) goes up by the same step each time: a lost or
// repeated measurement breaks the step.
struct TStream {
  std::vector<std::string> lines;
  std::vector<std::pair<int32_t, std::string>> replies;
  long long measurements = 0;
  long long gaps = 0;
  double last = 0;
  double firstStep = 0;

  void Take(int32_t code, const std::string& text) {
    if (code != 1) replies.emplace_back(code, text);
    if (code != 1 || text.empty()) return;
    lines.push_back(text);
    if (text.size() < 5 || text[4] != ';' || text[0] >= '7') return;
    std::stringstream s(text.substr(5));
    std::string field;
    std::getline(s, field, ';');  // time
    std::getline(s, field, ';');  // value 0
    const double value = std::stod(field);
    if (measurements >= 1) {
      const double step = value - last;
      if (measurements == 1) firstStep = step;
      if (std::abs(step - firstStep) > 1e-6 * std::abs(firstStep) || step == 0) ++gaps;
    }
    last = value;
    ++measurements;
  }
  int Count(int32_t code) const {
    int n = 0;
    for (const auto& r : replies) n += r.first == code ? 1 : 0;
    return n;
  }
  // Lines other than measurements and the card's own reports: what the library added.
  int LinesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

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

  std::unique_ptr<TNetworkCardEmulator> card;
  std::string skipped;
  std::map<int32_t, TStream> streams;
  std::map<int32_t, std::string> opened;
};

// ctest runs tests side by side: each test and generation has a card address of its own.
class NetworkPeers : public NetworkExports, public ::testing::WithParamInterface<TEmulatedPeer> {
 protected:
  bool Start(int test) {
    address = "127.0.1" + std::to_string(6 + test) + "." + (GetParam() == TEmulatedPeer::ESP ? "2" : "3");
    return StartCard(GetParam(), address);
  }
  std::string address;
};

// The open announces the library's address and data port, the card's counter arrives without
// a gap, and the close releases the card and leaves no thread behind.
TEST_P(NetworkPeers, OpenStreamsWithoutLossAndClosesClean) {
  if (!Start(0)) GTEST_SKIP() << skipped;
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const int before = ThreadCount();
  ASSERT_EQ(Open(0, address + ":" + std::to_string(port) + " USERID=2"), 1) << opened[0];
  const auto requests = card->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "CONNECT1" "7F0000013A" + Hex4(port));
  EXPECT_EQ(api.Multi_GetUserID(0), 2);
  ASSERT_TRUE(Measurements(0, 300)) << streams[0].measurements << " measurements";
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
  if (!Start(1)) GTEST_SKIP() << skipped;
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
  if (!Start(2)) GTEST_SKIP() << skipped;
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

INSTANTIATE_TEST_SUITE_P(Generations, NetworkPeers,
                         ::testing::Values(TEmulatedPeer::ESP, TEmulatedPeer::Coldfire),
                         [](const auto& param) { return param.param == TEmulatedPeer::ESP ? "ESP" : "ColdFire"; });

// Each CONNECT answer gives its documented text; "sv" and "ta" are repeated before they count.
TEST_F(NetworkExports, ConnectAnswersGiveTheirTexts) {
  const std::string address = "127.0.15.4";
  if (!StartCard(TEmulatedPeer::ESP, address)) GTEST_SKIP() << skipped;
  const std::string device = address + ":1024";
  struct TCase {
    TRequestFault fault;
    std::string text;
    int connects;
  };
  const std::vector<TCase> cases = {
      {{TAnswerFault::Text, "sv", 0, 0}, "Already connected", 4},
      {{TAnswerFault::Text, "ta", 0, 0}, "Connect to " + device + " failed - command execution denied", 4},
      {{TAnswerFault::Text, "fe12", 0, 0}, "Connect to " + device + " failed - command execution denied", 4},
      {{TAnswerFault::Text, "ab", 0, 0}, "CONNECT-Request to " + device + " failed: Too many users", 1},
      {{TAnswerFault::Text, "xy", 0, 0}, "CONNECT-Request to " + device + " failed: xy", 1},
      {{TAnswerFault::Late, "", 400, 0}, "CONNECT-Request timed out", 1},
      {{TAnswerFault::Close, "", 0, 0}, "CONNECT-Request failed: TCP-connection closed", 1},
  };
  for (const TCase& c : cases) {
    card->SetRequestFault(TRequestKind::Connect, c.fault);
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
  if (!StartCard(TEmulatedPeer::Coldfire, address)) GTEST_SKIP() << skipped;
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
  if (!StartCard(TEmulatedPeer::ESP, address)) GTEST_SKIP() << skipped;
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

}  // namespace

// The network card emulator spoken to directly, as the library speaks to a card: requests on
// short management connections, the card's data connection back to a server of the test.
// The library's own network tests build on what these show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/network_card_emulator.hpp"
#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/connected_users.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// What the data connection brought: measurement counters in order, and for ptColdfire the
// repeat address (ReadPtr) of each data block.
struct TReceived {
  // One entry per decoded counter, in arrival order; Consecutive checks them against a start
  // value.
  std::vector<std::uint64_t> Counters;
  // One entry per ptColdfire block, the CDCRepeatAddress of its header; stays empty for ptESP.
  std::vector<std::uint32_t> BlockEnds;
  // Taken from the first block only, and only if no counter came before it.
  bool FirstBlockCleared = false;
  std::vector<std::uint8_t> FirstTypes;  // ptESP: the first report types
  // Set when a read reports an error, which Receive treats as the card having closed.
  bool Closed = false;
};

// The library's side: a data server and the management requests.
class TLibrarySide {
 public:
  explicit TLibrarySide(TEmulatedPeer peer) : peer_(peer) {}

  ::testing::AssertionResult Listen() {
    // Port 0 lets the system choose; Port() reports the bound one, which Field writes into every
    // request.
    if (const int e = server_.Listen("127.0.0.1", 0); e != 0) return ::testing::AssertionFailure() << "listen " << e;
    return ::testing::AssertionSuccess();
  }
  std::uint16_t Port() const { return server_.Port(); }

  // The address field: 127.0.0.1, ':', port high byte first.
  static std::string Field(std::uint16_t port) {
    // The explicit length 5 keeps the literal's zero bytes; port 8080 (0x1F90) appends 0x1F, then
    // 0x90.
    return std::string("\x7F\x00\x00\x01:", 5) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
  }

  // One request on a fresh connection; everything the card answers within `waitMs`.
  static std::string Request(const TNetworkCardEmulator& card, const std::string& bytes, int waitMs = 300) {
    std::unique_ptr<platform::TcpConnection> c;
    // A failed connect returns a marker that no expected answer equals, so the assertion fails
    // showing it.
    if (platform::ConnectTcp(card.Address(), card.ManagementPort(), 2000, c) != 0) return "<no connection>";
    c->WriteAll(bytes.data(), bytes.size(), 2000);
    std::string answer;
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[256];
    // Stops only at the deadline or on a read error, so a call can take up to waitMs even after
    // the answer is complete.
    while (Clock::now() < end) {
      std::size_t read = 0;
      if (c->Read(buffer, sizeof buffer, read, 20) != 0) break;
      answer.append(buffer, read);
    }
    return answer;
  }
  std::string Line(const TNetworkCardEmulator& card, const std::string& keyword, char user) {
    // Keyword, one user character, the address field of the test's own data server, then CRLF.
    return Request(card, keyword + user + Field(Port()) + "\r\n");
  }

  ::testing::AssertionResult AcceptData(const TNetworkCardEmulator& card) {
    // Drops any earlier data connection and leftover bytes so the next Receive starts at a report
    // or block boundary.
    data_.reset();
    rx_.clear();
    server_.Accept(data_, 3000);
    if (!data_) return ::testing::AssertionFailure() << "the card did not connect back";
    // Each card runs on its own loopback address, so the source address shows it was this card
    // that connected back.
    if (data_->PeerAddress() != card.Address())
      return ::testing::AssertionFailure() << "connected back from " << data_->PeerAddress();
    return ::testing::AssertionSuccess();
  }

  // Reads until `lastCounter` has arrived, the card closes, or the time runs out.
  TReceived Receive(std::uint64_t lastCounter, int timeoutMs = 5000) {
    TReceived r;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Stops once the last counter reaches lastCounter; UINT64_MAX thus reads until close or
    // timeout.
    while (Clock::now() < end && !r.Closed && (r.Counters.empty() || r.Counters.back() < lastCounter)) {
      char buffer[8192];
      std::size_t read = 0;
      // Bytes read before the error are still appended and parsed below.
      if (data_->Read(buffer, sizeof buffer, read, 50) != 0) r.Closed = true;
      rx_.insert(rx_.end(), buffer, buffer + read);
      // Cut consumes only complete units; a partial one stays in rx_ for the next read.
      Cut(r);
    }
    return r;
  }

 private:
  void Cut(TReceived& r) {
    if (peer_ == TEmulatedPeer::ESP) {
      for (;;) {
        // ptESP reports stand alone; each complete one is consumed, and the byte at offset 4 of
        // the first two is kept as their type.
        const TTransmitScan scan = ScanTransmitReport(rx_);
        if (scan.Status != TTransmitScanStatus::tsReport) break;
        const std::span<const std::uint8_t> report(rx_.data(), scan.Length);
        if (r.FirstTypes.size() < 2) r.FirstTypes.push_back(report[4]);
        // Only reports from which EmulatedCounter yields a value add a counter.
        if (const auto c = EmulatedCounter(report, peer_, kNetworkCounterForm)) r.Counters.push_back(*c);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(scan.Length));
      }
      return;
    }
    for (;;) {
      const auto h = ParseCDCHeader(rx_);
      // ptColdfire: the header must parse, be valid and have its whole Size-byte block behind it;
      // otherwise rx_ is left for more data.
      if (!h || !IsValidCDCHeader(*h) || rx_.size() < kCDCHeaderSize + h->Size) break;
      if (r.BlockEnds.empty() && r.Counters.empty()) r.FirstBlockCleared = CDCHasFlag(*h, kCDCFlagBufferCleared);
      // Only the block's valid bytes are split into frames; an incomplete frame among them ends
      // that block's decoding.
      const auto valid = CDCValidBytes(*h, std::span<const std::uint8_t>(rx_).subspan(kCDCHeaderSize, h->Size));
      for (std::size_t at = 0; at < valid.size();) {
        const auto frame = DecodeReportFrame(valid.subspan(at));
        if (frame.Status != TFrameStatus::fsComplete) break;
        if (const auto c = EmulatedCounter(frame.Payload, peer_, kNetworkCounterForm)) r.Counters.push_back(*c);
        at += frame.Consumed;
      }
      // Recorded even for a block with no complete frame, so BlockEnds has one entry per block.
      r.BlockEnds.push_back(CDCRepeatAddress(*h));
      // Removes header and body together, so the next header starts at rx_'s front.
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(kCDCHeaderSize + h->Size));
    }
  }

  const TEmulatedPeer peer_;
  platform::TcpListener server_;
  std::unique_ptr<platform::TcpConnection> data_;
  Bytes rx_;
};

// Management port 0 lets the emulator pick one, which card.ManagementPort reports; two channels, a
// 2 ms pace and no time stamps.
TNetworkEmulatorOptions Fast(TEmulatedPeer peer, const std::string& address) {
  TNetworkEmulatorOptions o;
  o.Peer = peer;
  o.Address = address;
  o.ManagementPort = 0;
  o.Channels = 2;
  o.PaceMs = 2;
  o.TimeStamps = false;
  return o;
}

::testing::AssertionResult Consecutive(const std::vector<std::uint64_t>& counters, std::uint64_t first) {
  // Element i must equal first + i: first 5 expects 5, 6, 7 and so on; an empty vector passes.
  for (std::size_t i = 0; i < counters.size(); ++i)
    if (counters[i] != first + i)
      return ::testing::AssertionFailure() << "counter " << counters[i] << " at " << i << ", expected " << first + i;
  return ::testing::AssertionSuccess();
}

struct TPeerCase {
  TEmulatedPeer Peer;
  const char* Address;
};
// Distinct source addresses let AcceptData tell each card's connection back.
constexpr TPeerCase kPeers[] = {{TEmulatedPeer::ESP, "127.0.0.2"}, {TEmulatedPeer::Coldfire, "127.0.0.3"}};

TEST(NetworkCardEmulator, ConnectStreamsNumberedDataFromItsOwnAddressUntilDisconnect) {
  for (const TPeerCase& pc : kPeers) {
    SCOPED_TRACE(pc.Address);
    TNetworkCardEmulator card(Fast(pc.Peer, pc.Address));
    std::string why;
    ASSERT_TRUE(card.Start(why)) << why;
    TLibrarySide library(pc.Peer);
    ASSERT_TRUE(library.Listen());

    // With the blank user character the card is expected to list user 1 afterwards.
    EXPECT_EQ(library.Line(card, "CONNECT", ' '), "ok\r\n");
    ASSERT_TRUE(library.AcceptData(card));
    // Reads up to counter 40; the stream must start at 0 with no gap.
    const TReceived r = library.Receive(40);
    ASSERT_FALSE(r.Counters.empty());
    EXPECT_TRUE(Consecutive(r.Counters, 0));
    // A fresh start tells the reader to drop what it had: ptESP status 255 then the version,
    // ptColdfire the buffer-cleared flag on the first block.
    if (pc.Peer == TEmulatedPeer::ESP)
      EXPECT_EQ(r.FirstTypes, (std::vector<std::uint8_t>{ttStatus, ttMessage}));
    else
      EXPECT_TRUE(r.FirstBlockCleared);
    EXPECT_EQ(card.LoggedInUsers(), std::vector<int>{1});

    EXPECT_EQ(library.Line(card, "DISCONN", '0'), "ok\r\n");
    // After DISCONN the card must close the data connection within 2 s and drop the user.
    EXPECT_TRUE(library.Receive(UINT64_MAX, 2000).Closed);
    EXPECT_TRUE(card.LoggedInUsers().empty());
    // Requests logs each as keyword, user character and the address field in hex.
    const std::string field = BytesToHex(TLibrarySide::Field(library.Port()));
    EXPECT_EQ(card.Requests(), (std::vector<std::string>{"CONNECT " + field, "DISCONN0" + field}));
  }
}

// A cut data connection keeps the registration: the card answers for it ("sv", "ab" with its
// address in the table, TRYBABY "no") until a DISCONN, and the next CONNECT for the same user
// resumes the stream without a gap, ptColdfire with its last block once more.
TEST(NetworkCardEmulator, CutConnectionKeepsTheRegistrationAndTheNextConnectResumes) {
  for (const TPeerCase& pc : kPeers) {
    SCOPED_TRACE(pc.Address);
    TNetworkCardEmulator card(Fast(pc.Peer, pc.Address));
    std::string why;
    ASSERT_TRUE(card.Start(why)) << why;
    TLibrarySide library(pc.Peer);
    ASSERT_TRUE(library.Listen());

    ASSERT_EQ(library.Line(card, "CONNECT", '0'), "ok\r\n");
    ASSERT_TRUE(library.AcceptData(card));
    // First 20 counters, then the cut; rest takes what was still in flight, so before holds
    // everything delivered.
    TReceived before = library.Receive(20);
    card.CutDataConnection();
    const TReceived rest = library.Receive(UINT64_MAX, 2000);
    EXPECT_TRUE(rest.Closed);
    before.Counters.insert(before.Counters.end(), rest.Counters.begin(), rest.Counters.end());
    before.BlockEnds.insert(before.BlockEnds.end(), rest.BlockEnds.begin(), rest.BlockEnds.end());
    ASSERT_TRUE(Consecutive(before.Counters, 0));

    // While the registration stands, TRYBABY answers no and a repeated CONNECT from the same
    // address answers sv.
    EXPECT_EQ(library.Line(card, "TRYBABY", '0'), "no\r\n");
    EXPECT_EQ(library.Line(card, "CONNECT", '0'), "sv\r\n");
    // The same user from another port is refused: 20 bytes, "ab\r\n" followed by a 16-byte
    // connected-users table.
    const std::string taken = TLibrarySide::Request(
        card, "CONNECT0" + TLibrarySide::Field(static_cast<std::uint16_t>(library.Port() + 1)) + "\r\n");
    ASSERT_EQ(taken.size(), 20u);
    EXPECT_EQ(taken.substr(0, 4), "ab\r\n");
    const auto table = ParseConnectedUsers(wire_bytes::AsBytes(taken.substr(4)),
                                           pc.Peer == TEmulatedPeer::ESP ? ptESP : ptColdfire);
    ASSERT_TRUE(table);
    // The table's first entry holds the registered library address.
    EXPECT_EQ((*table)[0].Address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    EXPECT_EQ(library.Line(card, "DISCONN", '0'), "ok\r\n");
    ASSERT_EQ(library.Line(card, "CONNECT", '0'), "ok\r\n");
    ASSERT_TRUE(library.AcceptData(card));
    // Another 20 counters past the last one seen before the cut.
    const TReceived after = library.Receive(before.Counters.back() + 20);
    ASSERT_FALSE(after.Counters.empty());
    if (pc.Peer == TEmulatedPeer::ESP) {
      EXPECT_TRUE(Consecutive(after.Counters, before.Counters.back() + 1));
    } else {
      ASSERT_FALSE(after.BlockEnds.empty());
      // ptColdfire resends its last block, without the cleared flag, so counters up to before's
      // last repeat and then continue without a gap.
      EXPECT_EQ(after.BlockEnds.front(), before.BlockEnds.back());
      EXPECT_FALSE(after.FirstBlockCleared);
      const std::size_t repeated = static_cast<std::size_t>(std::count_if(
          after.Counters.begin(), after.Counters.end(), [&](std::uint64_t c) { return c <= before.Counters.back(); }));
      EXPECT_GT(repeated, 0u);
      EXPECT_TRUE(Consecutive(std::vector<std::uint64_t>(after.Counters.begin() + static_cast<std::ptrdiff_t>(repeated),
                                                         after.Counters.end()),
                              before.Counters.back() + 1));
    }
  }
}

}  // namespace
}  // namespace vq::test

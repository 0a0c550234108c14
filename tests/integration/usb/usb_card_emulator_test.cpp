// The USB card emulator driven by hand over its line, as a card user does: logins, user
// switch, stop, resumption, reboot. The library's own USB tests build on what these show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulators/usb_card_emulator.hpp"
#include "platform/serial_port.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A report cut from the line: its parsed header, all its bytes including the header, and its
// measurement counter when EmulatedCounter finds one; status and version reports have none.
struct TReport {
  TTransmitReportHeader Header;
  Bytes Raw;
  std::optional<std::uint64_t> Counter;
};

// A block as the Coldfire form sends it: its header, only the bytes CDCValidBytes accepts, and the
// complete frames decoded from them in order.
struct TBlock {
  TCDCHeader Header;
  Bytes Data;                     // the valid bytes
  std::vector<std::string> Frames;  // payloads of the frames in them
};

// The reader's end of the emulated line, without the library: commands go out with their
// length byte, and what comes back is cut into reports or blocks.
class TLine {
 public:
  ::testing::AssertionResult Open(const std::string& path) {
    // Returns an AssertionResult, so that ASSERT_TRUE at the caller shows which step failed and
    // its error code.
    if (const int e = port_.Open(path); e != 0) return ::testing::AssertionFailure() << "open error " << e;
    platform::SerialSettingsStep step{};
    // Back as soon as anything is there, after 20 ms at most.
    platform::SerialTimeouts t{platform::kSerialMaxDword, platform::kSerialMaxDword, 20, 0, 1000};
    if (const int e = port_.ApplyTimeouts(t, step); e != 0) return ::testing::AssertionFailure() << "timeouts " << e;
    return ::testing::AssertionSuccess();
  }
  // The length byte counts only the command's own bytes: {0xBE, 0x00} goes out as 02 BE 00.
  void Send(Bytes command) {
    command.insert(command.begin(), static_cast<std::uint8_t>(command.size()));
    std::size_t written = 0;
    ASSERT_EQ(port_.Write(command.data(), command.size(), written), 0);
  }
  // The address goes after the command bytes, big-endian, before Send prepends the length, so
  // {0x04, 's'} with an address leaves as six bytes after a length byte of 6.
  static Bytes WithAddress(Bytes command, std::uint32_t address) {
    wire_bytes::AppendBE32(command, address);
    return command;
  }

  // Loops until the deadline: junk that the scan marks as skippable is dropped, a complete report
  // is cut off and parsed, and anything else means more bytes are needed. Fill returns after at
  // most the 20 ms read timeout, so the loop does not spin.
  std::optional<TReport> NextReport(int timeoutMs = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      const TTransmitScan scan = ScanTransmitReport(rx_);
      if (scan.Status == TTransmitScanStatus::tsSkip) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(scan.Skip));
      } else if (scan.Status == TTransmitScanStatus::tsReport) {
        TReport r;
        r.Raw.assign(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(scan.Length));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(scan.Length));
        r.Header = *ParseTransmitReportHeader(r.Raw);
        // Counters are read in the ESP form whichever peer the card emulates; Coldfire blocks go
        // through NextBlock instead.
        r.Counter = EmulatedCounter(r.Raw, TEmulatedPeer::ESP, kUsbCounterForm);
        return r;
      } else {
        Fill();
      }
    }
    return std::nullopt;
  }
  // The first report that matches, within the time; the others are read past.
  std::optional<TReport> FindReport(const std::function<bool(const TReport&)>& match, int timeoutMs = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end)
      if (auto r = NextReport(timeoutMs); !r || match(*r)) return r;
    return std::nullopt;
  }
  std::optional<TReport> NextReportOf(int user) {
    // Matches on the user number in the header, reading past other users' reports.
    return FindReport([user](const TReport& r) { return UserNumber(r.Header) == user; });
  }

  std::optional<TBlock> FindBlock(const std::function<bool(const TBlock&)>& match, int timeoutMs = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end)
      if (auto b = NextBlock(timeoutMs); !b || match(*b)) return b;
    return std::nullopt;
  }
  std::optional<TBlock> NextBlock(int timeoutMs = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      const auto h = ParseCDCHeader(rx_);
      // Waits until the header and all `Size` bytes after it are in `rx_`; no partial block is
      // ever parsed.
      if (!h || rx_.size() < kCDCHeaderSize + h->Size) {
        Fill();
        continue;
      }
      // An invalid header ends the read without consuming anything, so later calls see the same
      // bytes again.
      if (!IsValidCDCHeader(*h)) return std::nullopt;
      TBlock b{*h, {}, {}};
      const std::span<const std::uint8_t> area(rx_.data() + kCDCHeaderSize, h->Size);
      const auto valid = CDCValidBytes(*h, area);
      b.Data.assign(valid.begin(), valid.end());
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(kCDCHeaderSize + h->Size));
      // Frames are decoded until the first one that is not complete; valid bytes after it are not
      // split into frames.
      for (std::size_t at = 0; at < b.Data.size();) {
        const auto frame = DecodeReportFrame(std::span<const std::uint8_t>(b.Data).subspan(at));
        if (frame.Status != TFrameStatus::fsComplete) break;
        b.Frames.emplace_back(frame.Payload.begin(), frame.Payload.end());
        at += frame.Consumed;
      }
      return b;
    }
    return std::nullopt;
  }

 private:
  // One read of up to 4096 bytes; on a read error `rx_` is left as it was.
  void Fill() {
    std::uint8_t buffer[4096];
    std::size_t n = 0;
    if (port_.Read(buffer, sizeof buffer, n) == 0) rx_.insert(rx_.end(), buffer, buffer + n);
  }

  platform::SerialPort port_;
  Bytes rx_;
};

// The do-while makes the macro one statement; its ASSERTs return from the enclosing function, so
// it belongs in test bodies that return void.
#define VQ_START_USB_CARD(card, line)                                   \
  do {                                                                  \
    std::string why_;                                                   \
    ASSERT_TRUE((card).Start(why_)) << why_;                            \
    ASSERT_TRUE((line).Open((card).DevicePath()));                      \
  } while (false)

// Two channels, a 2 ms pace and no time stamps keep reports small and frequent, so the tests reach
// hundreds of measurements quickly.
TUsbEmulatorOptions Fast(TEmulatedPeer peer) {
  TUsbEmulatorOptions o;
  o.Peer = peer;
  o.Channels = 2;
  o.PaceMs = 2;
  o.TimeStamps = false;
  return o;
}

// After a login: the buffer-cleared status, the version, then measurements from `first` on.
void ExpectLoginSequence(TLine& line, int user, std::uint64_t first) {
  const auto cleared = line.NextReportOf(user);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Header.Type, ttStatus);
  EXPECT_EQ(cleared->Header.FPGA, kStatusBufferCleared);
  const auto version = line.NextReportOf(user);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Header.Type, ttMessage);
  EXPECT_EQ(version->Header.FPGA, 0x7001);
  // The reader learns its user number from the version text.
  const auto text = wire_bytes::AsText(TransmitTextPayload(*ParseTransmitReport(version->Raw)));
  // The version text carries the user number followed by " /", which is how a reader finds out
  // which user it is.
  EXPECT_NE(text.find("00C0FFEE " + std::to_string(user) + " /"), std::string::npos) << text;
  // The version report sits at the address directly after the cleared status, with nothing between
  // them.
  EXPECT_EQ(NextBufferPtr(cleared->Header, kTransmitPtrMaskUsb), BufferPtr(version->Header));
  const auto measurement = line.NextReportOf(user);
  ASSERT_TRUE(measurement && measurement->Counter);
  EXPECT_EQ(*measurement->Counter, first);
}

TEST(UsbCardEmulator, EspUsersLogInStreamApartAndStop) {
  TUsbCardEmulator card(Fast(TEmulatedPeer::ESP));
  TLine line;
  VQ_START_USB_CARD(card, line);

  // The first login gets user 1; the bare BE that follows gets the first free number, 2.
  line.Send({0xBE, 0x00});
  ExpectLoginSequence(line, 1, 0);
  line.Send({0xBE});  // the first free user
  ExpectLoginSequence(line, 2, 0);
  line.Send({0xBE, 0x01});  // user 2 is taken
  const auto refusal = line.FindReport([](const TReport& r) { return r.Header.Type == ttStatus; });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Header.FPGA, kStatusTooManyUsers);
  // The refusal is addressed to user ID 0xF rather than to either logged-in user.
  EXPECT_EQ(UserID(refusal->Header), 0xF);

  // Each user's reports form their own unbroken chain of addresses and counters.
  std::map<int, TReport> last;
  std::map<int, int> measurements;
  // Reads until each user has 200 measurements, checking each user's chain separately, since the
  // two users' reports interleave.
  while (measurements[1] < 200 || measurements[2] < 200) {
    const auto r = line.NextReport();
    ASSERT_TRUE(r);
    const int user = UserNumber(r->Header);
    ASSERT_TRUE(user == 1 || user == 2) << user;
    if (last.count(user) != 0) {
      EXPECT_EQ(BufferPtr(r->Header), NextBufferPtr(last[user].Header, kTransmitPtrMaskUsb));
      // Status and version reports have no counter, so counters are compared only between two
      // measurements.
      if (r->Counter && last[user].Counter) {
        EXPECT_EQ(*r->Counter, *last[user].Counter + 1);
      }
    }
    if (r->Counter) ++measurements[user];
    last[user] = *r;
  }

  line.Send({0x85, 0x42, 0x01});  // connected users, answered to user 2 (the last login)
  const auto users = line.FindReport([](const TReport& r) { return r.Header.Type == ttRawTools; });
  ASSERT_TRUE(users);
  // The bytes after the report header list the connected users for this command.
  EXPECT_EQ(Bytes(users->Raw.begin() + kTransmitHeaderSize, users->Raw.end()),
            (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  line.Send({0x85, 0x28});  // to user 1
  line.Send({0x85, 0x60});  // stop
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (card.Streaming(1) && Clock::now() < end) line.NextReport(20);
  EXPECT_EQ(card.LoggedInUsers(), std::vector<int>{2});
  EXPECT_FALSE(card.Streaming(1));
  const std::uint64_t made = card.MeasurementsGenerated(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fifty ms later the count of user 1's measurements must be unchanged: its stream has really
  // stopped.
  EXPECT_EQ(card.MeasurementsGenerated(1), made);

  std::vector<std::pair<int, std::string>> commands;
  for (const auto& c : card.Commands()) commands.emplace_back(c.User, c.Hex);
  // Each command is logged under the user it is credited to: the first login under 0, each later
  // one under the user logged in before it.
  EXPECT_EQ(commands, (std::vector<std::pair<int, std::string>>{
                          {0, "BE00"}, {1, "BE"}, {2, "BE01"}, {2, "854201"}, {1, "8528"}, {1, "8560"}}));
}

TEST(UsbCardEmulator, EspResumesFromAddressEmptiesOnSettingAndRestartsFromZero) {
  TUsbCardEmulator card(Fast(TEmulatedPeer::ESP));
  TLine line;
  VQ_START_USB_CARD(card, line);
  line.Send({0xBE});
  ExpectLoginSequence(line, 1, 0);
  std::map<std::uint64_t, std::uint32_t> addressOf;
  // Records the address of each of measurements 1 to 49, so that a resumption point can be chosen
  // later.
  for (std::uint64_t expected = 1; expected < 50; ++expected) {
    const auto r = line.NextReport();
    ASSERT_TRUE(r && r->Counter);
    ASSERT_EQ(*r->Counter, expected);
    addressOf[expected] = BufferPtr(r->Header);
  }

  // From the address of measurement 10 the card sends it and the ones after it again.
  line.Send(TLine::WithAddress({0x04, 's'}, addressOf[10]));
  // Compares an optional with a value, which is false for reports without a counter.
  auto r = line.FindReport([](const TReport& x) { return x.Counter == 10u; });
  ASSERT_TRUE(r);
  EXPECT_EQ(BufferPtr(r->Header), addressOf[10]);
  for (std::uint64_t expected = 11; expected < 60; ++expected) {
    r = line.NextReport();
    ASSERT_TRUE(r && r->Counter);
    ASSERT_EQ(*r->Counter, expected);
  }

  // A new interval empties the buffer: 's' 255, the confirmation, then the new header.
  line.Send({0xA5});
  const auto isCleared = [](const TReport& x) { return x.Header.Type == ttStatus && x.Header.FPGA == kStatusBufferCleared; };
  r = line.FindReport(isCleared);
  ASSERT_TRUE(r);
  r = line.NextReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header.Type, ttStatus);
  EXPECT_EQ(r->Header.FPGA, 0x05);
  r = line.NextReport();
  ASSERT_TRUE(r && r->Counter);
  EXPECT_EQ(r->Header.Type, 0x05);

  // A reboot logs everybody out and forgets counters and addresses.
  card.Restart();
  EXPECT_TRUE(card.LoggedInUsers().empty());
  line.Send({0xBE});
  const auto cleared = line.FindReport(isCleared);
  ASSERT_TRUE(cleared);
  // After the reboot the addresses start again from 0, and the version report that follows is read
  // past.
  EXPECT_EQ(BufferPtr(cleared->Header), 0u);
  line.NextReport();
  r = line.NextReport();
  ASSERT_TRUE(r && r->Counter);
  EXPECT_EQ(*r->Counter, 0u);
}

TEST(UsbCardEmulator, ColdfireBlocksChainAndResumeFromRepeatAddress) {
  TUsbCardEmulator card(Fast(TEmulatedPeer::Coldfire));
  TLine line;
  VQ_START_USB_CARD(card, line);
  line.Send({0xBE});

  // The first block after login carries the cleared flag and user 1, and its first frame begins
  // with the bytes 0x70 0x01.
  auto block = line.NextBlock();
  ASSERT_TRUE(block);
  EXPECT_TRUE(CDCHasFlag(block->Header, kCDCFlagBufferCleared));
  EXPECT_EQ(CDCUserNumber(block->Header, true), 1);
  ASSERT_FALSE(block->Frames.empty());
  EXPECT_EQ(block->Frames.front().substr(0, 2), "\x70\x01");

  // Every block starts where the one before ended, and the counters run on through them.
  std::vector<std::uint32_t> repeatAddress;
  std::vector<std::uint64_t> nextCounter;
  std::uint64_t expected = 0;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) {
      block = line.NextBlock();
      ASSERT_TRUE(block);
      EXPECT_FALSE(CDCHasFlag(block->Header, kCDCFlagBufferCleared));
      // Each block's repeat address is checked against the end the block before it reported.
      EXPECT_TRUE(CDCCheckRepeatAddress(block->Header, repeatAddress.back()).Ok);
    }
    ASSERT_TRUE(CDCHasFlag(block->Header, kCDCFlagRepeatAddress));
    for (const std::string& f : block->Frames) {
      if (const auto c = EmulatedCounter(wire_bytes::AsBytes(f), TEmulatedPeer::Coldfire, kUsbCounterForm)) {
        // Counters run on across frames and blocks without a gap; frames without a counter are
        // passed over.
        ASSERT_EQ(*c, expected++);
      }
    }
    repeatAddress.push_back(CDCRepeatAddress(block->Header));
    // `nextCounter[i]` is the first counter after block i, which is what a resumption from that
    // block's end must send first.
    nextCounter.push_back(expected);
  }

  // Resumption from the end of block 5: the data after it comes again.
  line.Send(TLine::WithAddress({0x85, 0x74}, repeatAddress[5]));
  block = line.FindBlock([&](const TBlock& b) { return CDCCheckRepeatAddress(b.Header, repeatAddress[5]).Ok; });
  ASSERT_TRUE(block);
  ASSERT_FALSE(block->Frames.empty());
  EXPECT_EQ(EmulatedCounter(wire_bytes::AsBytes(block->Frames.front()), TEmulatedPeer::Coldfire, kUsbCounterForm), nextCounter[5]);

  line.Send({0x85, 0x42, 0x01});
  block = line.FindBlock([](const TBlock& b) { return CDCHasFlag(b.Header, kCDCFlagToolsData); });
  ASSERT_TRUE(block);
  // The tools block's valid bytes, checked as a whole.
  EXPECT_EQ(block->Data, (Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vq::test

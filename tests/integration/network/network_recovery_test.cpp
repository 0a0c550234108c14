// A network card's device against the emulated card on loopback, with a clock the test moves
// forward: the silence that starts the recovery, the TRYBABY probe, the reconnect with its
// continuity check, the reset of a card, the daily reconnect of a ptColdfire card, and the
// requests that are not reached through the exports (set-port, block transfer, the login).
// The reader is the test itself: it drains the receive buffer as the source would, takes the
// device's error as the source would, and counts the cards' measurement counters for gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulators/network_card_emulator.hpp"
#include "foundation/vq_types.hpp"
#include "platform/socket.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "transport/network/network_device.hpp"

namespace vq::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Real time, plus the jumps the test makes. Read by the data thread too.
class JumpClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_).count();
    return static_cast<std::uint32_t>(real) + 1000 + jumped_.load();
  }
  void Jump(std::uint32_t ms) { jumped_ += ms; }

 private:
  const SteadyClock::time_point start_ = SteadyClock::now();
  std::atomic<std::uint32_t> jumped_{0};
};

constexpr std::uint32_t kPastReceiveTimeout = TVQ_NetworkDevice::kReceiveTimeoutMs + 1;

class NetworkRecovery : public ::testing::TestWithParam<TEmulatedPeer> {
 protected:
  // Each test has a card address of its own, so tests may run side by side.
  bool StartCard(const std::string& address, TEmulatedPeer peer) {
    peer_ = peer;
    TNetworkEmulatorOptions options;
    options.Peer = peer;
    options.Address = address;
    options.Channels = 4;
    options.IntervalIndex = 2;
    card_ = std::make_unique<TNetworkCardEmulator>(options);
    if (!card_->Start(skipped_)) return false;
    device_ = std::make_unique<TVQ_NetworkDevice>(-1, 0, nullptr, true, address, "", &clock_);
    return true;
  }

  void TearDown() override {
    device_.reset();
    if (card_) card_->Stop();
  }

  ::testing::AssertionResult Open() {
    std::string message;
    if (!device_->OpenPort(message)) return ::testing::AssertionFailure() << message;
    // The source learns the card's time from its first time stamps.
    device_->SetReceivedSec(1);
    return ::testing::AssertionSuccess();
  }

  // One read as the source makes it: what is there, else the device's error, taken once.
  void ReadOnce() {
    if (device_->ReceiveBufferCleared()) {
      // What was before the clear is gone, and the counters may start elsewhere.
      rx_.clear();
      clearedAt_.push_back(counters_.size());
    }
    const std::string data = device_->DeviceRead(255);
    if (!data.empty()) {
      Take(data);
      return;
    }
    if (device_->ErrorCode() != VQ_No_Err) {
      errors_.emplace_back(device_->ErrorCode(), device_->ErrorMessage());
      device_->QuitError();
    }
  }

  // Reads until `done` or `ms` have passed.
  bool ReadUntil(const std::function<bool()>& done, int ms = 5000) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (SteadyClock::now() < end) {
      if (done()) return true;
      ReadOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  bool Counters(std::size_t more) {
    const std::size_t want = counters_.size() + more;
    return ReadUntil([&] { return counters_.size() >= want; });
  }

  // Silence without losing what was on its way: the card stops sending, the reader takes the rest.
  void Silence() {
    card_->GoSilent(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t before = counters_.size() + 1; before != counters_.size();) {
      before = counters_.size();
      ReadOnce();
    }
  }

  // The card's management port refuses connections (the emulator closes it on its own thread).
  bool Refused() const {
    for (int i = 0; i < 200; ++i) {
      std::unique_ptr<platform::TcpConnection> c;
      if (platform::ConnectTcp(card_->Address(), card_->ManagementPort(), 500, c) != 0) return true;
      c.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Seen(const std::string& text) const {
    for (const auto& e : errors_)
      if (e.second == text) return true;
    return false;
  }
  int Requests(const std::string& keyword) const {
    int n = 0;
    for (const auto& r : card_->Requests())
      if (r.rfind(keyword, 0) == 0) ++n;
    return n;
  }
  // Counters that do not follow their predecessor by one, where the buffer was not cleared.
  int Gaps() const {
    int gaps = 0;
    for (std::size_t i = 1; i < counters_.size(); ++i)
      if (counters_[i] != counters_[i - 1] + 1 && std::find(clearedAt_.begin(), clearedAt_.end(), i) == clearedAt_.end())
        ++gaps;
    return gaps;
  }

  JumpClock clock_;
  TEmulatedPeer peer_ = TEmulatedPeer::ESP;
  std::unique_ptr<TNetworkCardEmulator> card_;
  std::unique_ptr<TVQ_NetworkDevice> device_;
  std::string skipped_;
  std::vector<std::pair<TVQ_Result, std::string>> errors_;
  std::vector<std::uint64_t> counters_;
  std::vector<std::size_t> clearedAt_;  // counter index at each clear of the receive buffer

 private:
  void Take(const std::string& data) {
    rx_.insert(rx_.end(), data.begin(), data.end());
    std::size_t at = 0;
    const std::span<const std::uint8_t> all(rx_);
    for (;;) {
      const auto rest = all.subspan(at);
      if (rest.empty()) break;
      if (peer_ == TEmulatedPeer::ESP) {
        const TTransmitScan scan = ScanTransmitReport(rest);
        if (scan.Status == TTransmitScanStatus::tsNeedMore) break;
        if (scan.Status == TTransmitScanStatus::tsSkip) {
          at += scan.Skip;
          continue;
        }
        if (const auto c = EmulatedCounter(rest.first(scan.Length), peer_, kNetworkCounterForm)) counters_.push_back(*c);
        at += scan.Length;
      } else {
        const auto frame = DecodeReportFrame(rest);
        if (frame.Status == TFrameStatus::fsNeedMore) break;
        if (frame.Status == TFrameStatus::fsFormatError) {
          const TFrameSkip skip = SkipToFrameEnd(rest);
          if (!skip.FoundEnd) break;
          at += skip.Consumed;
          continue;
        }
        if (const auto c = EmulatedCounter(frame.Payload, peer_, kNetworkCounterForm)) counters_.push_back(*c);
        at += frame.Consumed;
      }
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::vector<std::uint8_t> rx_;
};

std::string PeerName(const ::testing::TestParamInfo<TEmulatedPeer>& info) {
  return info.param == TEmulatedPeer::ESP ? "ESP" : "ColdFire";
}

#define START_CARD(address, peer) \
  ASSERT_TRUE(StartCard(address, peer)) << skipped_

constexpr const char* kInterrupted = "Network device: Data transfer interrupted. Please wait...";

// A card that goes quiet but still holds the registration: one interruption message, the
// probe's "ok" clears it, and the stream goes on where it stopped.
TEST_P(NetworkRecovery, StallIsReportedOnceAndTheStreamGoesOn) {
  START_CARD(GetParam() == TEmulatedPeer::ESP ? "127.0.19.1" : "127.0.19.2", GetParam());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(20));
  Silence();
  // The card takes its time to answer the probe: polls meanwhile start no second one.
  card_->SetRequestFault(TRequestKind::Try, {TAnswerFault::Late, "", 400, 1});
  clock_.Jump(kPastReceiveTimeout);
  ReadOnce();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], std::make_pair(VQ_Err_DataTransferInterrupted, std::string(kInterrupted)));
  ASSERT_TRUE(ReadUntil([&] { return Requests("TRYBABY") == 1; }));
  for (int i = 0; i < 3; ++i) {
    clock_.Jump(kPastReceiveTimeout);
    ReadOnce();
  }
  EXPECT_EQ(Requests("TRYBABY"), 1);
  card_->GoSilent(false);
  ASSERT_TRUE(Counters(50));
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(Gaps(), 0);
  EXPECT_EQ(Requests("CONNECT"), 1);
}

// "ok" twice with nothing in between: the card is connected again under the same user, and
// the data it still held arrives without a gap and without a repetition.
TEST_P(NetworkRecovery, OkTwiceWithoutDataReconnectsWithoutLoss) {
  START_CARD(GetParam() == TEmulatedPeer::ESP ? "127.0.19.3" : "127.0.19.4", GetParam());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(20));
  Silence();
  for (int pass = 0; pass < 40 && Requests("CONNECT") < 2; ++pass) {
    clock_.Jump(kPastReceiveTimeout);
    ReadOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Requests("CONNECT"), 2);
  EXPECT_EQ(Requests("TRYBABY"), 2);
  EXPECT_EQ(Requests("DISCONN"), 1);
  EXPECT_TRUE(device_->PortIsOpened());
  card_->GoSilent(false);
  ASSERT_TRUE(Counters(50));
  EXPECT_EQ(Gaps(), 0);
  for (const auto& e : errors_) EXPECT_NE(e.first, VQ_Err_Reconnected) << e.second;
}

// A card that cannot be reached any more: the passes count up, and from the fourth on the
// message asks to check the device and the network.
TEST_P(NetworkRecovery, UnreachableCardCountsItsPasses) {
  START_CARD(GetParam() == TEmulatedPeer::ESP ? "127.0.19.5" : "127.0.19.6", GetParam());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(5));
  Silence();
  card_->RefuseConnections(true);
  ASSERT_TRUE(Refused());
  const std::string last = "Network device: Data transfer interrupted (4). Please check device and network.";
  for (int pass = 0; pass < 200 && !Seen(last); ++pass) {
    clock_.Jump(kPastReceiveTimeout);
    ReadOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> texts;
  for (const auto& e : errors_) texts.push_back(e.second);
  const std::vector<std::string> expected = {
      kInterrupted,
      "Network device: Data transfer interrupted (1). Please wait...",
      "Network device: Data transfer interrupted (2). Please wait...",
      "Network device: Data transfer interrupted (3). Please wait...",
      last,
  };
  EXPECT_EQ(texts, expected);
  for (std::size_t i = 1; i < errors_.size(); ++i) EXPECT_EQ(errors_[i].first, VQ_Err_ConnectFailed);
  // Back again: the data flows and the counter of failed passes starts from nothing.
  card_->RefuseConnections(false);
  card_->GoSilent(false);
  ASSERT_TRUE(Counters(20));
  EXPECT_EQ(Gaps(), 0);
}

// A card reset through a command reboots: the device reconnects by itself, and the reader
// learns that the data of before is gone.
TEST_P(NetworkRecovery, ResetCardIsConnectedAgain) {
  START_CARD(GetParam() == TEmulatedPeer::ESP ? "127.0.19.7" : "127.0.19.8", GetParam());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(10));
  ASSERT_TRUE(device_->DeviceWrite(std::string("\x85P", 2)));
  ASSERT_TRUE(ReadUntil([&] { return Requests("CONNECT") == 2 && device_->PortIsOpened(); }, 10000));
  EXPECT_TRUE(Seen("Device Resetted"));
  const std::size_t before = counters_.size();
  ASSERT_TRUE(Counters(10));
  // The rebooted card counts from its start again; a ptColdfire card's first block tells so.
  EXPECT_LT(counters_[before], counters_[before - 1]);
  if (GetParam() == TEmulatedPeer::Coldfire) {
    EXPECT_TRUE(ReadUntil([&] { return Seen("Data lost! Device restarted"); }, 2000));
  }
  EXPECT_FALSE(Seen(TVQ_NetworkDevice::kLostText));
}

INSTANTIATE_TEST_SUITE_P(Generations, NetworkRecovery, ::testing::Values(TEmulatedPeer::ESP, TEmulatedPeer::Coldfire),
                         PeerName);

using NetworkRecoveryOnce = NetworkRecovery;

// A card that connects and never measures is a hardware fault, not an interruption.
TEST_F(NetworkRecoveryOnce, ConnectedWithoutDataIsAHardwareFault) {
  START_CARD("127.0.19.9", TEmulatedPeer::Coldfire);
  card_->GoSilent(true);
  std::string message;
  ASSERT_TRUE(device_->OpenPort(message)) << message;
  clock_.Jump(kPastReceiveTimeout);
  ReadOnce();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], std::make_pair(VQ_HardwareFault, std::string(TVQ_NetworkDevice::kNoDataText)));
  EXPECT_EQ(Requests("TRYBABY"), 0);
}

// Once a day a ptColdfire card is connected again; the stream goes on without a gap. A
// reconnect that fails is told to the reader instead of leaving the source quiet.
TEST_F(NetworkRecoveryOnce, DailyReconnectOfAColdFireCard) {
  START_CARD("127.0.19.10", TEmulatedPeer::Coldfire);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(20));
  clock_.Jump(TVQ_NetworkDevice::kDailyReconnectMs);
  ASSERT_TRUE(ReadUntil([&] { return Requests("CONNECT") == 2; }));
  ASSERT_TRUE(Counters(50));
  EXPECT_EQ(Gaps(), 0);
  EXPECT_EQ(Requests("DISCONN"), 1);
  for (const auto& e : errors_) EXPECT_NE(e.first, VQ_Err_Reconnected) << e.second;

  card_->RefuseConnections(true);
  ASSERT_TRUE(Refused());
  clock_.Jump(TVQ_NetworkDevice::kDailyReconnectMs);
  ASSERT_TRUE(ReadUntil([&] { return Seen(TVQ_NetworkDevice::kLostText); }, 15000));
  EXPECT_EQ(errors_.back().first, VQ_Err_ConnectFailed);
}

TEST_F(NetworkRecoveryOnce, EspCardIsNotReconnectedDaily) {
  START_CARD("127.0.19.11", TEmulatedPeer::ESP);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Counters(20));
  clock_.Jump(TVQ_NetworkDevice::kDailyReconnectMs);
  ASSERT_TRUE(Counters(50));
  EXPECT_EQ(Requests("CONNECT"), 1);
  EXPECT_EQ(Requests("DISCONN"), 0);
}

// A CONNECT answered too late fails the open, and what the card registered meanwhile is
// released, so that the next open gets the user.
TEST_F(NetworkRecoveryOnce, LateConnectAnswerLeavesNoRegistration) {
  START_CARD("127.0.19.14", TEmulatedPeer::Coldfire);
  card_->SetRequestFault(TRequestKind::Connect, {TAnswerFault::Late, "", 400, 1});
  std::string message;
  EXPECT_FALSE(device_->OpenPort(message));
  EXPECT_EQ(message, "CONNECT-Request timed out");
  EXPECT_EQ(device_->ErrorCode(), VQ_Err_RequestTimeout);
  EXPECT_EQ(Requests("DISCONN"), 1);
  EXPECT_TRUE(card_->LoggedInUsers().empty());
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Counters(5));
}

// ---- requests the exports do not reach ----

TEST_F(NetworkRecoveryOnce, SetPortAndBlockTransfer) {
  START_CARD("127.0.19.12", TEmulatedPeer::ESP);
  EXPECT_TRUE(device_->SendServerCmdSetPort(0x21, true));
  EXPECT_TRUE(device_->SendServerCmdSetPort(0x22, false));

  const std::string block(3000, 'x');
  ASSERT_TRUE(device_->BlockTransferStart(static_cast<std::uint32_t>(block.size()), 0x4000, false))
      << device_->ErrorMessage();
  ASSERT_TRUE(device_->BlockTransferContinue(block.substr(0, 1000)));
  ASSERT_TRUE(device_->BlockTransferContinue(block.substr(1000)));
  EXPECT_TRUE(device_->BlockTransferStop()) << device_->ErrorMessage();

  struct TCase {
    std::uint32_t Length;
    bool Ok;
    std::string Message;
  };
  const TCase cases[] = {
      {0x100000, true, ""},
      {0x100001, false, "BLOCK too large (1.048.577)"},
  };
  for (const TCase& c : cases) {
    device_->QuitError();
    EXPECT_EQ(device_->BlockTransferStart(c.Length, 0, true), c.Ok) << c.Length;
    EXPECT_EQ(device_->ErrorMessage(), c.Message);
  }
  EXPECT_EQ(device_->ErrorCode(), VQ_Err_BadFormat);

  // Without a block started there is nothing to continue or to end.
  EXPECT_FALSE(device_->BlockTransferContinue("abc"));
  EXPECT_EQ(device_->ErrorMessage(), "Can not continue block transfer: not connected to device");
  EXPECT_FALSE(device_->BlockTransferStop());
  EXPECT_EQ(device_->ErrorMessage(), "Blocktransfer unexpected closed connection");
  EXPECT_EQ(device_->ErrorCode(), VQ_Err_RequestFailed);
}

// In tool context the open logs in with the password; a card that refuses it fails the open,
// and the password shows in no message.
TEST_F(NetworkRecoveryOnce, ToolOpenLogsInAndARefusedPasswordFailsTheOpen) {
  START_CARD("127.0.19.13", TEmulatedPeer::ESP);
  const std::string password = "s3cret-Pw";
  device_->SetContextTool(true);
  device_->SetCryptPassword(password);
  card_->DenyLogin(true);
  std::string message;
  EXPECT_FALSE(device_->OpenPort(message));
  EXPECT_EQ(message, "Login failed: invalid password");
  EXPECT_EQ(device_->ErrorMessage().find(password), std::string::npos);

  card_->DenyLogin(false);
  ASSERT_TRUE(device_->OpenPort(message)) << message;
  std::string loginHex = "8512";
  for (const char ch : password) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(ch));
    loginHex += b;
  }
  int logins = 0;
  for (const auto& c : card_->Commands()) logins += c.Hex == loginHex ? 1 : 0;
  EXPECT_EQ(logins, 2);
  device_->ClosePort();
}

}  // namespace
}  // namespace vq::test

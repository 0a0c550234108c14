// The HID device and its thread against a fake card behind platform::HidPort: what goes out
// for a command, what reaches the receive buffer, the ignore phase after a measurement
// change, suspension after a failed read, tool mode, and a close that never waits long.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.hpp"
#include "transport/hid/hid_device.hpp"
#include "transport/hid/hid_thread.hpp"

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
// Both report lengths of the fake port use it, so a report is the id byte 0 followed by 64 bytes;
// SendLogical fills bytes 1..63 and leaves the last byte zero.
constexpr std::size_t kReport = 65;  // 64 bytes and the report id

// The card's side, shared by the test and the port the device opened.
struct TFakeCard {
  // Honest waits at most the timeout. IgnoresTimeouts waits with no timeout until input, a wake, a
  // close or an error. IgnoresWakes also disregards Wake, so only input, a close or an error end
  // the read.
  enum class TBlocking { Honest, IgnoresTimeouts, IgnoresWakes };

  std::mutex Lock;  // guards every field below
  std::condition_variable Changed;
  std::deque<Bytes> Input;
  std::vector<Bytes> Written;
  int ReadError = 0;       // the next read fails with it (once)
  int WriteError = 0;      // the next write fails with it (once)
  // Set by Wake and cleared by every read that returns, so one wake ends at most one read.
  bool Woken = false;
  // Set by the port's Close and reset by the opener in MakeDevice, so a reopened port starts open;
  // reads and writes on a closed card return kInvalidHandle.
  bool Closed = false;
  // Counts opener calls; a reopen after an interruption makes it 2.
  int Opens = 0;
  TBlocking Blocking = TBlocking::Honest;

  // notify_all reaches both a port waiting in ReadReport and a test waiting in WaitFor.
  void Send(const Bytes& report) {
    std::lock_guard<std::mutex> lock(Lock);
    Input.push_back(report);
    Changed.notify_all();
  }
  // The reports of one logical report as the card cuts it: L and the data run over the
  // reports' bytes 1..n-2, the counters end the last one.
  void SendLogical(const std::string& data, std::uint32_t readCounter = 0) {
    // Worked example for "short": L = 5+8 = 13, so the stream is 6 bytes; total = (6+8+62)/63*63 =
    // 63. It is padded to 55 bytes, then 4 zero bytes and 4 counter bytes bring it to 63, which is
    // one report. For 150 bytes the stream is 151 bytes, giving 189 bytes in three reports.
    std::string stream(1, static_cast<char>(data.size() + 8));
    stream += data;
    const std::size_t per = kReport - 2;
    // Rounding up to whole reports places the 8 counter bytes at the end of the last report's
    // payload, where the device looks for them.
    const std::size_t total = (stream.size() + 8 + per - 1) / per * per;
    stream.resize(total - 8, '\0');
    for (int i = 0; i < 4; ++i) stream += '\0';
    // The read counter goes in big-endian order, most significant byte first.
    for (int i = 0; i < 4; ++i) stream += static_cast<char>(readCounter >> (24 - 8 * i));
    for (std::size_t at = 0; at < stream.size(); at += per) {
      Bytes report(kReport, 0);
      for (std::size_t i = 0; i < per; ++i) report[1 + i] = static_cast<std::uint8_t>(stream[at + i]);
      Send(report);
    }
  }
  // An all-zero report is how the card signals that it has cleared its buffer; it ends the
  // device's ignore phase.
  void SendCleared() { Send(Bytes(kReport, 0)); }
  std::vector<Bytes> WrittenReports() {
    std::lock_guard<std::mutex> lock(Lock);
    return Written;
  }
  // The predicate runs under Lock, so the lambdas below may read card fields directly; the call
  // returns false after ms without the predicate holding.
  bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, std::chrono::milliseconds(ms), done);
  }
  bool WaitWritten(std::size_t count) {
    return WaitFor([&] { return Written.size() >= count; });
  }
  // True once the device's reads have popped every queued report, whether or not the device kept
  // them.
  bool WaitInputTaken() {
    return WaitFor([&] { return Input.empty(); });
  }
};

class TFakePort final : public platform::HidPort {
 public:
  explicit TFakePort(std::shared_ptr<TFakeCard> card) : card_(std::move(card)) {}
  std::size_t InputReportLength() const override { return kReport; }
  std::size_t OutputReportLength() const override { return kReport; }
  int ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t& read, int timeoutMs) override {
    read = 0;
    TFakeCard& c = *card_;
    std::unique_lock<std::mutex> lock(c.Lock);
    const auto ready = [&] {
      const bool woken = c.Woken && c.Blocking != TFakeCard::TBlocking::IgnoresWakes;
      return !c.Input.empty() || woken || c.Closed || c.ReadError != 0;
    };
    // Honest treats a negative timeout as 1,000,000 ms. The other modes wait with no limit, which
    // the close test relies on.
    if (c.Blocking == TFakeCard::TBlocking::Honest)
      c.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 1000000 : timeoutMs), ready);
    else
      c.Changed.wait(lock, ready);
    // Cleared whatever ended the wait, so a wake consumed by an error or a close does not linger.
    c.Woken = false;
    // A close takes precedence over a pending error, and an error over queued input. The error is
    // returned once and then reset to 0.
    if (c.Closed) return platform::syserr::kInvalidHandle;
    if (c.ReadError != 0) return std::exchange(c.ReadError, 0);
    // A timeout or a wake with nothing queued returns success with read = 0.
    if (c.Input.empty()) return 0;
    const Bytes report = c.Input.front();
    c.Input.pop_front();
    std::copy_n(report.begin(), std::min(size, report.size()), buffer);
    read = std::min(size, report.size());
    // Lets WaitInputTaken see that the queue has shrunk.
    c.Changed.notify_all();
    return 0;
  }
  int WriteReport(const std::uint8_t* report, std::size_t size, std::size_t& written) override {
    std::lock_guard<std::mutex> lock(card_->Lock);
    written = 0;
    if (card_->Closed) return platform::syserr::kInvalidHandle;
    // A failed write is not recorded, so Written only ever holds reports that went out.
    if (card_->WriteError != 0) return std::exchange(card_->WriteError, 0);
    // The whole report is stored, including its id byte, which is why the tests compare against
    // 65-byte OutputReport values.
    card_->Written.emplace_back(report, report + size);
    written = size;
    card_->Changed.notify_all();
    return 0;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(card_->Lock);
    card_->Woken = true;
    card_->Changed.notify_all();
  }
  // Close leaves queued input in place; ReadReport simply stops returning it.
  int Close() override {
    std::lock_guard<std::mutex> lock(card_->Lock);
    card_->Closed = true;
    card_->Changed.notify_all();
    return 0;
  }

 private:
  std::shared_ptr<TFakeCard> card_;
};

// The last test shows that the open error names the device by "Bench", the part of the serial
// after the underscore. A product name containing "Bootloader" makes the open write nothing.
TUsbIdentity HidIdentity(std::uint16_t productId = 0x0611, const std::string& product = "V+Q card") {
  return TUsbIdentity{VQ_HID, "/dev/hidraw-test", 0x16D0, productId, "1A2B_Bench", product, "V+Q"};
}

// The entry is given with its length byte already in front and must fit in 64 bytes; every byte
// after it stays zero.
Bytes OutputReport(const std::string& entry) {
  Bytes b(kReport, 0);
  for (std::size_t i = 0; i < entry.size(); ++i) b[1 + i] = static_cast<std::uint8_t>(entry[i]);
  return b;
}

class HidDeviceTest : public ::testing::Test {
 protected:
  // The loop tests replace this pointer for each case; MakeDevice captures whichever card is
  // current.
  std::shared_ptr<TFakeCard> card = std::make_shared<TFakeCard>();

  // Each open through the device resets Closed, counts the open and hands over a new fake port
  // that shares this card.
  std::unique_ptr<TVQ_HidDevice> MakeDevice(const TUsbIdentity& identity = HidIdentity()) {
    auto state = card;
    return std::make_unique<TVQ_HidDevice>(
        0, 0, nullptr, true, identity, [state](const std::string&, std::unique_ptr<platform::HidPort>& port) {
          std::lock_guard<std::mutex> lock(state->Lock);
          state->Closed = false;
          ++state->Opens;
          port = std::make_unique<TFakePort>(state);
          return 0;
        });
  }
  // Reads exactly BufferAmount bytes as text.
  static std::string Received(TVQ_HidDevice& device) {
    device.ReceiveBuffer().BufferCleared();
    return device.ReceiveBuffer().ReadAnsiString(static_cast<std::uint32_t>(device.BufferAmount()));
  }
  // Polls every 2 ms, because the device's buffer and thread state give no condition variable to
  // wait on.
  static bool WaitUntil(const std::function<bool()>& done, int ms = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(HidDeviceTest, OpenAndCommandsGoOutAsWholeReports) {
  struct Case {
    const char* name;
    TUsbIdentity identity;
    bool tool;
    std::vector<std::string> opening;  // entries written by the open
  };
  const Case cases[] = {
      {"normal mode: version command", HidIdentity(), false, {std::string("\x01\x01", 2)}},
      {"tool mode: 85 10", HidIdentity(), true, {std::string("\x02\x85\x10", 3)}},
      {"boot loader: nothing", HidIdentity(0x0611, "V+Q Bootloader"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh card for each case makes Written hold only that case's reports.
    card = std::make_shared<TFakeCard>();
    auto device = MakeDevice(c.identity);
    device->SetContextTool(c.tool);
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    // In tool mode the open starts no thread.
    EXPECT_EQ(device->Thread() != nullptr, !c.tool);
    ASSERT_TRUE(device->DeviceWrite(std::string("\xb1\xb2\xb3")));
    std::vector<Bytes> expected;
    for (const auto& entry : c.opening) expected.push_back(OutputReport(entry));
    expected.push_back(OutputReport("\x03\xb1\xb2\xb3"));
    // 64 command bytes and the length byte need two reports; both go at once.
    ASSERT_TRUE(device->DeviceWrite(std::string(64, 'c')));
    // 0x40 is the length byte for 64. It and 63 'c' bytes fill the first report, and the 64th 'c'
    // goes alone into a second report.
    expected.push_back(OutputReport(std::string(1, '\x40') + std::string(63, 'c')));
    expected.push_back(OutputReport("c"));
    // The opening command and the writes may arrive after the calls return, so the test waits for
    // the full count before comparing.
    ASSERT_TRUE(card->WaitWritten(expected.size()));
    EXPECT_EQ(card->WrittenReports(), expected);
    device->ClosePort();
  }
}

TEST_F(HidDeviceTest, LogicalReportsReachTheBufferWithoutCountersOrPadding) {
  auto device = MakeDevice();
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  const std::string longOne(150, 'L');  // three input reports
  Bytes bad(kReport, 0);
  // The bad report is dropped on its own and counted as one resync; the logical reports after it
  // still arrive.
  bad[1] = 5;  // a length byte below the counters' 8 bytes
  bad[2] = 'X';
  card->Send(bad);
  // The read counters line up: unknown before, then 150, then 155 = 150 + the 5 bytes of "short".
  // A mismatch there would add to FReSyncCount.
  card->SendLogical(longOne, 150);
  card->SendLogical("short", 155);
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 155; }));
  EXPECT_EQ(Received(*device), longOne + "short");
  EXPECT_EQ(device->GetStatistics().FReSyncCount, 1);
  device->ClosePort();
}

TEST_F(HidDeviceTest, MeasurementChangeIgnoresDataUntilTheCardClearsItsBuffer) {
  auto device = MakeDevice();
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  card->SendLogical("old");
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 3; }));

  ASSERT_TRUE(device->DeviceWrite(std::string("\x81\x01", 2)));  // changes the measurement
  // Two reports: the version command from the open and this command.
  ASSERT_TRUE(card->WaitWritten(2));
  // Once ignoring, the device has dropped "old", which is why the amount is 0.
  ASSERT_TRUE(WaitUntil([&] { return device->Thread()->IgnoringData(); }));
  EXPECT_EQ(device->BufferAmount(), 0);
  card->SendLogical("stale");
  // Makes sure "stale" was read during the ignore phase rather than after the cleared report.
  ASSERT_TRUE(card->WaitInputTaken());
  card->SendCleared();
  card->SendLogical("new");
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 3; }));
  EXPECT_FALSE(device->Thread()->IgnoringData());
  EXPECT_EQ(Received(*device), "new");

  // 85 xx commands change nothing the card measures.
  ASSERT_TRUE(device->DeviceWrite(std::string("\x85\x45", 2)));
  ASSERT_TRUE(card->WaitWritten(3));
  card->SendLogical("kept");
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 4; }));
  EXPECT_EQ(Received(*device), "kept");
  device->ClosePort();
}

TEST_F(HidDeviceTest, FailedReadSuspendsUntilTheNextCommand) {
  auto device = MakeDevice();
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  {
    std::lock_guard<std::mutex> lock(card->Lock);
    card->ReadError = platform::syserr::kGenFailure;
  }
  // Wakes the fake's wait so that the error is returned at once.
  card->Changed.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return device->Thread()->Suspended(); }));
  card->SendLogical("waits");
  // Gives a thread that went on reading time to fill the buffer; it must stay empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(device->BufferAmount(), 0);  // nobody reads while suspended

  ASSERT_TRUE(device->DeviceWrite(std::string("\x85\x45", 2)));
  // 5 is the length of "waits": the command resumes reading and the queued report arrives.
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 5; }));
  EXPECT_FALSE(device->Thread()->Suspended());
  device->ClosePort();
}

TEST_F(HidDeviceTest, SuspendedThreadWithoutDataIsAHardwareFault) {
  auto device = MakeDevice();
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  {
    std::lock_guard<std::mutex> lock(card->Lock);
    card->ReadError = platform::syserr::kGenFailure;
  }
  card->Changed.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return device->Thread()->Suspended(); }));
  // A suspended thread with nothing received is judged a fault here.
  device->CheckDeviceClosed();
  EXPECT_EQ(device->ErrorCode(), VQ_HardwareFault);
  EXPECT_EQ(device->ErrorMessage(), TVQ_UsbDevice::kNoDataText);
  device->ClosePort();
}

TEST_F(HidDeviceTest, InterruptedCardIsReopenedAndTheCallerToldOfTheGap) {
  auto device = MakeDevice();
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  card->SendLogical("data");
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 4; }));
  {
    std::lock_guard<std::mutex> lock(card->Lock);
    card->ReadError = platform::syserr::kDeviceNotConnected;
  }
  card->Changed.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return device->Thread()->Suspended(); }));
  EXPECT_EQ(device->ErrorCode(), VQ_DeviceNotConnected);
  // Reopens the port through the opener, which is why Opens becomes 2.
  device->CheckDeviceClosed();
  EXPECT_EQ(card->Opens, 2);
  EXPECT_TRUE(device->PortIsOpened());
  EXPECT_EQ(device->ErrorCode(), VQ_Err_DataTransferInterrupted);
  ASSERT_NE(device->Thread(), nullptr);
  EXPECT_FALSE(device->Thread()->Suspended());
  // The card is asked to go on (a login, as nothing told where it stopped), which starts
  // a new measurement: data counts again once the card has cleared its buffer.
  ASSERT_TRUE(card->WaitWritten(2));
  // Index 0 is the first open's version command, so the reopen's request is the second report.
  EXPECT_EQ(card->WrittenReports()[1], OutputReport("\x01\xBE"));
  // The reopen starts a new measurement, so "again" only counts after this cleared report.
  card->SendCleared();
  card->SendLogical("again");
  ASSERT_TRUE(WaitUntil([&] { return device->BufferAmount() == 5; }));
  EXPECT_EQ(Received(*device), "again");
  device->ClosePort();
}

TEST_F(HidDeviceTest, CloseIsBoundedAndTheStopGoesOutLast) {
  struct Case {
    const char* name;
    TFakeCard::TBlocking blocking;
    int limitMs;
  };
  const Case cases[] = {
      {"read waits for a wake", TFakeCard::TBlocking::IgnoresTimeouts, 300},
      // Only closing the port ends this read: the thread gets its second.
      {"read waits until the port closes", TFakeCard::TBlocking::IgnoresWakes,
       static_cast<int>(TVQ_HidDevice::kThreadEndWaitMs) + 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card = std::make_shared<TFakeCard>();
    card->Blocking = c.blocking;
    auto device = MakeDevice();
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    // The thread waits in its read (with wakes ignored, maybe before the version command).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    device->ClosePort();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(tookMs, c.limitMs);
    EXPECT_EQ(device->Thread(), nullptr);
    EXPECT_FALSE(device->PortOpen());
    const auto written = card->WrittenReports();
    // With IgnoresWakes the version command may not have gone out yet, so only the other mode
    // checks the count: version command first, stop last.
    if (c.blocking == TFakeCard::TBlocking::IgnoresTimeouts) {
      ASSERT_EQ(written.size(), 2u);
      EXPECT_EQ(written.back(), OutputReport("\x02\x85\x60"));
    }
  }
}

TEST_F(HidDeviceTest, ToolModeKeepsReportBytesBeyondTheRead) {
  auto device = MakeDevice();
  device->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  card->SendLogical("HELLO");
  card->SendLogical("WORLD");
  // Tool mode reads the port directly; the bytes of a report beyond the requested count wait for
  // the next read, so "LLO" and "WOR" span two logical reports.
  EXPECT_EQ(device->DeviceRead(2), "HE");
  EXPECT_EQ(device->DeviceRead(6), "LLOWOR");
  const auto rest = device->ToolsRead(10);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "LD");
  // Nothing is queued, so the read returns empty once the port's read comes back with no data.
  EXPECT_EQ(device->DeviceRead(1), "");
  device->ClosePort();
}

TEST_F(HidDeviceTest, ToolModeWriteThatFailedIsNotSentLater) {
  auto device = MakeDevice();
  device->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  {
    std::lock_guard<std::mutex> lock(card->Lock);
    card->WriteError = platform::syserr::kGenFailure;
  }
  EXPECT_FALSE(device->DeviceWrite(std::string("\x85\x01", 2)));
  EXPECT_EQ(device->ErrorCode(), VQ_System_Err);
  // The failed write is neither recorded nor resent, so only the open's report and this one are
  // written.
  EXPECT_TRUE(device->DeviceWrite(std::string("\x85\x02", 2)));
  const auto written = card->WrittenReports();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], OutputReport("\x02\x85\x10"));
  EXPECT_EQ(written[1], OutputReport("\x02\x85\x02"));
  device->ClosePort();
}

TEST_F(HidDeviceTest, SecondOpenerGetsTheInUseText) {
  // The opener fails with a sharing violation and sets no port, so OpenPort must report the in-use
  // text.
  auto device = std::make_unique<TVQ_HidDevice>(
      0, 0, nullptr, true, HidIdentity(),
      [](const std::string&, std::unique_ptr<platform::HidPort>&) { return platform::syserr::kSharingViolation; });
  std::string error;
  EXPECT_FALSE(device->OpenPort(error));
  EXPECT_EQ(error, "Error open V+Q device \"Bench\": USB device is already in use");
}

}  // namespace
}  // namespace vq

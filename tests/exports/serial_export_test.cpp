// Serial cards on an emulated line through the exports: a card opened by its device path,
// its version and measurement lines without loss or repetition, the serial command checks,
// and a line that vanishes and comes back.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "emulators/pty_endpoint.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "export_test.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TEmulatedPeer;
using vq::test::TEmulatorOptions;
using vq::test::TSerialCardEmulator;

struct Reply {
  int32_t code;
  std::string text;
};

class SerialExportThreads : public ExportTest {
 protected:
  void TearDown() override { api.Multi_CloseConnection(0); }

  bool Start(TEmulatedPeer peer, int channels = 4) {
    TEmulatorOptions o;
    o.Peer = peer;
    o.Channels = channels;
    o.IntervalIndex = 4;  // 20 ms, which a serial line carries for every channel count
    card = std::make_unique<TSerialCardEmulator>(o);
    std::string error;
    if (!card->Start(error)) {
      skipped = error;
      return false;
    }
    return true;
  }

  int32_t Open(const std::string& connection) {
    Put(connection);
    return api.Multi_OpenConnection(0, buf, 0);
  }

  Reply Send(const std::string& bytes) {
    Put(bytes);
    const int32_t code = api.Multi_SendCommand(0, buf, static_cast<int32_t>(bytes.size()));
    return {code, Text()};
  }

  // Reads lines until `done` says so or the time runs out; results other than 1 are kept
  // with their text.
  bool ReadUntil(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    while (!done()) {
      if (Clock::now() > end) return false;
      const int32_t r = api.Multi_GetReport(0, line);
      const std::string text(line);
      if (r != 1) replies.push_back({r, text});
      if (!text.empty() && r == 1) {
        lines.push_back(text);
        Measure(text);
      }
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The second channel of an emulated card counts up by the same step from one measurement
  // to the next; a lost or repeated measurement breaks the step.
  void Measure(const std::string& line) {
    if (line.size() < 5 || line[4] != ';' || line[0] >= '7') return;
    std::stringstream s(line.substr(5));
    std::string field;
    std::getline(s, field, ';');
    std::getline(s, field, ';');
    const double value = std::stod(field);
    if (measurements >= 1) {
      const double step = value - lastValue;
      if (measurements == 1) firstStep = step;
      if (std::abs(step - firstStep) > 1e-6 * std::abs(firstStep)) ++steps;
    }
    lastValue = value;
    ++measurements;
  }

  std::string RepliesText() const {
    std::string all;
    for (const auto& r : replies) all += "\n  " + std::to_string(r.code) + ": " + r.text;
    return all;
  }

  bool HasReply(const std::string& part) const {
    for (const auto& r : replies)
      if (Contains(r.text, part)) return true;
    return false;
  }

  std::unique_ptr<TSerialCardEmulator> card;
  std::string skipped;
  std::vector<std::string> lines;
  std::vector<Reply> replies;
  int measurements = 0;
  int steps = 0;  // steps that differ from the first
  double lastValue = 0;
  double firstStep = 0;
};

TEST_F(SerialExportThreads, ESPCardByDevicePath) {
  ASSERT_TRUE(Start(TEmulatedPeer::ESP, 24)) << skipped;
  ASSERT_EQ(Open(card->DevicePath() + ":115200"), 1) << Text();
  EXPECT_EQ(api.Multi_IsSerialDevice(0), 1);
  ASSERT_TRUE(ReadUntil([&] { return measurements >= 100; }, 10000));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("7001VERSION", 0), 0u) << lines.front();
  EXPECT_TRUE(lines.front().ends_with(std::string(" / SW: ") + api.Multi_GetDLLVersion())) << lines.front();
  EXPECT_EQ(steps, 0);
  EXPECT_GT(firstStep, 0);
  EXPECT_TRUE(replies.empty()) << replies.front().code << " " << replies.front().text;
  EXPECT_EQ(api.Multi_GetSerialNumber(0), 0x00C0FFEE);

  // 24 channels: a serial line carries 5 ms at the fastest for a ptESP card.
  const Reply tooFast = Send("\x21");
  EXPECT_EQ(tooFast.code, 11);
  EXPECT_EQ(tooFast.text, "Command ignored: serial connection limited to 5ms");
  const Reply interval = Send("\x23");
  EXPECT_EQ(interval.code, 1) << interval.text;
  ASSERT_TRUE(ReadUntil([&] { return !lines.empty() && lines.back().rfind("7020", 0) == 0; }, 5000));
  EXPECT_EQ(lines.back().substr(0, 9), "7020; $03");
}

TEST_F(SerialExportThreads, ColdfireCardByDevicePathAndItsCommandChecks) {
  ASSERT_TRUE(Start(TEmulatedPeer::Coldfire, 24)) << skipped;
  ASSERT_EQ(Open(card->DevicePath() + ":115200"), 1) << Text();
  EXPECT_EQ(api.Multi_IsSerialDevice(0), 1);
  ASSERT_TRUE(ReadUntil([&] { return measurements >= 50; }, 10000));
  EXPECT_EQ(lines.front().rfind("7001VERSION TRV: 62", 0), 0u) << lines.front();
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(replies.empty()) << replies.front().code << " " << replies.front().text;

  const Reply extended = Send("\x85\x10");
  EXPECT_EQ(extended.code, 11);
  EXPECT_EQ(extended.text, "Serial connection: Command not supported: 8510");
  const Reply tooFast = Send("\x23");
  EXPECT_EQ(tooFast.code, 11);
  EXPECT_EQ(tooFast.text, "Command ignored: serial connection limited to 20ms");
  // A version command goes out against the card's echo and is answered.
  const std::size_t before = lines.size();
  EXPECT_EQ(Send("\x01").code, 1);
  ASSERT_TRUE(ReadUntil([&] {
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].rfind("7001VERSION", 0) == 0) return true;
    return false;
  }, 5000));
  ReadUntil([&] { return measurements >= 100; }, 5000);
  EXPECT_EQ(steps, 0);
}

// The fastest rate a serial line carries depends on the channel count, which a
// ColdFire card shows only in its measurements: read as lines, they must count too.
TEST_F(SerialExportThreads, RateCheckFollowsTheChannelCountOfMeasurementLines) {
  ASSERT_TRUE(Start(TEmulatedPeer::Coldfire, 2)) << skipped;
  ASSERT_EQ(Open(card->DevicePath() + ":115200"), 1) << Text();
  const Reply unknown = Send("\x22");
  EXPECT_EQ(unknown.code, 11) << "no measurement yet: the slowest limit holds";
  ASSERT_TRUE(ReadUntil([&] { return measurements >= 5; }, 10000));
  const Reply fiveMs = Send("\x22");
  EXPECT_EQ(fiveMs.code, 1) << fiveMs.text;
}

// The name the library opens the line by. A pseudo-terminal's number is soon another test's
// terminal once the line is gone, so on Linux the line gets a name of its own that leads
// nowhere while it is gone; a COM port under Wine keeps its name and is gone with the line.
class TLineName {
 public:
  explicit TLineName(const std::string& device) {
    if (device.rfind("/", 0) != 0) {
      path_ = device;
      return;
    }
    // A name of its own: test programs of other builds may run this test at the same time.
    std::random_device random;
    link_ = std::filesystem::temp_directory_path() /
            ("vq-serial-line-" + std::to_string(random()) + std::to_string(random()));
    path_ = link_.string();
    Link(device);
  }
  ~TLineName() { Drop(); }
  const std::string& Path() const { return path_; }
  void Drop() {
    std::error_code ec;
    if (!link_.empty()) std::filesystem::remove(link_, ec);
  }
  void Link(const std::string& device) {
    if (link_.empty()) return;
    Drop();
    std::filesystem::create_symlink(device, link_);
  }

 private:
  std::filesystem::path link_;
  std::string path_;
};

TEST_F(SerialExportThreads, VanishedLineIsReportedAndTheStreamGoesOnAfterItCameBack) {
  if (!vq::test::LineLossIsSeen()) GTEST_SKIP() << vq::test::kLineLossUnseen;
  ASSERT_TRUE(Start(TEmulatedPeer::ESP)) << skipped;
  TLineName name(card->DevicePath());
  ASSERT_EQ(Open(name.Path() + ":115200"), 1) << Text();
  ASSERT_TRUE(ReadUntil([&] { return measurements >= 50; }, 10000));
  card->Vanish();
  name.Drop();
  ASSERT_TRUE(ReadUntil([&] { return HasReply("Data transfer interrupted. Please check connection cable"); }, 5000));
  std::string error;
  ASSERT_TRUE(card->Reappear(error)) << error;
  name.Link(card->DevicePath());
  const int before = measurements;
  ASSERT_TRUE(ReadUntil([&] { return measurements >= before + 100; }, 10000))
      << measurements - before << " measurements after the line came back; results other than 1:" << RepliesText();
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(HasReply("Data transmission recovered")) << RepliesText();
}

}  // namespace

// The serial device without a card: names, texts, open failures and the no-data watchdog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/serial_port.hpp"
#include "integration/serial/serial_test_support.hpp"

namespace vq {
namespace {

using test::TEmulatedPeer;
using test::TEmulatorOptions;
using test::TSerialCardEmulator;

class TManualClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return now; }
  std::uint32_t now = 1000;
};

std::string TempFile(const std::string& name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const auto dir = std::filesystem::path(tmp != nullptr ? tmp : std::filesystem::temp_directory_path().string());
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << "not a serial port";
  return path.string();
}

TEST(SerialDevice, PathsDisplayNamesAndTexts) {
  struct Case {
    const char* given;
    std::uint32_t baud;
    const char* path;
    const char* display;
    const char* text;
  };
  const Case cases[] = {
      {"COM12", 115200, "\\\\.\\COM12", "COM12", "VQ_Serial: , Path=\\\\.\\COM12"},
      {"\\\\.\\COM3", 9600, "\\\\.\\COM3", "COM3", "VQ_Serial: , Path=\\\\.\\COM3, Baud=9600"},
      {"/dev/ttyUSB0", 115200, "/dev/ttyUSB0", "/dev/ttyUSB0", "VQ_Serial: , Path=/dev/ttyUSB0"},
  };
  for (const auto& c : cases) {
    TVQ_SerialDevice dev(-1, 0, nullptr, true, c.given, c.baud);
    EXPECT_EQ(dev.DevicePath(), c.path) << c.given;
    EXPECT_EQ(dev.GetPortDisplayName(), c.display) << c.given;
    EXPECT_EQ(dev.ToString(), c.text) << c.given;
    EXPECT_EQ(dev.DevType(), VQ_Serial);
  }
  TVQ_SerialDevice com3(-1, 0, nullptr, true, "COM3", 115200);
  TVQ_SerialDevice clone(-1, 1, nullptr, true, com3, 57600);
  TVQ_SerialDevice com4(-1, 0, nullptr, true, "COM4", 115200);
  EXPECT_EQ(clone.DevicePath(), com3.DevicePath());
  EXPECT_EQ(clone.Baud(), 57600u);
  EXPECT_TRUE(com3.IsEqual(&clone));
  EXPECT_FALSE(com3.IsEqual(&com4));
}

TEST(SerialDevice, OpenFailuresNameTheStepAndThePort) {
  const std::string plainFile = TempFile("serial_not_a_tty.txt");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      // File or path not found: which of the two depends on the platform's resolution.
      {"/no/such/serial/port", "Error open Serial Device /no/such/serial/port: ("},
      // A file opens, but it has no line settings.
      {plainFile, "Error GetCommState " + plainFile + ": ("},
  };
  for (const auto& c : cases) {
    TVQ_SerialDevice dev(-1, 0, nullptr, true, c.path, 115200);
    std::string message;
    EXPECT_FALSE(dev.OpenPort(message)) << c.path;
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_EQ(dev.ErrorCode(), VQ_System_Err);
    EXPECT_TRUE(dev.GetHandleClosed());
    EXPECT_FALSE(dev.PortIsOpened());
    // A second attempt reports the same failure, although it is not logged again.
    message.clear();
    EXPECT_FALSE(dev.OpenPort(message));
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
  }
}

TEST(SerialDeviceThreads, CharacterDeviceCheck) {
  EXPECT_FALSE(platform::IsCharacterDevice(TempFile("serial_plain.txt")));
  EXPECT_FALSE(platform::IsCharacterDevice("/no/such/device"));
  TSerialCardEmulator emu(TEmulatorOptions{});
  VQ_START_EMULATOR(emu);
  EXPECT_TRUE(platform::IsCharacterDevice(emu.DevicePath()));
}

// A card that never answers: after one second without data the device reports the fault,
// unless reports were counted in that window.
TEST(SerialDeviceThreads, NoDataWithinASecondIsAHardwareFault) {
  TEmulatorOptions options;
  options.Peer = TEmulatedPeer::Coldfire;
  TSerialCardEmulator emu(options);
  VQ_START_EMULATOR(emu);
  emu.GoSilent(true);
  TManualClock clock;
  TVQ_SerialDevice dev(-1, 0, nullptr, true, emu.DevicePath(), 115200, &clock);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message)) << message;
  EXPECT_TRUE(dev.DeviceRead(1).empty());
  EXPECT_EQ(dev.ErrorCode(), VQ_No_Err);
  clock.now += 1001;
  dev.IncReportCounter();
  EXPECT_FALSE(dev.CheckNoData());  // reports counted: the window starts again
  clock.now += 1001;
  dev.SetReceivedSec(0);  // a second without data: the counter is cleared
  clock.now += 1001;
  EXPECT_TRUE(dev.DeviceRead(1).empty());
  EXPECT_EQ(dev.ErrorCode(), VQ_HardwareFault);
  EXPECT_EQ(dev.ErrorMessage(),
            "Serial device does not send measurement data: Please check measurement hardware and baud rate settings!");
  EXPECT_EQ(dev.PeerType(), ptUnknown);
}

}  // namespace
}  // namespace vq

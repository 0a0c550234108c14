/*
 * Unit tests for the base device, run through a transport that keeps every written command in a
 * list and counts opens, closes and connection checks, plus a clock that only moves when a test
 * adds to it. Each test builds its own device, queues bytes straight into the receive or tools
 * buffer, and checks what reads, peeks, command encoders and parsers make of them. The same
 * written-command list lets the calibration, FHR and flash tests compare exact bytes. The fake
 * clock starts at 1000 ms, so every delay, wait and give-up time can be traced without sleeping.
 */
#include "device/base_device.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/bytes.hpp"
#include "foundation/text_format.hpp"
#include "platform/system_error.hpp"
#include "transport/replay/file_device.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time stands at `now` and moves only when a test adds to it; the start value 1000 is what
// LastCommandTicks reports in the last-command test.
class TFakeClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return now; }
  std::uint32_t now = 1000;
};

// A transport that writes into a list and whose connection never dies by itself.
class TTestDevice : public TVQ_BaseDevice {
 public:
  // FPeerType is set directly because SetPeerType changes the peer only for replay-file devices,
  // as IdentitySetters shows.
  TTestDevice(TVQ_DeviceType type = VQ_CDC, TVQ_PeerType peer = ptColdfire, const TVQ_Clock* clock = nullptr)
      : TVQ_BaseDevice(0, 0, type, nullptr, true, clock) {
    FPeerType = peer;
  }
  // Atomic because the reader thread increments it while the writer thread in the blocking-read
  // test polls it to learn that the reader found the queue short.
  void CheckDeviceClosed() override { ++closedChecks; }
  void ClosePort() override {
    FPortIsOpened = false;
    ++closes;
  }
  // Always succeeds; the opens and closes counters let the context-tool test see a close followed
  // by a reopen.
  bool OpenPort(std::string&) override {
    FPortIsOpened = true;
    ++opens;
    return true;
  }
  // With failWrites set, nothing is recorded and false is returned; otherwise each command is kept
  // whole, so tests can compare its bytes.
  bool DeviceWrite(const std::string& Data) override {
    if (failWrites) return false;
    written.push_back(Data);
    return true;
  }
  void SetFirmware(std::int32_t v) { Card().SetFirmwareVersionNumber(v); }

  std::vector<std::string> written;
  bool failWrites = false;
  std::atomic<int> closedChecks{0};
  int opens = 0, closes = 0;
};

// Keeps every command and always reports VQ_No_Err, so the FHR tests can see which slice
// ReadFHRData asks for next.
class TFakeSender : public TVQ_CommandSender {
 public:
  TVQ_Result SendCommand(const std::string& command) override {
    sent.push_back(command);
    return VQ_No_Err;
  }
  std::vector<std::string> sent;
};

std::string Hex(const std::string& bytes) { return BytesToHex(bytes); }

// ---- reading ----

TEST(BaseDeviceThreads, BlockingReadWakesOnTheReceiveEvent) {
  TTestDevice dev;
  dev.SetBlockingIO(true);
  dev.SetReadTimeoutMs(10000);
  // The 10 s read timeout is far longer than the 5 s the test allows, so a passing read proves the
  // write woke the wait rather than the timeout ending it.
  std::thread writer([&] {
    // Write once the reader found nothing and is about to wait (or already waits).
    const auto deadline = Clock::now() + 10s;
    while (dev.closedChecks == 0 && Clock::now() < deadline) std::this_thread::yield();
    dev.ReceiveBuffer().WriteAnsiString("abcd");
  });
  const auto start = Clock::now();
  const std::string got = dev.DeviceRead(4);
  const auto waited = Clock::now() - start;
  writer.join();
  EXPECT_EQ(got, "abcd");
  // One check: the reader checks the connection once when the queue is short, then waits, and the
  // write ends that wait.
  EXPECT_EQ(dev.closedChecks, 1);
  EXPECT_LT(waited, 5s);
}

TEST(BaseDeviceThreads, BlockingReadGivesNothingWhenNothingComes) {
  TTestDevice dev;
  dev.SetBlockingIO(true);
  dev.SetReadTimeoutMs(50);
  std::atomic<bool> done{false};
  std::string got = "unset";
  // Run on its own thread and joined, so a read that never returned would show as a hang rather
  // than as a wrong value.
  std::thread reader([&] {
    got = dev.PeekAnsi(3);
    done = true;
  });
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, "");
  // After the 50 ms wait the peek gives an empty string, not a partial one, and the connection was
  // checked once.
  EXPECT_EQ(dev.closedChecks, 1);
}

TEST(BaseDevice, ReadsDoNotWaitWithoutBlockingOrWithAnError) {
  TTestDevice dev;
  dev.SetReadTimeoutMs(60000);  // a wait would hang the test
  EXPECT_EQ(dev.DeviceRead(4), "");
  std::uint8_t c = 0;
  EXPECT_FALSE(dev.PeekChar(c));
  dev.SetBlockingIO(true);
  dev.SetError(VQ_DeviceNotConnected, "gone");
  EXPECT_EQ(dev.PeekAnsi(4), "");
  // Each of the three reads checked the connection once, including the one made with an error set,
  // yet none of them waited.
  EXPECT_EQ(dev.closedChecks, 3);
}

// A transport whose peek does work of its own, as a replay's pacing does.
class TOwnPeekDevice : public TTestDevice {
 public:
  // Counts the calls before passing to the base class, so a test can tell whether PeekInto went to
  // the device or answered from the queue.
  std::string PeekAnsi(int len) override {
    ++peeks;
    return TVQ_BaseDevice::PeekAnsi(len);
  }
  void SetOwnPeekAlways(bool on) { FOwnPeekAlways = on; }
  int peeks = 0;
};

TEST(BaseDevice, PeekIntoAsksTheDeviceWhereTheQueueCannotAnswer) {
  struct Case {
    const char* name;
    std::string queued;
    bool discontinuity;
    bool ownPeekAlways;
    bool found;
    int peeks;
  };
  // PeekInto answers from the queue only when it holds the three bytes, has no discontinuity to
  // report and the device does not ask to see every peek; otherwise it calls PeekAnsi once. With
  // "ab" the device peek also falls short, so nothing is found.
  const Case cases[] = {
      {"all queued", "abcd", false, false, true, 0},
      {"too few queued", "ab", false, false, false, 1},
      {"discontinuity to learn", "abcd", true, false, false, 1},
      {"device sees every peek", "abcd", false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOwnPeekDevice dev;
    dev.SetOwnPeekAlways(c.ownPeekAlways);
    // A write followed by a clear is what this test uses to leave a discontinuity that the queue
    // alone cannot report, so "abcd" is not found.
    if (c.discontinuity) {
      ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString("old"));
      dev.ReceiveBuffer().Clear();
    }
    ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString(c.queued));
    std::array<std::uint8_t, 3> got{};
    EXPECT_EQ(dev.PeekInto(got), c.found);
    EXPECT_EQ(dev.peeks, c.peeks);
    if (c.found) {
      EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    }
  }
}

TEST(BaseDevice, PeekIntoOfAReplayKeepsItsPacingAndReadsReportFilesItself) {
  const auto dir = std::filesystem::temp_directory_path() / "vq-base-device-peek";
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& content) {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  TFakeClock clock;
  std::string message;
  std::array<std::uint8_t, 2> two{};

  // The wait is set at tick 1000; at 1499 PeekInto still refuses although "ABCD" is queued, and at
  // 1500 it gives "AB".
  TVQ_FileDeviceItem paced(-1, 0, nullptr, true, write("paced.bin", "ABCD"), &clock);
  ASSERT_TRUE(paced.OpenPort(message)) << message;
  paced.SetWaitMs(500);
  clock.now += 499;
  EXPECT_FALSE(paced.PeekInto(two)) << "the bytes are queued, but the wait still runs";
  clock.now += 1;
  ASSERT_TRUE(paced.PeekInto(two));
  EXPECT_EQ(std::string(two.begin(), two.end()), "AB");

  // A file whose name ends in "_VQ_ReportData.txt" is peeked in the file itself, so PeekInto
  // matches the device's own PeekAnsi(2) even though more than two bytes are queued.
  TVQ_FileDeviceItem lines(-1, 0, nullptr, true, write("run_VQ_ReportData.txt", "7016; 1\r\n"), &clock);
  ASSERT_TRUE(lines.OpenPort(message)) << message;
  const std::string own = lines.PeekAnsi(2);
  ASSERT_GT(lines.BufferAmount(), 2);
  EXPECT_EQ(lines.PeekInto(two), own.size() == 2) << "a report file is peeked in the file, not in the queue";
}

// 300 mod 256 is 44: with 43 bytes queued the read gives nothing, and after one more byte all 44
// come out.
TEST(BaseDevice, DeviceReadTakesTheLengthModulo256) {
  TTestDevice dev;
  ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString(std::string(43, 'x')));
  EXPECT_EQ(dev.DeviceRead(300), "");
  ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString("y"));
  EXPECT_EQ(dev.DeviceRead(300), std::string(43, 'x') + "y");
}

// The empty 256-byte read takes nothing, since the next reads still find 100 + 500 = 600 bytes;
// ReadAll then leaves the queue empty.
TEST(BaseDevice, ToolsReadsAreExactOrNothingAndReadAllDrains) {
  TTestDevice dev;
  ASSERT_TRUE(dev.ToolsBuffer().WriteAnsiString(std::string(600, 't')));
  EXPECT_TRUE(dev.ToolsRead(256).empty());
  EXPECT_EQ(dev.ToolsReadAnsi(100), std::string(100, 't'));
  EXPECT_EQ(dev.ToolsReadAllAnsi(), std::string(500, 't'));
  EXPECT_TRUE(dev.ToolsRead(1).empty());
}

// ---- command delay and awaited responses ----

TEST(BaseDevice, CommandDelayFollowsTheClock) {
  struct Case {
    TVQ_PeerType peer;
    std::uint32_t afterRunOut;  // what the delay reads once 20 ms have passed
  };
  // Set at tick 1000 to 20 ms, the delay counts down with the clock; once it runs out a Coldfire
  // peer still reports 1 while other peers report 0, and the same holds after a jump of 2^31 ms.
  for (const Case c : {Case{ptColdfire, 1}, Case{ptESP, 0}, Case{ptUnknown, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    TFakeClock clock;
    TTestDevice dev(VQ_CDC, c.peer, &clock);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 0u);
    dev.SetDelayNextCmdMs(20);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 20u);
    clock.now += 5;
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 15u);
    clock.now += 15;
    EXPECT_EQ(dev.GetDelayNextCmdMs(), c.afterRunOut);
    clock.now += 0x80000000u;  // long after, even across a wrap of the tick count
    EXPECT_EQ(dev.GetDelayNextCmdMs(), c.afterRunOut);
    dev.SetDelayNextCmdMs(0);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 0u);
  }
}

TEST(BaseDevice, AwaitedResponseOfACommand) {
  struct Case {
    std::string cmd;
    std::uint16_t header;
    bool keep;
    TCmdResponseType response;
  };
  // The literal "\x85" "Eb" is split so the hex escape does not swallow the E; "\x2F\x00" needs
  // its length because of the null byte. Every row with keep true is one awaiting crt_none.
  const Case cases[] = {
      {"\x85" "Eb\x01", 0xFFFF, false, crt_ReadNVS},
      {"\x0A", 0xFFFF, false, crt_phaseReset},
      {"\x8A", 0xFFFF, false, crt_phaseReset},
      {"\x2F", 0xFFFF, false, crt_interval},
      {"\x40", 0xFFFF, false, crt_mode},
      {"\x5F", 0xFFFF, false, crt_scrambler},
      {"\x5F", 0x0120, false, crt_scrambler},
      {"\x5F", 0x0130, true, crt_none},  // both scrambler bits set: the card does not confirm
      {"\x30", 0xFFFF, false, crt_channel},
      {"\x3F\x05", 0xFFFF, false, crt_channel},
      {"\x01", 0xFFFF, true, crt_none},
      {std::string("\x2F\x00", 2), 0xFFFF, true, crt_none},
  };
  TTestDevice dev(VQ_CDC, ptESP);
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.cmd) + " header " + IntToHex(c.header, 4));
    dev.SetTRVReportHeader(c.header);
    const auto awaited = dev.AwaitedResponseFor(c.cmd);
    EXPECT_EQ(awaited.keep, c.keep);
    EXPECT_EQ(awaited.response, c.response);
  }
  // The command is judged by the low byte of the UTF-16 character, 0x012A giving 0x2A.
  EXPECT_TRUE(TVQ_BaseDevice::Is7020Cmd(std::u16string(1, u'\u012A')));  // low byte 0x2A
  EXPECT_TRUE(TVQ_BaseDevice::IsReadNVSCmd(std::u16string{0x85, u'E'}));
}

TEST(BaseDevice, LastCommandKeepsTheBlobItReads) {
  TFakeClock clock;
  TTestDevice dev(VQ_CDC, ptESP, &clock);
  // A 0x85 'E' 'b' command records its last byte as the blob number, 3, together with the current
  // tick 1000; an 'i' command sets the blob number to 255.
  dev.SetLastCommand("\x85" "Eb\x03");
  EXPECT_EQ(dev.BlobNumber(), 3);
  EXPECT_EQ(dev.LastCommandTicks(), 1000u);
  dev.SetLastCommand("\x85" "Ei\x05");
  EXPECT_EQ(dev.BlobNumber(), 255);
}

// ---- errors ----

TEST(BaseDevice, ErrorStaysUntilQuitError) {
  TTestDevice dev;
  dev.SetSystemError(5, "Error open V+Q device \"x\"", "Access denied");
  EXPECT_EQ(dev.ErrorCode(), VQ_System_Err);
  EXPECT_EQ(dev.SystemLastError(), 5);
  // The message is built as header, ": (", code, ")=", then the system text.
  EXPECT_EQ(dev.ErrorMessage(), "Error open V+Q device \"x\": (5)=Access denied");
  EXPECT_EQ(dev.DeviceRead(1), "");  // reading does not clear it
  EXPECT_EQ(dev.ErrorCode(), VQ_System_Err);
  dev.QuitError();
  EXPECT_EQ(dev.ErrorCode(), VQ_No_Err);
  EXPECT_EQ(dev.SystemLastError(), 0);
  EXPECT_EQ(dev.ErrorMessage(), "");

  // Without a text argument, the text comes from SystemErrorText for that code.
  dev.SetSystemError(platform::syserr::kFileNotFound, "Header");
  EXPECT_EQ(dev.ErrorMessage(),
            "Header: (2)=" + platform::SystemErrorText(platform::syserr::kFileNotFound));
}

// ---- identity ----

TEST(BaseDevice, FPGAVersionDecidesTheFPGAType) {
  struct Case {
    const char* version;
    TVQ_PeerType peer;
    int firmware;
    TVQ_FPGAType type;
  };
  // The type depends on the version text, the peer and the firmware: "250101.1A" gives MicroSemi
  // at firmware 80 but Altera at 72, while "210101.1A" gives Altera on Coldfire but MicroSemi on
  // ESP. The other rows, including a letter in the digits and a text ending at the dot, give
  // ft_unknown.
  const Case cases[] = {
      {"FFFFFF.FF", ptColdfire, 80, ft_unknown},  {"250101.1A", ptColdfire, 80, ft_MicroSemi},
      {"250101.1A", ptColdfire, 72, ft_Altera},   {"210101.1A", ptColdfire, 80, ft_Altera},
      {"210101.1A", ptESP, 10, ft_MicroSemi},     {"990101.1A", ptColdfire, 80, ft_unknown},
      {"251301.1A", ptColdfire, 80, ft_unknown},  {"250100.1A", ptColdfire, 80, ft_unknown},
      {"2501x1.1A", ptColdfire, 80, ft_unknown},  {"250101.", ptColdfire, 80, ft_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TTestDevice dev(VQ_CDC, c.peer);
    dev.SetFirmware(c.firmware);
    // Setting a valid version first means an ft_unknown result shows the type was reset, not left
    // over from construction.
    dev.Card().SetFPGAVersion("240101.01");  // start from a known type
    dev.Card().SetFPGAVersion(c.version);
    EXPECT_EQ(dev.Card().FPGAType(), c.type);
    // The text is stored as given even when it yields no known type.
    EXPECT_EQ(dev.Card().FPGAVersion(), c.version);
  }
  TTestDevice dev;
  dev.SetFirmware(80);
  dev.Card().SetFPGAVersion("250101.1A");
  dev.Card().SetFPGAVersion("");  // an empty text keeps the type
  EXPECT_EQ(dev.Card().FPGAType(), ft_MicroSemi);
}

TEST(BaseDevice, IdentitySetters) {
  TTestDevice dev(VQ_CDC, ptESP);
  // FlagVersion turns on at firmware 114; 113 gives 0.
  dev.Card().SetFirmwareVersionNumber(114);
  EXPECT_EQ(dev.Card().FlagVersion(), 1);
  dev.Card().SetFirmwareVersionNumber(113);
  EXPECT_EQ(dev.Card().FlagVersion(), 0);

  dev.Card().SetESPFirmwareVersion(1, 5);
  dev.Card().SetESPFirmwareVersion(1, 6);  // only the minor part changed
  std::int32_t major = 0, minor = 0;
  dev.Card().GetESPFirmwareVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);

  // HardFeature is the low 16 bits of the 32-bit value: 0x12344001 gives 0x4001.
  dev.Card().SetHardFeature32(0x12344001);
  EXPECT_EQ(dev.Card().HardFeature(), 0x4001);
  EXPECT_EQ(dev.Card().HardFeature32(), 0x12344001u);

  // 0, 5 and -1 are refused and stored as 255, while 3 is kept.
  for (const int user : {0, 5, -1}) {
    dev.SetUserID(user);
    EXPECT_EQ(dev.RequestedUserID(), 255);
  }
  dev.SetUserID(3);
  EXPECT_EQ(dev.RequestedUserID(), 3);
  dev.SetCFUserID(2);
  EXPECT_EQ(dev.UserID(), 2);

  // Device info is null until a serial number has been set; after that it carries both the serial
  // and the 32-bit hard feature.
  EXPECT_EQ(dev.GetDeviceInfo(), nullptr);
  dev.Card().SetSerialNumber(0x1234);
  EXPECT_TRUE(dev.Card().SerialNumberRead());
  const auto info = dev.GetDeviceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->FSerialNumber, 0x1234u);
  EXPECT_EQ(info->FHardFeature, 0x12344001u);

  // A factor of 0 is replaced by 1000.
  dev.SetCalibFactorFloatToInt(0);
  EXPECT_EQ(dev.CalibFactorFloatToInt(), 1000);

  dev.SetPeerType(ptColdfire);  // only replay files learn their peer type
  EXPECT_EQ(dev.PeerType(), ptESP);
  TTestDevice file(VQ_BinFile, ptUnknown);
  file.SetPeerType(ptESP);
  EXPECT_EQ(file.PeerType(), ptESP);
}

// Changing the context-tool flag on an open port closes and reopens it: one close and a second
// open.
TEST(BaseDevice, ContextToolReopensAnOpenPort) {
  TTestDevice dev;
  std::string msg;
  dev.OpenPort(msg);
  dev.SetContextTool(true);
  EXPECT_EQ(dev.closes, 1);
  EXPECT_EQ(dev.opens, 2);
  EXPECT_TRUE(dev.ContextTool());
  dev.SetContextTool(true);  // no change, no reopen
  EXPECT_EQ(dev.opens, 2);
}

TEST(BaseDevice, DemoDataSwitchClearsTheReceiveBuffer) {
  TTestDevice dev;
  ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString("real"));
  // The port was never opened through OpenPort, yet the queued bytes alone make it report open;
  // after the demo switch clears them, it reports closed.
  EXPECT_TRUE(dev.PortIsOpened());  // queued bytes still count as open
  dev.SetDemoData(true);
  EXPECT_EQ(dev.BufferAmount(), 0);
  EXPECT_TRUE(dev.ReceiveBufferCleared());
  EXPECT_FALSE(dev.PortIsOpened());
}

// ---- calibration ----

TEST(BaseDevice, CalibrationTextIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string twentyFive;
  // Builds "0;1;...;24" and drops the trailing ';'.
  for (int i = 0; i < 25; ++i) twentyFive += std::to_string(i) + ";";
  twentyFive.pop_back();
  // Refused: 25 values, a non-number, an empty field and 3000000. Accepted: a decimal comma and a
  // trailing separator. Only accepted text writes a command.
  const Case cases[] = {
      {twentyFive, false}, {"1;x;3", false}, {"1;;3", false}, {"3000000", false},
      {"1.5;-2,25;3", true}, {"1;2;3;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TTestDevice dev;
    EXPECT_EQ(dev.Blocks().SetCalibrationDataString(c.text), c.ok);
    EXPECT_EQ(dev.written.size(), c.ok ? 1u : 0u);
  }
}

TEST(BaseDevice, CalibrationCommandPerPeer) {
  TTestDevice coldfire(VQ_CDC, ptColdfire);
  ASSERT_TRUE(coldfire.Blocks().SetCalibrationDataString("1.5;-2,25;0.0005"));
  ASSERT_EQ(coldfire.written.size(), 1u);
  const std::string& cmd = coldfire.written[0];
  // 0x85 '#', a 4-byte address and 96 bytes, that is 24 big-endian 32-bit values, each the input
  // times 1000.
  ASSERT_EQ(cmd.size(), 2u + 4 + 96);
  // 0x85 '#', address 0x7E000, then 1500, -2250, 0 (a half rounds to even), 21 zeros.
  EXPECT_EQ(Hex(cmd.substr(0, 18)), "85230007E000000005DCFFFFF73600000000");
  EXPECT_EQ(cmd.substr(18), std::string(84, '\0'));

  TTestDevice esp(VQ_CDC, ptESP);
  // The ESP form has a 4-byte head 85 25 62 00 and 128 bytes of values; 1 becomes 1000, 0x3E8.
  ASSERT_TRUE(esp.Blocks().SetCalibrationDataString("1"));
  ASSERT_EQ(esp.written.size(), 1u);
  EXPECT_EQ(esp.written[0].size(), 4u + 128);
  EXPECT_EQ(Hex(esp.written[0].substr(0, 8)), "85256200000003E8");

  TCalibrationValues tooBig{};
  tooBig[7] = 1e9;
  // 1e9 at index 7 is refused, and nothing more is written.
  EXPECT_FALSE(esp.Blocks().SetCalibrationData(tooBig));
  EXPECT_EQ(esp.written.size(), 1u);
}

// ---- FHR settings ----

TFHRSettings SampleSettings() {
  // Channel i gets FValue1 = 10 + i and FValue2 = 0 on every third channel, else 0.25*i; the flag
  // is set only for an even i with nonzero FValue2. So channel 0 is 10;0;0, channel 1 is 11;0.25;0
  // and channel 2 is 12;0.5 with the flag set.
  TFHRSettings s{};
  for (int i = 0; i < kCardChannels; ++i) {
    s[i].FValue1 = 10.0 + i;
    s[i].FValue2 = i % 3 == 0 ? 0.0 : 0.25 * i;
    s[i].FFlag = s[i].FValue2 != 0 && i % 2 == 0;
  }
  return s;
}

TEST(BaseDevice, FHRTextRoundTrip) {
  const TFHRSettings s = SampleSettings();
  const std::string text = FHRSettingsText(s);
  EXPECT_EQ(text.substr(0, 21), "10;0;0/11;0.25;0/12;0");
  std::string error;
  const auto back = ParseFHRSettingsText(text, error);
  ASSERT_TRUE(back.has_value()) << error;
  EXPECT_EQ(*back, s);
  // The text also round-trips when ',' is passed as the separator.
  const auto comma = ParseFHRSettingsText(FHRSettingsText(s, ','), error);
  ASSERT_TRUE(comma.has_value());
  EXPECT_EQ(*comma, s);
}

TEST(BaseDevice, FHRTextFormatErrorsAndFlagRule) {
  struct Case {
    std::string text;
    bool ok;
    bool flag;  // of the first entry
  };
  std::string twentyFive;
  for (int i = 0; i < 25; ++i) twentyFive += "1;1;1/";
  // Refused: two fields, an incomplete second entry, a non-number, an empty text and 25 entries.
  // The flag is true only when the second field is nonzero and the third is not "0"; a fourth
  // field is ignored.
  const Case cases[] = {
      {"1;2", false, false},       {"1;2;1/3", false, false}, {"a;2;1", false, false},
      {"", false, false},          {twentyFive, false, false}, {"1;2;1", true, true},
      {"1;0;1", true, false},      {"1;2;0", true, false},     {"1;2;yes", true, true},
      {"1;2;1;extra/", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto s = ParseFHRSettingsText(c.text, error);
    EXPECT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ((*s)[0].FFlag, c.flag);
      // Channels missing from the text stay at their default entry.
      EXPECT_EQ((*s)[1], TFHREntry{});
    } else {
      EXPECT_EQ(error, "Format error");
    }
  }
  TTestDevice dev;
  EXPECT_FALSE(dev.Blocks().SetFHRDataString("1;2"));
  EXPECT_TRUE(dev.written.empty());
}

TEST(BaseDevice, FHRBlocksWrittenAndReadBack) {
  const TFHRSettings s = SampleSettings();
  TTestDevice writer(VQ_CDC, ptColdfire);
  ASSERT_TRUE(writer.Blocks().SetFHRData(s));
  ASSERT_EQ(writer.written.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    const std::string& cmd = writer.written[n - 1];
    ASSERT_EQ(cmd.size(), 6u + 128);
    // Block n is written to 0x7E000 + 128*n and carries n after the address, with 128 bytes of
    // data behind the 6-byte head.
    EXPECT_EQ(Hex(cmd.substr(0, 7)), "8523" + IntToHex(0x7E000 + 128 * n, 8) + IntToHex(n, 2));
  }
  TTestDevice esp(VQ_CDC, ptESP);
  ASSERT_TRUE(esp.Blocks().SetFHRData(s));
  // The ESP third block starts 85 25 62, then the block number twice.
  EXPECT_EQ(Hex(esp.written[2].substr(0, 5)), "8525620303");

  // The card answers each slice request with the block; the fourth completes the line.
  TTestDevice reader(VQ_CDC, ptColdfire);
  TFakeSender sender;
  // The first request is 03 01; each block answered through Check7902Report sends the request for
  // the next one, so the size is checked before each block is fed.
  ASSERT_TRUE(reader.ReadFHRData(&sender));
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(sender.sent.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(Hex(sender.sent.back()), "03" + IntToHex(n, 2));
    const std::string line = reader.Blocks().Check7902Report(writer.written[n - 1].substr(6));
    EXPECT_EQ(line, n < 4 ? "" : "7902; " + FHRSettingsText(s));
  }
  EXPECT_EQ(reader.Blocks().FHRReadSettings(), s);
  // After the fourth block the count is -1, so the next ReadFHRData starts again at 03 01.
  EXPECT_EQ(reader.Blocks().FHRReadCountLast(), -1);  // finished: the next read starts again
  ASSERT_TRUE(reader.ReadFHRData(&sender));
  EXPECT_EQ(Hex(sender.sent.back()), "0301");
}

TEST(BaseDevice, FHRAnswersWithoutSettings) {
  const std::string empty = "7902; " + FHRSettingsText(TFHRSettings{});
  TTestDevice dev(VQ_CDC, ptColdfire);
  TFakeSender sender;
  dev.ReadFHRData(&sender);
  // An answer of only 0xFF bytes or only zero bytes gives the line for empty settings. A 10-byte
  // answer starting 0x09 is shown as its first eight bytes in two hex groups of four.
  EXPECT_EQ(dev.Blocks().Check7902Report(std::string(1, '\xFF') + std::string(10, '\xFF')), empty);
  EXPECT_EQ(dev.Blocks().Check7902Report(std::string("\x00\x00\x00\x00\x00", 5)), empty);
  EXPECT_EQ(dev.Blocks().Check7902Report(std::string("\x09\x00\x00\x01\x02\x03\x04\x05\x06\x07", 10)),
            "7902; 09000001 02030405");

  dev.Card().SetHardFeature(0x4000);  // this card's empty answer means "ask again"
  dev.ReadFHRData(&sender);
  const std::size_t before = sender.sent.size();
  // With hard feature 0x4000, a lone 0xFF gives no line and sends 03 01 again.
  EXPECT_EQ(dev.Blocks().Check7902Report("\xFF"), "");
  ASSERT_EQ(sender.sent.size(), before + 1);
  EXPECT_EQ(Hex(sender.sent.back()), "0301");
}

// ---- flash read ----

TEST(BaseDevice, FlashReadTakesTheSerialNumberFromTheToolsBlock) {
  TFakeClock clock;
  TTestDevice dev(VQ_CDC, ptColdfire, &clock);
  dev.SetFirmware(19);
  ASSERT_TRUE(dev.Blocks().ReadFlash());
  ASSERT_EQ(dev.written.size(), 1u);
  // Reads from 0x7F000 and asks for 0x4C = 76 bytes, the size of the block fed below.
  EXPECT_EQ(Hex(dev.written[0]), "85400007F0004C");
  EXPECT_EQ(dev.Blocks().StatusReadFlash(), 1);
  EXPECT_TRUE(dev.Blocks().ReadFlash());  // nothing there yet: wait
  EXPECT_EQ(dev.Blocks().StatusReadFlash(), 2);
  clock.now += 500;
  // At 500 ms without an answer the read is still waiting and reports true.
  EXPECT_TRUE(dev.Blocks().ReadFlash());
  std::string block(76, '\0');
  block[48] = '\x00';
  block[49] = '\x01';
  block[50] = '\xE2';
  // Bytes 48 to 51 hold the serial big-endian: 0x0001E240 = 123456.
  block[51] = '\x40';
  ASSERT_TRUE(dev.ToolsBuffer().WriteAnsiString(block));
  EXPECT_TRUE(dev.Blocks().ReadFlash());
  EXPECT_EQ(dev.Blocks().StatusReadFlash(), 3);
  EXPECT_EQ(dev.GetSerialNumberValue(), 123456);
  EXPECT_EQ(dev.Blocks().FlashVariables(), block);
}

TEST(BaseDevice, FlashReadGivesUpAndIsRefusedWhereUnsupported) {
  TFakeClock clock;
  TTestDevice dev(VQ_Remote, ptColdfire, &clock);
  dev.SetFirmware(30);
  ASSERT_TRUE(dev.Blocks().ReadFlash());
  ASSERT_TRUE(dev.Blocks().ReadFlash());
  // After 1001 ms without a block the read gives up with false and resets the status to 0.
  clock.now += 1001;
  EXPECT_FALSE(dev.Blocks().ReadFlash());
  EXPECT_EQ(dev.Blocks().StatusReadFlash(), 0);

  ASSERT_TRUE(dev.Blocks().ReadFlash());
  ASSERT_TRUE(dev.ToolsBuffer().WriteAnsiString("short"));
  EXPECT_FALSE(dev.Blocks().ReadFlash());  // a partial block is a failed read
  EXPECT_EQ(dev.Blocks().StatusReadFlash(), 0);

  struct Case {
    TVQ_DeviceType type;
    TVQ_PeerType peer;
    int firmware;
  };
  // Refused without writing: a serial device, an ESP peer, and Coldfire firmware 18, where 19 is
  // accepted above.
  for (const Case c : {Case{VQ_Serial, ptColdfire, 30}, Case{VQ_CDC, ptESP, 30}, Case{VQ_CDC, ptColdfire, 18}}) {
    TTestDevice other(c.type, c.peer);
    other.SetFirmware(c.firmware);
    EXPECT_FALSE(other.Blocks().ReadFlash());
    EXPECT_TRUE(other.written.empty());
  }
}

// ---- connected users, start state ----

TEST(BaseDevice, ConnectedUsersTexts) {
  TTestDevice dev(VQ_CDC, ptColdfire);
  const std::string block("\x00\x00\x00\x02\x00\x00\x00\x00\xC0\xA8\x01\x05\x00\x00\x00\x04", 16);
  dev.SetUserConnected(block);
  EXPECT_EQ(dev.UserConnected(), "Connected: USB     ---     192.168.1.5     Serial     ");
  dev.SetUserConnected(block.substr(0, 15));
  EXPECT_EQ(dev.UserConnected(), "");
  EXPECT_EQ(dev.ConvertConnectedUsersBinToAnsi(block, ""), "  1: usb (me)  2: ---  3: 192.168.1.5  4: serial");
}

TEST(BaseDevice, StartStateIsDecidedOnce) {
  TTestDevice dev;
  // A 6-byte stamp leaves the state unknown; the first 9-byte stamp sets ColdStart, and a later
  // stamp with a different byte does not change it.
  dev.CheckTimeStampBytes(std::string("\x05\x08\x70\x16\x00\x00", 6));
  EXPECT_EQ(dev.DeviceStartState(), ds_unknown);
  dev.CheckTimeStampBytes(std::string("\x00\x08\x70\x16\x00\x00\x00\x01\x74", 9));
  EXPECT_EQ(dev.DeviceStartState(), ds_ColdStart);
  dev.CheckTimeStampBytes(std::string("\x00\x08\x70\x16\x00\x00\x00\x02\x74", 9));
  EXPECT_EQ(dev.DeviceStartState(), ds_ColdStart);
}

// ---- statistics and recording ----

TEST(BaseDevice, StatisticsCombineBufferAndDeviceCounters) {
  TTestDevice dev;
  ASSERT_TRUE(dev.ReceiveBuffer().WriteAnsiString("12345"));
  dev.Counters().AddReceivedBytes(5);
  dev.Counters().AddReSync();
  dev.SetDeviceBufferAmount(300);
  dev.Counters().AddTransmitBufferOverflow();
  // Only the first running-since value counts: 4000 stays after 9000 is given.
  dev.Counters().UpdateRunningSince(4000);
  dev.Counters().UpdateRunningSince(9000);
  const TVQ_Statistics s = dev.GetStatistics();
  EXPECT_EQ(s.FRBufferStat.FAmount, 5);
  EXPECT_EQ(s.FReceivedTotalBytes, 5);
  EXPECT_EQ(s.FReSyncCount, 1);
  EXPECT_EQ(s.FTBufferStat.FAmount, 300);
  EXPECT_EQ(s.FTBufferStat.FOverflowCount, 1);
  EXPECT_EQ(s.FRunningSinceDeviceMs, 4000);
  EXPECT_EQ(dev.Counters().DeviceBufferAmount(), 300);
}

TEST(BaseDevice, RawRecording) {
  // VQ_TEST_TMP, when set and not empty, replaces the system temporary directory.
  const char* tmp = std::getenv("VQ_TEST_TMP");
  std::filesystem::path dir = tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp)
                                                             : std::filesystem::temp_directory_path();
  dir /= "base_device";
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "RawRecording.bin").string();
  {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old content that must go", f);
    std::fclose(f);
  }
  TTestDevice dev(VQ_CDC);
  // The old content is gone afterwards, since the file holds only the 3 bytes saved; a second Stop
  // reports false.
  ASSERT_TRUE(dev.StartSaveBinaryData(name, true));
  EXPECT_TRUE(dev.Recording().Raw());
  dev.Recording().Save("abc", 3);
  EXPECT_TRUE(dev.Recording().Stop());
  EXPECT_FALSE(dev.Recording().Stop());
  dev.Recording().Save("zzz", 3);  // nothing open: ignored
  EXPECT_EQ(std::filesystem::file_size(name), 3u);

  TTestDevice file(VQ_BinFile);
  // A replay-file device refuses to start a recording.
  EXPECT_FALSE(file.StartSaveBinaryData(name, false));
}

}  // namespace
}  // namespace vq

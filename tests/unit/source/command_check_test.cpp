// Which commands reach which card, and the exact refusal texts.
#include <gtest/gtest.h>

#include "source/command_check.hpp"
#include "protocol/command_interpreter.hpp"

namespace vq {
namespace {

// Each int is stored as one char, so bytes such as 0x85 keep their bit pattern in the string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// This hard-feature value turns on the new-hardware commands, such as 0x08 and the one-byte DAC
// form, in the table below.
constexpr std::uint32_t kNewHw = 0x2001;

// Firmware 0 counts as unknown, so commands limited by firmware version still pass; channel count
// 0 counts as unknown for the serial interval limits.
TCommandContext Card(TVQ_PeerType peer, TVQ_DeviceType dev, int fw = 0, std::uint32_t hf = 0, int channels = 0) {
  TCommandContext c;
  c.peer = peer;
  c.deviceType = dev;
  c.firmware = fw;
  c.hardFeature = hf;
  c.channelCount = channels;
  return c;
}

struct Case {
  const char* what;
  std::string command;
  TCommandContext card;
  bool accepted;
  const char* message;  // refusal text, or "" when accepted
  // This is compared only when it is not empty, so cases that are not rewritten leave it blank.
  std::string sent;      // command as sent when it was rewritten, else empty
};

TEST(CommandCheck, TableOfCardsAndRefusals) {
  const TCommandContext cfUsb = Card(ptColdfire, VQ_CDC);
  const TCommandContext cfSerial16 = Card(ptColdfire, VQ_Serial, 0, 0, 16);
  const TCommandContext espUsb = Card(ptESP, VQ_CDC, 120);
  // Refusal texts end with the command in upper-case hex. The serial limits depend on the card and
  // the channel count: 0x23 (10 ms) is refused on a serial Coldfire with 16 channels, while 0x24
  // (20 ms) passes. On ESP, 0x02 is rewritten as a read-NVS command, and the 0x80 clear-buffer bit
  // is removed from 0xA3.
  const Case cases[] = {
      {"interval 10ms, serial, 16 channels", B({0x23}), cfSerial16, false, "Command ignored: serial connection limited to 20ms", ""},
      {"interval 20ms, serial, 16 channels", B({0x24}), cfSerial16, true, "", ""},
      {"interval 10ms on USB", B({0x23}), cfUsb, true, "", ""},
      {"ESP serial 5 channels may go to 1ms", B({0x20}), Card(ptESP, VQ_Serial, 0, 0, 5), true, "", ""},
      {"ESP serial unknown channels", B({0x21}), Card(ptESP, VQ_Serial), false, "Command ignored: serial connection limited to 5ms", ""},
      {"read calibration on ESP becomes read NVS", B({0x02}), espUsb, true, "", B({0x85, 0x45, 0x62, 0x00})},
      {"connected users, firmware 44", B({0x85, 0x42, 0x01}), Card(ptColdfire, VQ_CDC, 44), false, "Command not supported, Firmware < 45: 854201", ""},
      {"connected users, firmware unknown", B({0x85, 0x42, 0x01}), Card(ptColdfire, VQ_CDC, 0), true, "", ""},
      {"connected users, ESP firmware 100", B({0x85, 0x42, 0x01}), Card(ptESP, VQ_CDC, 100), false, "Command not supported, Firmware < 101: 854201", ""},
      {"extended on a Coldfire serial card", B({0x85, 0x10}), Card(ptColdfire, VQ_Serial), false, "Serial connection: Command not supported: 8510", ""},
      {"extended wrong length", B({0x85, 0x10, 0x00}), cfUsb, false, "Ignore invalid command: 851000", ""},
      {"extended unknown", B({0x85, 0x99}), cfUsb, false, "Ignore invalid command: 8599", ""},
      {"raw data without option", B({0x46}), cfUsb, false, "Mode raw data not supported: 46", ""},
      {"channel count 12", B({0x3F, 0x0C}), cfUsb, true, "", ""},
      {"channel count 11", B({0x3F, 0x0B}), cfUsb, false, "Ignore invalid command: 3F0B", ""},
      {"unknown one-byte", B({0x04}), cfUsb, false, "Ignore unknown command: 04", ""},
      {"known one-byte with a tail", B({0x01, 0x00}), cfUsb, false, "Ignore invalid command: 0100", ""},
      {"FHR read on ESP", B({0x03, 0x01}), espUsb, false, "TRV2: Command not supported: 0301", ""},
      {"FHR read slice 5", B({0x03, 0x05}), cfUsb, false, "Ignore invalid command: 0305", ""},
      {"new-hardware command on old hardware", B({0x08}), cfUsb, false, "Ignore unknown command: 08", ""},
      {"new-hardware command on new hardware", B({0x08}), Card(ptColdfire, VQ_CDC, 0, kNewHw), true, "", ""},
      {"DAC on a counter card", B({0x10, 1, 2, 3}), Card(ptColdfire, VQ_CDC, 0, 0x0004), true, "", ""},
      {"DAC from a binary file", B({0x10, 1, 2, 3}), Card(ptColdfire, VQ_BinFile), true, "", ""},
      {"DAC one byte on new hardware", B({0x10}), Card(ptColdfire, VQ_CDC, 0, kNewHw), true, "", ""},
      {"ESP clear-buffer flag is dropped", B({0xA3}), espUsb, true, "", B({0x23})},
      {"FRAM write on ESP", B({0x85, 0x23, 0, 7, 0xE0, 0, 1}), espUsb, false, "TRV2: Command not supported: 85230007E00001", ""},
      {"FRAM write in the FHR area", B({0x85, 0x23, 0, 7, 0xE0, 0, 1}), Card(ptColdfire, VQ_CDC, 62), true, "", ""},
      {"FRAM write, firmware 61", B({0x85, 0x23, 0, 7, 0xE0, 0, 1}), Card(ptColdfire, VQ_CDC, 61), false,
       "Command not supported, Firmware < 62: 85230007E00001", ""},
      {"FRAM low area needs the FRAM bit", B({0x85, 0x23, 0, 0, 0x01, 0, 1}), Card(ptColdfire, VQ_CDC), false,
       "Ignore invalid command: 85230000010001", ""},
      {"command 60 on ESP firmware 114", B({0x60, 1, 2, 3, 4}), Card(ptESP, VQ_CDC, 114), true, "", ""},
      {"command 60 on Coldfire", B({0x60, 1, 2, 3, 4}), cfUsb, false, "Ignore unknown command: 6001020304", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The command is copied because CheckCommandForCard may rewrite it in place.
    std::string command = c.command;
    const TCommandVerdict v = CheckCommandForCard(command, c.card);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.message, c.message);
    if (!c.sent.empty()) {
      EXPECT_EQ(command, c.sent);
    }
  }
}

TEST(CommandCheck, RawDataOptionAllowsMode46) {
  TCommandContext card = Card(ptColdfire, VQ_CDC);
  // Without this flag the same 0x46 is refused as "Mode raw data not supported".
  card.rawDataOption = true;
  std::string c = B({0x46});
  EXPECT_TRUE(CheckCommandForCard(c, card).accepted);
}

TEST(CommandInterpreter, DecodesRatesModesChannelsAndFlags) {
  // This interpreter decodes command bytes with no knowledge of the card, unlike the card check
  // above.
  TVQ_CommandInterpreter ci(-1);
  EXPECT_TRUE(ci.CheckCommand(B({0x2D})));
  EXPECT_EQ(ci.Interval(), 20000u);
  EXPECT_TRUE(ci.GetIntervalCmd());
  // The interval flag is cleared when it is read, so a second read returns false.
  EXPECT_FALSE(ci.GetIntervalCmd()) << "one-shot";
  EXPECT_FALSE(ci.CheckCommand(B({0x2E})));
  EXPECT_EQ(ci.ErrorMessage(), "Unknown command 2E");
  EXPECT_EQ(ci.ErrorCode(), VQ_CmdIgnored);
  // 0xA0 is the clear-buffer bit 0x80 plus the interval code 0x20, which gives an interval of 1.
  EXPECT_TRUE(ci.CheckCommand(B({0xA0})));
  EXPECT_TRUE(ci.GetClearBuffer());
  EXPECT_EQ(ci.Interval(), 1u);
  EXPECT_TRUE(ci.CheckCommand(B({0x30})));
  EXPECT_EQ(ci.ChannelCount(), 24);
  // 0x3F takes the channel count from the next byte, here 16.
  EXPECT_TRUE(ci.CheckCommand(B({0x3F, 16})));
  EXPECT_EQ(ci.ChannelCount(), 16);
  EXPECT_FALSE(ci.CheckCommand(B({0x3C})));
  EXPECT_TRUE(ci.CheckCommand(B({0x46})));
  // The mode is the low nibble of 0x46.
  EXPECT_EQ(ci.Mode(), 6);
  EXPECT_FALSE(ci.CheckCommand(B({0x47})));
  EXPECT_FALSE(ci.CheckCommand(B({0x51})));
  EXPECT_EQ(ci.ErrorMessage(), "Unsupported scrambler command 51");
  EXPECT_TRUE(ci.CheckCommand(B({0x5F})));
  EXPECT_EQ(ci.Scrambler(), 2);
  // The three DAC bytes are read most significant first: 12 34 56 becomes 0x123456.
  EXPECT_TRUE(ci.CheckCommand(B({0x10, 0x12, 0x34, 0x56})));
  EXPECT_EQ(ci.DACValue(), 0x123456u);
  EXPECT_TRUE(ci.CheckCommand(B({0x03, 0x02})));
  EXPECT_EQ(ci.FHRBlock(), 2);
  EXPECT_TRUE(ci.GetGetFHRCmd());
  EXPECT_FALSE(ci.CheckCommand(""));
  EXPECT_EQ(ci.ErrorMessage(), "command missing");
  EXPECT_FALSE(ci.CheckCommand(B({0x85, 0x10})));
  EXPECT_EQ(ci.ErrorMessage(), "Unsupported command 8510");
  // Each of these one-byte commands is accepted and sets its own flag, four of which are checked
  // together next.
  for (int b : {0x00, 0x01, 0x02, 0x05, 0x0A, 0x0F}) EXPECT_TRUE(ci.CheckCommand(B({b}))) << b;
  EXPECT_TRUE(ci.GetVersionCmd() && ci.GetGetCalibCmd() && ci.GetResetPhaseDiffCmd() && ci.GetReSyncCmd());
  EXPECT_FALSE(ci.CheckCommand(B({0x06})));
}

TEST(CommandInterpreter, FramWriteInsideTheWindowOnly) {
  TVQ_CommandInterpreter ci(-1);
  // The four bytes after 85 23 give the address 0x0007E100, followed by a 128-byte payload, which
  // makes 134 bytes in all.
  std::string c = B({0x85, 0x23, 0x00, 0x07, 0xE1, 0x00});
  c += std::string(128, '\x5A');
  ASSERT_EQ(c.size(), 134u);
  EXPECT_TRUE(ci.CheckCommand(c));
  EXPECT_TRUE(ci.GetWriteFRAMCmd());
  // 0x0007E100 + 0x2000 = 0x00080100, and keeping 16 bits leaves 0x0100.
  EXPECT_EQ(ci.FRAMAdr(), 0x0100) << "address + 2000 hexadecimal, kept as 16 bits";
  EXPECT_EQ(ci.FRAMContent(), std::string(128, '\x5A'));
  // The address becomes 0x0007F000, which lies outside the writable window, so the command is
  // refused.
  c[4] = static_cast<char>(0xF0);
  EXPECT_FALSE(ci.CheckCommand(c));
}

}  // namespace
}  // namespace vq

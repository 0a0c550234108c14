/*
 * Checks the command helpers against table-driven cases. Builders are compared with golden bytes
 * written in spaced hex, and predicates are fed short byte strings that sit on each side of a
 * boundary. Parsers are fed both their own builders' output and truncated input. Further tests pin
 * the length-prefixed queue entry, the pause after a command for each peer, which FRAM address
 * ranges a write reaches, and the agreement between the command table's simulator actions and the
 * answers the device waits for.
 */
#include "protocol/command.hpp"

#include <gtest/gtest.h>

#include "protocol/command_table.hpp"

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;

// Multi-byte numbers go out most significant byte first: flash read 0x7F000 becomes 00 07 F0 00,
// and 76 becomes 4C. Login interleaves its two words byte by byte, so 0x11223344 and 0x55667788
// give 11 55 22 66 33 77 44 88 after 85 12. Reset takes its second byte from the peer: 51 for
// ptESP and 50 for ptColdfire. BuildOpenCmd with no argument sends BE alone, and with 2 it sends
// BE 02.
TEST(WireCommand, BuildsTheLibrarysCommands) {
  struct Case {
    const char* name;
    // Both vectors are filled when the array is initialised, so every builder has run before the
    // first comparison.
    Bytes built, golden;
  };
  const Case cases[] = {
      {"version", BuildVersionCmd(), Hex("01")},
      {"stop", BuildStopCmd(), Hex("85 60")},
      {"read calibration", BuildReadCalibrationCmd(), Hex("02")},
      {"read FHR slice", BuildReadFHRSliceCmd(3), Hex("03 03")},
      {"FRAM write", BuildFRAMWriteCmd(kFRAMCalibrationAddress + kFRAMSliceSize * 2, Hex("01 02")),
       Hex("85 23 0007E100 01 02")},
      {"NVS blob write", BuildNVSWriteBlobCmd(1, Hex("AA")), Hex("85 25 62 01 AA")},
      {"NVS blob read", BuildNVSReadBlobCmd(0), Hex("85 45 62 00")},
      {"hard feature", BuildReadHardFeatureCmd(), Hex("85 45 69 05")},
      {"flash read", BuildFlashReadCmd(0x7F000, 76), Hex("85 40 0007F000 4C")},
      {"connected users", BuildReadConnectedUsersCmd(), Hex("85 42 01")},
      {"resumption", BuildResumptionRequest(0x0001ABCD), Hex("04 73 0001ABCD")},
      {"open", BuildOpenCmd(), Hex("BE")},
      {"open for user 3", BuildOpenCmd(2), Hex("BE 02")},
      {"tool context", BuildEnterToolContextCmd(), Hex("85 10")},
      {"end of download", BuildEndDownloadCmd(), Hex("85 11")},
      {"login", BuildLoginCmd(0x11223344, 0x55667788), Hex("85 12 11 55 22 66 33 77 44 88")},
      {"reset ESP", BuildResetCmd(ptESP), Hex("85 51")},
      {"reset ptColdfire", BuildResetCmd(ptColdfire), Hex("85 50")},
  };
  // The case name is streamed into the failure message so that a mismatch names its builder.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.golden) << c.name;
}

// Version accepts 01 or 81 only when alone. OpensWithVersionRequest judges by the first byte
// alone, accepting 01, 81 and 80 and refusing empty input and anything that starts with 85.
// ClearsTransmitBuffer is true for a first byte with bit 7 set, such as 80 or FF, but not for 85
// or 85 C0. Is7020Cmd takes one byte and ignores bit 7, so 0A and 8A both match. Its true ranges
// are 0A, 20 to 2F and 40 to 5F, and the case names give them in decimal. IsChannelCmd accepts BB,
// which is 3B with bit 7, and accepts 3F only when a further byte follows.
TEST(WireCommand, RecognisesCommands) {
  using Pred = bool (*)(std::span<const std::uint8_t>);
  struct Case {
    const char* name;
    Pred pred;
    Bytes cmd;
    bool expected;
  };
  const Case cases[] = {
      {"version 01", IsVersionCmd, Hex("01"), true},
      {"version 81", IsVersionCmd, Hex("81"), true},
      {"version with more bytes", IsVersionCmd, Hex("01 00"), false},
      {"opening: 01", OpensWithVersionRequest, Hex("01"), true},
      {"opening: 81", OpensWithVersionRequest, Hex("81"), true},
      {"opening: clear buffer 80", OpensWithVersionRequest, Hex("80"), true},
      {"opening: first byte decides", OpensWithVersionRequest, Hex("01 BE"), true},
      {"opening: 00", OpensWithVersionRequest, Hex("00"), false},
      {"opening: 82", OpensWithVersionRequest, Hex("82"), false},
      {"opening: 85 01", OpensWithVersionRequest, Hex("85 01"), false},
      {"opening: 85 80", OpensWithVersionRequest, Hex("85 80"), false},
      {"opening: empty", OpensWithVersionRequest, {}, false},
      {"clears buffer: 80", ClearsTransmitBuffer, Hex("80"), true},
      {"clears buffer: FF", ClearsTransmitBuffer, Hex("FF 00"), true},
      {"clears buffer: 7F", ClearsTransmitBuffer, Hex("7F"), false},
      {"clears buffer: extended", ClearsTransmitBuffer, Hex("85 C0"), false},
      {"clears buffer: prefix alone", ClearsTransmitBuffer, Hex("85"), false},
      {"reset P", IsResetCmd, Hex("85 50"), true},
      {"reset Q", IsResetCmd, Hex("85 51"), true},
      {"stop", IsStopCmd, Hex("85 60"), true},
      {"timeout expected", IsTimeoutExpectedCmd, Hex("85 30"), true},
      {"FRAM #", IsFRAMAccessCmd, Hex("85 23 00"), true},
      {"FRAM C", IsFRAMAccessCmd, Hex("85 43"), true},
      {"FRAM 02", IsFRAMAccessCmd, Hex("02"), true},
      {"FRAM 03", IsFRAMAccessCmd, Hex("03 01"), true},
      {"not FRAM", IsFRAMAccessCmd, Hex("85"), false},
      {"NVS write", IsNVSWriteCmd, Hex("85 25 62 00"), true},
      {"NVS read", IsReadNVSCmd, Hex("85 45 69 05"), true},
      {"flash read", IsFlashReadCmd, Hex("85 40 00"), true},
      {"connected users", IsReadConnectedUsersCmd, Hex("85 42 01"), true},
      {"connected users cut", IsReadConnectedUsersCmd, Hex("85 42"), false},
      {"partition", IsPartitionSwitchCmd, Hex("85 32"), true},
      {"7020: 10", Is7020Cmd, Hex("0A"), true},
      {"7020: 10 with bit 7", Is7020Cmd, Hex("8A"), true},
      {"7020: 31", Is7020Cmd, Hex("1F"), false},
      {"7020: 32", Is7020Cmd, Hex("20"), true},
      {"7020: 47", Is7020Cmd, Hex("2F"), true},
      {"7020: 48", Is7020Cmd, Hex("30"), false},
      {"7020: 64", Is7020Cmd, Hex("40"), true},
      {"7020: 95", Is7020Cmd, Hex("5F"), true},
      {"7020: 96", Is7020Cmd, Hex("60"), false},
      {"7020: two bytes", Is7020Cmd, Hex("20 00"), false},
      {"channel 48", IsChannelCmd, Hex("30"), true},
      {"channel 59", IsChannelCmd, Hex("BB"), true},
      {"channel 60", IsChannelCmd, Hex("3C"), false},
      {"channel 63 + byte", IsChannelCmd, Hex("3F 05"), true},
      {"channel 63 alone", IsChannelCmd, Hex("3F"), false},
      {"empty", IsChannelCmd, {}, false},
  };
  // Each literal is passed through Exact(...).Span() so that every predicate receives the same
  // span type.
  for (const auto& c : cases) EXPECT_EQ(c.pred(Exact(c.cmd).Span()), c.expected) << c.name;
}

TEST(WireCommand, ParsesWhatItBuilds) {
  // Parsing the builder's output must give back the same 32-bit resumption address.
  EXPECT_EQ(ParseResumptionRequest(BuildResumptionRequest(0x1FFFC)), 0x1FFFCu);
  // Only three address bytes follow 04 73, so the parser refuses it and does not read past the
  // end.
  EXPECT_FALSE(ParseResumptionRequest(Exact(Hex("04 73 00 01 FF")).Span()));
  EXPECT_EQ(NVSReadBlobNumber(BuildNVSReadBlobCmd(4)), 4);
  // The blob number is the fourth byte, so a three-byte read command yields no number.
  EXPECT_FALSE(NVSReadBlobNumber(Exact(Hex("85 45 62")).Span()));
  const Bytes fram = BuildFRAMWriteCmd(0x7E080, Hex("01 02 03"));
  const auto w = ParseFRAMWriteCmd(fram);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Address, 0x7E080u);
  EXPECT_EQ(Bytes(w->Data.begin(), w->Data.end()), Hex("01 02 03"));
  // A FRAM write whose address stops after three bytes is refused rather than read as a shorter
  // address.
  EXPECT_FALSE(ParseFRAMWriteCmd(Exact(Hex("85 23 00 07 E0")).Span()));
}

// An entry is one length byte followed by the command, so four bytes give 04 85 45 69 05. Parsing
// refuses a length byte that claims more than follows, and it refuses empty input. 255 command
// bytes still fit into an entry of 256 bytes, while 256 cannot be counted by one byte and give an
// empty entry.
TEST(WireCommand, QueueEntriesCarryTheirLength) {
  const Bytes entry = BuildCommandQueueEntry(Hex("85 45 69 05"));
  EXPECT_EQ(entry, Hex("04 85 45 69 05"));
  const auto cmd = ParseCommandQueueEntry(entry);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(Bytes(cmd->begin(), cmd->end()), Hex("85 45 69 05"));
  EXPECT_FALSE(ParseCommandQueueEntry(Exact(Hex("04 85 45 69")).Span()));
  EXPECT_FALSE(ParseCommandQueueEntry({}));
  EXPECT_TRUE(BuildCommandQueueEntry(Bytes(256)).empty());
  EXPECT_EQ(BuildCommandQueueEntry(Bytes(255)).size(), 256u);
}

// From the cases, FRAM writes and reads, 02 and 03 wait 20 ms on both peers, and NVS writes wait
// 30 ms. Partition switch waits 50 ms on ESP only. Every other case waits 0 ms on Coldfire and 5
// ms on ESP. This includes 82, whose bit 7 takes it out of the FRAM group, and a lone 85.
TEST(WireCommand, PauseAfterACommand) {
  struct Case {
    const char* name;
    Bytes cmd;
    std::uint32_t coldfire, esp;
  };
  const Case cases[] = {
      {"FRAM write", Hex("85 23 0007E000 01"), 20, 20},
      {"FRAM read", Hex("85 43 00000000 80"), 20, 20},
      {"read calibration", Hex("02"), 20, 20},
      {"read FHR slice", Hex("03 02"), 20, 20},
      {"read calibration with the clear-buffer flag", Hex("82"), 0, 5},
      {"NVS write", Hex("85 25 62 00"), 30, 30},
      {"partition switch", Hex("85 32"), 0, 50},
      {"interval", Hex("23"), 0, 5},
      {"NVS read", Hex("85 45 62 00"), 0, 5},
      {"prefix alone", Hex("85"), 0, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandDelayMs(Exact(c.cmd).Span(), ptColdfire), c.coldfire) << c.name;
    EXPECT_EQ(CommandDelayMs(Exact(c.cmd).Span(), ptESP), c.esp) << c.name;
  }
}

// From the cases, addresses 0x000 to 0x7FF reach FRAM and 0x7E000 to 0x7EFFF reach the calibration
// area. 0x800, 0x7DFFF and 0x7F000 reach nothing.
TEST(WireCommand, FRAMWriteTargets) {
  struct Case {
    std::uint32_t address;
    TVQ_FRAMTarget target;
  };
  for (const Case c : {Case{0x000, TVQ_FRAMTarget::FRAM}, Case{0x7FF, TVQ_FRAMTarget::FRAM},
                       Case{0x800, TVQ_FRAMTarget::None}, Case{0x7DFFF, TVQ_FRAMTarget::None},
                       Case{0x7E000, TVQ_FRAMTarget::CalibrationArea}, Case{0x7EFFF, TVQ_FRAMTarget::CalibrationArea},
                       Case{0x7F000, TVQ_FRAMTarget::None}})
    EXPECT_EQ(FRAMWriteTarget(BuildFRAMWriteCmd(c.address, Hex("01"))), c.target) << c.address;
  // A cut address gives None, the same answer as an address outside both ranges.
  EXPECT_EQ(FRAMWriteTarget(Exact(Hex("85 23 00 00 01")).Span()), TVQ_FRAMTarget::None) << "address cut";
}

// The simulator and the device's awaited answer read one table: every setting the simulated
// card applies is one the device waits to see confirmed.
TEST(WireCommand, SimulatedSettingsAreConfirmedSettings) {
  // Walks every one-byte code from 0 to 0x7F, with the other two fields of the code set to false.
  // A code whose simulator action is one of the five settings must have an awaited answer other
  // than crt_none. Other actions are not checked.
  for (int b = 0; b < 0x80; ++b) {
    const TVQ_CommandCode code{false, static_cast<std::uint8_t>(b), false};
    const TVQ_CommandInfo& info = DescribeCommand(code);
    // The trace puts the byte and the table's name for it on any failure inside the loop.
    SCOPED_TRACE(std::to_string(b) + " " + info.Name);
    switch (info.SimulOneByte) {
      case TVQ_SimulAction::Interval:
      case TVQ_SimulAction::Mode:
      case TVQ_SimulAction::Scrambler:
      case TVQ_SimulAction::ChannelCount:
      case TVQ_SimulAction::PhaseReset:
        EXPECT_NE(CommandAnswer(Bytes{static_cast<std::uint8_t>(b)}), crt_none);
        break;
      default: break;
    }
  }
}

}  // namespace
}  // namespace vq

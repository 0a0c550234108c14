// Dizid CAN nodes: identifiers, frame matching, command frames and the reassembly of
// transmit reports from frame payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/dizid_can.hpp"

namespace vq {
namespace {

// From the cases, Command and Receive differ only in the top byte, 03 against 08. The type sits in
// bits 16 to 23 and the node in bits 12 to 15. The channel is added to 0xFC0 in the low bits, so
// node 15 on channel 3 gives 0xFFC3. Heart carries 09, the type, the node and a fixed 0x010, and
// it does not depend on the channel.
TEST(DizidCan, IdentifiersOfANode) {
  struct Case {
    std::uint8_t type, node, channel;
    std::uint32_t command, receive, heart;
  };
  for (const Case& c : {Case{0x20, 1, 0, 0x03201FC0, 0x08201FC0, 0x09201010},
                        Case{0x21, 15, 3, 0x0321FFC3, 0x0821FFC3, 0x0921F010},
                        Case{0x20, 0, 2, 0x03200FC2, 0x08200FC2, 0x09200010}}) {
    const TDizidIdentifiers ids = DizidIdentifiers(c.type, c.node, c.channel);
    EXPECT_EQ(ids.Command, c.command);
    EXPECT_EQ(ids.Receive, c.receive);
    EXPECT_EQ(ids.Heart, c.heart);
  }
}

// The receive identifier 0x08201FC0 still matches with top byte 0F or 09 because bits 24 to 26 are
// masked. Changing the channel bit or setting bit 28 breaks the match. The filter end is the
// receive identifier with bits 24 to 26 set, so 08 becomes 0F.
TEST(DizidCan, DataFramesIgnoreBits24To26Only) {
  const std::uint32_t receive = DizidIdentifiers(0x20, 1, 0).Receive;
  EXPECT_TRUE(IsDizidDataFrame(0x08201FC0, receive));
  EXPECT_TRUE(IsDizidDataFrame(0x0F201FC0, receive));
  EXPECT_TRUE(IsDizidDataFrame(0x09201FC0, receive));
  EXPECT_FALSE(IsDizidDataFrame(0x08201FC1, receive));  // channel 1
  EXPECT_FALSE(IsDizidDataFrame(0x18201FC0, receive));  // bit 28 is the node's own
  EXPECT_EQ(DizidReceiveFilterEnd(receive), 0x0F201FC0u);
}

// The first frame is the length byte and up to seven command bytes, and later frames carry eight
// each. Seven bytes therefore fit one frame while eight need two, and ten bytes split as 0A plus
// seven, then three.
TEST(DizidCan, CommandsGoOutAsLengthAndPiecesOfEight) {
  EXPECT_EQ(DizidCommandFrames(std::string("\x85\x60", 2)), std::vector<std::string>{std::string("\x02\x85\x60", 3)});
  const std::string ten = "0123456789";
  const auto frames = DizidCommandFrames(ten);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "\x0A" "0123456");
  EXPECT_EQ(frames[1], "789");
  EXPECT_EQ(DizidCommandFrames(std::string(7, 'x')).size(), 1u);
  EXPECT_EQ(DizidCommandFrames(std::string(8, 'x')).size(), 2u);
  EXPECT_TRUE(DizidCommandFrames(std::string(255, 'x')).empty());  // no length byte could say so
}

// Builds a well-formed report: four magic bytes, type 'r', the count byte and ten zero bytes
// complete a 16-byte header, then eight fill bytes per value. One value gives 24 bytes.
std::string Report(int values, char fill) {
  std::string r = "TRV2";
  r += 'r';
  r += static_cast<char>(values);
  r.append(10, '\0');
  r.append(static_cast<std::size_t>(values) * 8, fill);
  return r;
}

// Cuts the bytes into eight-byte frames, and the last frame may be shorter.
std::vector<std::string> Frames(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += 8) out.push_back(bytes.substr(at, 8));
  return out;
}

// Add returns only completed reports. The first two frames of the 24-byte report give nothing, and
// the third gives the whole report. Nothing is left pending, and nothing is logged because the
// stream starts on the magic.
TEST(DizidCan, ReassemblyDeliversOnceWhenTheLastFrameCame) {
  TDizidReassembly r;
  std::vector<std::string> log;
  const std::string one = Report(1, 'a');
  ASSERT_EQ(one.size(), 24u);
  const auto frames = Frames(one);
  EXPECT_TRUE(r.Add(frames[0], log).empty());
  EXPECT_TRUE(r.Add(frames[1], log).empty());
  EXPECT_EQ(r.Add(frames[2], log), std::vector<std::string>{one});
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_TRUE(log.empty());
}

// Each stream must yield exactly the listed reports, in order.
TEST(DizidCan, ReassemblySkipsJunkAndKeepsWhatFollowsAReport) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> reports;
  };
  // big claims 25 values, and only its first 24 bytes go into a case. Its header must be dropped
  // without swallowing the report that follows.
  const std::string a = Report(1, 'a'), b = Report(2, 'b'), big = Report(25, 'z');
  const std::vector<Case> cases = {
      {"junk before the magic", std::string("xyz\x01\x02") + a, {a}},
      {"two reports back to back in odd pieces", a + b, {a, b}},
      {"a report right after a resync", std::string(3, '\x55') + a + b, {a, b}},
      {"more than 24 values is no report", big.substr(0, 24) + a, {a}},
      {"a magic cut by a frame boundary", std::string(13, 'q') + a, {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDizidReassembly r;
    std::vector<std::string> log, got;
    // Odd piece sizes so that nothing relies on frame and report boundaries lining up.
    for (std::size_t at = 0; at < c.stream.size(); at += 5) {
      for (auto& report : r.Add(c.stream.substr(at, 5), log)) got.push_back(report);
    }
    EXPECT_EQ(got, c.reports);
  }
}

// The first log line is checked only as a prefix, because rfind at position 0 matches only there.
// Two stray bytes put the magic at pos=3, and two bytes are deleted.
TEST(DizidCan, ReassemblyLogsWhatItSkips) {
  TDizidReassembly r;
  std::vector<std::string> log;
  const std::string a = Report(1, 'a');
  EXPECT_EQ(r.Add(std::string("ab") + a, log), std::vector<std::string>{a});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("TDizidItem.DoESPFrame: TransmitReport Magic missing found=61625452, expected=54525632", 0), 0u);
  EXPECT_EQ(log[1], "TDizidItem.DoESPFrame: TransmitReport Magic on pos=3 -> delete first 2 bytes");

  log.clear();
  // Sixteen bytes with no magic anywhere are logged as such and fully discarded, so Pending is
  // zero.
  EXPECT_TRUE(r.Add(std::string(16, 'n'), log).empty());
  EXPECT_EQ(log.back(), "TDizidItem.DoESPFrame: TransmitReport no Magic found");
  EXPECT_EQ(r.Pending(), 0u);
}

}  // namespace
}  // namespace vq

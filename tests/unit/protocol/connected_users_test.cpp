/*
 * Tests the connected-users block, which is four 32-bit words, one per user slot, read in the
 * peer's byte order. In the cases, a word of 2 means usb, 0 means an empty slot, 4 on Coldfire
 * means serial and 3 on ESP means CAN, and the address word becomes a network user. Building from
 * the parsed slots must give back the original bytes. The text form lists the slots and marks the
 * one this connection is using.
 */
#include "protocol/connected_users.hpp"

#include <gtest/gtest.h>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Bytes;
using test::Exact;
using test::Hex;

// The same users are written once in each byte order. Reading the ESP block with Coldfire order
// turns 02 00 00 00 into an address, which is why the peer must be passed.
TEST(WireConnectedUsers, KindsDependOnThePeersByteOrder) {
  const Bytes coldfire = Hex("00000002 00000000 C0A80105 00000004");
  const Bytes esp = Hex("02000000 00000000 C0A80105 03000000");
  const auto cf = ParseConnectedUsers(coldfire, ptColdfire);
  ASSERT_TRUE(cf);
  EXPECT_EQ((*cf)[0].Kind, cuUsb);
  EXPECT_EQ((*cf)[1].Kind, cuNone);
  EXPECT_EQ((*cf)[2].Kind, cuNetwork);
  EXPECT_EQ((*cf)[2].Address, (std::array<std::uint8_t, 4>{192, 168, 1, 5}));
  EXPECT_EQ((*cf)[3].Kind, cuSerial);
  EXPECT_EQ(BuildConnectedUsers(*cf, ptColdfire), coldfire);

  const auto e = ParseConnectedUsers(esp, ptESP);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[0].Kind, cuUsb);
  EXPECT_EQ((*e)[3].Kind, cuCan);
  EXPECT_EQ(BuildConnectedUsers(*e, ptESP), esp);
  // Read with the other byte order, 02 00 00 00 is the address 2.0.0.0.
  EXPECT_EQ((*ParseConnectedUsers(esp, ptColdfire))[0].Kind, cuNetwork);

  // The block must be exactly 16 bytes, so 15 and 17 are both refused.
  EXPECT_FALSE(ParseConnectedUsers(Exact(Bytes(15)).Span(), ptESP));
  EXPECT_FALSE(ParseConnectedUsers(Exact(Bytes(17)).Span(), ptESP));
}

// Slots are numbered from 1, and an empty slot shows as ---. "(me)" follows the slot whose kind
// matches own. For a network slot, the server text must also carry the same address. A longer host
// that begins with the same digits does not match, and neither does one that only ends with the
// address. cuNone never marks the empty slot.
TEST(WireConnectedUsers, TextMarksThisConnection) {
  const Bytes block = Hex("00000002 00000000 C0A80105 00000004");
  struct Case {
    const char* name;
    TConnectedUserKind own;
    const char* server;
    const char* text;
  };
  const Case cases[] = {
      {"usb device", cuUsb, "", "  1: usb (me)  2: ---  3: 192.168.1.5  4: serial"},
      {"serial device", cuSerial, "", "  1: usb  2: ---  3: 192.168.1.5  4: serial (me)"},
      {"network device", cuNetwork, "192.168.1.5:1024", "  1: usb  2: ---  3: 192.168.1.5 (me)  4: serial"},
      {"other server", cuNetwork, "192.168.1.50:1024", "  1: usb  2: ---  3: 192.168.1.5  4: serial"},
      {"address is not a prefix match", cuNetwork, "10.192.168.1.5", "  1: usb  2: ---  3: 192.168.1.5  4: serial"},
      {"nobody is me by being absent", cuNone, "", "  1: usb  2: ---  3: 192.168.1.5  4: serial"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectedUsersText(block, ptColdfire, c.own, c.server), c.text) << c.name;
  // A block of the wrong length gives empty text rather than a partial list.
  EXPECT_EQ(ConnectedUsersText(Exact(Bytes(15)).Span(), ptColdfire, cuUsb, ""), "");
}

}  // namespace
}  // namespace vq

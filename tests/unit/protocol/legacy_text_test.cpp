#include <gtest/gtest.h>

#include <string>

#include "protocol/legacy_command.hpp"
#include "protocol/trh_message.hpp"
#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Hex;

std::string Str(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(LegacyCommandText, EscapesAndSerialFramingBytes) {
  struct Case {
    const char* name;
    const char* text;
    bool serial;
    const char* command;
  };
  const Case cases[] = {
      {"escape gives the byte below", "01 01 41", false, "00 41"},
      {"escaped escape", "01 02 01 03", false, "01 02"},
      {"escape of FF", "01 FF", false, "FE"},
      {"framing byte on USB", "BD", false, "BD"},
      {"framing bytes on a serial line", "BC BD BE BF 42", true, "BC C0 BC C1 BC C2 BC C3 42"},
      {"escaped byte is not doubled", "01 BE", true, "BD"},
      {"lone escape at the end", "41 01", false, "41"},
      {"only an escape", "01", true, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    // On the heap with exactly its size, so a read past the text is seen.
    const auto text = Str(Hex(c.text));
    EXPECT_EQ(DecodeLegacyCommandText(text, c.serial), Str(Hex(c.command))) << c.name;
  }
}

// Feeds 7-bit characters whose eighth bits are given one per character.
std::string Feed(TTrhDecoder& d, const std::string& chars, const std::string& bits, int* completed = nullptr) {
  std::string last;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto b = static_cast<std::uint8_t>((chars[i] & 0x7F) | (bits[i] == '1' ? 0x80 : 0));
    if (d.Feed(b)) {
      last = d.Message();
      if (completed != nullptr) ++*completed;
    }
  }
  return last;
}

TEST(TrhDecoder, MessagesEndOnTheMarkerWithTwentyFourOrFortyEightCharacters) {
  const std::string end24 = std::string(18, '0') + "100101";  // marker 025
  TTrhDecoder d;
  int completed = 0;
  // A marker after 10 characters drops them; the 24 that follow make a message.
  EXPECT_EQ(Feed(d, std::string(10, 'x'), "0000100000", &completed), "");
  EXPECT_EQ(Feed(d, "ABCDEFGHIJKLMNOPQRSTUVWX", end24, &completed), "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_EQ(d.Marker(), 0x025);
  EXPECT_EQ(completed, 1);
  // 48 characters end on marker 02F.
  const std::string long48(48, 'y');
  EXPECT_EQ(Feed(d, long48, std::string(42, '0') + "101111"), long48);
  EXPECT_EQ(d.Marker(), 0x02F);
  // A card that never ends a message: thousands of characters, then a marker at a
  // length that cannot be a message, then a good one.
  completed = 0;
  Feed(d, std::string(5000, 'z'), std::string(5000, '0'), &completed);
  Feed(d, "abcdef", "100000", &completed);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(Feed(d, std::string(24, 'q'), end24, &completed), std::string(24, 'q'));
}

TEST(TrhMessage, LabelFromTheMarkerAndValuesFromTheEnd) {
  // Six characters c1..c6 give ((c6*128+c5)*128+c4)*128+c3)*4 + c2/32 and (c2 & 1F)*128 + c1.
  const std::string six = Str(Hex("01 22 00 00 00 00"));  // 1 and 2*128+1
  const std::string twelve = Str(Hex("7F 1F 00 00 00 01")) + six;
  struct Case {
    std::uint16_t marker;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {0x020, six, "F001;          1,  257"},
      {0x021, six, "F002;          1,  257"},
      {0x022, six, "F005;          1,  257"},
      {0x023, six, "F010;          1,  257"},
      {0x025, six, "F050;          1,  257"},
      {0x026, six, "F100;          1,  257"},
      {0x027, twelve, "F250;          1,  257;    8388608, 4095"},
      {0x024, "AB", "41 42 "},
      {0x02F, "12345" + six, "F020;          1,  257"},  // fewer than six left: not a value
      {0xBEF, six, "F020"},                              // bits 6..11 set: no values
      {0x8E4, "A", "41 "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTrhMessage(c.message, c.marker), c.text) << std::hex << c.marker;
}

}  // namespace
}  // namespace vq

/*
 * Checks ParseHidReportDescriptor against a table of hand-written HID report descriptors, and that
 * OpenHidPort rejects a path that is no HID node. Each table row gives the descriptor bytes,
 * whether parsing must succeed, and for valid rows the expected input and output report lengths
 * and whether reports carry ids. Malformed descriptors make the parser return false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid_port.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {
namespace {

// One table row; expected is only compared when valid is true, and the invalid rows leave it
// value-initialised.
struct DescriptorCase {
  std::string name;
  std::vector<std::uint8_t> descriptor;
  bool valid;
  HidReportLengths expected;
};

// Items: 75 report size, 95 report count, 85 report id, 81 input, 91 output, B1 feature,
// A4 push, B4 pop, 06/09/A1/C0 usage page, usage, collection, end; FE a long item.
const std::vector<DescriptorCase> kDescriptors = {
    {"vendor 64-byte reports without ids",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
      0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0},
     true, {65, 65, false}},
    {"numbered reports: the longest of each direction counts, features do not",
     {0xA1, 0x01, 0x75, 0x08, 0x85, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x10, 0x91, 0x02, 0x85, 0x02, 0x95, 0x20,
      0x81, 0x02, 0x95, 0x7F, 0xB1, 0x02, 0xC0},
     true, {33, 17, true}},
    {"bit fields round up per report (mouse: 3 buttons, 5 padding bits, x, y)",
     {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03,
      0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0xC0},
     true, {5, 0, false}},
    {"push and pop restore the global state; a long item and a 4-byte value are read",
     {0x75, 0x08, 0x95, 0x04, 0xA4, 0x97, 0x3C, 0x00, 0x00, 0x00, 0x81, 0x02, 0xB4, 0xFE, 0x02, 0x10, 0xAA, 0xBB,
      0x81, 0x02},
     true, {65, 0, false}},
    {"empty descriptor", {}, true, {0, 0, false}},
    {"ends inside an item", {0x75, 0x08, 0x95}, false, {}},
    {"long item runs past the end", {0xFE, 0x05, 0x10, 0x00}, false, {}},
    {"pop without push", {0xB4}, false, {}},
    {"report longer than 16 bits of length", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}, false, {}},
};

TEST(HidPortTest, ReportLengthsFromDescriptors) {
  for (const auto& c : kDescriptors) {
    // Seeding every field with values no row expects makes a parser that leaves a field untouched
    // fail, including for the empty descriptor, which must yield 0, 0 and false.
    HidReportLengths lengths{99, 99, true};
    EXPECT_EQ(ParseHidReportDescriptor(c.descriptor.data(), c.descriptor.size(), lengths), c.valid) << c.name;
    // After a rejected descriptor the content of lengths is not checked.
    if (!c.valid) continue;
    EXPECT_EQ(lengths.Input, c.expected.Input) << c.name;
    EXPECT_EQ(lengths.Output, c.expected.Output) << c.name;
    EXPECT_EQ(lengths.Numbered, c.expected.Numbered) << c.name;
  }
}

TEST(HidPortTest, OpeningWhatIsNoHidNodeFails) {
  std::unique_ptr<HidPort> port;
  // On failure OpenHidPort returns a non-success code and leaves port null, so a caller can test
  // either.
  EXPECT_NE(OpenHidPort("/no/such/hidraw7", port), syserr::kSuccess);
  EXPECT_EQ(port, nullptr);
}

}  // namespace
}  // namespace vq::platform

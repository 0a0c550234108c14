/*
 * Builds fake sysfs trees under a temporary root and checks that USB enumeration finds CDC serial
 * ports and HID nodes with their ids and strings, passes over entries that are not USB interfaces,
 * and agrees with the plain serial port list. Further tests follow a card unplugged and replugged
 * under a new number, roots without the class folders, and a class folder that exists but cannot
 * be read, where only the HID half fails. All tests but the last skip unless the path delimiter is
 * '/'.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulators/fake_system_root.hpp"
#include "platform/platform.hpp"
#include "platform/usb_devices.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using test::TFakeSystemRoot;

// The sysfs enumeration is Linux's; Windows asks the system and ignores the root.
#define SKIP_UNLESS_SYSFS() \
  if (PathDelimiter() != '/') GTEST_SKIP() << "enumeration from a system root is Linux's"

// Gives each entry's PortName, or the file name of its Path when PortName is empty, as it is for
// HID entries, so a list compares as plain names such as "ttyACM2".
std::vector<std::string> Names(const std::vector<UsbDeviceEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.PortName.empty() ? fs::path(e.Path).filename().string() : e.PortName);
  return names;
}

// Creates any missing parent folders first, so a file can be placed anywhere in the fake tree; the
// text is written with a trailing newline.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << '\n';
}

TEST(UsbDevicesTest, FakeTreeListsPortsAndUsbInterfacesWithTheirIds) {
  SKIP_UNLESS_SYSFS();
  TFakeSystemRoot tree;
  const fs::path root = tree.Root();
  tree.AddSerialPort("ttyS0", "/dev/null");
  tree.AddSerialPort("ttyS1", "/dev/null");
  // ttyS1 is left out of the serial port list checked at the end, so a type of 0 makes the
  // enumeration drop a port.
  Write(root / "sys/class/tty/ttyS1/type", "0");  // a configured 8250 line without a chip
  tree.AddSerialPort("ttyUSB0", "/dev/null");
  // Added before ttyACM2 yet expected after it: names are ordered by their number, 2 before 10,
  // not as text.
  tree.AddCdc("ttyACM10", "/dev/null", 0x303A, 0x4001, "A1B2_Bench", "V+Q ESP", "V+Q");
  tree.AddCdc("ttyACM2", "/dev/null", 0x16D0, 0x0610, "");
  tree.AddHid("hidraw3", "/dev/null", 0xC1CA, 0x0003, "00FF12", "ColdFire HID");
  // Entries the enumeration must pass over: a virtual console without a device link, a stray
  // file, a HID node on another bus (no USB ancestor), a USB device with unreadable ids.
  fs::create_directories(root / "sys/class/tty/tty0");
  Write(root / "sys/class/tty/README", "odd");
  fs::create_directories(root / "sys/devices/platform/i2c-hid/hidraw/hidraw0");
  fs::create_directory_symlink("../..", root / "sys/devices/platform/i2c-hid/hidraw/hidraw0/device");
  fs::create_directory_symlink("../../devices/platform/i2c-hid/hidraw/hidraw0", root / "sys/class/hidraw/hidraw0");
  tree.AddCdc("ttyACM5", "/dev/null", 0x16D0, 0x0612, "X");
  // ttyACM5 is expected in the serial port list at the end but not among the CDC entries.
  Write(root / "sys/devices/usb4/4-1/idVendor", "zz");

  const UsbEnumeration usb = EnumerateUsbDevices(tree.Root());
  // Skipped entries must not count as failure: Failed stays false and Error stays empty.
  EXPECT_FALSE(usb.Failed) << usb.Error;
  EXPECT_EQ(usb.Error, "");
  ASSERT_EQ(Names(usb.Cdc), (std::vector<std::string>{"ttyACM2", "ttyACM10"}));
  const UsbDeviceEntry& esp = usb.Cdc[1];
  EXPECT_EQ(esp.Kind, UsbInterfaceKind::Cdc);
  // Path is the node under the root's dev folder, not the target handed to AddCdc.
  EXPECT_EQ(esp.Path, tree.Root() + "/dev/ttyACM10");
  EXPECT_EQ(esp.VendorId, 0x303A);
  EXPECT_EQ(esp.ProductId, 0x4001);
  EXPECT_EQ(esp.SerialNumber, "A1B2_Bench");
  EXPECT_EQ(esp.Product, "V+Q ESP");
  EXPECT_EQ(esp.Manufacturer, "V+Q");
  // ttyACM2 was added with an empty serial and no strings; the missing values come back empty
  // without dropping the entry.
  EXPECT_EQ(usb.Cdc[0].SerialNumber, "");
  EXPECT_EQ(usb.Cdc[0].Product, "");

  ASSERT_EQ(usb.Hid.size(), 1u);
  const UsbDeviceEntry& hid = usb.Hid[0];
  EXPECT_EQ(hid.Kind, UsbInterfaceKind::Hid);
  EXPECT_EQ(hid.Path, tree.Root() + "/dev/hidraw3");
  EXPECT_EQ(hid.PortName, "");
  EXPECT_EQ(hid.VendorId, 0xC1CA);
  EXPECT_EQ(hid.ProductId, 0x0003);
  EXPECT_EQ(hid.SerialNumber, "00FF12");
  EXPECT_EQ(hid.Product, "ColdFire HID");

  const std::string r = tree.Root();
  // Plain serial ports include the CDC ones: ttyACM ports by number come first, then ttyS0 and
  // ttyUSB0; ttyS1 (type 0), tty0 (no device link) and the README file are left out.
  EXPECT_EQ(EnumerateSerialPorts(r), (std::vector<std::string>{r + "/dev/ttyACM2", r + "/dev/ttyACM5", r + "/dev/ttyACM10",
                                                               r + "/dev/ttyS0", r + "/dev/ttyUSB0"}));
}

TEST(UsbDevicesTest, UnpluggedCardIsGoneAndFoundAgainUnderAnotherNumber) {
  SKIP_UNLESS_SYSFS();
  TFakeSystemRoot tree;
  tree.AddCdc("ttyACM0", "/dev/null", 0x16D0, 0x0612, "ABC");
  ASSERT_EQ(EnumerateUsbDevices(tree.Root()).Cdc.size(), 1u);
  tree.Remove("ttyACM0");
  EXPECT_TRUE(EnumerateUsbDevices(tree.Root()).Cdc.empty());
  EXPECT_TRUE(EnumerateSerialPorts(tree.Root()).empty());
  // symlink_status is used so that a dangling dev link would still count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.Root() + "/dev/ttyACM0")));
  tree.AddCdc("ttyACM1", "/dev/null", 0x16D0, 0x0612, "ABC");
  const auto again = EnumerateUsbDevices(tree.Root()).Cdc;
  ASSERT_EQ(again.size(), 1u);
  // The same card, known by its serial, is found again under its new port name.
  EXPECT_EQ(again[0].PortName, "ttyACM1");
  EXPECT_EQ(again[0].SerialNumber, "ABC");
}

TEST(UsbDevicesTest, MissingFoldersAreEmptyNotFailed) {
  SKIP_UNLESS_SYSFS();
  TFakeSystemRoot tree;
  fs::remove_all(tree.Root() + "/sys");
  // The bare root, the root with a trailing slash and a folder that does not exist must all give
  // empty lists with no error.
  for (const std::string& root : {tree.Root(), tree.Root() + "/", tree.Root() + "/nowhere"}) {
    const UsbEnumeration usb = EnumerateUsbDevices(root);
    EXPECT_FALSE(usb.Failed) << root;
    EXPECT_TRUE(usb.Hid.empty() && usb.Cdc.empty() && usb.Error.empty()) << root;
    EXPECT_TRUE(EnumerateSerialPorts(root).empty()) << root;
  }
}

TEST(UsbDevicesTest, UnreadableClassFolderFailsItsHalfOnly) {
  SKIP_UNLESS_SYSFS();
  TFakeSystemRoot tree;
  tree.AddCdc("ttyACM0", "/dev/null", 0x16D0, 0x0610, "S1");
  const fs::path hidraw = tree.Root() + "/sys/class/hidraw";
  fs::remove_all(hidraw);
  fs::create_directory_symlink("hidraw", hidraw);  // a loop: not missing, not readable
  const UsbEnumeration usb = EnumerateUsbDevices(tree.Root());
  EXPECT_TRUE(usb.Failed);
  // rfind from position 0 is a prefix test: the error must begin with the HID half and the
  // unreadable path.
  EXPECT_EQ(usb.Error.rfind("HID: Read " + hidraw.string() + " failed (", 0), 0u) << usb.Error;
  EXPECT_EQ(usb.Error.find("CDC"), std::string::npos) << usb.Error;
  // The CDC half is read as usual and keeps its one entry.
  EXPECT_EQ(usb.Cdc.size(), 1u);
}

// The machine's own devices (none in a container, none under Wine): an answer, no failure.
TEST(UsbDevicesTest, RealSystemAnswersWithoutFailure) {
  // Not skipped on any platform: SystemRoot is passed as it stands.
  const UsbEnumeration usb = EnumerateUsbDevices(SystemRoot());
  EXPECT_FALSE(usb.Failed) << usb.Error;
  for (const auto& entry : usb.Cdc) EXPECT_FALSE(entry.PortName.empty()) << entry.Path;
  // Called only to see that it returns; its list depends on the machine and is not checked.
  EnumerateSerialPorts(SystemRoot());
}

}  // namespace
}  // namespace vq::platform

/*
 * Builds a throwaway directory tree shaped like a Linux root, then tears it down. Each constructor
 * picks or checks the folder, stores its canonical path in root_ and calls MakeTree, which lays
 * down the fixed class and driver folders. AddSerialPort, AddCdc and AddHid each create a device
 * folder with its files, then hand it to AddClassEntry, which links it into sys/class and dev.
 * owned_ records the folder that Remove deletes for each name. The destructor deletes the whole
 * tree, or only its contents when the folder existed before.
 */
#include "emulators/fake_system_root.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace vq::test {

namespace {

namespace fs = std::filesystem;

// Each value is written followed by a newline; a stream that failed anywhere, for example because
// the parent folder is missing, turns into an exception naming the file.
void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Four lowercase hex digits with leading zeros, for example 0x4d8 gives "04d8".
std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// The link as sysfs makes it: relative, so the tree stays valid wherever it lies.
void RelativeLink(const fs::path& target, const fs::path& link) {
  // The parent is created first because the symlink call does not create folders; the stored
  // target is the path from the link's own folder to the target.
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

}  // namespace

TFakeSystemRoot::TFakeSystemRoot() {
  // VQ_TEST_TMP, when set, replaces the system temporary folder as the place for the tree.
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const fs::path base = tmp != nullptr ? fs::path(tmp) : fs::temp_directory_path();
  fs::create_directories(base);
  // The seed mixes a random_device draw with the clock, so that processes started together still
  // draw different folder names.
  std::mt19937_64 random(std::random_device{}() ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::path dir;
  do {
    // create_directory returns false when the name already exists, so a name taken by another run
    // just draws again; other errors throw.
    dir = base / ("fake-root-" + std::to_string(random() % 1000000000));
  } while (!fs::create_directory(dir));
  // canonical resolves any symlinks in the base, so every path built from root_ is the real one.
  root_ = fs::canonical(dir).string();
  MakeTree();
}

TFakeSystemRoot::TFakeSystemRoot(const std::string& folder) {
  const fs::path dir(folder);
  std::error_code ec;
  // An existing folder is accepted only when it is an empty directory; it is then kept on
  // destruction and only its contents are removed.
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))
      throw std::runtime_error(folder + " is not an empty folder");
    keepRootFolder_ = true;
  } else {
    fs::create_directories(dir);
  }
  root_ = fs::canonical(dir).string();
  MakeTree();
}

void TFakeSystemRoot::MakeTree() {
  const fs::path dir(root_);
  fs::create_directories(dir / "dev");
  fs::create_directories(dir / "sys/class/tty");
  fs::create_directories(dir / "sys/class/hidraw");
  fs::create_directories(dir / "sys/bus/usb/drivers/cdc_acm");
  fs::create_directories(dir / "sys/bus/usb/drivers/usbhid");
}

// Errors go into ec and are dropped, so the destructor never throws.
TFakeSystemRoot::~TFakeSystemRoot() {
  std::error_code ec;
  if (!keepRootFolder_) {
    fs::remove_all(root_, ec);
    return;
  }
  std::vector<fs::path> made;
  // The entries are collected first and removed afterwards, so that no removal happens while the
  // directory iterator is still walking them.
  for (const auto& entry : fs::directory_iterator(root_, ec)) made.push_back(entry.path());
  for (const auto& path : made) fs::remove_all(path, ec);
}

// Example: deviceFolder root/sys/devices/platform/serial-ttyS0 with className tty and name ttyS0
// gives the entry .../serial-ttyS0/tty/ttyS0, whose device link reads "../..", and
// sys/class/tty/ttyS0 reading "../../devices/platform/serial-ttyS0/tty/ttyS0".
void TFakeSystemRoot::AddClassEntry(const std::string& className, const std::string& name,
                                    const std::string& deviceFolder, const std::string& target) {
  const fs::path root(root_);
  const fs::path entry = fs::path(deviceFolder) / className / name;
  fs::create_directories(entry);
  RelativeLink(deviceFolder, entry / "device");
  RelativeLink(entry, root / "sys/class" / className / name);
  // The dev node points at target exactly as given, not made relative; create_symlink throws when
  // dev/<name> already exists.
  fs::create_symlink(target, root / "dev" / name);
}

void TFakeSystemRoot::AddSerialPort(const std::string& name, const std::string& target) {
  const fs::path device = fs::path(root_) / "sys/devices/platform" / ("serial-" + name);
  fs::create_directories(device);
  AddClassEntry("tty", name, device.string(), target);
  // The platform device folder is the one Remove deletes for this name.
  owned_[name] = {device.string()};
}

std::string TFakeSystemRoot::AddUsbDevice(std::uint16_t vid, std::uint16_t pid, const std::string& serial,
                                          const std::string& product, const std::string& manufacturer) {
  // Each USB device sits on a bus of its own: the first one is sys/devices/usb1/1-1, the next
  // usb2/2-1.
  const int bus = nextBus_++;
  const fs::path device = fs::path(root_) / "sys/devices" / ("usb" + std::to_string(bus)) / (std::to_string(bus) + "-1");
  fs::create_directories(device);
  WriteFile(device / "idVendor", Hex4(vid));
  WriteFile(device / "idProduct", Hex4(pid));
  if (!serial.empty()) WriteFile(device / "serial", serial);
  if (!product.empty()) WriteFile(device / "product", product);
  if (!manufacturer.empty()) WriteFile(device / "manufacturer", manufacturer);
  return device.string();
}

void TFakeSystemRoot::AddCdc(const std::string& ttyName, const std::string& target, std::uint16_t vid,
                             std::uint16_t pid, const std::string& serial, const std::string& product,
                             const std::string& manufacturer) {
  const fs::path device = AddUsbDevice(vid, pid, serial, product, manufacturer);
  // The interface folder is named after the device, for example "1-1:1.0".
  const fs::path interface = device / (device.filename().string() + ":1.0");
  fs::create_directories(interface);
  WriteFile(interface / "bInterfaceClass", "02");
  RelativeLink(fs::path(root_) / "sys/bus/usb/drivers/cdc_acm", interface / "driver");
  AddClassEntry("tty", ttyName, interface.string(), target);
  // The parent is the whole usbN folder, so Remove deletes the bus folder together with the
  // device.
  owned_[ttyName] = {device.parent_path().string()};
}

void TFakeSystemRoot::AddHid(const std::string& hidrawName, const std::string& target, std::uint16_t vid,
                             std::uint16_t pid, const std::string& serial, const std::string& product,
                             const std::string& manufacturer) {
  const fs::path device = AddUsbDevice(vid, pid, serial, product, manufacturer);
  const fs::path interface = device / (device.filename().string() + ":1.0");
  fs::create_directories(interface);
  WriteFile(interface / "bInterfaceClass", "03");
  RelativeLink(fs::path(root_) / "sys/bus/usb/drivers/usbhid", interface / "driver");
  // Example: vid 0x1234 and pid 0x5678 give the folder "0003:1234:5678.0001".
  const fs::path hid = interface / ("0003:" + Hex4(vid) + ":" + Hex4(pid) + ".0001");
  fs::create_directories(hid);
  AddClassEntry("hidraw", hidrawName, hid.string(), target);
  owned_[hidrawName] = {device.parent_path().string()};
}

// Both class links and the dev node are removed whatever the class, with errors ignored; for a
// name never added only the links can go, since owned_ has no entry for it.
void TFakeSystemRoot::Remove(const std::string& name) {
  const fs::path root(root_);
  std::error_code ec;
  fs::remove(root / "sys/class/tty" / name, ec);
  fs::remove(root / "sys/class/hidraw" / name, ec);
  fs::remove(root / "dev" / name, ec);
  if (const auto it = owned_.find(name); it != owned_.end()) {
    for (const auto& folder : it->second) fs::remove_all(folder, ec);
    owned_.erase(it);
  }
}

}  // namespace vq::test

#include "platform/usb_devices.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/system_error.hpp"

namespace vq::platform {

namespace {

namespace fs = std::filesystem;

// "" and "/" both mean the real system; a trailing delimiter would double in the paths.
std::string NormalRoot(const std::string& root) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// First line of a sysfs attribute without its line end; nullopt when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::uint16_t> ReadHexId(const fs::path& file) {
  const auto text = ReadAttribute(file);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : *text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)));
  }
  return value;
}

// ttyS2 before ttyS10: names compare with their digit runs as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

struct ClassListing {
  std::vector<std::string> names;
  std::string error;  // empty unless the folder exists and cannot be read
};

// The entries of <root>/sys/class/<name>, sorted. A missing folder (no such driver loaded, a
// fake tree without it) is an empty listing.
ClassListing ListClass(const std::string& root, const std::string& className) {
  ClassListing listing;
  const fs::path folder = root + "/sys/class/" + className;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      const int code = MapNativeError(ec.value());
      listing.error = "Read " + folder.string() + " failed (" + std::to_string(code) + "): " + SystemErrorText(code);
    }
    return listing;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    listing.names.push_back(it->path().filename().string());
  }
  if (ec) {
    const int code = MapNativeError(ec.value());
    listing.error = "Read " + folder.string() + " failed (" + std::to_string(code) + "): " + SystemErrorText(code);
  }
  std::sort(listing.names.begin(), listing.names.end(), NaturalLess);
  return listing;
}

// The device folder a class entry's `device` link leads to; nullopt for virtual entries
// (tty0, console, ptmx) that have no hardware behind them.
std::optional<fs::path> DeviceOf(const fs::path& classEntry) {
  std::error_code ec;
  const fs::path link = classEntry / "device";
  if (!fs::exists(link, ec)) return std::nullopt;
  fs::path device = fs::canonical(link, ec);
  if (ec || !fs::is_directory(device, ec)) return std::nullopt;
  return device;
}

// Walks up from an interface (or a HID device below one) to the USB device that carries the
// ids, without leaving <root>/sys: a device on another bus has no such ancestor.
std::optional<fs::path> UsbDeviceAbove(const fs::path& start, const fs::path& sysFolder) {
  for (fs::path p = start; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    const auto rel = p.lexically_relative(sysFolder);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    std::error_code ec;
    if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) return p;
  }
  return std::nullopt;
}

bool FillIds(const fs::path& usbDevice, UsbDeviceEntry& entry) {
  const auto vid = ReadHexId(usbDevice / "idVendor");
  const auto pid = ReadHexId(usbDevice / "idProduct");
  if (!vid || !pid) return false;
  entry.VendorId = *vid;
  entry.ProductId = *pid;
  entry.SerialNumber = ReadAttribute(usbDevice / "serial").value_or("");
  entry.Product = ReadAttribute(usbDevice / "product").value_or("");
  entry.Manufacturer = ReadAttribute(usbDevice / "manufacturer").value_or("");
  return true;
}

// A CDC-ACM port: its interface is bound to cdc_acm, or (a driver not yet bound, a tree
// without driver links) declares the communications class 02 or the CDC data class 0a.
bool IsCdcInterface(const fs::path& interface) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(interface / "driver", ec);
  if (!ec && driver.filename() == "cdc_acm") return true;
  const auto cls = ReadAttribute(interface / "bInterfaceClass");
  return cls && (*cls == "02" || *cls == "0a");
}

std::string DevicePath(const std::string& root, const std::string& name) { return root + "/dev/" + name; }

std::vector<UsbDeviceEntry> CollectHid(const std::string& root, std::string& error) {
  std::vector<UsbDeviceEntry> result;
  const ClassListing listing = ListClass(root, "hidraw");
  error = listing.error;
  const fs::path classFolder = root + "/sys/class/hidraw";
  std::error_code ec;
  const fs::path sysFolder = fs::weakly_canonical(root + "/sys", ec);
  for (const auto& name : listing.names) {
    const auto device = DeviceOf(classFolder / name);
    if (!device) continue;
    const auto usb = UsbDeviceAbove(*device, sysFolder);
    UsbDeviceEntry entry;
    entry.Kind = UsbInterfaceKind::Hid;
    entry.Path = DevicePath(root, name);
    if (usb && FillIds(*usb, entry)) result.push_back(std::move(entry));
  }
  return result;
}

std::vector<UsbDeviceEntry> CollectCdc(const std::string& root, std::string& error) {
  std::vector<UsbDeviceEntry> result;
  const ClassListing listing = ListClass(root, "tty");
  error = listing.error;
  const fs::path classFolder = root + "/sys/class/tty";
  std::error_code ec;
  const fs::path sysFolder = fs::weakly_canonical(root + "/sys", ec);
  for (const auto& name : listing.names) {
    const auto device = DeviceOf(classFolder / name);
    if (!device || !IsCdcInterface(*device)) continue;
    const auto usb = UsbDeviceAbove(*device, sysFolder);
    UsbDeviceEntry entry;
    entry.Kind = UsbInterfaceKind::Cdc;
    entry.Path = DevicePath(root, name);
    entry.PortName = name;
    if (usb && FillIds(*usb, entry)) result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace

UsbEnumeration EnumerateUsbDevices(const std::string& systemRoot) {
  const std::string root = NormalRoot(systemRoot);
  UsbEnumeration result;
  std::string hidError, cdcError;
  result.Hid = CollectHid(root, hidError);
  result.Cdc = CollectCdc(root, cdcError);
  if (!hidError.empty()) result.Error = "HID: " + hidError;
  if (!cdcError.empty()) result.Error += (result.Error.empty() ? "" : "; ") + std::string("CDC: ") + cdcError;
  result.Failed = !result.Error.empty();
  return result;
}

std::vector<std::string> EnumerateSerialPorts(const std::string& systemRoot) {
  const std::string root = NormalRoot(systemRoot);
  std::vector<std::string> ports;
  const fs::path classFolder = root + "/sys/class/tty";
  for (const auto& name : ListClass(root, "tty").names) {
    if (!DeviceOf(classFolder / name)) continue;
    // Serial-core ports (8250 and kin) exist for every configured line, present or not; the
    // uart type 0 (PORT_UNKNOWN) says no hardware answered at that address.
    const auto type = ReadAttribute(classFolder / name / "type");
    if (type && *type == "0") continue;
    ports.push_back(DevicePath(root, name));
  }
  return ports;
}

std::string SystemRoot() {
  const char* root = std::getenv("VQ_SYSTEM_ROOT");
  return root != nullptr ? root : "";
}

}  // namespace vq::platform

// The USB interfaces and serial ports present on this computer, as the system reports them.
// The lists are raw: every USB HID interface and every USB CDC-ACM port, whatever its vendor;
// the layer above picks the measuring cards by their ids.
//
// On Linux everything is read from sysfs below a root directory, so that tests can point the
// library at a fake tree (VQ_SYSTEM_ROOT); Windows ignores the root and asks the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq::platform {

enum class UsbInterfaceKind : std::uint8_t { Hid, Cdc };

struct UsbDeviceEntry {
  UsbInterfaceKind Kind = UsbInterfaceKind::Hid;
  // What is opened: Linux "<root>/dev/ttyACM0" or "<root>/dev/hidraw1"; Windows "\\.\COM7" or
  // the HID interface path.
  std::string Path;
  // "ttyACM0" / "COM7"; empty for HID.
  std::string PortName;
  std::uint16_t VendorId = 0, ProductId = 0;
  // The USB string descriptors; empty when the device has none.
  std::string SerialNumber, Product, Manufacturer;
};

struct UsbEnumeration {
  // In the order the system reports them (on Linux by name, numbers compared as numbers).
  std::vector<UsbDeviceEntry> Hid, Cdc;
  // Empty, or "HID: <text>", "CDC: <text>" or "HID: <text>; CDC: <text>". A half that failed
  // still leaves the other half's entries.
  std::string Error;
  bool Failed = false;
};

// A missing folder or an empty device set is no failure: it gives empty lists.
UsbEnumeration EnumerateUsbDevices(const std::string& systemRoot);

// Serial ports as the system's serial-port map lists them: Windows "COM3" ...; Linux
// "<root>/dev/ttyS0", "<root>/dev/ttyUSB0", "<root>/dev/ttyACM0" ... Only ports with hardware
// behind them; USB CDC ports are included (the layer above drops the ones that are cards).
std::vector<std::string> EnumerateSerialPorts(const std::string& systemRoot);

// The root the enumeration reads: the environment variable VQ_SYSTEM_ROOT, read at each call;
// "" is the real system.
std::string SystemRoot();

}  // namespace vq::platform

/*
 * Builds the list of measuring cards from the system's serial ports and USB devices, and gives
 * sources a device object for a chosen entry. Enumerate always stores the serial ports and USB
 * cards it finds. Its flags only choose which names go into the returned text and which failures
 * are reported, and a CAN adapter appears only in that text, never as an entry. Find looks up
 * names in the stored list and returns a copy, so a later enumeration cannot change it.
 * CreateLocalDevice turns an entry into the serial, CDC or HID device of its kind.
 */
#include "source/local_devices.hpp"

#include <algorithm>

#include "foundation/logger.hpp"
#include "platform/usb_devices.hpp"
#include "transport/can/can_device.hpp"
#include "transport/hid/hid_device.hpp"
#include "transport/serial/serial_device.hpp"
#include "transport/usb/cdc_device.hpp"

namespace vq {

namespace {

// Drops a leading "\\.\" device prefix, so "\\.\COM12" shows as "COM12".
std::string SerialDisplayName(const std::string& path) {
  return path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
}

}  // namespace

TEnumerationResult TVQ_LocalDeviceList::Enumerate(int flags, int logId) {
  TEnumerationResult result;
  const std::string root = platform::SystemRoot();
  std::vector<TLocalDeviceEntry> entries;
  for (const std::string& port : platform::EnumerateSerialPorts(root)) {
    TLocalDeviceEntry e;
    e.Kind = TLocalDeviceEntry::TKind::Serial;
    e.Path = port;
    e.DisplayName = SerialDisplayName(port);
    entries.push_back(e);
    log::Info(logId, "Multi_EnumerateDevices.Add TVQ_SerialDevice: " + e.DisplayName);
  }
  const platform::UsbEnumeration usb = platform::EnumerateUsbDevices(root);
  // A USB failure is reported only when USB was asked for; the serial entries already found are
  // kept either way.
  if (usb.Failed && (flags & 2) != 0) {
    log::Error(logId, "Enumerate USB Ports failed: " + usb.Error);
    result.Error += (result.Error.empty() ? "" : "; ") + usb.Error;
    result.FailedFlags |= 2;
  }
  auto addUsb = [&](const platform::UsbDeviceEntry& found, bool hid) {
    // USB devices that UsbCardKind does not recognise as cards are skipped.
    const auto kind = UsbCardKind(hid, found.VendorId, found.ProductId);
    if (!kind) return;
    TLocalDeviceEntry e;
    e.Kind = hid ? TLocalDeviceEntry::TKind::Hid : TLocalDeviceEntry::TKind::Cdc;
    e.Path = found.Path;
    e.Usb = TUsbIdentity{kind->DevType, found.Path, found.VendorId, found.ProductId,
                         found.SerialNumber, found.Product, found.Manufacturer};
    e.DisplayName = e.Usb.DisplayName();
    log::Info(logId, "Multi_EnumerateDevices.Add TVQ_UsbDevice: " + e.DisplayName + ", Path=" + e.Path);
    // A card's CDC port is not listed again as a serial port.
    if (!hid) {
      // The search runs from the end. A serial entry matches by path or, when the USB entry names
      // a port, by that port name against its display name.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->Kind == TLocalDeviceEntry::TKind::Serial &&
            (it->Path == found.Path || (!found.PortName.empty() && it->DisplayName == found.PortName))) {
          // std::next(it).base() is the forward iterator to the element it points at; the loop
          // breaks at once because erase invalidates it.
          entries.erase(std::next(it).base());
          break;
        }
    }
    entries.push_back(std::move(e));
  };
  for (const auto& h : usb.Hid) addUsb(h, true);
  for (const auto& c : usb.Cdc) addUsb(c, false);

  for (const auto& e : entries) {
    const bool serial = e.Kind == TLocalDeviceEntry::TKind::Serial;
    // Flags filter only this text: with flags 1, COM ports are listed while USB cards are still
    // stored for Find.
    if ((serial && (flags & 1) == 0) || (!serial && (flags & 2) == 0)) continue;
    if (!result.List.empty()) result.List += ",";
    result.List += e.DisplayName;
  }
  if ((flags & 4) != 0) {
    // An empty reason means a PCAN adapter is usable, and it is listed under one fixed name.
    const std::string reason = TVQ_CANDeviceItem::CheckCAN(logId);
    if (reason.empty()) {
      if (!result.List.empty()) result.List += ",";
      result.List += "CAN:DIZID";
    } else if (reason != "No PCAN-USB device connected" && reason != "No PCAN devices installed") {
      // A missing adapter or adapter library is the ordinary answer; anything else is a failure.
      result.Error += (result.Error.empty() ? "" : "; ") + reason;
      result.FailedFlags |= 4;
    }
  }
  // Only the swap is locked, so a Find during a slow enumeration still sees the previous list.
  std::lock_guard<std::mutex> lock(FLock);
  FEntries = std::move(entries);
  FBuilt = true;
  return result;
}

std::unique_ptr<TLocalDeviceEntry> TVQ_LocalDeviceList::Find(const std::string& name, int logId,
                                                             std::string& message) {
  // Copies under the lock. On a miss it sets message, telling an empty list apart from an unknown
  // name.
  auto lookup = [&]() -> std::unique_ptr<TLocalDeviceEntry> {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& e : FEntries)
      if (e.DisplayName == name) return std::make_unique<TLocalDeviceEntry>(e);
    message = FEntries.empty() ? "No V+Q Devices found" : "V+Q Device " + name + " not found";
    return nullptr;
  };
  bool built = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    built = FBuilt;
  }
  // On first use a full enumeration runs, and a miss after it returns nullptr without a second
  // one.
  if (!built) Enumerate(255, logId);
  if (auto found = lookup()) return found;
  // A card plugged in since the last enumeration is found without one by the caller.
  if (built) Enumerate(255, logId);
  return built ? lookup() : nullptr;
}

TVQ_LocalDeviceList& LocalDevices() {
  // A function-local static is built on the first call, thread-safely under C++ rules, and is
  // shared by all sources.
  static TVQ_LocalDeviceList list;
  return list;
}

std::unique_ptr<TVQ_BaseDevice> CreateLocalDevice(const TLocalDeviceEntry& entry, int logId, int multiId,
                                                  platform::Event* receiveEvent, bool doResetEvent,
                                                  std::uint32_t baud) {
  // Only serial ports use the baud rate; USB devices take their identity from the entry.
  switch (entry.Kind) {
    case TLocalDeviceEntry::TKind::Serial:
      return std::make_unique<TVQ_SerialDevice>(logId, multiId, receiveEvent, doResetEvent, entry.Path, baud);
    case TLocalDeviceEntry::TKind::Cdc:
      return std::make_unique<TVQ_CdcDevice>(logId, multiId, receiveEvent, doResetEvent, entry.Usb);
    case TLocalDeviceEntry::TKind::Hid:
      return std::make_unique<TVQ_HidDevice>(logId, multiId, receiveEvent, doResetEvent, entry.Usb);
  }
  // Reached only for a Kind value outside the three enumerators.
  return nullptr;
}

}  // namespace vq

// The measuring cards reachable on this computer: serial ports and USB cards (CDC and HID),
// rebuilt by each enumeration. Sources open a card by its display name and get a device of
// their own for it; the list itself holds only what the enumeration found.
//
// Threads: any export thread. The enumeration reads the system (sysfs, the registry, device
// interfaces) without the export lock; FLock guards the list while it is swapped or read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/base_device.hpp"
#include "device/usb_identity.hpp"

namespace vq {

struct TLocalDeviceEntry {
  enum class TKind : std::uint8_t { Serial, Cdc, Hid } Kind = TKind::Serial;
  std::string DisplayName;
  std::string Path;
  TUsbIdentity Usb;  // USB entries
};

struct TEnumerationResult {
  int FailedFlags = 0;  // bit 0 serial, 1 USB, 2 CAN
  std::string List;     // display names joined with ","
  std::string Error;
};

class TVQ_LocalDeviceList {
 public:
  // flags: bit 0 serial ports, bit 1 USB, bit 2 CAN (255 = all).
  TEnumerationResult Enumerate(int flags, int logId);
  // The entry of a display name; enumerates everything first when no list exists yet.
  // nullptr with "V+Q Device <name> not found" or "No V+Q Devices found".
  std::unique_ptr<TLocalDeviceEntry> Find(const std::string& name, int logId, std::string& message);

 private:
  mutable std::mutex FLock;  // guards FEntries and FBuilt
  std::vector<TLocalDeviceEntry> FEntries;
  bool FBuilt = false;
};

TVQ_LocalDeviceList& LocalDevices();

// A device of its own for a source, from an entry of the list.
std::unique_ptr<TVQ_BaseDevice> CreateLocalDevice(const TLocalDeviceEntry& entry, int logId, int multiId,
                                                  platform::Event* receiveEvent, bool doResetEvent,
                                                  std::uint32_t baud);

}  // namespace vq

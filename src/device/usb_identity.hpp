// Who a USB card is, from what the USB descriptors say: the card kind and firmware
// generation by vendor and product id, the boot loader, the nickname a user gave the card
// (the part of the serial string after the first "_"), and the name the enumeration lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

struct TUsbCardKind {
  TVQ_DeviceType DevType = VQ_CDC;
  TVQ_PeerType Peer = ptColdfire;
};

// The card behind a HID or CDC interface with these ids; nullopt for anything else.
std::optional<TUsbCardKind> UsbCardKind(bool hid, std::uint16_t vendorId, std::uint16_t productId);

struct TUsbIdentity {
  TVQ_DeviceType DevType = VQ_CDC;
  std::string DevicePath;
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::string SerialNumber;
  std::string Product;
  std::string Manufacturer;

  bool IsESP() const;
  bool IsBootloader() const;
  // The part of the serial number after the first "_" (none when "_" comes first or not at all).
  std::string NickName() const;
  // The number in the serial string before the first "_", read as hexadecimal; -1 for "V1.0",
  // for a text containing "TRV2" and for anything that is not a number.
  std::int32_t SerialNumberValue() const;
  // Nickname, else "USB: " and the serial number (else the path without "\\.\"); a boot
  // loader's product string follows in parentheses.
  std::string DisplayName() const;
};

}  // namespace vq

/*
 * Derives a USB card's kind, nickname, numeric serial and display name from its descriptor fields,
 * by matching the vendor and product id pair and by splitting the serial string at its first "_".
 */
#include "device/usb_identity.hpp"

#include <cstdlib>

namespace vq {

std::optional<TUsbCardKind> UsbCardKind(bool hid, std::uint16_t vendorId, std::uint16_t productId) {
  // The vendor takes the high 16 bits and the product the low 16 bits: vendor 0x16D0 with product
  // 0x0610 gives 0x16D00610.
  const std::uint32_t id = (static_cast<std::uint32_t>(vendorId) << 16) | productId;
  if (hid) {
    if (id == 0xC1CA0003u || id == 0xC1CA0004u || id == 0x16D00611u) return TUsbCardKind{VQ_HID, ptColdfire};
    return std::nullopt;
  }
  if (id == 0x16D00610u) return TUsbCardKind{VQ_CDC, ptColdfire};
  if (id == 0x303A4001u || id == 0x16D00612u) return TUsbCardKind{VQ_CDC, ptESP};
  return std::nullopt;
}

bool TUsbIdentity::IsESP() const {
  return (VendorId == 0x303A && ProductId == 0x4001) || (VendorId == 0x16D0 && ProductId == 0x0612);
}

bool TUsbIdentity::IsBootloader() const {
  // Product id 4 alone counts; 0x0611 counts only when the product string says "Bootloader".
  return ProductId == 4 || (ProductId == 0x0611 && Product.find("Bootloader") != std::string::npos);
}

std::string TUsbIdentity::NickName() const {
  const auto underscore = SerialNumber.find('_');
  if (underscore == std::string::npos || underscore == 0) return {};
  return SerialNumber.substr(underscore + 1);
}

std::int32_t TUsbIdentity::SerialNumberValue() const {
  // Without a "_" the whole string is used.
  const std::string part = SerialNumber.substr(0, SerialNumber.find('_'));
  if (part == "V1.0" || part.find("TRV2") != std::string::npos || part.empty() || part.size() > 8) return -1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(part.c_str(), &end, 16);
  // Signs, blanks and x are refused, so strtoul cannot accept a sign or a "0x" prefix. The
  // eight-digit limit keeps the value within 32 bits: "1A2B_Lab" gives 0x1A2B = 6699.
  if (end == nullptr || *end != '\0' || part.find_first_of("+- xX") != std::string::npos) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::string TUsbIdentity::DisplayName() const {
  std::string name = NickName();
  if (name.empty()) {
    std::string path = DevicePath;
    // The "\\.\" device-namespace prefix is stripped from the shown path.
    if (path.rfind("\\\\.\\", 0) == 0) path.erase(0, 4);
    name = "USB: " + (!SerialNumber.empty() ? SerialNumber : path);
  }
  if (IsBootloader()) name += " (" + Product + ")";
  return name;
}

}  // namespace vq

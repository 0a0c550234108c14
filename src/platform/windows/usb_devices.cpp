/*
 * Lists USB devices that appear as HID interfaces or as serial ports on USB device nodes, and the
 * serial port names from the registry. Each enumeration loads the setup, configuration-manager or
 * HID service from its DLL through LoadService, which turns a failed load or a missing function
 * into a "Loading X failed" text. EnumerateHid opens each present HID interface without access to
 * read its attributes and strings. EnumerateCdc walks the ports setup class and keeps entries with
 * a COM name on a USB node. EnumerateUsbDevices runs both and joins their error texts.
 */
#include "platform/usb_devices.hpp"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <functional>

#include "platform/dynamic_library.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {

// The setup class of serial and parallel ports, {4D36E978-E325-11CE-BFC1-08002BE10318}.
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The product string descriptor as the bus driver read it from the device.
constexpr DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};

// Gives the "(code): text" tail that every enumeration error here ends with, e.g. "(5): " followed
// by the system text for 5.
std::string ErrorText(int code) { return "(" + std::to_string(code) + "): " + SystemErrorText(code); }

// DynamicLibrary keeps the loader's number inside its text: "LoadLibrary(x): (126)=...".
int LoadErrorCode(const std::string& text) {
  // The last "): (" is taken, and atoi reads the digits after it up to the ')': "LoadLibrary(x):
  // (126)=..." gives 126. A text without the marker counts as ERROR_MOD_NOT_FOUND.
  const auto open = text.rfind("): (");
  return open == std::string::npos ? ERROR_MOD_NOT_FOUND : std::atoi(text.c_str() + open + 4);
}

// Loads a DLL and its functions; false with the documented "Loading X failed" text.
template <typename Bind>
bool LoadService(DynamicLibrary& library, const char* name, Bind bind, std::string& error) {
  // Zero marks success; it stays zero only when the DLL loaded and bind found every function.
  int code = 0;
  if (!library.Load(name)) {
    code = LoadErrorCode(library.Error());
  } else if (!bind()) {
    code = ERROR_PROC_NOT_FOUND;
  }
  if (code == 0) return true;
  // Replaces any earlier text in error rather than appending to it.
  error = std::string("Loading ") + name + " failed: (" + std::to_string(code) + ") " + SystemErrorText(code);
  return false;
}

// Each function pointer is null until Load has bound it from the DLL held in library.
struct SetupApi {
  DynamicLibrary library;
  decltype(&SetupDiGetClassDevsW) GetClassDevs = nullptr;
  decltype(&SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces = nullptr;
  decltype(&SetupDiGetDeviceInterfaceDetailW) GetDeviceInterfaceDetail = nullptr;
  decltype(&SetupDiEnumDeviceInfo) EnumDeviceInfo = nullptr;
  decltype(&SetupDiGetDeviceRegistryPropertyW) GetDeviceRegistryProperty = nullptr;
  decltype(&SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList = nullptr;

  bool Load(std::string& error) {
    return LoadService(library, "SetupApi.dll", [this] {
      GetClassDevs = library.Function<decltype(GetClassDevs)>("SetupDiGetClassDevsW");
      EnumDeviceInterfaces = library.Function<decltype(EnumDeviceInterfaces)>("SetupDiEnumDeviceInterfaces");
      GetDeviceInterfaceDetail = library.Function<decltype(GetDeviceInterfaceDetail)>("SetupDiGetDeviceInterfaceDetailW");
      EnumDeviceInfo = library.Function<decltype(EnumDeviceInfo)>("SetupDiEnumDeviceInfo");
      GetDeviceRegistryProperty = library.Function<decltype(GetDeviceRegistryProperty)>("SetupDiGetDeviceRegistryPropertyW");
      DestroyDeviceInfoList = library.Function<decltype(DestroyDeviceInfoList)>("SetupDiDestroyDeviceInfoList");
      // All six must resolve; a partial set is a failure, so the callers use every pointer
      // unchecked.
      return GetClassDevs && EnumDeviceInterfaces && GetDeviceInterfaceDetail && EnumDeviceInfo &&
             GetDeviceRegistryProperty && DestroyDeviceInfoList;
    }, error);
  }
};

struct CfgMgr {
  DynamicLibrary library;
  decltype(&CM_Get_Device_IDW) GetDeviceId = nullptr;
  decltype(&CM_Get_Parent) GetParent = nullptr;
  decltype(&CM_Get_DevNode_PropertyW) GetProperty = nullptr;

  bool Load(std::string& error) {
    return LoadService(library, "cfgmgr32.dll", [this] {
      GetDeviceId = library.Function<decltype(GetDeviceId)>("CM_Get_Device_IDW");
      GetParent = library.Function<decltype(GetParent)>("CM_Get_Parent");
      GetProperty = library.Function<decltype(GetProperty)>("CM_Get_DevNode_PropertyW");
      return GetDeviceId && GetParent && GetProperty;
    }, error);
  }
};

struct HidApi {
  DynamicLibrary library;
  decltype(&HidD_GetHidGuid) GetHidGuid = nullptr;
  decltype(&HidD_GetAttributes) GetAttributes = nullptr;
  decltype(&HidD_GetSerialNumberString) GetSerialNumberString = nullptr;
  decltype(&HidD_GetProductString) GetProductString = nullptr;
  decltype(&HidD_GetManufacturerString) GetManufacturerString = nullptr;

  bool Load(std::string& error) {
    return LoadService(library, "HID.dll", [this] {
      GetHidGuid = library.Function<decltype(GetHidGuid)>("HidD_GetHidGuid");
      GetAttributes = library.Function<decltype(GetAttributes)>("HidD_GetAttributes");
      GetSerialNumberString = library.Function<decltype(GetSerialNumberString)>("HidD_GetSerialNumberString");
      GetProductString = library.Function<decltype(GetProductString)>("HidD_GetProductString");
      GetManufacturerString = library.Function<decltype(GetManufacturerString)>("HidD_GetManufacturerString");
      return GetHidGuid && GetAttributes && GetSerialNumberString && GetProductString && GetManufacturerString;
    }, error);
  }
};

// Upper-case hex in the braced registry form, 38 characters, well inside the 64-byte buffer.
std::string GuidText(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Reads the calling thread's last error, so it must be called directly after the failed
// GetClassDevs.
std::string GetClassDevsFailure(const GUID& guid) {
  return "Get Class Info for GUID " + GuidText(guid) + " failed " + ErrorText(LastSystemError());
}

// Calls visit with the path of each present interface of the class. An interface whose
// details cannot be read is reported in the text and passed over; the others still come.
std::string ForEachInterface(const SetupApi& setup, const GUID& guid, const std::function<void(const wchar_t*)>& visit) {
  // Only devices present now, and guid is taken as an interface class, not a setup class.
  HDEVINFO set = setup.GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return GetClassDevsFailure(guid);
  std::string error;
  // Counts indexes up until enumeration fails; ERROR_NO_MORE_ITEMS is the normal end, and any
  // other code is recorded and also ends the walk.
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!setup.EnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
      const int code = LastSystemError();
      if (code != ERROR_NO_MORE_ITEMS) error = "Enum Device Interfaces (" + std::to_string(index) + ") failed " + ErrorText(code);
      break;
    }
    DWORD required = 0;
    // This first call has no buffer and only asks for the size; its failure is expected, and
    // required stays 0 when not even the size could be read, which the check below catches.
    setup.GetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
    // Whole 8-byte units keep the detail record aligned.
    std::vector<std::uint64_t> storage(required / sizeof(std::uint64_t) + 2);
    // Two spare words over the byte count: required 90 gives 11 + 2 = 13 words, 104 bytes.
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // cbSize is the fixed record size the API checks, not the size of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (required == 0 ||
        !setup.GetDeviceInterfaceDetail(set, &data, detail, static_cast<DWORD>(storage.size() * sizeof(std::uint64_t)),
                                        nullptr, nullptr)) {
      // Only the first failing index is kept in the text; the walk goes on to the next interface.
      if (error.empty()) error = "(" + std::to_string(index) + ") Get Device Detail Data failed " + ErrorText(LastSystemError());
      continue;
    }
    // The path points into storage, so it is valid only during the visit.
    visit(detail->DevicePath);
  }
  // Reached only through the break, so the set is destroyed on every path after it was made.
  setup.DestroyDeviceInfoList(set);
  return error;
}

// The length is passed in bytes (512), and the returned string may fill the buffer without a
// terminator, so wcsnlen bounds it at 256 characters. A string that cannot be read gives an empty
// text, not an error.
std::string HidString(BOOLEAN(__stdcall* get)(HANDLE, PVOID, ULONG), HANDLE handle) {
  wchar_t text[256] = {};
  if (!get(handle, text, sizeof text)) return {};
  return win::Narrow(text, wcsnlen(text, sizeof text / sizeof text[0]));
}

// The libraries are loaded anew on each call; if HID.dll fails, SetupApi.dll is not tried, and the
// first failure's text is returned.
std::string EnumerateHid(std::vector<UsbDeviceEntry>& found) {
  HidApi hid;
  SetupApi setup;
  std::string error;
  if (!hid.Load(error) || !setup.Load(error)) return error;
  GUID guid{};
  hid.GetHidGuid(&guid);
  return ForEachInterface(setup, guid, [&](const wchar_t* path) {
    // No access asked: the attributes and strings are readable even while a port has the
    // interface open, so an open card is still listed.
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // Interfaces that cannot be opened are passed over without any error text.
    if (handle == INVALID_HANDLE_VALUE) return;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    // Only interfaces whose attributes can be read become entries; the handle is closed either
    // way.
    if (hid.GetAttributes(handle, &attributes)) {
      UsbDeviceEntry entry;
      entry.Kind = UsbInterfaceKind::Hid;
      entry.Path = win::Narrow(path, std::wcslen(path));
      entry.VendorId = attributes.VendorID;
      entry.ProductId = attributes.ProductID;
      entry.SerialNumber = HidString(hid.GetSerialNumberString, handle);
      entry.Product = HidString(hid.GetProductString, handle);
      entry.Manufacturer = HidString(hid.GetManufacturerString, handle);
      found.push_back(std::move(entry));
    }
    CloseHandle(handle);
  });
}

std::wstring DeviceId(const CfgMgr& cfg, DEVINST instance) {
  // One spare zeroed character past the length given keeps the id terminated even when full. A
  // failure gives an empty id, which the USB prefix check in FillUsbIdentity then rejects.
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (cfg.GetDeviceId(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return id;
}

// The key must be followed by exactly four hex digits: "VID_16D0&" gives 0x16D0, "VID_16G0" stops
// at G and fails, and a key too near the end fails the length check. value is written even when
// false is returned.
bool HexAfter(const std::wstring& id, const wchar_t* key, std::uint16_t& value) {
  const auto at = id.find(key);
  if (at == std::wstring::npos || at + std::wcslen(key) + 4 > id.size()) return false;
  const std::wstring digits = id.substr(at + std::wcslen(key), 4);
  wchar_t* end = nullptr;
  value = static_cast<std::uint16_t>(std::wcstoul(digits.c_str(), &end, 16));
  return end == digits.c_str() + 4;
}

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// A USB port's identity from its device node: "USB\VID_16D0&PID_0612\<serial>"; a port on one
// interface of a composite device ("...&MI_00\...") takes the ids of its parent. Windows makes
// up an instance id with '&' in it for a device without a serial number.
bool FillUsbIdentity(const CfgMgr& cfg, DEVINST instance, UsbDeviceEntry& entry) {
  std::wstring id = DeviceId(cfg, instance);
  // Compared on an upper-case copy, so the prefix matches in any case; id keeps its own case for
  // the serial.
  if (Upper(id).rfind(L"USB\\", 0) != 0) return false;
  // "&MI_" marks one interface of a composite device; the vendor, product and serial are read from
  // the parent node's id instead.
  if (Upper(id).find(L"&MI_") != std::wstring::npos) {
    DEVINST parent = 0;
    if (cfg.GetParent(&parent, instance, 0) != CR_SUCCESS) return false;
    instance = parent;
    id = DeviceId(cfg, instance);
  }
  const std::wstring upper = Upper(id);
  if (!HexAfter(upper, L"VID_", entry.VendorId) || !HexAfter(upper, L"PID_", entry.ProductId)) return false;
  // The serial is the text after the last backslash: "USB\VID_16D0&PID_0612\ABC123" gives
  // "ABC123".
  const auto slash = id.rfind(L'\\');
  const std::wstring serial = id.substr(slash + 1);
  // An id containing '&' is one Windows made up, so SerialNumber stays empty.
  if (serial.find(L'&') == std::wstring::npos) entry.SerialNumber = win::Narrow(serial);
  DEVPROPTYPE type = 0;
  wchar_t product[256] = {};
  ULONG size = sizeof product;
  // size goes in and comes back in bytes; Product is set only when the property is a string.
  if (cfg.GetProperty(instance, &kBusReportedDeviceDesc, &type, reinterpret_cast<PBYTE>(product), &size, 0) == CR_SUCCESS &&
      type == DEVPROP_TYPE_STRING)
    entry.Product = win::Narrow(product, wcsnlen(product, sizeof product / sizeof product[0]));
  return true;
}

// USB ports among the present ports: the friendly name ends in "(COM7)", the device node is a
// USB one. Ports without a COM name are passed over.
std::string EnumerateCdc(std::vector<UsbDeviceEntry>& found) {
  SetupApi setup;
  CfgMgr cfg;
  std::string error;
  if (!setup.Load(error) || !cfg.Load(error)) return error;
  // The ports class as a device setup class, without DIGCF_DEVICEINTERFACE, so devices are walked
  // with EnumDeviceInfo.
  HDEVINFO set = setup.GetClassDevs(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return GetClassDevsFailure(kPortsClass);
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!setup.EnumDeviceInfo(set, index, &info)) {
      const int code = LastSystemError();
      if (code != ERROR_NO_MORE_ITEMS) error = "Enum USB Devices failed " + ErrorText(code);
      break;
    }
    wchar_t friendly[512] = {};
    // One character less than the buffer keeps the last zero of the initializer, so friendly stays
    // terminated even when the name fills it.
    if (!setup.GetDeviceRegistryProperty(set, &info, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<PBYTE>(friendly),
                                         sizeof friendly - sizeof(wchar_t), nullptr))
      continue;
    const std::wstring name = friendly;
    // "USB Serial Device (COM7)": open is at "(COM" and close at the next ')', so PortName is
    // "COM7" and Path "\\.\COM7", the device-namespace form that CreateFile needs for COM10 and
    // above.
    const auto open = name.find(L"(COM");
    const auto close = open == std::wstring::npos ? open : name.find(L')', open);
    if (close == std::wstring::npos) continue;
    UsbDeviceEntry entry;
    entry.Kind = UsbInterfaceKind::Cdc;
    // A port on a node that is not a USB one is passed over without an error.
    if (!FillUsbIdentity(cfg, info.DevInst, entry)) continue;
    entry.PortName = win::Narrow(name.substr(open + 1, close - open - 1));
    entry.Path = "\\\\.\\" + entry.PortName;
    found.push_back(std::move(entry));
  }
  setup.DestroyDeviceInfoList(set);
  return error;
}

}  // namespace

// Both enumerations always run, and entries found before a failure are kept; the texts join as
// "HID: ...; CDC: ...", and Failed is set exactly when some text is present.
UsbEnumeration EnumerateUsbDevices(const std::string& /*systemRoot*/) {
  UsbEnumeration result;
  const std::string hidError = EnumerateHid(result.Hid);
  const std::string cdcError = EnumerateCdc(result.Cdc);
  if (!hidError.empty()) result.Error = "HID: " + hidError;
  if (!cdcError.empty()) result.Error += (result.Error.empty() ? "" : "; ") + std::string("CDC: ") + cdcError;
  result.Failed = !result.Error.empty();
  return result;
}

std::vector<std::string> EnumerateSerialPorts(const std::string& /*systemRoot*/) {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  // Each REG_SZ value under this key holds a port name as its data; the value names are not used.
  // A key that cannot be opened gives an empty list, with no error.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD index = 0;; ++index) {
    wchar_t valueName[256];
    DWORD nameLength = sizeof valueName / sizeof valueName[0];
    wchar_t data[256] = {};
    // One character short of the buffer keeps a terminator; afterwards dataSize is the byte count
    // read, and wcsnlen stops at the first zero within it.
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                         reinterpret_cast<LPBYTE>(data), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A non-string value, or one that does not fit the buffers, is skipped, and the walk goes on
    // to the next index.
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::wstring port(data, wcsnlen(data, dataSize / sizeof(wchar_t)));
    if (!port.empty()) ports.push_back(win::Narrow(port));
  }
  RegCloseKey(key);
  return ports;
}

// Empty when VQ_SYSTEM_ROOT is unset; both enumerations in this file ignore the root.
std::string SystemRoot() {
  const char* root = std::getenv("VQ_SYSTEM_ROOT");
  return root != nullptr ? root : "";
}

}  // namespace vq::platform

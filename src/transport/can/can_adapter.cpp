#include "transport/can/can_adapter.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "foundation/text_format.hpp"
#include "platform/dynamic_library.hpp"

namespace vq {

std::string TCanAdapter::GetErrorText(TPCANStatus status) {
  std::string text = StatusText(status);
  if (text.empty()) {
    // The bus bits have texts of their own when the combination has none.
    for (const TPCANStatus bit : {pcan::kBusOff, pcan::kBusHeavy, pcan::kBusLight}) {
      if ((status & bit) == 0) continue;
      const std::string part = StatusText(bit);
      if (part.empty()) continue;
      if (!text.empty()) text += ", ";
      text += part;
    }
  }
  if (text.empty()) text = "Unknown PCAN error " + IntToHex(status, 8);
  return text;
}

std::string FilterModeToText(std::uint8_t mode) {
  if (mode == pcan::kModeStandard) return "Mode is Standard (11-bit identifier)";
  if (mode == pcan::kModeExtended) return "Mode is Extended (29-bit identifier)";
  return "Not a filter mode: " + std::to_string(mode);
}

namespace {

// The name the messages give, whatever the platform's file is called.
constexpr const char* kLibraryName = "PCANBASIC.DLL";

// The entry points as the vendor's table gives them. 64-bit Windows has one calling
// convention, so the declarations need none of their own.
using FnInitialize = TPCANStatus (*)(TPCANHandle, std::uint16_t, std::uint8_t, std::uint32_t, std::uint16_t);
using FnChannel = TPCANStatus (*)(TPCANHandle);
using FnRead = TPCANStatus (*)(TPCANHandle, TPCANMsg*, void*);
using FnWrite = TPCANStatus (*)(TPCANHandle, TPCANMsg*);
using FnFilter = TPCANStatus (*)(TPCANHandle, std::uint32_t, std::uint32_t, std::uint8_t);
using FnValue = TPCANStatus (*)(TPCANHandle, std::uint8_t, void*, std::uint32_t);
using FnErrorText = TPCANStatus (*)(TPCANStatus, std::uint16_t, char*);

struct TEntryPoints {
  FnInitialize Initialize = nullptr;
  FnChannel Uninitialize = nullptr;
  FnChannel Reset = nullptr;
  FnChannel GetStatus = nullptr;
  FnRead Read = nullptr;
  FnWrite Write = nullptr;
  FnFilter FilterMessages = nullptr;
  FnValue GetValue = nullptr;
  FnValue SetValue = nullptr;
  FnErrorText GetErrorText = nullptr;
};

class TPCANBasic final : public TCanAdapter {
 public:
  bool IsLoaded() override { return Entries() != nullptr; }
  std::string LibraryName() const override { return kLibraryName; }
  TPCANStatus Initialize(TPCANHandle channel, std::uint16_t baud) override {
    return Use().Initialize(channel, baud, 0, 0, 0);
  }
  TPCANStatus Uninitialize(TPCANHandle channel) override { return Use().Uninitialize(channel); }
  TPCANStatus Reset(TPCANHandle channel) override { return Use().Reset(channel); }
  TPCANStatus GetStatus(TPCANHandle channel) override { return Use().GetStatus(channel); }
  TPCANStatus Read(TPCANHandle channel, TPCANMsg& message) override { return Use().Read(channel, &message, nullptr); }
  TPCANStatus Write(TPCANHandle channel, const TPCANMsg& message) override {
    TPCANMsg copy = message;  // the entry point takes a writable record
    return Use().Write(channel, &copy);
  }
  TPCANStatus FilterMessages(TPCANHandle channel, std::uint32_t fromId, std::uint32_t toId,
                             std::uint8_t mode) override {
    return Use().FilterMessages(channel, fromId, toId, mode);
  }
  TPCANStatus GetValue(TPCANHandle channel, std::uint8_t parameter, void* buffer, std::uint32_t size) override {
    return Use().GetValue(channel, parameter, buffer, size);
  }
  TPCANStatus SetValue(TPCANHandle channel, std::uint8_t parameter, void* buffer, std::uint32_t size) override {
    return Use().SetValue(channel, parameter, buffer, size);
  }
  std::string StatusText(TPCANStatus status) override {
    // A buffer per call: both threads ask for texts at the same time.
    std::array<char, 257> buffer{};
    if (Use().GetErrorText(status, 0, buffer.data()) != pcan::kOk) return {};
    buffer.back() = '\0';
    return std::string(buffer.data());
  }

  void Release() {
    std::lock_guard<std::mutex> lock(FLock);
    FLoaded.store(false, std::memory_order_release);
    FEntries = TEntryPoints{};
    FLibrary.Unload();
  }

 private:
  // Loads on first use; a missing or incomplete library is tried again at the next use,
  // so an adapter driver installed while the application runs is found.
  const TEntryPoints* Entries() {
    // Every frame read comes here: once loaded, the entry points are read without the lock
    // (they only change again at the library's end, after every user of them is gone).
    if (FLoaded.load(std::memory_order_acquire)) return &FEntries;
    std::lock_guard<std::mutex> lock(FLock);
    if (FLoaded.load(std::memory_order_relaxed)) return &FEntries;
    // PCANBASIC.DLL on Windows, whose file names know no case; libpcanbasic.so elsewhere.
    if (!FLibrary.Load(platform::SharedLibraryFileName("pcanbasic"))) return nullptr;
    TEntryPoints e;
    e.Initialize = FLibrary.Function<FnInitialize>("CAN_Initialize");
    e.Uninitialize = FLibrary.Function<FnChannel>("CAN_Uninitialize");
    e.Reset = FLibrary.Function<FnChannel>("CAN_Reset");
    e.GetStatus = FLibrary.Function<FnChannel>("CAN_GetStatus");
    e.Read = FLibrary.Function<FnRead>("CAN_Read");
    e.Write = FLibrary.Function<FnWrite>("CAN_Write");
    e.FilterMessages = FLibrary.Function<FnFilter>("CAN_FilterMessages");
    e.GetValue = FLibrary.Function<FnValue>("CAN_GetValue");
    e.SetValue = FLibrary.Function<FnValue>("CAN_SetValue");
    e.GetErrorText = FLibrary.Function<FnErrorText>("CAN_GetErrorText");
    const bool complete = e.Initialize && e.Uninitialize && e.Reset && e.GetStatus && e.Read && e.Write &&
                          e.FilterMessages && e.GetValue && e.SetValue && e.GetErrorText;
    if (!complete) {
      FLibrary.Unload();
      return nullptr;
    }
    FEntries = e;
    FLoaded.store(true, std::memory_order_release);
    return &FEntries;
  }
  const TEntryPoints& Use() {
    const TEntryPoints* e = Entries();
    if (e == nullptr) throw EPCANException(std::string("Library ") + kLibraryName + " not loaded");
    return *e;
  }

  std::mutex FLock;  // guards FLibrary and the loading and release of FEntries
  platform::DynamicLibrary FLibrary;
  TEntryPoints FEntries;  // written under FLock before FLoaded is set, read-only while it is
  std::atomic<bool> FLoaded{false};
};

std::mutex gBindingLock;            // guards gBinding
TPCANBasic* gBinding = nullptr;    // made on first use, freed by ReleasePCANBasic

}  // namespace

// On the heap and freed by the library's unload: a static object's destructor would run at
// a Windows process exit, where no library may be released.
TCanAdapter& PCANBasic() {
  std::lock_guard<std::mutex> lock(gBindingLock);
  if (gBinding == nullptr) gBinding = new TPCANBasic();
  return *gBinding;
}

void ReleasePCANBasic() {
  std::lock_guard<std::mutex> lock(gBindingLock);
  if (gBinding == nullptr) return;
  gBinding->Release();
  delete gBinding;
  gBinding = nullptr;
}

}  // namespace vq

/*
 * Loads the companion library once per process under a lock, binds its entry points into one
 * shared function table and calls init_lib after every entry point is found. Each TTRNLib takes
 * its own id from create_lib_id and passes it to every later call. Text results come back through
 * a zeroed character buffer. Values from get_data are fetched in batches into a double buffer and
 * queued in a deque, so GetData hands out one value per call and marks where the library lost
 * values.
 */
#include "transport/trn/trn_lib.hpp"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/dynamic_library.hpp"

namespace vq {

// The companion library's entry points, as its interface table gives them.
struct TTRNFunctions {
  using InitLib = std::uint8_t (*)();
  using CreateLibId = std::uint32_t (*)();
  using Enumerate = std::uint8_t (*)(char*, std::uint32_t);
  using ErrorText = std::uint8_t (*)(std::uint32_t, char*, std::uint32_t);
  using LastError = std::int32_t (*)(std::uint32_t);
  using VersionDate = const char* (*)();
  using Open = std::uint8_t (*)(std::uint32_t, const char*);
  using Call = std::uint8_t (*)(std::uint32_t);
  using GetData = std::uint8_t (*)(std::uint32_t, double*, std::uint32_t*);

  InitLib init_lib = nullptr;
  CreateLibId create_lib_id = nullptr;
  Enumerate enumerate_trn_ipV4 = nullptr;
  ErrorText get_error_text = nullptr;
  LastError get_last_error = nullptr;
  LastError get_last_os_error = nullptr;
  VersionDate get_version_date = nullptr;
  Open open_connection_ipV4 = nullptr;
  Call close_connection = nullptr;
  Call start_job = nullptr;
  GetData get_data = nullptr;
};

namespace {

// Loaded is set only after every entry point was found and init_lib ran, so a partly bound library
// is never handed out.
struct TBinding {
  platform::DynamicLibrary Library;
  TTRNFunctions Functions;
  bool Loaded = false;
};

// Guards Binding(): its load, and its unload at the library's end.
std::mutex& BindingLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed by the runtime: the library's unload decides when the companion goes,
// after the sources whose devices still call into it, and frees it then.
TBinding* gTrnBinding = nullptr;  // guarded by BindingLock()

// Creates the binding on first use; the caller must hold BindingLock(). After UnloadTRNLibrary it
// is created afresh on the next load.
TBinding& Binding() {  // guarded by BindingLock()
  if (gTrnBinding == nullptr) gTrnBinding = new TBinding();
  return *gTrnBinding;
}

template <typename Fn>
void Take(const platform::DynamicLibrary& library, const char* name, Fn& slot) {
  slot = library.Function<Fn>(name);
  // A missing entry point throws, which LoadedFunctions catches to unload the library before
  // rethrowing.
  if (slot == nullptr) throw ETRNLibException("Load error " + TRNLibraryFileName() + ": " + name + ": function not found");
}

const TTRNFunctions& LoadedFunctions() {
  std::lock_guard<std::mutex> lock(BindingLock());
  TBinding& b = Binding();
  // Later devices get the same table; init_lib runs only on the load that bound it.
  if (b.Loaded) return b.Functions;
  const std::string name = TRNLibraryFileName();
  if (!b.Library.Load(name)) throw ETRNLibException("Load error " + name + ": " + b.Library.Error());
  TTRNFunctions f;
  try {
    Take(b.Library, "init_lib", f.init_lib);
    Take(b.Library, "create_lib_id", f.create_lib_id);
    Take(b.Library, "enumerate_trn_ipV4", f.enumerate_trn_ipV4);
    Take(b.Library, "get_error_text", f.get_error_text);
    Take(b.Library, "get_last_error", f.get_last_error);
    Take(b.Library, "get_last_os_error", f.get_last_os_error);
    Take(b.Library, "get_version_date", f.get_version_date);
    Take(b.Library, "open_connection_ipV4", f.open_connection_ipV4);
    Take(b.Library, "close_connection", f.close_connection);
    Take(b.Library, "start_job", f.start_job);
    Take(b.Library, "get_data", f.get_data);
  } catch (...) {
    b.Library.Unload();  // a library without its functions is tried afresh by the next device
    throw;
  }
  f.init_lib();
  b.Functions = f;
  b.Loaded = true;
  return b.Functions;
}

}  // namespace

TVQ_Result TRNLibResult(std::uint8_t code) {
  static constexpr TVQ_Result kResults[] = {
      VQ_No_Err,          VQ_TRN_BufferToSmall, VQ_Err_BadFormat, VQ_TRN_LibIdNotFound,
      VQ_TRN_LastError,   VQ_System_Err,        VQ_TRN_Error,     VQ_TRN_Error,
      VQ_TRN_Error,       VQ_TRN_Error,         VQ_Err_RequestTimeout, VQ_Err_ConnectFailed,
  };
  // The code indexes the table directly: 5 (EcSystemError) gives VQ_System_Err, and 6 through 9
  // all give VQ_TRN_Error. Any code of 12 or more is past the table and also gives VQ_TRN_Error.
  return code < std::size(kResults) ? kResults[code] : VQ_TRN_Error;
}

std::string TRNLibraryFileName() { return platform::SharedLibraryFileName("vqr_cdylib"); }

void UnloadTRNLibrary() {
  std::lock_guard<std::mutex> lock(BindingLock());
  if (gTrnBinding == nullptr) return;
  gTrnBinding->Library.Unload();
  delete gTrnBinding;
  gTrnBinding = nullptr;
}

// The table is shared, but the library id is this instance's own.
TTRNLib::TTRNLib() : FLib(LoadedFunctions()) { Flib_id = FLib.create_lib_id(); }

std::string TTRNLib::TextOfBuffer() const {
  // A text without its zero within the buffer is taken whole.
  return std::string(FansiBuffer.data(), strnlen(FansiBuffer.data(), FansiBuffer.size()));
}

std::uint8_t TTRNLib::Enumerate(std::vector<std::string>& list) {
  list.clear();
  // Zeroing first ends the text even when the library writes less than the buffer.
  FansiBuffer.fill(0);
  const std::uint8_t r = FLib.enumerate_trn_ipV4(FansiBuffer.data(), kBufferBytes);
  const std::string text = TextOfBuffer();
  // For "A; B" the loop pushes "A", moves past the separator and pushes "B". Empty text gives an
  // empty list, and a trailing "; " adds no empty entry because the loop ends when the position
  // reaches the text's end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("; ", at);
    list.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return r;
}

std::uint8_t TTRNLib::GetErrorText(std::string& text) {
  FansiBuffer.fill(0);
  const std::uint8_t r = FLib.get_error_text(Flib_id, FansiBuffer.data(), kBufferBytes);
  text = TextOfBuffer();
  return r;
}

std::int32_t TTRNLib::GetLastLibError() { return FLib.get_last_error(Flib_id); }
std::int32_t TTRNLib::GetLastOsError() { return FLib.get_last_os_error(Flib_id); }

std::string TTRNLib::GetVersionDate() {
  const char* text = FLib.get_version_date();
  // The length is bounded by kBufferBytes even when the library's text has no zero there.
  return text != nullptr ? std::string(text, strnlen(text, kBufferBytes)) : std::string();
}

std::uint8_t TTRNLib::OpenConnectionIpV4(const std::string& address) {
  FansiBuffer.fill(0);
  // At most size - 1 characters are copied, so the last byte stays zero; a longer address is cut
  // short.
  address.copy(FansiBuffer.data(), FansiBuffer.size() - 1);
  return FLib.open_connection_ipV4(Flib_id, FansiBuffer.data());
}

std::uint8_t TTRNLib::StartJob() { return FLib.start_job(Flib_id); }

std::uint8_t TTRNLib::CloseConnection() {
  // Values still queued from the old connection are dropped.
  FdoubleList.clear();
  return FLib.close_connection(Flib_id);
}

std::uint8_t TTRNLib::GetData(std::optional<double>& value) {
  value.reset();
  // Queued values are served before the library is asked again; a Lost entry becomes
  // EcBufferTooSmall at the point where the loss happened.
  if (!FdoubleList.empty()) {
    const TEntry entry = FdoubleList.front();
    FdoubleList.pop_front();
    if (entry.Lost) return EcBufferTooSmall;
    value = entry.Value;
    return EcNoError;
  }
  // The count goes in as the buffer's size in bytes and comes back as the bytes written.
  std::uint32_t count = kBufferBytes;
  const std::uint8_t r = FLib.get_data(Flib_id, FdoubleBuffer.data(), &count);
  if (r != EcNoError && r != EcBufferTooSmall) return r;
  // The library's count is not trusted beyond the buffer it was given.
  const std::size_t values = std::min<std::uint32_t>(count, kBufferBytes) / sizeof(double);
  // Nothing delivered: no value now, or a loss that is at once the next thing to report.
  if (values == 0) return r;
  value = FdoubleBuffer[0];
  for (std::size_t i = 1; i < values; ++i) FdoubleList.push_back({false, FdoubleBuffer[i]});
  if (r == EcBufferTooSmall) FdoubleList.push_back({true, 0});
  return EcNoError;
}

}  // namespace vq

// The companion library of the closed-library network card, loaded at run time by name
// ("vqr_cdylib": vqr_cdylib.dll, libvqr_cdylib.so), and one connection through it.
//
// The library and its function table are shared by every device of the process: loaded by
// the first TTRNLib that is made (a failed load is tried again by the next one) and unloaded
// only by UnloadTRNLibrary, once the library's own unload has freed every source.
//
// Threads: a TTRNLib is used by its device on the caller's thread (the source's gate); the
// shared table is set up and torn down under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "foundation/vq_exception.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

// Result codes of the companion library (one byte).
enum TTRNLibErrorCode : std::uint8_t {
  EcNoError = 0,
  EcBufferTooSmall = 1,
  EcBadFormat = 2,
  EcLibIdNotFound = 3,
  EcLastError = 4,
  EcSystemError = 5,
  EcAlreadyConnected = 6,
  EcNotTRNDevice = 7,
  EcNotConnected = 8,
  EcError = 9,
  EcTimedOut = 10,
  EcConnectionRefused = 11,
};

// The library result a companion result stands for; unknown codes are VQ_TRN_Error.
TVQ_Result TRNLibResult(std::uint8_t code);

// The companion library's file name on this system.
std::string TRNLibraryFileName();

// Creating a TTRNLib failed: the library or one of its functions is missing.
class ETRNLibException : public EVQ_Exception {
 public:
  using EVQ_Exception::EVQ_Exception;
};

struct TTRNFunctions;

class TTRNLib {
 public:
  static constexpr std::uint32_t kBufferBytes = 1024;
  static constexpr std::size_t kValueCapacity = kBufferBytes / sizeof(double);

  // Loads the library where needed, then takes a handle of its own; throws ETRNLibException.
  TTRNLib();
  TTRNLib(const TTRNLib&) = delete;
  TTRNLib& operator=(const TTRNLib&) = delete;

  // The addresses of the devices found, split at "; ".
  std::uint8_t Enumerate(std::vector<std::string>& list);
  std::uint8_t GetErrorText(std::string& text);
  std::int32_t GetLastLibError();
  std::int32_t GetLastOsError();
  std::string GetVersionDate();
  std::uint8_t OpenConnectionIpV4(const std::string& address);
  std::uint8_t StartJob();
  std::uint8_t CloseConnection();
  // One value (none when the library had nothing) with EcNoError, EcBufferTooSmall where
  // values were lost, or the library's own failure. Values fetched together are handed out
  // one per call before the library is asked again.
  std::uint8_t GetData(std::optional<double>& value);

 private:
  // A fetched value, or the place where the library lost values. Kept apart from the values
  // so that a measured NaN stays a value.
  struct TEntry {
    bool Lost = false;
    double Value = 0;
  };

  std::string TextOfBuffer() const;

  const TTRNFunctions& FLib;
  std::uint32_t Flib_id = 0;
  std::array<char, kBufferBytes> FansiBuffer{};
  std::array<double, kValueCapacity> FdoubleBuffer{};
  std::deque<TEntry> FdoubleList;
};

// At the library's unload, after every source is gone.
void UnloadTRNLibrary();

}  // namespace vq

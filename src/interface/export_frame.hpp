// The outer shell every export goes through: the one recursive export lock, the
// source registry, the shared static result buffer and the text conventions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/caller_text.hpp"
#include "foundation/device_info.hpp"
#include "foundation/logger.hpp"
#include "foundation/vq_exception.hpp"
#include "foundation/vq_types.hpp"
#include "source/source_item.hpp"

namespace vq::iface {


// Two kinds of lock, always taken in this order: a source's gate (TSourceGate),
// then the export lock. The gate serialises everything done to one source and may
// be held across I/O; the export lock guards only the library-wide state below and
// is never held while anything blocks, sleeps, waits for a gate or does I/O.
struct LibraryState {
  // The export lock; recursive because the single-source family re-enters the
  // multi-source exports.
  std::recursive_mutex exportLock;
  // Everything below is guarded by exportLock unless its comment says otherwise.
  std::vector<std::unique_ptr<TSourceItem>> registry;  // TMultiList; index == FMultiId
  TVQ_DeviceInfoList deviceInfoList;                   // has its own lock
  TVQ_Event* globalReceiveEvent = nullptr;             // read at source creation; set without lock
  bool globalResetEvent = true;
  bool optRawData = false;
  bool opt7019 = false;
  std::array<char, kCallerBufferSize> staticBuffer{};
  std::string ansiScratch;
  std::string enumerationList;
  std::string enumerationError;
  int defaultLogId = 0;
  int legacyIndex = 0;
};

// The state between load and unload; null outside it.
LibraryState* Library();
void InitExportFrame();
void FinalizeExportFrame();

// Creates a source through the same steps as CreateMultiSource; caller holds the lock.
int CreateSourceLocked(LibraryState& lib);
// The source for index, or null for a bad index; caller holds the lock.
TSourceItem* FindSource(LibraryState& lib, std::int32_t index);
std::string SourceNotFoundText(std::int32_t index);

// Maps a source's result onto the export result code.
std::int32_t ExportCode(TVQ_Result result);

// Copies text (converted to ANSI, with its zero) into a caller buffer of 1024 bytes;
// returns true when the text had to be cut (no terminating zero then).
bool CopyToCaller(char* buffer, const std::string& text);
// Places text into the static result buffer; null for an empty text unless
// alwaysBuffer. Takes the export lock itself.
const char* ToStaticBuffer(LibraryState& lib, const std::string& text, bool alwaysBuffer = false);
// A zero-terminated text argument ("const char*"); null counts as empty.
std::string FromCaller(const char* text);
// The text in a caller buffer ("char* buf"): read up to its zero and never past the
// 1024 bytes the caller provides, so a buffer filled to its end is no fault.
std::string FromCallerBuffer(const char* buffer);

// Logs an exception that escaped a source into the default log.
void LogEscapedException(const char* exportName, const std::exception& e);

// The source for index under the export lock, or null after badIndex(lib) answered.
// Sources are never removed before unload, so the pointer outlives the lock.
template <typename Bad, typename R>
TSourceItem* LookUpSource(LibraryState& lib, std::int32_t index, Bad&& badIndex, R& answer) {
  std::lock_guard<std::recursive_mutex> lock(lib.exportLock);
  TSourceItem* source = FindSource(lib, index);
  if (source == nullptr) answer = badIndex(lib);
  return source;
}

// Logs that an export gave up waiting for a read of its source.
void LogGateTimeout(const char* exportName, TSourceItem& source);

// Runs body(lib, source) holding the source's gate: a poll in progress is woken
// and waited for. A bad index or an unloaded library answers badIndex(lib)
// instead; no exception leaves.
template <typename R, typename Body, typename Bad>
R WithSource(const char* exportName, std::int32_t index, R onException, Bad&& badIndex, Body&& body) {
  LibraryState* lib = Library();
  if (lib == nullptr) return onException;
  try {
    R answer = onException;
    TSourceItem* source = LookUpSource(*lib, index, badIndex, answer);
    if (source == nullptr) return answer;
    TSourceGateHold hold(source->Gate());
    if (!hold.Entered()) {
      LogGateTimeout(exportName, *source);
      return onException;
    }
    return body(*lib, *source);
  } catch (const std::exception& e) {
    LogEscapedException(exportName, e);
  } catch (...) {
    LogEscapedException(exportName, EVQ_Exception("unknown exception"));
  }
  return onException;
}

// As WithSource for exports without a source argument.
template <typename R, typename Body>
R WithLibrary(const char* exportName, R onException, Body&& body) {
  LibraryState* lib = Library();
  if (lib == nullptr) return onException;
  try {
    std::lock_guard<std::recursive_mutex> lock(lib->exportLock);
    return body(*lib);
  } catch (const std::exception& e) {
    LogEscapedException(exportName, e);
  } catch (...) {
    LogEscapedException(exportName, EVQ_Exception("unknown exception"));
  }
  return onException;
}

// Answer for a bad index on exports that only return a code.
inline auto BadIndexCode() {
  return [](LibraryState&) { return std::int32_t{10}; };
}
// Answer for a bad index on exports with a caller buffer.
inline auto BadIndexMessage(std::int32_t index, char* buffer) {
  return [index, buffer](LibraryState&) {
    CopyToCaller(buffer, SourceNotFoundText(index));
    return std::int32_t{10};
  };
}
// Answer for a bad index on exports that return a pointer into the static buffer.
inline auto BadIndexStatic(std::int32_t index) {
  return [index](LibraryState& lib) { return ToStaticBuffer(lib, SourceNotFoundText(index)); };
}
template <typename T>
auto BadIndexValue(T value) {
  return [value](LibraryState&) { return value; };
}

}  // namespace vq::iface

// Family K: the single-source family of older applications, on the legacy source.
// The LV_ and Java_ exports pass caller buffers straight through; the VQ_ exports
// without text arguments forward as they are.
#include <string>
#include <vector>

#include "VQ_Library_64.h"
#include "foundation/text_format.hpp"
#include "foundation/version.hpp"
#include "interface/export_frame.hpp"
#include "interface/legacy_state.hpp"
#include "platform/platform.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// Capacity passed to CopyTextTerminated for each of the three output buffers of VQ_GetHostAndIPs.
constexpr std::size_t kHostTextSize = 80;

// Collapses a Multi_ code to this family's 0/1 flag: only 1 stays 1, so a 7 from a failed
// recording becomes 0.
uint8_t Succeeded(int32_t code) { return code == 1 ? 1 : 0; }

// Writes to the library's default log; with no library loaded the text is dropped.
void LogDefault(const std::string& text, bool error = false) {
  if (const LibraryState* lib = Library()) {
    if (error) log::Error(lib->defaultLogId, text);
    else log::Info(lib->defaultLogId, text);
  }
}
}  // namespace

extern "C" {

// Answers the version text directly, without checking that the library exists.
VQ_API const char* VQ_GetDLLVersion(void) { return kLibraryVersionText; }
// These forward to the same-named Multi_ export on the index LegacySource gives, so their
// bad-index answers are those of the Multi_ export.
VQ_API int32_t VQ_GetUserID(void) { return Multi_GetUserID(LegacySource()); }
VQ_API int32_t VQ_GetCFBufferAmount(void) { return Multi_GetTransmitBufferAmount(LegacySource()); }
VQ_API int32_t VQ_IsFileDevice(void) { return Multi_IsFileDevice(LegacySource()); }
VQ_API int32_t VQ_GetPendingCmdsCount(void) { return Multi_GetPendingCmdsCount(LegacySource()); }
VQ_API int32_t VQ_SetCommandLimit(int32_t limit) { return Multi_SetCommandLimit(LegacySource(), limit); }

VQ_API const char* VQ_SetOutputPath(const char* path) {
  const int32_t L = LegacySource();
  const char* answer = Multi_SetOutputPath(L, path);
  // Read from the source itself: Multi_GetOutputPath would overwrite the answer.
  const std::string now =
      WithSource("VQ_SetOutputPath", L, std::string(), BadIndexValue(std::string()),
                 [](LibraryState&, TSourceItem& s) { return s.GetOutputPath(); });
  // Stored as the source now reports it, under the legacy lock; TR_Log builds its log file name
  // from this folder.
  LegacyState& legacy = Legacy();
  std::lock_guard<std::mutex> lock(legacy.lock);
  legacy.outputPath = now;
  return answer;
}

// StartSaveReportData passes the raw code through, while the other three collapse it with
// Succeeded.
VQ_API uint8_t StartSaveBinaryData(void) { return Succeeded(Multi_StartSaveBinaryData(LegacySource(), nullptr)); }
VQ_API uint8_t StopSaveBinaryData(void) { return Succeeded(Multi_StopSaveBinaryData(LegacySource())); }
VQ_API int32_t StartSaveReportData(void) { return Multi_StartSaveReportData(LegacySource(), nullptr); }
VQ_API uint8_t StopSaveReportData(void) { return Succeeded(Multi_StopSaveReportData(LegacySource())); }

VQ_API const char* VQ_GetEnumerateDevicesErrorMsg(void) { return Multi_GetEnumerateDevicesErrorMsg(); }
// buf receives the device list, which Multi_EnumerateDevices cuts at 1024 characters.
VQ_API int32_t LV_EnumerateDevices(char* buf, int32_t flags) { return Multi_EnumerateDevices(buf, flags); }

VQ_API int32_t VQ_StartTcpServer(uint16_t* port) {
  // A null port is logged as 0 and is still passed on.
  LogDefault("VQ_StartTcpServer: aPort=" + std::to_string(port != nullptr ? *port : 0));
  return Multi_StartTcpServer(LegacySource(), port);
}

// If the legacy index names no source, the answer is 0.
VQ_API int32_t VQ_StopTcpServer(void) {
  // 1 means the server did not stop: the reverse of Multi_StopTcpServer, which
  // applications of this family test for.
  return WithSource("VQ_StopTcpServer", LegacySource(), int32_t{0}, BadIndexValue(int32_t{0}),
                    [](LibraryState&, TSourceItem& s) { return s.StopTcpServer() ? int32_t{1} : int32_t{0}; });
}

VQ_API const char* VQ_GetTcpServerError(void) { return Multi_GetTcpServerError(LegacySource()); }
VQ_API void VQ_TcpReportLog(const char* text, int32_t logType) { Multi_TcpReportLog(LegacySource(), text, logType); }
VQ_API void VQ_CloseTcpLog(void) { Multi_CloseTcpLog(LegacySource()); }
VQ_API int32_t LV_OpenTcpLog(char* buf, const char* logName) { return Multi_OpenTcpLog(LegacySource(), buf, logName); }
VQ_API int32_t LV_GetTcpLog(char* buf) { return Multi_GetTcpLog(LegacySource(), buf); }

VQ_API void TR_ClosePort(void) { Multi_CloseConnection(LegacySource()); }
// Opens non-blocking without the tool flag; Java_OpenPort passes both flags from its caller
// instead.
VQ_API int32_t LV_OpenPort(char* buf) { return Multi_OpenConnection(LegacySource(), buf, 0); }
VQ_API int32_t Java_OpenPort(char* buf, uint8_t blocking, uint8_t tool) {
  return Multi_OpenConnectionEx(LegacySource(), buf, blocking, tool);
}

// The first character of buf sets the decimal separator before Multi_GetReport overwrites buf with
// the report line. WQD mode 1 is set on every call, so the mode 2 left by LE_ReadMonPha does not
// carry over.
VQ_API int32_t LV_GetReport(char* buf) {
  const int32_t L = LegacySource();
  if (buf != nullptr) Multi_SetDecimalSeparator(L, buf[0]);
  Multi_SetWQD(L, 1);
  return Multi_GetReport(L, buf);
}

VQ_API int32_t Java_GetToolsData(char* buf) { return Multi_GetToolsData(LegacySource(), buf); }
// The length is reduced modulo 256 before the 1..127 check: 300 arrives as 44, while a negative
// length stays negative and is refused with 11.
VQ_API int32_t Java_SendCommand(char* buf, int32_t len) { return Multi_SendCommand(LegacySource(), buf, len % 256); }
// The length is that of the text found within kCallerBufferSize characters, so text longer than
// 127 is refused by Multi_SendCommand with 11.
VQ_API int32_t LV_SendCommand(char* text) {
  return Multi_SendCommand(LegacySource(), text, static_cast<int32_t>(CallerText(text, kCallerBufferSize).size()));
}

// The answer is copied into legacy.debugResult under the legacy lock, because the returned pointer
// belongs to the library. The null tag makes Multi_Debug use the source index as the log tag.
VQ_API void TR_Debug(uint8_t on) {
  const char* answer = Multi_Debug(LegacySource(), on, nullptr);
  std::string kept = answer != nullptr ? answer : "";
  LegacyState& legacy = Legacy();
  std::lock_guard<std::mutex> lock(legacy.lock);
  legacy.debugResult = std::move(kept);
}

// Unlike TR_Debug, this hands the library's pointer straight back without keeping a copy.
VQ_API const char* VQ_Debug(uint8_t on) { return Multi_Debug(LegacySource(), on, nullptr); }

// The flags are logged to the default log here, and again to the source's log by Multi_DebugFlags.
VQ_API int32_t TR_DebugFlags(uint8_t reportLog, uint8_t lowLevelLog) {
  LogDefault(std::string("TR_DebugFlags: ReportLog=") + BoolText(reportLog != 0) +
             ", LowLevelLog=" + BoolText(lowLevelLog != 0));
  return Multi_DebugFlags(LegacySource(), reportLog, lowLevelLog);
}

VQ_API int32_t TR_DebugLogLimit(int32_t limitType, int32_t size) {
  return Multi_DebugLogLimit(LegacySource(), limitType, size);
}

// With no library loaded, this answers 0 and leaves every buffer untouched. An exception from the
// lookup is caught, and its text becomes the error output.
VQ_API int32_t VQ_GetHostAndIPs(char* host, char* addresses, char* error) {
  if (Library() == nullptr) return 0;
  std::string hostName, errorText, list;
  bool found = false;
  try {
    std::vector<std::string> ips;
    found = platform::HostNameAndAddresses(hostName, ips, errorText);
    // Joins the addresses with commas and puts none before the first: {"x","y"} gives "x,y", and
    // an empty list stays empty.
    for (const auto& ip : ips) list += (list.empty() ? "" : ",") + ip;
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  if (found) LogDefault("GetHostAndIPs: host=" + hostName + ", ips=" + list);
  else LogDefault("GetHostAndIPs failed: " + errorText + " host=: " + hostName, true);
  // All three outputs are written whether or not the lookup succeeded; a null pointer skips only
  // its own buffer. The answer stays 0 or 1 regardless of any cut.
  if (host != nullptr) CopyTextTerminated(host, kHostTextSize, hostName);
  if (addresses != nullptr) CopyTextTerminated(addresses, kHostTextSize, list);
  if (error != nullptr) CopyTextTerminated(error, kHostTextSize, errorText);
  return found ? 1 : 0;
}

}  // extern "C"

// Family I: TCP data server, archive and TCP logs.
#include <array>
#include <cmath>

#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// Indexed by the LogType argument of the Type exports: type 0 opens PHASELOG and type 7 opens
// USERLOG2. LogTypeValid keeps the index within 0..7 before it is used.
constexpr std::array<const char*, 8> kLogTypeNames = {
    "PHASELOG", "FREQLOG", "PHASEDIFFLOG", "WQDLOG", "WQDDIFFLOG", "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

// Shared by the four OpenTcpLog exports. The buffer's current content is passed as the first
// argument of OpenTcpLog. On any code other than 1, the buffer is overwritten with OpenTcpLog's
// message; on success this function leaves it as it was.
int32_t OpenTcpLogCommon(const char* name, int32_t index, char* buf, const std::string& logName,
                         const char* timeFormat, const char* cardTimeFormat) {
  return WithSource(name, index, int32_t{15}, BadIndexMessage(index, buf), [&](LibraryState&, TSourceItem& s) {
    std::string message;
    const int32_t code = ExportCode(
        s.OpenTcpLog(FromCallerBuffer(buf), logName, FromCaller(timeFormat), FromCaller(cardTimeFormat), message));
    if (code != 1) CopyToCaller(buf, message);
    return code;
  });
}

// Checks the type before any source lookup and writes the reason into buf. For example, type 8
// puts "Invalid LogType 8" into buf, and the caller then returns 0 without looking at the index.
bool LogTypeValid(int32_t type, char* buf) {
  if (type >= 0 && type < static_cast<int32_t>(kLogTypeNames.size())) return true;
  CopyToCaller(buf, "Invalid LogType " + std::to_string(type));
  return false;
}
}  // namespace

extern "C" {

VQ_API int32_t Multi_StartTcpServer(int32_t index, uint16_t* port) {
  return WithSource("Multi_StartTcpServer", index, int32_t{0}, BadIndexCode(), [port](LibraryState&, TSourceItem& s) {
    // A null port asks for port 0. Whatever StartTcpServer leaves in p is what gets copied back to
    // *port below.
    uint16_t p = port != nullptr ? *port : 0;
    const TVQ_Result r = s.StartTcpServer(p);
    // A server that runs without the archive it was asked for tells its port as well.
    if (port != nullptr && (r == VQ_No_Err || s.TcpServerRunning())) *port = p;
    // A server that is running but reported an error still returns 0, even though its port was
    // written back.
    return r == VQ_No_Err ? int32_t{1} : int32_t{0};
  });
}

VQ_API int32_t Multi_StartTcpServerAt(int32_t index, const char* address, uint16_t* port) {
  return WithSource("Multi_StartTcpServerAt", index, int32_t{0}, BadIndexCode(), [address, port](LibraryState&, TSourceItem& s) {
    uint16_t p = port != nullptr ? *port : 0;
    // Unlike Multi_StartTcpServer, any result other than VQ_No_Err leaves *port untouched, even
    // when a server is running. A null address is passed on as an empty string.
    if (s.StartTcpServer(p, address != nullptr ? FromCaller(address) : std::string()) != VQ_No_Err) return int32_t{0};
    if (port != nullptr) *port = p;
    return int32_t{1};
  });
}

VQ_API int32_t Multi_GetTcpServerClientEvent(int32_t index, char* buf) {
  return WithSource("Multi_GetTcpServerClientEvent", index, int32_t{0}, BadIndexMessage(index, buf),
                    [buf](LibraryState&, TSourceItem& s) {
                      std::string text;
                      // The bool from NextClientEvent becomes the return code, 1 or 0. The text is
                      // copied to a non-null buffer whether or not an event came.
                      const bool any = s.Server().NextClientEvent(text);
                      if (buf != nullptr) CopyToCaller(buf, text);
                      return any ? int32_t{1} : int32_t{0};
                    });
}

VQ_API int32_t Multi_StopTcpServer(int32_t index) {
  return WithSource("Multi_StopTcpServer", index, int32_t{0}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& s) { return s.StopTcpServer() ? 0 : 1; });
}

VQ_API const char* Multi_GetTcpServerError(int32_t index) {
  // The pointer comes from ToStaticBuffer on the library state rather than from a local string,
  // which would be gone when the call returns. An unknown index has its own BadIndexStatic answer,
  // and the fallback value is null.
  return WithSource("Multi_GetTcpServerError", index, static_cast<const char*>(nullptr), BadIndexStatic(index),
                    [](LibraryState& lib, TSourceItem& s) { return ToStaticBuffer(lib, s.TcpServerError()); });
}

VQ_API int32_t Multi_EnableArchive(int32_t index, uint8_t enable) {
  return WithSource("Multi_EnableArchive", index, int32_t{15}, BadIndexCode(), [enable](LibraryState&, TSourceItem& s) {
    return s.EnableArchive(enable != 0) == VQ_No_Err ? int32_t{1} : int32_t{0};
  });
}

VQ_API int32_t Multi_SetupArchive(int32_t index, char* buf) {
  return WithSource("Multi_SetupArchive", index, int32_t{15}, BadIndexMessage(index, buf),
                    [buf](LibraryState&, TSourceItem& s) {
                      std::string message;
                      if (s.SetupArchive(FromCallerBuffer(buf), message) == VQ_No_Err) return int32_t{1};
                      CopyToCaller(buf, message);
                      return int32_t{0};
                    });
}

VQ_API void Multi_TcpReportLogTime(int32_t index, const char* text, int32_t logType, double time) {
  // A null text returns before the source is looked up, so nothing is reported and the index is
  // never checked.
  if (text == nullptr) return;
  // The result of WithSource is discarded, so an unknown index gives this void export's caller no
  // sign at all.
  WithSource("Multi_TcpReportLogTime", index, 0, BadIndexValue(0), [&](LibraryState&, TSourceItem& s) {
    s.Server().ReportLog(FromCaller(text), logType, time);
    return 0;
  });
}

VQ_API void Multi_TcpReportLog(int32_t index, const char* text, int32_t logType) {
  // The only difference from Multi_TcpReportLogTime is that NaN is passed as the time.
  Multi_TcpReportLogTime(index, text, logType, std::nan(""));
}

VQ_API void Multi_TcpClearLogData(int32_t index, int32_t logType, int32_t code, int32_t subCode) {
  WithSource("Multi_TcpClearLogData", index, 0, BadIndexValue(0), [&](LibraryState&, TSourceItem& s) {
    // code and subCode are reinterpreted as unsigned, so -1 arrives as 4294967295.
    s.Server().ClearLogData(logType, static_cast<uint32_t>(code), static_cast<uint32_t>(subCode));
    return 0;
  });
}

VQ_API void Multi_TcpSaveLogData(int32_t index, const char* text, int32_t logType, int32_t code, int32_t subCode) {
  // A null text returns at once, as in Multi_TcpReportLogTime, before the index is checked.
  if (text == nullptr) return;
  WithSource("Multi_TcpSaveLogData", index, 0, BadIndexValue(0), [&](LibraryState&, TSourceItem& s) {
    s.Server().SaveLogData(FromCaller(text), logType, static_cast<uint32_t>(code), static_cast<uint32_t>(subCode));
    return 0;
  });
}

VQ_API int32_t Multi_SetTcpAppDataCallback(int32_t index, VQ_AppDataHandler handler, void* context) {
  return WithSource("Multi_SetTcpAppDataCallback", index, int32_t{15}, BadIndexCode(),
                    [&](LibraryState&, TSourceItem& s) {
                      TAppDataHandler h;
                      // A null handler leaves h empty, and the empty handler is still passed on to
                      // SetAppDataHandler.
                      if (handler != nullptr) {
                        // Captures handler and context by value, so the wrapper keeps them after
                        // this call returns. A zero from handler gives false and leaves response
                        // untouched; any other value sets response to "OK".
                        h = [handler, context](const std::string& data, std::string& response) {
                          if (handler(context, data.c_str()) == 0) return false;
                          response = "OK";
                          return true;
                        };
                      }
                      return ExportCode(s.Server().SetAppDataHandler(std::move(h)));
                    });
}

VQ_API int32_t Multi_TcpAppData(int32_t index, char* buf) {
  return WithSource("Multi_TcpAppData", index, int32_t{15}, BadIndexMessage(index, buf),
                    [buf](LibraryState&, TSourceItem& s) {
                      // buf is both input and output: its content goes to TcpAppData, and data is
                      // copied back whatever the code. A success whose copy reports true becomes
                      // 6.
                      std::string data = FromCallerBuffer(buf);
                      int32_t code = ExportCode(s.TcpAppData(data));
                      if (CopyToCaller(buf, data) && code == 1) code = 6;
                      return code;
                    });
}

VQ_API int32_t Multi_OpenTcpLog(int32_t index, char* buf, const char* logName) {
  // Passes the log name and null for both time formats.
  return OpenTcpLogCommon("Multi_OpenTcpLog", index, buf, FromCaller(logName), nullptr, nullptr);
}

VQ_API int32_t Multi_OpenTcpLogTime(int32_t index, char* buf, const char* logName, const char* timeFormat) {
  return OpenTcpLogCommon("Multi_OpenTcpLogTime", index, buf, FromCaller(logName), timeFormat, nullptr);
}

VQ_API int32_t Multi_OpenTcpLogType(int32_t index, char* buf, int32_t logType, const char* timeFormat) {
  // Checked before OpenTcpLogCommon runs, so an invalid type returns 0 even for an unknown index.
  if (!LogTypeValid(logType, buf)) return 0;
  return OpenTcpLogCommon("Multi_OpenTcpLogType", index, buf, kLogTypeNames[static_cast<std::size_t>(logType)],
                          timeFormat, nullptr);
}

VQ_API int32_t Multi_OpenTcpLogTypeTrv(int32_t index, char* buf, int32_t logType, const char* timeFormat,
                                       const char* cardTimeFormat) {
  if (!LogTypeValid(logType, buf)) return 0;
  return OpenTcpLogCommon("Multi_OpenTcpLogTypeTrv", index, buf, kLogTypeNames[static_cast<std::size_t>(logType)],
                          timeFormat, cardTimeFormat);
}

VQ_API void Multi_CloseTcpLog(int32_t index) {
  WithSource("Multi_CloseTcpLog", index, 0, BadIndexValue(0), [](LibraryState&, TSourceItem& s) {
    s.CloseTcpLog();
    return 0;
  });
}

VQ_API int32_t Multi_GetTcpLog(int32_t index, char* buf) {
  return WithSource("Multi_GetTcpLog", index, int32_t{15}, BadIndexMessage(index, buf),
                    [buf](LibraryState&, TSourceItem& s) {
                      std::string line;
                      int32_t code = ExportCode(s.GetTcpLog(line));
                      // The line is copied even when GetTcpLog fails, and the same 1-to-6 rule as
                      // in the other text exports applies.
                      if (CopyToCaller(buf, line) && code == 1) code = 6;
                      return code;
                    });
}

}  // extern "C"

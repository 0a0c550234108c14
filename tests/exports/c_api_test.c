/* A plain C program against the public header: it loads the library at run time,
 * resolves every export by name and checks the conventions that need no device. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VQ_Library_64.h"
#include "platform/dynamic_library_c.h"

/* Counts every failed check and every missing export; main returns 1 whenever it is non-zero, and
   a missing export ends the run before any looked-up function is called. */
static int failures = 0;

/* Prints the failing expression with its file and line and counts it, then goes on, so one run
   lists every failed check; the do-while(0) lets the macro stand as one statement after an if
   without braces. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Every name here is looked up in the loaded library, so a renamed or dropped export shows up as
   "export ... missing"; the Multi_ family and the older single-source families are checked alike. */
static const char* const kExports[] = {
    "CreateMultiSource", "Multi_ConfigGlobalReceiveEvent", "Multi_Option", "Multi_GetDLLVersion",
    "Multi_GetHostAndIPs", "Multi_EnumerateDevices", "Multi_GetEnumerateDevicesErrorMsg", "Multi_OpenConnection",
    "Multi_OpenConnectionTool", "Multi_OpenConnectionEx", "Multi_CloseConnection", "Multi_RemoteLogin",
    "Multi_RequestConnectedUser", "Multi_ResetDevice", "Multi_GetReport", "Multi_GetReportEx",
    "Multi_GetReportStruct", "Multi_GetToolsData", "Multi_SendCommand", "Multi_SetCommandLimit",
    "Multi_GetPendingCmdsCount", "Multi_GetBufferAmount", "Multi_GetTransmitBufferAmount", "Multi_GetUserID",
    "Multi_IsFileDevice", "Multi_IsSerialDevice", "Multi_GetActualDevice", "Multi_GetHardFeature",
    "Multi_HasFRam", "Multi_GetFirmwareVersion", "Multi_GetSerialNumber", "Multi_GetDeviceStartState",
    "Multi_SetDecimalSeparator", "Multi_SetWQD", "Multi_SetSend7016", "Multi_GetCalibFactorFloatToInt",
    "Multi_SetCalibFactorFloatToInt", "Multi_SetWQDCalibrationData", "Multi_ReadFHRData", "Multi_SetFHRData",
    "Multi_Debug", "Multi_Debug_ErrorOnly", "Multi_DebugStream", "Multi_DebugGetFilename", "Multi_DebugFlags",
    "Multi_DebugLogLimit", "Multi_DebugDefault", "Multi_SetOutputPath", "Multi_GetOutputPath",
    "Multi_StartSaveBinaryData", "Multi_StopSaveBinaryData", "Multi_StartSaveReportData",
    "Multi_StopSaveReportData", "Multi_StartTcpServer", "Multi_StopTcpServer", "Multi_GetTcpServerError",
    "Multi_StartTcpServerAt", "Multi_GetTcpServerClientEvent",
    "Multi_EnableArchive", "Multi_SetupArchive", "Multi_TcpReportLog", "Multi_TcpReportLogTime",
    "Multi_TcpClearLogData", "Multi_TcpSaveLogData", "Multi_SetTcpAppDataCallback", "Multi_TcpAppData",
    "Multi_OpenTcpLog", "Multi_OpenTcpLogTime", "Multi_OpenTcpLogType", "Multi_OpenTcpLogTypeTrv",
    "Multi_CloseTcpLog", "Multi_GetTcpLog", "Multi_ConfigSimulator", "Multi_ConfigSimulatorChannel",
    "Multi_SimulatorFHR",
    "VQ_GetDLLVersion", "VQ_GetUserID", "VQ_GetCFBufferAmount", "VQ_SetOutputPath", "StartSaveBinaryData",
    "StopSaveBinaryData", "StartSaveReportData", "StopSaveReportData", "VQ_EnumerateDevices",
    "VQ_GetEnumerateDevicesErrorMsg", "LV_EnumerateDevices", "VQ_StartTcpServer", "VQ_StopTcpServer",
    "VQ_GetTcpServerError", "VQ_TcpReportLog", "VQ_CloseTcpLog", "VQ_OpenTcpLog", "LV_OpenTcpLog",
    "VQ_GetTcpLog", "LV_GetTcpLog", "VQ_IsFileDevice", "TR_ClosePort", "LV_OpenPort", "Java_OpenPort",
    "TR_OpenPort", "TR_OpenPortBlockingIO", "TR_GetReport", "LE_ReadMonPha", "LV_GetReport",
    "Java_GetToolsData", "Java_SendCommand", "LV_SendCommand", "TR_SendCommand", "VQ_GetPendingCmdsCount",
    "VQ_SetCommandLimit", "TR_Debug", "VQ_Debug", "TR_Log", "TR_DebugFlags", "TR_DebugLogLimit",
    "VQ_GetHostAndIPs", "TR_GetTRH"};

/* These pointer types give each looked-up symbol the signature the checks call it with; a symbol
   cast to a type that differs from its real signature would be called with the wrong arguments. */
typedef int32_t (*CreateFn)(void);
typedef const char* (*VersionFn)(void);
typedef int32_t (*IndexFn)(int32_t);
typedef int32_t (*IndexBufFn)(int32_t, char*);
typedef int32_t (*OpenFn)(int32_t, char*, uint8_t);
typedef int32_t (*SendFn)(int32_t, char*, int32_t);
typedef int32_t (*LogTypeFn)(int32_t, char*, int32_t, const char*);
typedef int32_t (*CalibFn)(int32_t, int32_t);
typedef const char* (*PathFn)(int32_t, const char*);
typedef const char* (*GetPathFn)(int32_t);
typedef int32_t (*VarTextFn)(char**);

/* Compares at most VQ_TEXT_BUFFER_SIZE bytes, so a reply that fills the buffer without a
   terminating zero is not read past its end. */
static int Is(const char* buf, const char* text) { return strncmp(buf, text, VQ_TEXT_BUFFER_SIZE) == 0; }

int main(int argc, char** argv) {
  const char* path = getenv("VQ_LIBRARY");
  /* An empty VQ_LIBRARY counts as unset: the first argument is used if given, else
     VQ_LIBRARY_FILE. */
  if (path == NULL || *path == '\0') path = argc > 1 ? argv[1] : VQ_LIBRARY_FILE;
  void* lib = vq_library_open(path);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, vq_library_error());
    return 1;
  }
  /* The entry count comes from the array's size, so adding a name to kExports needs no other
     change. */
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    if (vq_library_symbol(lib, kExports[i]) == NULL) {
      fprintf(stderr, "export %s missing\n", kExports[i]);
      ++failures;
    }
  }
  CreateFn create = (CreateFn)vq_library_symbol(lib, "CreateMultiSource");
  VersionFn version = (VersionFn)vq_library_symbol(lib, "Multi_GetDLLVersion");
  IndexFn userId = (IndexFn)vq_library_symbol(lib, "Multi_GetUserID");
  IndexFn serial = (IndexFn)vq_library_symbol(lib, "Multi_GetSerialNumber");
  IndexFn firmware = (IndexFn)vq_library_symbol(lib, "Multi_GetFirmwareVersion");
  IndexBufFn getReport = (IndexBufFn)vq_library_symbol(lib, "Multi_GetReport");
  OpenFn open = (OpenFn)vq_library_symbol(lib, "Multi_OpenConnection");
  SendFn send = (SendFn)vq_library_symbol(lib, "Multi_SendCommand");
  LogTypeFn logType = (LogTypeFn)vq_library_symbol(lib, "Multi_OpenTcpLogType");
  CalibFn calib = (CalibFn)vq_library_symbol(lib, "Multi_SetCalibFactorFloatToInt");
  PathFn setPath = (PathFn)vq_library_symbol(lib, "Multi_SetOutputPath");
  GetPathFn getPath = (GetPathFn)vq_library_symbol(lib, "Multi_GetOutputPath");
  VersionFn legacyVersion = (VersionFn)vq_library_symbol(lib, "VQ_GetDLLVersion");
  VarTextFn legacyReport = (VarTextFn)vq_library_symbol(lib, "TR_GetReport");
  /* Each pointer above was already found non-null by the export loop; stopping here on any failure
     keeps a null pointer from being called below. */
  if (failures != 0) return 1;

  char buf[VQ_TEXT_BUFFER_SIZE];
  CHECK(strcmp(version(), "21.1.0 25-06-03") == 0);
  /* One source after load; new ones count up. */
  CHECK(userId(0) == 255);
  CHECK(serial(1) == -1);
  CHECK(create() == 1);
  CHECK(create() == 2);
  CHECK(firmware(2) == -1);
  /* Bad indices: code 10 and the text. */
  strcpy(buf, "COM3:9600");
  /* The "not found" text is written into the caller's buffer over the connection string it was
     given; source 0 with nothing opened returns 1 and an empty line. */
  CHECK(open(7, buf, 0) == 10 && Is(buf, "Source-ID 7 not found"));
  CHECK(getReport(-1, buf) == 10 && Is(buf, "Source-ID -1 not found"));
  CHECK(getReport(0, buf) == 1 && buf[0] == '\0');
  /* The command length is checked before the index. */
  CHECK(send(99, buf, 0) == 11 && Is(buf, "Invalid command length = 0, valid: 1..127"));
  /* Index 99 does not exist, yet both lengths are answered with code 11, which shows the length is
     judged first; 0 and 128 lie just outside 1..127. */
  CHECK(send(99, buf, 128) == 11 && Is(buf, "Invalid command length = 128, valid: 1..127"));
  /* The TCP log type and the calibration factor are refused before the index. */
  CHECK(logType(99, buf, 8, NULL) == 0 && Is(buf, "Invalid LogType 8"));
  /* With the same missing index, factor 0 gives 0 while factor 5 reaches the index check and gives
     10, so the factor is judged before the index. */
  CHECK(calib(99, 0) == 0);
  CHECK(calib(99, 5) == 10);
  /* The output path: one trailing delimiter is trimmed, the path gets one back. */
  {
    char base[VQ_TEXT_BUFFER_SIZE], wanted[VQ_TEXT_BUFFER_SIZE], given[VQ_TEXT_BUFFER_SIZE];
    const char* p = getPath(0);
    CHECK(p != NULL && strlen(p) > 0);
    /* The 900-character cap, together with the %.900s in the formats below, leaves room for
       "c_api_out" and one delimiter inside the buffer. */
    if (p != NULL && strlen(p) > 0 && strlen(p) < 900) {
      /* The delimiter is taken from the library's own path, so the test holds for either
         separator; with base "/out/" both given forms must read back as "/out/c_api_out/". */
      const char delimiter = p[strlen(p) - 1];
      strcpy(base, p);
      snprintf(wanted, sizeof wanted, "%.900sc_api_out%c", base, delimiter);
      snprintf(given, sizeof given, "%.900sc_api_out%c", base, delimiter);
      /* A NULL return means the path was taken; the second form, without a trailing delimiter,
         must read back the same as the first. */
      CHECK(setPath(0, given) == NULL);
      CHECK(strcmp(getPath(0), wanted) == 0);
      snprintf(given, sizeof given, "%.900sc_api_out", base);
      CHECK(setPath(0, given) == NULL);
      CHECK(strcmp(getPath(0), wanted) == 0);
    }
  }
  /* The single-source family: an empty line sets the caller's variable to NULL, which
   * the next call takes as it comes. */
  {
    char separator[] = ",";
    /* line starts on a writable string so the first call shows it is set to NULL; the second call
       gets that NULL variable back, and the third passes no variable at all. */
    char* line = separator;
    CHECK(strcmp(legacyVersion(), "21.1.0 25-06-03") == 0);
    CHECK(legacyReport(&line) == 1 && line == NULL);
    CHECK(legacyReport(&line) == 1 && line == NULL);
    CHECK(legacyReport(NULL) == 1);
  }
  /* The function pointers point into the library and must not be called after it is closed. */
  vq_library_close(lib);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  else printf("C interface: all checks passed\n");
  /* The exit status is 0 only when no check failed, so a test runner sees any failure. */
  return failures == 0 ? 0 : 1;
}

/*
 * VQ_Library_64: control and read V+Q multi-channel phase and frequency measuring cards.
 *
 * Plain C interface. Every Multi_ function names a source by index (0 .. count-1);
 * source 0 exists as soon as the library is loaded, CreateMultiSource adds more.
 *
 * Conventions of every export:
 *  - Integers are 32-bit signed; flags are one byte (0 = false); times are days
 *    since 1899-12-30 as double.
 *  - Texts are zero-terminated 8-bit texts in the system's ANSI code page (UTF-8 on Linux).
 *  - A caller buffer ("char* buf") holds at least 1024 bytes. A text of 1024 or more
 *    characters arrives cut to exactly 1024 bytes without terminating zero; exports
 *    marked "cut-6" then return 6 instead of 1. A text the caller passes in such a
 *    buffer is read up to its zero and never beyond the 1024 bytes, zero or not.
 *    Other text arguments ("const char*") are read up to their terminating zero.
 *  - A "const char*" result points into one shared 1024-byte buffer of the library,
 *    valid until the next export that uses it (from any thread). NULL means "no text".
 *  - Export result codes: 0 failed, 1 success, 3 write error, 4 server down,
 *    6 text cut, 7 device not connected, 8 receive buffer overflow, 9 hardware fault,
 *    10 source not found (text "Source-ID <index> not found"), 11 command ignored,
 *    12 not supported, 13 reconnected, 14 success after recovery, 15 exception.
 *  - No export raises; every failure is a result code and, where a text channel
 *    exists, a message.
 *  - Threads: any export may be called from any thread. Calls for different sources
 *    run side by side. Calls for one source take turns: while a report read of a
 *    source is served, every other export of that source (close, open, commands,
 *    settings, queries) asks a blocking read to return and waits for it, at most
 *    10 s (then it is not carried out and answers as for an exception; the source's
 *    log says why); a report read that finds its source busy answers an empty
 *    line (or an rt_None record) with result 1 at once, so the caller polls again.
 *    Closing a source therefore never pulls the device from under a read.
 */
#ifndef VQ_LIBRARY_64_H
#define VQ_LIBRARY_64_H

#include <stdint.h>

#ifndef VQ_API
#define VQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a structured report record (Multi_GetReportStruct). */
#define VQ_REPORT_STRUCT_SIZE 512
/* Size every caller text buffer must have. */
#define VQ_TEXT_BUFFER_SIZE 1024

/* Structured report types (byte 0 of a record). */
enum { VQ_rt_None = 0, VQ_rt_Error = 1, VQ_rt_Message = 2, VQ_rt_Phase = 3, VQ_rt_Double = 4, VQ_rt_Int32 = 5 };

#pragma pack(push, 1)
/* One FHR settings entry and the 24-entry record of Multi_SimulatorFHR. */
typedef struct VQ_FHREntry {
  double first;
  double second;
  uint8_t flag;
} VQ_FHREntry;
typedef struct VQ_FHRSettings {
  VQ_FHREntry entries[24];
} VQ_FHRSettings;
#pragma pack(pop)

/* Handler for application data a TCP client sends to the source's data server:
 * returns nonzero when it took the data, zero to let the server keep it. */
typedef uint8_t (*VQ_AppDataHandler)(void* context, const char* data);

/* ---- A: registry and library-wide ---- */
/* Creates a source; returns its index (1, 2, ... after the built-in source 0). */
VQ_API int32_t CreateMultiSource(void);
/* Receive event (library event object) and reset flag for sources created later; no lock. */
VQ_API void Multi_ConfigGlobalReceiveEvent(void* event, uint8_t resetEvent);
/* 4711: raw-data option on; 28697 (0x7019): option 7019 on; others ignored. Cannot be switched off.
   Never waits: a source busy with a read or an open takes the option as that call ends. */
VQ_API void Multi_Option(int32_t option);
/* Version text "<version> <yy-mm-dd>" in the shared buffer; never NULL. */
VQ_API const char* Multi_GetDLLVersion(void);
/* Host name, comma-separated IPv4 list and error text into three buffers of >= 80 bytes;
 * 1 found, 6 a text was cut to 80 bytes, 0 failed (buffers untouched). */
VQ_API int32_t Multi_GetHostAndIPs(char* host, char* addresses, char* error);
/* Rebuilds the list of local cards; writes the comma-separated list into list (may be NULL);
 * returns the bit set of failed enumerations (1 serial, 2 USB, 4 CAN). */
VQ_API int32_t Multi_EnumerateDevices(char* list, int32_t flags);
/* Error text of the last enumeration in the shared buffer, NULL if none. */
VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void);

/* ---- B: connection ---- */
/* Opens the connection string in buf; 1 opened, 0 failed with the message in buf, 10 bad index. */
VQ_API int32_t Multi_OpenConnection(int32_t index, char* buf, uint8_t blocking);
/* As Multi_OpenConnection, in tool mode. */
VQ_API int32_t Multi_OpenConnectionTool(int32_t index, char* buf, uint8_t blocking);
/* As Multi_OpenConnection with an explicit tool flag. */
VQ_API int32_t Multi_OpenConnectionEx(int32_t index, char* buf, uint8_t blocking, uint8_t tool);
/* Closes the source's connection; a bad index does nothing. */
VQ_API void Multi_CloseConnection(int32_t index);
/* Logs in on the card with a password; mapped code, message into buf when not 1. */
VQ_API int32_t Multi_RemoteLogin(int32_t index, int32_t password, char* buf);
/* Asks the card for its connected users; mapped code, 12 not supported, 10 no device. */
VQ_API int32_t Multi_RequestConnectedUser(int32_t index);
/* Resets the card; mapped code, 12 not supported, 10 no device. */
VQ_API int32_t Multi_ResetDevice(int32_t index);

/* ---- C: reports ---- */
/* Next report line into buf (empty line = nothing there); mapped code, cut-6. */
VQ_API int32_t Multi_GetReport(int32_t index, char* buf);
/* As Multi_GetReport, also writes the report's device time in ms (-1 none) when a read was served. */
VQ_API int32_t Multi_GetReportEx(int32_t index, char* buf, int64_t* deviceMs);
/* Next report as a 512-byte record; byte 1 of the copy holds the returned code. */
VQ_API int32_t Multi_GetReportStruct(int32_t index, void* record);
/* Bytes of the card's tool channel as upper-case hexadecimal into buf; mapped code, cut-6. */
VQ_API int32_t Multi_GetToolsData(int32_t index, char* buf);

/* ---- D: commands ---- */
/* Sends len bytes of buf (1..127) as one command; on a code other than 1 the
 * (possibly rewritten) command text or message is copied back into buf. */
VQ_API int32_t Multi_SendCommand(int32_t index, char* buf, int32_t len);
/* Maximum number of pending commands (0 = no limit); 1, 10 bad index. */
VQ_API int32_t Multi_SetCommandLimit(int32_t index, int32_t limit);
/* Number of queued commands; 0 without device or for a bad index. */
VQ_API int32_t Multi_GetPendingCmdsCount(int32_t index);

/* ---- E: device queries (value of the current device; default without device or bad index) ---- */
VQ_API int32_t Multi_GetBufferAmount(int32_t index);          /* bytes in receive buffer; 0 */
VQ_API int32_t Multi_GetTransmitBufferAmount(int32_t index);  /* card transmit buffer fill; 0 */
VQ_API int32_t Multi_GetUserID(int32_t index);                /* user id 1..4; 255 */
VQ_API int32_t Multi_IsFileDevice(int32_t index);             /* 1 for replay files; 0 */
VQ_API int32_t Multi_IsSerialDevice(int32_t index);           /* 1 for a serial card; 0 */
VQ_API void* Multi_GetActualDevice(int32_t index);            /* opaque device handle; NULL */
VQ_API int32_t Multi_GetHardFeature(int32_t index);           /* 16-bit hardware feature word; 0 */
VQ_API int32_t Multi_HasFRam(int32_t index);                  /* bit 14 of the feature word; 0 */
VQ_API int32_t Multi_GetFirmwareVersion(int32_t index);       /* firmware version; -1 */
VQ_API int32_t Multi_GetSerialNumber(int32_t index);          /* serial number; -1 */
VQ_API int32_t Multi_GetDeviceStartState(int32_t index);      /* 0 unknown, 1 cold, 2 warm; 0 */

/* ---- F: settings of a source ---- */
/* '.' or ',' as decimal separator of report numbers; others ignored; 1, 10 bad index. */
VQ_API int32_t Multi_SetDecimalSeparator(int32_t index, char separator);
/* WQD mode 0..2 (values above 2 ignored); 1, 10 bad index. */
VQ_API int32_t Multi_SetWQD(int32_t index, int32_t mode);
/* Deliver 100-ms time stamps (7016); 1, 10 bad index. */
VQ_API int32_t Multi_SetSend7016(int32_t index, uint8_t send);
/* Calibration factor float-to-int (default 1000); 0 for a bad index. */
VQ_API int32_t Multi_GetCalibFactorFloatToInt(int32_t index);
/* Sets the calibration factor; 0 for a factor <= 0 (whatever the index), 1, 10 bad index. */
VQ_API int32_t Multi_SetCalibFactorFloatToInt(int32_t index, int32_t factor);
/* Writes the WQD calibration text to the card; 1 stored, 0 refused, 12 not supported, 10 no device. */
VQ_API int32_t Multi_SetWQDCalibrationData(int32_t index, const char* data);
/* Starts reading the FHR settings (answered by report 7902); 1, 0 failed, 12 not supported, 10 no device. */
VQ_API int32_t Multi_ReadFHRData(int32_t index);
/* Writes the FHR settings text to the card; 1 stored, 0 refused, 12 not supported, 10 no device. */
VQ_API int32_t Multi_SetFHRData(int32_t index, const char* data);

/* ---- G: logging and output path ---- */
/* Main log on/off with tag (NULL: the index); returns the logger's error text or NULL. */
VQ_API const char* Multi_Debug(int32_t index, uint8_t on, const char* tag);
/* As Multi_Debug; the file is kept only when an error was logged. */
VQ_API const char* Multi_Debug_ErrorOnly(int32_t index, uint8_t on, const char* tag);
/* Stream logs on/off with tag (NULL: empty tag); returns the error text or NULL. */
VQ_API const char* Multi_DebugStream(int32_t index, uint8_t on, const char* tag, uint8_t errorOnly);
/* Current main log file name, NULL if none. */
VQ_API const char* Multi_DebugGetFilename(int32_t index);
/* Report-line logging and low-level logging switches; 1, 10 bad index. */
VQ_API int32_t Multi_DebugFlags(int32_t index, uint8_t reportLog, uint8_t lowLevelLog);
/* Size limit of the main log: type 0 unlimited, 1 overwrite, 2 new file; size in bytes (0 = 20 MiB). */
VQ_API int32_t Multi_DebugLogLimit(int32_t index, int32_t limitType, int32_t size);
/* Writes text as an information line into the default log; no lock. */
VQ_API void Multi_DebugDefault(const char* text);
/* Sets the folder for logs and recordings; NULL on success, else the error text. */
VQ_API const char* Multi_SetOutputPath(int32_t index, const char* path);
/* The folder for logs and recordings, with trailing delimiter. */
VQ_API const char* Multi_GetOutputPath(int32_t index);

/* ---- H: recording ---- */
/* Records the card's received bytes to "<path><stamp>_<tag>_VQ_BinaryData.bin"; 1, 7 failed. */
VQ_API int32_t Multi_StartSaveBinaryData(int32_t index, const char* tag);
/* Stops binary recording; 1, 7 without device or not recording. */
VQ_API int32_t Multi_StopSaveBinaryData(int32_t index);
/* Records every delivered report line to "<path><stamp>_<tag>_VQ_ReportData.txt"; 1. */
VQ_API int32_t Multi_StartSaveReportData(int32_t index, const char* tag);
/* Stops report recording; 1, 0 when none was running. */
VQ_API int32_t Multi_StopSaveReportData(int32_t index);

/* ---- I: TCP data server, archive and TCP logs ---- */
/* Starts the source's data server on *port (0: any); writes the port in use; 1, 0 failed; also 0
   when archiving is on and the archive was refused: the server then runs without it, writes its
   port, and Multi_GetTcpServerError tells why. */
VQ_API int32_t Multi_StartTcpServer(int32_t index, uint16_t* port);
/* As Multi_StartTcpServer, listening on the local IPv4 address only (NULL or "": all); 1, 0 failed. */
VQ_API int32_t Multi_StartTcpServerAt(int32_t index, const char* address, uint16_t* port);
/* The data server's oldest client event not fetched yet into buf, one line: "connected <ip>:<port> <mode>"
   or "ended <ip>:<port> <mode>: <why>, <n> lines sent"; 1, 0 none (buf empty). The last 1024 are kept. */
VQ_API int32_t Multi_GetTcpServerClientEvent(int32_t index, char* buf);
/* Stops the data server; 1, 0 when it failed to stop. */
VQ_API int32_t Multi_StopTcpServer(int32_t index);
/* Last error of the data server, NULL if none. */
VQ_API const char* Multi_GetTcpServerError(int32_t index);
/* Archive of served reports on/off; 1, 0 when switched on while the running server has no
   archive (tried again first; Multi_GetTcpServerError tells why). */
VQ_API int32_t Multi_EnableArchive(int32_t index, uint8_t enable);
/* Archive folder in buf; 1, 0 with the message in buf when refused, or when the running server,
   which has no archive, cannot create it there either. */
VQ_API int32_t Multi_SetupArchive(int32_t index, char* buf);
/* Sends a log text of the given type to the data server's clients. */
VQ_API void Multi_TcpReportLog(int32_t index, const char* text, int32_t logType);
/* As Multi_TcpReportLog with a measurement time. */
VQ_API void Multi_TcpReportLogTime(int32_t index, const char* text, int32_t logType, double time);
/* Clears kept log data of a type, code and sub-code. */
VQ_API void Multi_TcpClearLogData(int32_t index, int32_t logType, int32_t code, int32_t subCode);
/* Keeps log data of a type, code and sub-code for clients that connect later. */
VQ_API void Multi_TcpSaveLogData(int32_t index, const char* text, int32_t logType, int32_t code, int32_t subCode);
/* Installs an application-data handler on the data server; mapped code, 4 no server. */
VQ_API int32_t Multi_SetTcpAppDataCallback(int32_t index, VQ_AppDataHandler handler, void* context);
/* Sends application data in buf to the TCP server; the answer comes back in buf; mapped code, cut-6. */
VQ_API int32_t Multi_TcpAppData(int32_t index, char* buf);
/* Opens a TCP log receiver for "<IP>:<Port>" in buf with a log name; message in buf when not 1. */
VQ_API int32_t Multi_OpenTcpLog(int32_t index, char* buf, const char* logName);
/* As Multi_OpenTcpLog, with time stamps in the given format. */
VQ_API int32_t Multi_OpenTcpLogTime(int32_t index, char* buf, const char* logName, const char* timeFormat);
/* As Multi_OpenTcpLogTime with a log type 0..7; unknown type: 0 and "Invalid LogType <n>". */
VQ_API int32_t Multi_OpenTcpLogType(int32_t index, char* buf, int32_t logType, const char* timeFormat);
/* As Multi_OpenTcpLogType, also with card times in the given format. */
VQ_API int32_t Multi_OpenTcpLogTypeTrv(int32_t index, char* buf, int32_t logType, const char* timeFormat,
                                       const char* cardTimeFormat);
/* Closes the TCP log receiver. */
VQ_API void Multi_CloseTcpLog(int32_t index);
/* Next line of the TCP log receiver into buf; mapped code, cut-6. */
VQ_API int32_t Multi_GetTcpLog(int32_t index, char* buf);

/* ---- J: simulator ---- */
/* FDI and WQD switches for simulators created later; no lock. */
VQ_API void Multi_ConfigSimulator(int32_t fdi, int32_t wqd);
/* Base value and standard deviation of one simulated channel; mapped code (0 no simulator). */
VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t index, int32_t channel, double base, double stddev);
/* FHR settings of the simulated card's FRAM; no lock. */
VQ_API void Multi_SimulatorFHR(VQ_FHRSettings settings);

/* ---- K: single-source family of older applications, always on source 0 ----
 * "char** var" arguments point to the caller's text variable. The library reads the
 * text it points to (NULL counts as empty, at most 1023 characters are taken) and may
 * point the variable at one of two 1025-byte buffers of its own, or set it to NULL.
 * A text handed back that way is always zero-terminated and valid until the next call
 * of this family that uses the same buffer (commands, connection strings, device lists
 * and TCP-log addresses share one, report lines, TCP-log lines and TRH messages the
 * other). The LV_ and Java_ exports take caller buffers of 1024 bytes as the Multi_
 * exports do. */
/* Version text "21.1.0 25-06-03"; a constant, never NULL. */
VQ_API const char* VQ_GetDLLVersion(void);
/* As Multi_GetUserID. */
VQ_API int32_t VQ_GetUserID(void);
/* As Multi_GetTransmitBufferAmount. */
VQ_API int32_t VQ_GetCFBufferAmount(void);
/* As Multi_SetOutputPath; the folder also becomes the one TR_Log writes into. */
VQ_API const char* VQ_SetOutputPath(const char* path);
/* Starts binary recording with no tag; 1 if it started, else 0. */
VQ_API uint8_t StartSaveBinaryData(void);
/* Stops binary recording; 1 if it was stopped, else 0. */
VQ_API uint8_t StopSaveBinaryData(void);
/* Starts report recording with no tag; the code of Multi_StartSaveReportData. */
VQ_API int32_t StartSaveReportData(void);
/* Stops report recording; 1 if one was running, else 0. */
VQ_API uint8_t StopSaveReportData(void);
/* As Multi_EnumerateDevices; *list := the device list, NULL when it is empty; returns the failure bits. */
VQ_API int32_t VQ_EnumerateDevices(char** list, int32_t flags);
/* As Multi_GetEnumerateDevicesErrorMsg. */
VQ_API const char* VQ_GetEnumerateDevicesErrorMsg(void);
/* As Multi_EnumerateDevices. */
VQ_API int32_t LV_EnumerateDevices(char* list, int32_t flags);
/* As Multi_StartTcpServer; 1 started, 0 failed; writes the port in use. */
VQ_API int32_t VQ_StartTcpServer(uint16_t* port);
/* Stops the data server; 1 when a running server failed to stop, else 0 (the reverse of Multi_StopTcpServer). */
VQ_API int32_t VQ_StopTcpServer(void);
/* As Multi_GetTcpServerError. */
VQ_API const char* VQ_GetTcpServerError(void);
/* As Multi_TcpReportLog. */
VQ_API void VQ_TcpReportLog(const char* text, int32_t logType);
/* As Multi_CloseTcpLog. */
VQ_API void VQ_CloseTcpLog(void);
/* As Multi_OpenTcpLog for the "<IP>:<Port>" in *address; when not 1, *address := the message. */
VQ_API int32_t VQ_OpenTcpLog(char** address, const char* logName);
/* As Multi_OpenTcpLog. */
VQ_API int32_t LV_OpenTcpLog(char* buf, const char* logName);
/* As Multi_GetTcpLog; *line := the line, NULL when there is none; mapped code, cut-6. */
VQ_API int32_t VQ_GetTcpLog(char** line);
/* As Multi_GetTcpLog. */
VQ_API int32_t LV_GetTcpLog(char* buf);
/* As Multi_IsFileDevice. */
VQ_API int32_t VQ_IsFileDevice(void);
/* As Multi_CloseConnection. */
VQ_API void TR_ClosePort(void);
/* As Multi_OpenConnection, not blocking. */
VQ_API int32_t LV_OpenPort(char* buf);
/* As Multi_OpenConnectionEx. */
VQ_API int32_t Java_OpenPort(char* buf, uint8_t blocking, uint8_t tool);
/* Opens the connection string in *connection, not blocking; 1 opened (variable untouched), else *connection := the message. */
VQ_API int32_t TR_OpenPort(char** connection);
/* As TR_OpenPort in blocking mode. */
VQ_API int32_t TR_OpenPortBlockingIO(char** connection);
/* The first character of *line ('.' or ',') becomes the decimal separator, WQD mode 1; *line := the next report line, NULL when empty; mapped code, cut-6. */
VQ_API int32_t TR_GetReport(char** line);
/* As TR_GetReport with WQD mode 2. */
VQ_API int32_t LE_ReadMonPha(char** line);
/* The buffer's first character becomes the decimal separator, WQD mode 1; then as Multi_GetReport. */
VQ_API int32_t LV_GetReport(char* buf);
/* As Multi_GetToolsData. */
VQ_API int32_t Java_GetToolsData(char* buf);
/* As Multi_SendCommand with len modulo 256. */
VQ_API int32_t Java_SendCommand(char* buf, int32_t len);
/* Sends the zero-terminated command in a buffer of 1024 bytes as Multi_SendCommand; a refusal text comes back in it. */
VQ_API int32_t LV_SendCommand(char* text);
/* Sends the command text in *command: 01 x stands for byte x - 1; on a serial card each of BC..BF goes out as BC, byte + 4;
 * a lone 01 at the end is dropped. As Multi_SendCommand; when not 1, *command := the refusal text. */
VQ_API int32_t TR_SendCommand(char** command);
/* As Multi_GetPendingCmdsCount. */
VQ_API int32_t VQ_GetPendingCmdsCount(void);
/* As Multi_SetCommandLimit. */
VQ_API int32_t VQ_SetCommandLimit(int32_t limit);
/* Main log on/off as Multi_Debug with the source's own tag; the answer is kept, not returned. */
VQ_API void TR_Debug(uint8_t on);
/* As Multi_Debug with the source's own tag. */
VQ_API const char* VQ_Debug(uint8_t on);
/* -1: the default log off; else on, into "<folder>TR_DLL_LOG_<d>.txt" (d: first hexadecimal digit of number;
 * folder: the one VQ_SetOutputPath set, else the host program's). */
VQ_API void TR_Log(int32_t number);
/* As Multi_DebugFlags. */
VQ_API int32_t TR_DebugFlags(uint8_t reportLog, uint8_t lowLevelLog);
/* As Multi_DebugLogLimit. */
VQ_API int32_t TR_DebugLogLimit(int32_t limitType, int32_t size);
/* Host name, comma-separated IPv4 list and error text into three buffers of >= 80 bytes, all three
 * written (each cut to 79 characters and terminated) whatever the outcome; 1 found, 0 failed. */
VQ_API int32_t VQ_GetHostAndIPs(char* host, char* addresses, char* error);
/* Reads a message of a TRH card from source 0; the first character of *text is the decimal separator.
 * *text := "<label>[;<count>,<fraction>]..." when a message completed, NULL otherwise (also without a device);
 * 1, or 0 with *text := "ProcessTRH: Error in ReadChar" when the read failed. */
VQ_API int32_t TR_GetTRH(char** text);

#ifdef __cplusplus
}
#endif

#endif /* VQ_LIBRARY_64_H */

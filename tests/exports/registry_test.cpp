// The registry and the conventions every export shares: source indices, bad-index
// answers, defaults without a device, text buffers.
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "emulators/fake_system_root.hpp"
#include "emulators/test_environment.hpp"
#include "export_test.hpp"

// A system without any card or serial port, whatever this machine has, for the tests that
// depend on the lookup finding nothing. Where the enumeration asks the system itself instead
// of reading a folder tree (Windows), its ports stay: Lookup() names the text the library
// then answers for a name it does not know.
struct TNoLocalDevices {
  // Fake system root that the environment variable points at for as long as this object lives; a
  // test creates it before its first call that looks for devices.
  vq::test::TFakeSystemRoot root;
  TNoLocalDevices() { vq::test::SetTestEnvironment("VQ_SYSTEM_ROOT", root.Root()); }
  ~TNoLocalDevices() { vq::test::SetTestEnvironment("VQ_SYSTEM_ROOT", ""); }
  // Enumerates with flags 255 and returns the list up to its first NUL; empty means nothing was
  // found.
  static std::string Listed(TestApi& api) {
    char list[2048] = {};
    api.Multi_EnumerateDevices(list, 255);
    return list;
  }
  static std::string Lookup(TestApi& api, const std::string& name) {
    // The expected answer for opening an unknown device depends on whether the enumeration still
    // lists something.
    return Listed(api).empty() ? "No V+Q Devices found" : "V+Q Device " + name + " not found";
  }
};

TEST_F(ExportTest, FreshLibraryHasOnlySourceZeroAndNewSourcesCountUp) {
  // GetUserID answers 255 on source 0, its default without a device, while SetWQD on source 1
  // answers 10, the bad-index code.
  EXPECT_EQ(api.Multi_GetUserID(0), 255);   // source 0 exists
  EXPECT_EQ(api.Multi_SetWQD(1, 0), 10);    // source 1 does not yet
  // New sources get the next index in turn, so after two calls index 2 is valid and 3 is not.
  EXPECT_EQ(api.CreateMultiSource(), 1);
  EXPECT_EQ(api.CreateMultiSource(), 2);
  EXPECT_EQ(api.Multi_SetWQD(2, 0), 1);
  EXPECT_EQ(api.Multi_SetWQD(3, 0), 10);
}

TEST_F(ExportTest, VersionTextIsVersionBlankBuildDate) {
  // The version text must match exactly.
  EXPECT_STREQ(api.Multi_GetDLLVersion(), "21.1.0 25-06-03");
}

// Every export with a text channel answers a bad index with 10 and the same text.
TEST_F(ExportTest, BadIndexAnswersWithCodeTenAndText) {
  // Each case pairs an export's name with a call taking the index and the text buffer.
  struct Case {
    const char* name;
    std::function<int32_t(int32_t, char*)> call;
  };
  const std::vector<Case> cases = {
      {"OpenConnection", [&](int32_t i, char* b) { return api.Multi_OpenConnection(i, b, 0); }},
      {"OpenConnectionTool", [&](int32_t i, char* b) { return api.Multi_OpenConnectionTool(i, b, 0); }},
      {"OpenConnectionEx", [&](int32_t i, char* b) { return api.Multi_OpenConnectionEx(i, b, 0, 1); }},
      {"RemoteLogin", [&](int32_t i, char* b) { return api.Multi_RemoteLogin(i, 1234, b); }},
      {"GetReport", [&](int32_t i, char* b) { return api.Multi_GetReport(i, b); }},
      {"GetReportEx", [&](int32_t i, char* b) { int64_t ms = 0; return api.Multi_GetReportEx(i, b, &ms); }},
      {"GetToolsData", [&](int32_t i, char* b) { return api.Multi_GetToolsData(i, b); }},
      {"SendCommand", [&](int32_t i, char* b) { b[0] = 0x01; return api.Multi_SendCommand(i, b, 1); }},
      {"SetupArchive", [&](int32_t i, char* b) { return api.Multi_SetupArchive(i, b); }},
      {"TcpAppData", [&](int32_t i, char* b) { return api.Multi_TcpAppData(i, b); }},
      {"OpenTcpLog", [&](int32_t i, char* b) { return api.Multi_OpenTcpLog(i, b, "X"); }},
      {"OpenTcpLogTime", [&](int32_t i, char* b) { return api.Multi_OpenTcpLogTime(i, b, "X", "hh:nn"); }},
      {"OpenTcpLogType", [&](int32_t i, char* b) { return api.Multi_OpenTcpLogType(i, b, 0, nullptr); }},
      {"OpenTcpLogTypeTrv", [&](int32_t i, char* b) { return api.Multi_OpenTcpLogTypeTrv(i, b, 7, nullptr, nullptr); }},
      {"GetTcpLog", [&](int32_t i, char* b) { return api.Multi_GetTcpLog(i, b); }},
      {"GetTcpServerClientEvent", [&](int32_t i, char* b) { return api.Multi_GetTcpServerClientEvent(i, b); }},
  };
  for (const auto& c : cases) {
    // With only source 0 present, both -1 and 7 are out of range.
    for (int32_t index : {-1, 7}) {
      // Refilling buf before every call means the expected text cannot be a leftover from the
      // previous case.
      Put("COM3:9600");
      EXPECT_EQ(c.call(index, buf), 10) << c.name << " " << index;
      // The text names the index as given, e.g. "Source-ID -1 not found".
      EXPECT_EQ(Text(), "Source-ID " + std::to_string(index) + " not found") << c.name;
    }
  }
}

TEST_F(ExportTest, BadIndexOnTextPointerExportsGivesTheTextInTheSharedBuffer) {
  // These exports answer with a text pointer instead of a code; a null return is what they give on
  // success (SetOutputPath and Debug are checked for nullptr elsewhere in this file), so a bad
  // index must give a non-null pointer.
  const std::vector<std::function<const char*()>> calls = {
      [&] { return api.Multi_Debug(5, 1, "x"); },
      [&] { return api.Multi_Debug_ErrorOnly(5, 1, nullptr); },
      [&] { return api.Multi_DebugStream(5, 1, nullptr, 0); },
      [&] { return api.Multi_DebugGetFilename(5); },
      [&] { return api.Multi_SetOutputPath(5, "/tmp"); },
      [&] { return api.Multi_GetOutputPath(5); },
      [&] { return api.Multi_GetTcpServerError(5); },
  };
  for (const auto& call : calls) {
    const char* text = call();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Source-ID 5 not found");
  }
}

// Queries answer a bad index and a source without device with the same default.
TEST_F(ExportTest, QueriesWithoutDeviceAndWithBadIndexGiveTheirDefaults) {
  struct Case {
    const char* name;
    std::function<int32_t(int32_t)> call;
    int32_t expected;
  };
  // Each query is called on source 0, which exists but has no device, and on the bad indices -1
  // and 5; all three must give the same default.
  const std::vector<Case> cases = {
      {"GetBufferAmount", api.Multi_GetBufferAmount, 0},
      {"GetTransmitBufferAmount", api.Multi_GetTransmitBufferAmount, 0},
      {"GetUserID", api.Multi_GetUserID, 255},
      {"IsFileDevice", api.Multi_IsFileDevice, 0},
      {"IsSerialDevice", api.Multi_IsSerialDevice, 0},
      {"GetHardFeature", api.Multi_GetHardFeature, 0},
      {"HasFRam", api.Multi_HasFRam, 0},
      {"GetFirmwareVersion", api.Multi_GetFirmwareVersion, -1},
      {"GetSerialNumber", api.Multi_GetSerialNumber, -1},
      {"GetDeviceStartState", api.Multi_GetDeviceStartState, 0},
      {"GetPendingCmdsCount", api.Multi_GetPendingCmdsCount, 0},
      {"GetCalibFactorFloatToInt(bad only)", [&](int32_t i) { return i == 0 ? 0 : api.Multi_GetCalibFactorFloatToInt(i); }, 0},
  };
  for (const auto& c : cases)
    for (int32_t index : {0, -1, 5}) EXPECT_EQ(c.call(index), c.expected) << c.name << " index " << index;
  // The device pointer is null both for the deviceless source 0 and for the bad index 9.
  EXPECT_EQ(api.Multi_GetActualDevice(0), nullptr);
  EXPECT_EQ(api.Multi_GetActualDevice(9), nullptr);
}

// Without a device nothing may claim a success that did not happen.
TEST_F(ExportTest, SourceWithoutDeviceRefusesDeviceWork) {
  // Guard object: no card or serial port is found for as long as it lives.
  TNoLocalDevices noDevices;
  // Deviceless answers differ per export: 7 with "No connection", 11 for commands, 10 for the
  // device operations, 4 for TCP app data, and 0 for the simulator channel setup.
  EXPECT_EQ(api.Multi_GetToolsData(0, buf), 7);
  EXPECT_EQ(Text(), "No connection");

  buf[0] = 0x01;
  buf[1] = 0x7F;
  EXPECT_EQ(api.Multi_SendCommand(0, buf, 2), 11);
  // The refused command appears in the text as its bytes in hex, 0x01 and 0x7F giving "017F".
  EXPECT_EQ(Text(), "No connection, Command ignored: 017F");

  EXPECT_EQ(api.Multi_RequestConnectedUser(0), 10);
  EXPECT_EQ(api.Multi_ResetDevice(0), 10);
  EXPECT_EQ(api.Multi_SetWQDCalibrationData(0, "1;2"), 10);
  EXPECT_EQ(api.Multi_ReadFHRData(0), 10);
  EXPECT_EQ(api.Multi_SetFHRData(0, "1;2;1"), 10);
  EXPECT_EQ(api.Multi_StartSaveBinaryData(0, "x"), 7);
  EXPECT_EQ(api.Multi_StopSaveBinaryData(0), 7);
  EXPECT_EQ(api.Multi_ConfigSimulatorChannel(0, 1, 10.0, 0.1), 0);

  Put("hello");
  EXPECT_EQ(api.Multi_TcpAppData(0, buf), 4);
  EXPECT_EQ(Text(), "No TCP-Server connection");

  Put("COM99:9600");
  // Opening an unknown port fails with 0 and the lookup text; the source stays without a device.
  EXPECT_EQ(api.Multi_OpenConnection(0, buf, 0), 0);
  EXPECT_EQ(Text(), TNoLocalDevices::Lookup(api, "COM99:9600"));
  EXPECT_EQ(api.Multi_RemoteLogin(0, 42, buf), 11);
  // Only the prefix is compared: rfind at position 0 returns 0 exactly when the text starts with
  // it.
  EXPECT_EQ(std::string(buf).rfind("No connection, Command ignored: 8512", 0), 0u) << buf;
}

TEST_F(ExportTest, SendCommandChecksTheLengthBeforeTheIndex) {
  // Lengths 0, 128 and -3 lie outside 1..127; the same answer 11 on the valid index 0 and the bad
  // index 99 shows the length is checked first.
  for (int32_t len : {0, 128, -3}) {
    for (int32_t index : {0, 99}) {
      Put("abc");
      EXPECT_EQ(api.Multi_SendCommand(index, buf, len), 11);
      EXPECT_EQ(Text(), "Invalid command length = " + std::to_string(len) + ", valid: 1..127");
    }
  }
}

TEST_F(ExportTest, CalibrationFactorRefusesZeroWhateverTheIndex) {
  // A zero or negative factor answers 0 even on the bad index 77, while a positive one on 77
  // reaches the index check and answers 10.
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(0, 0), 0);
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(77, 0), 0);
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(77, -5), 0);
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(77, 5), 10);
  // The default factor on source 0 is 1000; a positive factor is accepted with 1 and read back
  // unchanged.
  EXPECT_EQ(api.Multi_GetCalibFactorFloatToInt(0), 1000);
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(0, 250), 1);
  EXPECT_EQ(api.Multi_GetCalibFactorFloatToInt(0), 250);
}

TEST_F(ExportTest, TcpLogTypeIsCheckedBeforeTheIndexAndAddressChecksRunInOrder) {
  Put("10.0.0.1:5000");
  // LogTypes 8 and -1 are refused on index 99 with the LogType text, so the type check comes
  // before the index check.
  EXPECT_EQ(api.Multi_OpenTcpLogType(99, buf, 8, nullptr), 0);
  EXPECT_EQ(Text(), "Invalid LogType 8");
  EXPECT_EQ(api.Multi_OpenTcpLogTypeTrv(99, buf, -1, nullptr, nullptr), 0);
  EXPECT_EQ(Text(), "Invalid LogType -1");

  struct Case {
    const char* address;
    const char* message;
  };
  // Each address fails exactly one further check, in order: no port, three-part IP, octet above
  // 255, port with a non-digit.
  const Case cases[] = {
      {"10.0.0.1", "Invalid <IP>:<Port>=10.0.0.1"},
      {"1.2.3:80", "Invalid <IP>:<Port>=1.2.3:80"},
      {"10.0.0.300:5000", "Invalid IP address=10.0.0.300:5000"},
      {"10.0.0.1:50x0", "Invalid port number=10.0.0.1:50x0"},
  };
  for (const auto& c : cases) {
    Put(c.address);
    EXPECT_EQ(api.Multi_OpenTcpLog(0, buf, "PHASELOG"), 0) << c.address;
    EXPECT_EQ(Text(), c.message);
  }
  Put("10.0.0.1:5000");
  // With a valid address, the time format string is checked last.
  EXPECT_EQ(api.Multi_OpenTcpLogTime(0, buf, "PHASELOG", "qqq"), 0);
  EXPECT_EQ(Text(), "Invalid time format string=qqq");
}

TEST_F(ExportTest, SettingsAnswerOneAndBadIndexTen) {
  EXPECT_EQ(api.Multi_SetDecimalSeparator(0, ','), 1);
  // ';' is accepted as a decimal separator just like ','.
  EXPECT_EQ(api.Multi_SetDecimalSeparator(0, ';'), 1);
  EXPECT_EQ(api.Multi_SetWQD(0, 3), 1);
  EXPECT_EQ(api.Multi_SetSend7016(0, 1), 1);
  EXPECT_EQ(api.Multi_SetCommandLimit(0, 4), 1);
  EXPECT_EQ(api.Multi_DebugFlags(0, 1, 0), 1);
  EXPECT_EQ(api.Multi_DebugLogLimit(0, 1, 0), 1);
  EXPECT_EQ(api.Multi_EnableArchive(0, 1), 1);
  // Only source 0 exists here, so -1 and 3 are both bad indices.
  for (int32_t bad : {-1, 3}) {
    EXPECT_EQ(api.Multi_SetDecimalSeparator(bad, ','), 10);
    EXPECT_EQ(api.Multi_SetWQD(bad, 1), 10);
    EXPECT_EQ(api.Multi_SetSend7016(bad, 1), 10);
    EXPECT_EQ(api.Multi_SetCommandLimit(bad, 1), 10);
    EXPECT_EQ(api.Multi_DebugFlags(bad, 1, 1), 10);
    EXPECT_EQ(api.Multi_DebugLogLimit(bad, 1, 1), 10);
    EXPECT_EQ(api.Multi_EnableArchive(bad, 1), 10);
    EXPECT_EQ(api.Multi_StartSaveReportData(bad, "x"), 10);
    EXPECT_EQ(api.Multi_StopSaveReportData(bad), 10);
    EXPECT_EQ(api.Multi_StartTcpServer(bad, nullptr), 10);
    EXPECT_EQ(api.Multi_StartTcpServerAt(bad, "127.0.0.1", nullptr), 10);
    EXPECT_EQ(api.Multi_StopTcpServer(bad), 10);
    EXPECT_EQ(api.Multi_RequestConnectedUser(bad), 10);
    EXPECT_EQ(api.Multi_ResetDevice(bad), 10);
  }
  // Exports without a result stay quiet for a bad index.
  api.Multi_CloseConnection(42);
  api.Multi_TcpReportLog(42, "x", 0);
  api.Multi_CloseTcpLog(42);
}

TEST_F(ExportTest, HostAndAddressesComeFromThePlatform) {
  // err starts as "x" so the test shows the call clears it on success.
  char host[80] = {}, ips[80] = {}, err[80] = {'x', 0};
  const int32_t r = api.Multi_GetHostAndIPs(host, ips, err);
  // Either 1 or 6 is accepted as the answer.
  ASSERT_TRUE(r == 1 || r == 6) << r;
  EXPECT_GT(strnlen(host, 80), 0u);
  const std::string list(ips, strnlen(ips, 80));
  EXPECT_FALSE(list.empty());
  EXPECT_NE(list.back(), ',');
  // The address list may hold only digits, dots and commas, and must not end with a comma.
  for (char c : list) EXPECT_TRUE((c >= '0' && c <= '9') || c == '.' || c == ',') << list;
  EXPECT_EQ(err[0], '\0');
}

// A system without cards is no failure: an empty list, no error text, and the caller's
// buffer holds the empty list rather than what it held before.
TEST_F(ExportTest, EnumerationOfASystemWithoutCardsIsAnEmptySuccess) {
  TNoLocalDevices noDevices;
  // The test skips where the enumeration still lists ports, since the fake root cannot hide them
  // there.
  if (!TNoLocalDevices::Listed(api).empty()) GTEST_SKIP() << "this system's enumeration asks the system itself";
  for (const int32_t flags : {0, 1, 2, 4, 255}) {
    // "old" is put into buf first so that an empty result proves the call overwrote the caller's
    // buffer.
    Put("old");
    EXPECT_EQ(api.Multi_EnumerateDevices(buf, flags), 0) << flags;
    EXPECT_EQ(Text(), "") << flags;
    EXPECT_EQ(api.Multi_GetEnumerateDevicesErrorMsg(), nullptr) << flags;
  }
}

TEST_F(ExportTest, OptionsReachExistingAndLaterSources) {
  const auto dir = ScratchFolder();
  // Source 1 is created before the option is set, so the option must reach a source that already
  // exists.
  ASSERT_EQ(api.CreateMultiSource(), 1);
  ASSERT_EQ(api.Multi_SetOutputPath(1, dir.string().c_str()), nullptr);
  ASSERT_EQ(api.Multi_Debug(1, 1, "opt"), nullptr);
  api.Multi_Option(1);  // unknown: nothing happens
  api.Multi_Option(0x7019);
  // Turning debugging off before reading lets the log be read as written.
  api.Multi_Debug(1, 0, nullptr);
  const std::string log = ReadFile(dir / "VQ_DLL_LOG_opt.txt");
  EXPECT_TRUE(Contains(log, "TSourceItem[1].SetOpt7019=True")) << log;
  // A second search starting after the first hit must find nothing, so the option line appears
  // exactly once.
  EXPECT_EQ(log.find("SetOpt7019", log.find("SetOpt7019") + 1), std::string::npos) << "logged once";
}

// Format errors reach the caller with the connection string appended.
TEST_F(ExportTest, OpenAnswersFormatErrorsWithTheConnectionString) {
  TNoLocalDevices noDevices;
  // Each connection string fails parsing, and the answer appends the string as given; the COM case
  // depends on what the enumeration lists.
  const std::pair<std::string, std::string> cases[] = {
      {":5000", "Invalid connection string: :5000"},
      {"CAN:DIZIDG", "Invalid CAN address: CAN:DIZIDG"},
      {"CAN:DIZID3 CHANNEL4", "Invalid CAN address: CAN:DIZID3 CHANNEL4"},
      {"TCP:1.2.3:80", "Invalid TCP-Server address: TCP:1.2.3:80"},
      {"ARCHIVE:10.0.0.1:6000", "TCP-Archive StartTime missing: ARCHIVE:10.0.0.1:6000"},
      {"ARCHIVE:10.0.0.1:6000 x", "Invalid TCP-Archive StartTime: ARCHIVE:10.0.0.1:6000 x"},
      {"COM99:9600", TNoLocalDevices::Lookup(api, "COM99:9600")},
  };
  for (const auto& [text, message] : cases) {
    Put(text);
    EXPECT_EQ(api.Multi_OpenConnection(0, buf, 0), 0) << text;
    EXPECT_EQ(Text(), message);
  }
}

// An application that polled from its own thread and unloads the library must get a
// fresh library at the next load, with nothing of the old one left running.
TEST(LibraryReload, UnloadAfterPollingFromTheLoadingThreadGivesAFreshLibrary) {
  // Uses its own TestApi rather than the fixture so it can unload and load the library inside the
  // test.
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  ASSERT_EQ(api.CreateMultiSource(), 1);
  char line[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  ASSERT_EQ(api.Multi_OpenConnection(0, line, 0), 1) << line;
  // Polls 100 times from the thread that loaded the library before unloading.
  for (int i = 0; i < 100; ++i) api.Multi_GetReport(0, line);
  api.Unload();
  ASSERT_NO_FATAL_FAILURE(api.Load());
  // A fresh library has only source 0, so the first new source must be index 1 again.
  EXPECT_EQ(api.CreateMultiSource(), 1) << "the old library stayed loaded";
}

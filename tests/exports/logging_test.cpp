// Logs, output path and report recording as an application drives them.
#include <filesystem>

#include "platform/platform.hpp"
#include "test_support.hpp"
#include "export_test.hpp"

namespace fs = std::filesystem;

// Setting the path once without and once with a trailing "/" and comparing both read-backs shows
// that the library adds exactly one delimiter itself. A nullptr result means the path was
// accepted.
TEST_F(ExportTest, OutputPathWithAndWithoutTrailingDelimiterIsTheSame) {
  const auto dir = ScratchFolder();
  const std::string plain = (dir / "logs").string();
  EXPECT_EQ(api.Multi_SetOutputPath(0, plain.c_str()), nullptr);
  const std::string first = api.Multi_GetOutputPath(0);
  EXPECT_EQ(api.Multi_SetOutputPath(0, (plain + "/").c_str()), nullptr);
  EXPECT_EQ(api.Multi_GetOutputPath(0), first);
  EXPECT_EQ(first, plain + vq::platform::PathDelimiter());
  EXPECT_TRUE(fs::is_directory(plain)) << "missing folders are created";
  EXPECT_FALSE(fs::exists(dir / "logs" / "test.txt")) << "the write probe is removed";
}

TEST_F(ExportTest, UnusableOutputPathIsRefusedAndTheOldPathKept) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  const std::string before = api.Multi_GetOutputPath(0);
  // A folder below a plain file can never be created.
  std::ofstream(dir / "plainfile") << "x";
  // "plainfile" is a regular file, so no folder "sub" can ever be made below it, and the call must
  // fail whatever the permissions.
  const std::string bad = (dir / "plainfile" / "sub").string();
  const char* message = api.Multi_SetOutputPath(0, bad.c_str());
  ASSERT_NE(message, nullptr);
  // rfind with position 0 can only return 0 when the message starts with the text, so this is a
  // prefix check on "Invalid path(" plus the path as the library ends it, with its delimiter.
  EXPECT_EQ(std::string(message).rfind("Invalid path(" + bad + vq::platform::PathDelimiter() + ")", 0), 0u) << message;
  EXPECT_EQ(api.Multi_GetOutputPath(0), before);
}

TEST_F(ExportTest, DebugLogGoesToTheOutputPathWithTheDocumentedLayout) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  // With no tag the file name takes the source index, giving VQ_DLL_LOG_0.txt for source 0.
  EXPECT_EQ(api.Multi_Debug(0, 1, nullptr), nullptr) << "a null tag uses the index";
  const std::string file = (dir / "VQ_DLL_LOG_0.txt").string();
  ASSERT_NE(api.Multi_DebugGetFilename(0), nullptr);
  EXPECT_EQ(std::string(api.Multi_DebugGetFilename(0)), file);
  // The flags change only after the log is open, so the opening line shows both flags False and
  // this call writes its own lines.
  api.Multi_DebugFlags(0, 1, 0);
  api.Multi_DebugDefault("hello from the application");
  api.Multi_Debug(0, 0, nullptr);
  // The file is read only after this close, so the closing line is already written.
  EXPECT_EQ(api.Multi_DebugGetFilename(0), nullptr);

  const std::string log = ReadFile(file);
  EXPECT_TRUE(Contains(log, "Log file opened: " + file));
  EXPECT_TRUE(Contains(log, "VQ-DLL Version: 21.1.0 25-06-03, ReportLog=False, LowLevelLog=False"));
  EXPECT_TRUE(Contains(log, "Multi_DebugFlags(0): ReportLog=True, LowLevelLog=False"));
  EXPECT_TRUE(Contains(log, "TSourceItem[0].SetReportLog=True"));
  EXPECT_TRUE(Contains(log, "hello from the application\r\n"));
  EXPECT_TRUE(Contains(log, "Log file closed, "));
}

TEST_F(ExportTest, ErrorOnlyLogIsRemovedWithoutErrorsAndKeptWithOne) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  // An error-only log is removed on close when nothing but information went into it. The first
  // half checks that, and the second half makes an error so the file stays.
  ASSERT_EQ(api.Multi_Debug_ErrorOnly(0, 1, "quiet"), nullptr);
  api.Multi_DebugDefault("only information");
  api.Multi_Debug_ErrorOnly(0, 0, "quiet");
  EXPECT_FALSE(fs::exists(dir / "VQ_DLL_LOG_quiet.txt"));

  ASSERT_EQ(api.Multi_Debug_ErrorOnly(0, 1, "loud"), nullptr);
  EXPECT_EQ(api.Multi_SetCalibFactorFloatToInt(0, 1000), 1);
  Put("COM9:9600");
  // The result is ignored; only the error it writes into the "loud" log matters.
  api.Multi_OpenConnection(0, buf, 0);  // fails and logs an error
  api.Multi_Debug_ErrorOnly(0, 0, "loud");
  EXPECT_TRUE(Contains(ReadFile(dir / "VQ_DLL_LOG_loud.txt"), "ERROR: "));
}

TEST_F(ExportTest, LogThatCannotBeCreatedReportsItsFileName) {
  const auto dir = ScratchFolder();
  // The folder is accepted and created here and then deleted. The log's file therefore cannot be
  // made, and the error names the full path with the tag.
  ASSERT_EQ(api.Multi_SetOutputPath(0, (dir / "gone").string().c_str()), nullptr);
  fs::remove_all(dir / "gone");
  const char* error = api.Multi_Debug(0, 1, "x");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error), "Logfile not created: " + (dir / "gone" / "VQ_DLL_LOG_x.txt").string());
}

TEST_F(ExportTest, StreamLogsOpenAndCloseTogether) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  EXPECT_EQ(api.Multi_DebugStream(0, 1, "s", 0), nullptr);
  bool stream = false, streamDbg = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The names carry a time stamp after the tag, so only their prefixes can be matched.
    stream = stream || name.rfind("VQ_Stream_LOG_s_", 0) == 0;
    streamDbg = streamDbg || name.rfind("VQ_StreamDbg_LOG_s_", 0) == 0;
  }
  EXPECT_TRUE(stream && streamDbg) << "logCreateNew files carry a time stamp";
  api.Multi_DebugStream(0, 0, nullptr, 0);
}

TEST_F(ExportTest, ReportRecordingStartsStopsAndRefusesASecondStop) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  // Stopping when nothing records answers 0. The first stop after a start answers 1, and a second
  // stop answers 0 again.
  EXPECT_EQ(api.Multi_StopSaveReportData(0), 0);
  EXPECT_EQ(api.Multi_StartSaveReportData(0, "rec"), 1);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The size check keeps substr(15) from throwing on short names; the first 15 characters of a
    // recording's name are skipped and the rest must match exactly.
    if (name.size() > 20 && name.substr(15) == "_rec_VQ_ReportData.txt") ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(api.Multi_StopSaveReportData(0), 1);
  EXPECT_EQ(api.Multi_StopSaveReportData(0), 0);
}

TEST_F(ExportTest, ReportRecordingIntoAVanishedFolderFails) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, (dir / "gone").string().c_str()), nullptr);
  fs::remove_all(dir / "gone");
  // Start answers 7 when the output folder is gone, and nothing is left recording, so the stop
  // that follows answers 0.
  EXPECT_EQ(api.Multi_StartSaveReportData(0, "rec"), 7);
  EXPECT_EQ(api.Multi_StopSaveReportData(0), 0);
}

TEST_F(ExportTest, UnloadWritesTheFinalisationLinesInOrder) {
  const auto dir = ScratchFolder();
  ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  ASSERT_EQ(api.Multi_Debug(0, 1, "unload"), nullptr);
  // The added source makes two in the list, which the "count=2" line expects. Unload runs the
  // finalisation while the log is still open.
  api.CreateMultiSource();
  api.Unload();
  const std::string log = ReadFile(dir / "VQ_DLL_LOG_unload.txt");
  const auto a = log.find("VQ_TRP_Routinen.Finalization 1: StopSaveReportData");
  const auto b = log.find("VQ_TRP_Routinen.Finalization 2: FreeSplash");
  const auto c = log.find("TMultiList.Destroy, count=2");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  // find returns the first position of each line, so these comparisons prove the order in which
  // the three lines were written.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

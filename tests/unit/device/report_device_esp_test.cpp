// The transmit-report path of ptESP cards: FPGA counter supervision, generated stamps,
// heartbeats, overflows, version reports, records; and replay files of every kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "transport/replay/file_device.hpp"
#include "report_device_support.hpp"

namespace vq {
namespace {

using namespace vq::test;

// Interval codes of the measurement reports. As the sequence cases show, each one becomes the high
// byte of the report code: k10ms gives 0x0300, k100ms gives 0x0600 and k1s gives 0x0900.
constexpr std::uint8_t k10ms = 0x03, k100ms = 0x06, k1s = 0x09;

// One parameterised case: the TRV reports fed after a version report of firmware 1.<minor>, and
// what the report device must deliver for them.
struct TEspSequence {
  const char* name;
  int minor;  // firmware 1.<minor>: 10 = interval start mode with generated stamps, 14 = end mode
  std::vector<std::string> reports;
  std::vector<std::uint16_t> codes;  // after the version report
  std::string errorText = {};        // text of the 7FF4 report, if one is expected
  // Expected card transmit-buffer overflow count in the device statistics once the sequence has
  // been read.
  std::int64_t overflows = 0;
};

class EspSequences : public ::testing::TestWithParam<TEspSequence> {};

// A version report is fed first because measurements before any version are dropped. The first
// output must be that version report, and everything after it must match the expected codes, 7FF4
// text and overflow count.
TEST_P(EspSequences, DeliverTheDocumentedReports) {
  const TEspSequence& c = GetParam();
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.Feed(TrvVersion(c.minor));
  for (const auto& r : c.reports) dev.Feed(r);
  const auto out = Drain(rd);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(CodeOf(out[0].Report), kCodeVersion);
  // The codes after the version report are compared as one list, so a missing or extra generated
  // stamp or error report fails the case.
  const std::vector<TReadResult> rest(out.begin() + 1, out.end());
  EXPECT_EQ(Codes(rest), c.codes);
  for (const auto& r : rest)
    if (CodeOf(r.Report) == 0x7FF4) {
      EXPECT_EQ(r.Report.substr(2), c.errorText);
    }
  EXPECT_EQ(dev.GetStatistics().FTBufferStat.FOverflowCount, c.overflows);
}

// Traced cases. In start mode (10) the 10 ms counter wraps at 20000, so 19990 followed by 0 is on
// time; 0 lies on a 100 ms boundary and adds a generated 0x7016 stamp. 19990 followed by 10
// expected 0 and gives 7FF4. In end mode (14) counters sit at 9, 19, 29, so 9 followed by 39
// expected 19. After a rejected stamp, an overflow or a cleared buffer, the next counter is not
// checked against the last, so 59 after 9 passes.
INSTANTIATE_TEST_SUITE_P(
    ReportDevice, EspSequences,
    ::testing::Values(
        TEspSequence{"CounterWrapsAt20000", 10, {TrvMeasurement(k10ms, 19990), TrvMeasurement(k10ms, 0)},
                     {0x0300, 0x7016, 0x0300}},
        TEspSequence{"SkippedIntervalAcrossTheWrap", 10, {TrvMeasurement(k10ms, 19990), TrvMeasurement(k10ms, 10)},
                     {0x0300, 0x7FF4, 0x0300}, "FPGA time Error, expected=0 found=10"},
        TEspSequence{"FirstMeasurementOffTheGrid", 10, {TrvMeasurement(k10ms, 105)}, {0x7FF4, 0x0300},
                     "FPGA time Error, expected=100 found=105"},
        TEspSequence{"OldFirmwareGetsGeneratedStamps", 10, {TrvMeasurement(k100ms, 200)}, {0x7016, 0x0600}},
        TEspSequence{"SkippedIntervalInEndMode", 14, {TrvMeasurement(k10ms, 9), TrvMeasurement(k10ms, 39)},
                     {0x0300, 0x7FF4, 0x0300}, "FPGA time Error, expected=19 found=39"},
        TEspSequence{"RejectedStampRestartsTheChecks", 14,
                     {TrvMeasurement(k10ms, 9), TrvStamp(7, 50), TrvMeasurement(k10ms, 39)}, {0x0300, 0x0300}},
        TEspSequence{"CardBufferOverflowCountsOnceAndRestartsTheChecks", 14,
                     {TrvMeasurement(k10ms, 9), TrvStatus(kStatusTransmitBufferOverflow),
                      TrvMessage(kCodeTransmitBufferOverflow, "Transmit Buffer Overflow"), TrvMeasurement(k10ms, 59)},
                     {0x0300, 0x7FF2, 0x0300}, "", 1},
        TEspSequence{"ClearedCardBufferRestartsTheChecks", 14,
                     {TrvMeasurement(k10ms, 9), TrvStatus(kStatusBufferCleared), TrvMeasurement(k10ms, 59)},
                     {0x0300, kCodeBufferCleared, 0x0300}},
        TEspSequence{"JunkBeforeAReportIsSkipped", 14, {"TRV2\xEE" + std::string(40, 'x'), TrvMeasurement(k10ms, 9)},
                     {0x0300}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReportDeviceESP, MeasurementsBeforeAnyVersionAreDropped) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.Feed(TrvMeasurement(k1s, 999) + TrvStamp(10));
  // Only the time stamp comes out. The 1 s measurement with counter 999 is dropped because no
  // version report has arrived yet.
  EXPECT_EQ(Codes(Drain(rd)), std::vector<std::uint16_t>{kCodeTimeStamp100ms});
}

TEST(ReportDeviceESP, VersionReportSetsTheIdentityOncePerVersionCommand) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 3, &clock);
  TVQ_DeviceInfoList known;
  rd.SetDeviceInfoList(&known);
  rd.SendCommand("\x01");
  // Two version reports after one version command give a single output. Its text sets the
  // identity: serial 0012AB34, user 2, and firmware 1.10 read as number 110. The IP address is
  // stored in the device-info list under that serial.
  dev.Feed(TrvVersion(10) + TrvVersion(10));
  auto out = Drain(rd);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Report.substr(2),
            "VERSION TRV-24 / # 0012AB34 User 2 / VQESP-1.10 2023-05-01 / HW: 230105.0A / IP: 192.168.0.1");
  EXPECT_EQ(dev.GetSerialNumberValue(), 0x0012AB34);
  EXPECT_EQ(dev.UserID(), 2);
  EXPECT_EQ(dev.Card().FirmwareVersionNumber(), 110);
  EXPECT_EQ(rd.GetFWVersionNumberString(), "1.10");
  TVQ_DeviceInfo info(0, ptUnknown, 0);
  ASSERT_TRUE(known.GetInfo(0x0012AB34, info));
  EXPECT_EQ(info.FIPAddress, "192.168.0.1");

  // An unreadable version text is dropped and asked for again.
  rd.SendCommand("\x81");
  dev.written.clear();
  dev.Feed(TrvMessage(kCodeVersion, "garbage"));
  EXPECT_TRUE(Drain(rd).empty());
  EXPECT_EQ(dev.written, std::vector<std::string>{"\x01"});
}

TEST(ReportDeviceESP, VersionReportRemovesAQueuedVersionCommand) {
  ManualClock clock;
  // The false flag leaves the card without its own command list, so SendCommand keeps the command
  // in the report device's queue, as QueuedCommands shows.
  TFeedDevice dev(VQ_CDC, ptESP, &clock, false);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  rd.SendCommand("\x81");
  ASSERT_EQ(rd.QueuedCommands(), 1u);
  dev.Feed(TrvVersion(14));
  std::string report;
  // A single read returns the version report and also removes the queued version command, so the
  // queue is empty afterwards.
  rd.DeviceGetReport(report);
  EXPECT_EQ(CodeOf(report), kCodeVersion);
  EXPECT_EQ(rd.QueuedCommands(), 0u);
}

struct THeartbeatCase {
  const char* name;
  std::uint32_t powerUpCounter;  // counter of a first time stamp; 0 = power-up without reference
  const char* text;
};

class EspHeartbeats : public ::testing::TestWithParam<THeartbeatCase> {};

TEST_P(EspHeartbeats, OnlyHeartbeatsForFiveSecondsGiveOne7FF7) {
  const auto& c = GetParam();
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  // Each step advances the manual clock, feeds one TRV report and drains the output. 1000 ms after
  // the stamp a heartbeat comes out alone. 5000 ms later the heartbeat is preceded by one 7FF7,
  // whose text depends on whether the stamp counter was 0. 6000 ms after that no second 7FF7
  // appears. After a new stamp, 5001 ms of heartbeats raise it again.
  auto step = [&](std::uint32_t ms, const std::string& trv) {
    clock.now += ms;
    dev.Feed(trv);
    return Drain(rd);
  };
  dev.Feed(TrvStamp(c.powerUpCounter));
  Drain(rd);
  EXPECT_EQ(Codes(step(1000, TrvHeartbeat())), std::vector<std::uint16_t>{kCodeHeartbeat});
  const auto alarm = step(5000, TrvHeartbeat());
  ASSERT_EQ(Codes(alarm), (std::vector<std::uint16_t>{0x7FF7, kCodeHeartbeat}));
  EXPECT_EQ(alarm[0].Report.substr(2), c.text);
  EXPECT_EQ(Codes(step(6000, TrvHeartbeat())), std::vector<std::uint16_t>{kCodeHeartbeat});
  // A time stamp re-arms the check.
  step(0, TrvStamp(c.powerUpCounter + 100));
  EXPECT_EQ(Codes(step(5001, TrvHeartbeat())), (std::vector<std::uint16_t>{0x7FF7, kCodeHeartbeat}));
}

INSTANTIATE_TEST_SUITE_P(
    ReportDevice, EspHeartbeats,
    ::testing::Values(
        THeartbeatCase{"ReferenceLost", 100, "Device does not send measurement data: Please check reference!"},
        THeartbeatCase{"PowerUpWithoutReference", 0,
                       "Device does not send measurement data: Please check reference clock and re-power!"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReportDeviceESP, ReceiveBufferOverflowRestartsTheChecks) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.Feed(TrvVersion(14) + TrvMeasurement(k10ms, 9));
  Drain(rd);
  EXPECT_EQ(rd.LastFPGA(), 9);
  // The next read returns an error left by a receive-buffer overflow, with the fixed text below.
  // The last FPGA counter resets to -1, so counter 99 after 9 is accepted without a 7FF4 report.
  dev.SetError(VQ_Err_ReceiveBufferOverflow, "lost");
  std::string report;
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_Err_ReceiveBufferOverflow);
  EXPECT_EQ(report, "Buffer cleared after buffer overflow");
  EXPECT_EQ(rd.LastFPGA(), -1);
  dev.Feed(TrvMeasurement(k10ms, 99));
  EXPECT_EQ(Codes(Drain(rd)), std::vector<std::uint16_t>{0x0300});
}

TEST(ReportDeviceESP, RecoveryNoticeGoesBeforeTheDataThatCameWithIt) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.Feed(TrvVersion(14));
  Drain(rd);
  // The recovery error is set before the measurement is fed. The read returns VQ_No_Err_Recovered
  // first, and the measurement already in the buffer follows on the next read.
  dev.SetError(VQ_No_Err_Recovered, "Connection recovered");
  dev.Feed(TrvMeasurement(k10ms, 9));
  std::string report;
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_No_Err_Recovered);
  EXPECT_EQ(report, "Connection recovered");
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_No_Err);
  EXPECT_EQ(CodeOf(report), 0x0300);
}

TEST(ReportDeviceESP, RecordsCarryValuesTimesAndTheErrorBeforeTheMeasurement) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  // The second measurement skips 9 intervals and lands on a 100 ms boundary: the error
  // report comes first, then the stamp made for that boundary, then the measurement.
  dev.Feed(TrvVersion(10) + TrvStamp(50) + TrvMeasurement(k10ms, 0, 3) + TrvMeasurement(k10ms, 100, 3));
  std::vector<TVQ_ReportStruct> records;
  // GetReportStruct is called a fixed 20 times and rt_None results are skipped, which is enough to
  // collect the seven records of this feed.
  for (int i = 0; i < 20; ++i) {
    TVQ_ReportStruct r;
    rd.GetReportStruct(r);
    if (r.Type() != rt_None) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].ReportCode(), kCodeVersion);
  EXPECT_EQ(records[1].ReportCode(), kCodeTimeStamp100ms);
  // Stamp 50 in 100 ms units gives a device time of 5000 ms.
  EXPECT_EQ(records[1].DeviceTime(), 5000u);
  EXPECT_EQ(records[2].ReportCode(), kCodeTimeStamp100ms);  // made from the FPGA counter
  EXPECT_EQ(records[2].TimeStampValue(), 50);
  EXPECT_EQ(records[3].Type(), rt_Int32);
  EXPECT_EQ(records[3].ReportCode(), 0x0300);
  EXPECT_EQ(records[3].ElementCount(), 6);
  EXPECT_EQ(records[3].DeviceTime(), 5000u);
  EXPECT_EQ(records[4].ReportCode(), 0x7FF4);
  EXPECT_EQ(records[4].DataText(), "FPGA time Error, expected=10 found=100");
  // Counter 100 is one 100 ms step after counter 0, so the generated stamp is 50 + 1 = 51 and the
  // following measurement has device time 5100.
  EXPECT_EQ(records[5].ReportCode(), kCodeTimeStamp100ms);
  EXPECT_EQ(records[5].TimeStampValue(), 51);
  EXPECT_EQ(records[6].ReportCode(), 0x0300);
  EXPECT_EQ(records[6].DeviceTime(), 5100u);
}

TEST(ReportDeviceESP, NVSDataBecomesCalibrationValuesOrHardFeatureRecords) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.DeviceWrite(std::string("\x85" "Eb\x00", 4));  // the last command read blob 0
  // The first blob holds three big-endian values and is padded to 96 bytes, which is 24 four-byte
  // values. As the expectations show, 1500 reads as 1.5, 0xFFFFFFFF as 0.0 and -250 as -0.25.
  std::string blob = BE32(1500) + BE32(0xFFFFFFFFu) + BE32(static_cast<std::uint32_t>(-250));
  blob.resize(96, '\0');
  // Wraps data in an NVS-data TRV report: a leading length byte, then the data, zero-padded to a
  // multiple of 8. The 96-byte blob gives 97 bytes padded to 104; the 4-byte value gives 5 bytes
  // padded to 8.
  auto nvs = [](const std::string& data) {
    std::string values = std::string(1, static_cast<char>(data.size())) + data;
    values.resize((values.size() + 7) / 8 * 8, '\0');
    return Trv(ttNVSData, 0, 0, values);
  };
  // The second NVS answer, four bytes long, comes out as a hard-feature record rather than as
  // calibration values.
  dev.Feed(nvs(blob) + nvs(BE32(0x00014001)));
  TVQ_ReportStruct r;
  rd.GetReportStruct(r);
  ASSERT_EQ(r.Type(), rt_Double);
  EXPECT_EQ(r.ReportCode(), kCodeCalibrationData);
  EXPECT_EQ(r.ElementCount(), 24);
  EXPECT_DOUBLE_EQ(r.Doubles()[0], 1.5);
  EXPECT_DOUBLE_EQ(r.Doubles()[1], 0.0);
  EXPECT_DOUBLE_EQ(r.Doubles()[2], -0.25);
  rd.GetReportStruct(r);
  EXPECT_EQ(r.ReportCode(), kCodeHardFeature);
  EXPECT_EQ(r.FirstLong(), 0x00014001);
}

TEST(ReportDeviceESP, SavedRecordsComeFirstAndCanBeCleared) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  TVQ_ReportStruct kept;
  kept.SetMessage(0x7020, "\x03\x00");
  // A saved record comes out before anything fed to the device, here before the time stamp. After
  // ClearSavedReport the saved record is gone and the stamp comes next.
  rd.SetSavedReport(kept);
  dev.Feed(TrvStamp(10));
  TVQ_ReportStruct r;
  rd.GetReportStruct(r);
  EXPECT_EQ(r.ReportCode(), 0x7020);
  rd.SetSavedReport(kept);
  rd.ClearSavedReport();
  rd.GetReportStruct(r);
  EXPECT_EQ(r.ReportCode(), kCodeTimeStamp100ms);
}

// ---- replay files ----

class ReplayFiles : public ::testing::Test {
 protected:
  // Each test gets its own directory under the system temp path. It is emptied first so files left
  // by an earlier run cannot be read back.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / "vq-report-device" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = (dir / name).string();
    // Binary mode keeps the built bytes exactly, with no newline translation.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir;
  ManualClock clock;
};

TEST_F(ReplayFiles, BinaryFileKindIsRecognisedFromItsContent) {
  // The three payloads are built once and wrapped both in USB frames and in serial frames. The two
  // files then differ only in framing and must give the same codes.
  const std::vector<std::string> payloads = {Payload(kCodeTimeStamp100ms, BE32(20)),
                                             Payload(0x0300, std::string(14, '\xBD')),
                                             Payload(0x7F51, "Measurement re-synchronized")};
  std::string usb, serial;
  for (const auto& p : payloads) {
    usb += UsbFrame(p);
    serial += SerialFrame(p);
  }
  const std::string esp = TrvStamp(20) + TrvMeasurement(k1s, 1000) + TrvMeasurement(k1s, 2000);
  struct TCase {
    const char* name;
    std::string content;
    TVQ_PeerType peer;
    std::vector<std::uint16_t> codes;
  };
  const TCase cases[] = {
      {"usb.bin", usb, ptColdfire, {0x7016, 0x0300, 0x7F51}},
      {"serial.bin", serial, ptColdfire, {0x7016, 0x0300, 0x7F51}},
      {"esp.bin", esp, ptESP, {0x7016, 0x0900, 0x0900}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No peer type is given to the file device. Each case checks that PeerType was worked out from
    // the file's bytes, and that VQ_Err_EndOfFile follows the reports.
    TVQ_FileDeviceItem file(-1, 0, nullptr, true, Write(c.name, c.content), &clock);
    std::string message;
    ASSERT_TRUE(file.OpenPort(message)) << message;
    TVQ_ReportDevice rd(&file, -1, 0, &clock);
    const auto out = Drain(rd);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().Result, VQ_Err_EndOfFile);
    const std::vector<TReadResult> reports(out.begin(), out.end() - 1);
    EXPECT_EQ(Codes(reports), c.codes);
    EXPECT_EQ(file.PeerType(), c.peer);
    if (c.peer == ptColdfire) {
      EXPECT_EQ(reports[1].Report, payloads[1]);
    }
    EXPECT_TRUE(file.TimestampReceived());
    // In the framed files, stamp 20 gives 2000 ms and the single measurement after it sits at the
    // stamp, so DeviceMs stays 2000.
    EXPECT_EQ(rd.DeviceMs(), 2000);
  }
}

TEST_F(ReplayFiles, ReportLineFilesTrackVersionAndTime) {
  // Report lines as text: a version line, a 7016 stamp of 100, two 0300 measurements and a 7015
  // line of 12.
  const std::string path = Write("run_VQ_ReportData.txt",
                                 "7001VERSION TRV: 45 UCF 2020-01-01 / 200101.01\r\n"
                                 "7016; 100\r\n0300; 1.0; 2.0\r\n0300; 1.0; 2.0\r\n7015; 12");
  TVQ_FileDeviceItem file(-1, 0, nullptr, true, path, &clock);
  std::string message;
  ASSERT_TRUE(file.OpenPort(message)) << message;
  TVQ_ReportDevice rd(&file, -1, 0, &clock);
  std::string line;
  ASSERT_EQ(rd.DeviceGetReport(line), VQ_No_Err);
  EXPECT_EQ(line.rfind("7001VERSION", 0), 0u);
  EXPECT_EQ(file.Card().FirmwareVersionNumber(), 45);
  for (int i = 0; i < 3; ++i) rd.DeviceGetReport(line);
  EXPECT_EQ(line, "0300; 1.0; 2.0");
  // Stamp 100 gives 10000 ms. The first measurement sits at the stamp and the second adds 10 ms,
  // giving 10010.
  EXPECT_EQ(rd.DeviceMs(), 10010);
  rd.DeviceGetReport(line);
  // The 7015 line carries seconds: 12 gives 12000 ms.
  EXPECT_EQ(rd.DeviceMs(), 12000);
}

}  // namespace
}  // namespace vq

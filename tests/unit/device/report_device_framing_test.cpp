// Report framing of ptColdfire cards (USB frames, serial acknowledgement), the command queue,
// TCP strings, archive records and simulator records.
#include <gtest/gtest.h>

#include "protocol/command.hpp"
#include "protocol/simulator_record.hpp"
#include "protocol/tcp_string.hpp"
#include "report_device_support.hpp"

namespace vq {
namespace {

using namespace vq::test;

const std::string kMeasurement10ms = Payload(0x0300, std::string(14, '\x01'));  // interval index 3
const std::string kColdfireVersion =
    Payload(kCodeVersion, "VERSION TRV: 45 UCF 2020-01-01 / 200101.01 / 0012AB34 / User1");

// Fixture for a CDC link to a ptColdfire card. Read returns both the result code and the report
// text of one DeviceGetReport call.
class UsbFraming : public ::testing::Test {
 protected:
  ManualClock clock;
  TFeedDevice dev{VQ_CDC, ptColdfire, &clock};
  TVQ_ReportDevice rd{&dev, -1, 0, &clock};

  TReadResult Read() {
    TReadResult r;
    r.Result = rd.DeviceGetReport(r.Report);
    return r;
  }
};

TEST_F(UsbFraming, FramesWithReservedBytesAndLateEndBytes) {
  // The payload holds the bytes BC to BF, the same values that serve as frame end bytes such as
  // BF, and it must come back unchanged.
  const std::string reserved = Payload(0x7F30, std::string("\xBC\xBD\xBE\xBF", 4));
  const std::string second = UsbFrame(kMeasurement10ms);
  // The second frame's end byte arrives only with the third frame.
  dev.Feed(UsbFrame(reserved) + second.substr(0, second.size() - 1));
  EXPECT_EQ(Read().Report, reserved);
  // The measurement is returned even though its end byte has not arrived. The next read finds
  // nothing. The late BF fed afterwards is consumed before the following frame, so no bytes stay
  // buffered.
  EXPECT_EQ(Read().Report, kMeasurement10ms);
  EXPECT_EQ(Read().Report, "");
  dev.Feed("\xBF" + UsbFrame(reserved));
  EXPECT_EQ(Read().Report, reserved);
  EXPECT_EQ(dev.BufferAmount(), 0);
}

TEST_F(UsbFraming, FirstChecksumErrorAfterOpeningIsDroppedTheNextReported) {
  std::string bad = UsbFrame(kMeasurement10ms);
  // Flipping one payload bit breaks the checksum without changing the frame layout.
  bad[3] ^= 0x01;
  dev.Feed(bad + bad + UsbFrame(kMeasurement10ms));
  // Right after opening, the report device excuses one format error.
  ASSERT_TRUE(rd.IgnoreNextFormatError());
  TReadResult r = Read();
  EXPECT_EQ(r.Result, VQ_No_Err);
  EXPECT_EQ(r.Report, "");
  r = Read();
  EXPECT_EQ(r.Result, VQ_Err_BadFormat);
  EXPECT_EQ(r.Report, "GetReport: CheckSum error");
  EXPECT_EQ(Read().Report, kMeasurement10ms);
}

TEST_F(UsbFraming, SecondVersionReportAfterOneVersionCommandIsDropped) {
  ASSERT_EQ(rd.SendCommand("\x81"), VQ_No_Err);
  // Two version reports answer one version command. The first is returned and parsed: firmware 45,
  // serial 0012AB34, user 1, FPGA version 200101.01. The second comes out as an empty report.
  dev.Feed(UsbFrame(kColdfireVersion) + UsbFrame(kColdfireVersion));
  EXPECT_EQ(Read().Report, kColdfireVersion);
  EXPECT_EQ(dev.Card().FirmwareVersionNumber(), 45);
  EXPECT_EQ(dev.GetSerialNumberValue(), 0x0012AB34);
  EXPECT_EQ(dev.UserID(), 1);
  EXPECT_EQ(dev.Card().FPGAVersion(), "200101.01");
  EXPECT_TRUE(rd.VersionReceived());
  EXPECT_EQ(Read().Report, "");
  // A new version command makes the next version report count again.
  rd.SendCommand("\x01");
  dev.Feed(UsbFrame(kColdfireVersion));
  EXPECT_EQ(Read().Report, kColdfireVersion);
}

TEST_F(UsbFraming, A7901ReportEndsTheCommandDelayAndReleasesQueuedCommands) {
  // Asks for a 20 ms delay before the next command. On a ptColdfire card the delay stays at 1 ms
  // until a report arrives, instead of running out after 50 ms.
  dev.SetDelayNextCmdMs(20);
  EXPECT_EQ(rd.SendCommand("\x02"), VQ_No_Err);
  clock.now += 50;
  EXPECT_EQ(dev.GetDelayNextCmdMs(), 1u);  // a ptColdfire delay waits for the card's answer
  EXPECT_EQ(rd.QueuedCommands(), 1u);
  EXPECT_EQ(Read().Report, "");  // nothing to read: the command gets the next turn
  EXPECT_EQ(Read().Report, "");  // command turn, but the delay holds the command back
  EXPECT_TRUE(dev.written.empty());
  // The calibration-data report ends the delay, so the next command turn writes the queued
  // command.
  dev.Feed(UsbFrame(Payload(kCodeCalibrationData, std::string(96, '\0'))));
  EXPECT_EQ(CodeOf(Read().Report), kCodeCalibrationData);
  EXPECT_EQ(dev.GetDelayNextCmdMs(), 0u);
  EXPECT_EQ(Read().Report, "");
  EXPECT_EQ(dev.written, std::vector<std::string>{"\x02"});
}

TEST_F(UsbFraming, TimeStampsAndMeasurementsTrackTheDeviceTime) {
  EXPECT_EQ(rd.DeviceMs(), -1);
  // The first measurement comes before any stamp and does not set the time. Stamp 50 gives 5000
  // ms, and the three measurements after it sit at 5000, 5010 and 5020.
  dev.Feed(UsbFrame(kMeasurement10ms) + UsbFrame(Payload(kCodeTimeStamp100ms, BE32(50))) + UsbFrame(kMeasurement10ms) +
           UsbFrame(kMeasurement10ms) + UsbFrame(kMeasurement10ms));
  Drain(rd);
  EXPECT_EQ(rd.DeviceMs(), 5000 + 2 * 10);  // the first measurement after a stamp is at the stamp
  // A seconds stamp replaces the time outright: 7 gives 7000 ms and Device100ms 70.
  dev.Feed(UsbFrame(Payload(kCodeTimeStampSeconds, BE32(7))));
  Drain(rd);
  EXPECT_EQ(rd.DeviceMs(), 7000);
  EXPECT_EQ(rd.Device100ms(), 70u);
}

TEST_F(UsbFraming, DeviceErrorsComeOutOnceAndAnOverflowExcusesTheNextBrokenFrame) {
  std::string bad = UsbFrame(kMeasurement10ms);
  bad[3] ^= 0x01;
  // This bad frame uses up the excuse that follows opening.
  dev.Feed(bad);
  EXPECT_EQ(Read().Result, VQ_No_Err);  // opening excuse
  dev.SetError(VQ_Err_ReceiveBufferOverflow, "overflow");
  TReadResult r = Read();  // skips the broken frame, then finds nothing and reports the error
  EXPECT_EQ(r.Result, VQ_Err_ReceiveBufferOverflow);
  EXPECT_EQ(r.Report, "overflow");
  // The read takes over the device error and clears it on the device. The overflow re-arms the
  // excuse, so the next broken frame is not reported as a format error.
  EXPECT_EQ(dev.ErrorCode(), VQ_No_Err);
  EXPECT_TRUE(rd.IgnoreNextFormatError());
  EXPECT_EQ(Read().Result, VQ_No_Err);
}

// ---- command queue ----

struct TSendCase {
  const char* name;
  // Passed to TFeedDevice. When false, the command waits in the report device's queue instead of
  // being written.
  bool ownCommandList;
  std::uint32_t delayMs;
  TCmdResponseType awaited;
  // Whether SendCommand must write the command at once, leaving nothing pending.
  bool writtenAtOnce;
};

class SendCommandCases : public ::testing::TestWithParam<TSendCase> {};

TEST_P(SendCommandCases, WritesOnlyWhenNothingHoldsTheCommandBack) {
  const TSendCase& c = GetParam();
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptColdfire, &clock, c.ownCommandList);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  dev.Feed(UsbFrame(kColdfireVersion));
  std::string report;
  rd.DeviceGetReport(report);
  ASSERT_TRUE(rd.VersionReceived());
  if (c.delayMs != 0) dev.SetDelayNextCmdMs(c.delayMs);
  dev.SetCmdResponse(c.awaited);
  // Every case first receives a version report, and sending a command clears VersionReceived. The
  // command is written at once only with an own command list, no delay and no awaited answer;
  // otherwise it counts as pending.
  ASSERT_EQ(rd.SendCommand("\x81"), VQ_No_Err);
  EXPECT_FALSE(rd.VersionReceived());
  EXPECT_EQ(dev.written.size(), c.writtenAtOnce ? 1u : 0u);
  EXPECT_EQ(rd.PendingCmdsCount(), c.writtenAtOnce ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    ReportDevice, SendCommandCases,
    ::testing::Values(TSendCase{"Immediate", true, 0, crt_none, true}, TSendCase{"Delay", true, 20, crt_none, false},
                      TSendCase{"AwaitedResponse", true, 0, crt_interval, false},
                      TSendCase{"NoOwnList", false, 0, crt_none, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReportDeviceCommands, QueuedCommandsAlternateWithReportsOneAtATime) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptColdfire, &clock, false);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  rd.SendCommand("A");
  rd.SendCommand("B");
  dev.Feed(UsbFrame(kMeasurement10ms) + UsbFrame(kMeasurement10ms));
  std::string report;
  // Without an own command list, reads alternate: a report, then a command turn that writes one
  // queued command and returns an empty report, then the next report, then the next command.
  rd.DeviceGetReport(report);
  EXPECT_EQ(report, kMeasurement10ms);
  rd.DeviceGetReport(report);  // command turn
  EXPECT_EQ(report, "");
  EXPECT_EQ(dev.written, std::vector<std::string>{"A"});
  rd.DeviceGetReport(report);
  EXPECT_EQ(report, kMeasurement10ms);
  rd.DeviceGetReport(report);
  EXPECT_EQ(dev.written, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(rd.PendingCmdsCount(), 0);
}

TEST(ReportDeviceCommands, FailedWritesAreNeverReportedAsSuccess) {
  // Whether or not the device is left with an error, a failed write returns VQ_WriteError, and no
  // error stays on the device.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "device left no error" : "device error");
    ManualClock clock;
    TFeedDevice dev(VQ_CDC, ptColdfire, &clock, true);
    TVQ_ReportDevice rd(&dev, -1, 0, &clock);
    dev.failWrites = true;
    dev.silentFailure = silent;
    EXPECT_EQ(rd.SendCommand("\x81"), VQ_WriteError);
    EXPECT_EQ(dev.ErrorCode(), VQ_No_Err);  // the error went to the caller
  }
}

TEST(ReportDeviceCommands, MissingNVSAnswerRepeatsAnNVSReadAndDropsAnyOtherWait) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  // Written directly, so the device's last command is an NVS read whose answer is awaited.
  const std::string nvsRead("\x85" "Eb\x01", 4);
  dev.DeviceWrite(nvsRead);
  dev.SetCmdResponse(crt_ReadNVS);
  rd.SendCommand("\x30");  // queued behind the awaited answer
  std::string report;
  clock.now += 100;
  rd.DeviceGetReport(report);  // nothing there: command turn
  rd.DeviceGetReport(report);
  // At 100 ms a read finds nothing and a command turn follows. The awaited answer still holds back
  // both a repeat and the queued 0x30 command.
  EXPECT_EQ(dev.written.size(), 1u);  // still within 500 ms
  clock.now += 500;
  rd.DeviceGetReport(report);
  // 600 ms after the write the NVS answer counts as missing. The NVS read is written again and the
  // wait stays in place.
  rd.DeviceGetReport(report);
  EXPECT_EQ(dev.written.back(), nvsRead);
  EXPECT_EQ(dev.CmdResponse(), crt_ReadNVS);

  // With a last command that is not an NVS read, a missing answer after another 600 ms drops the
  // wait instead of repeating it. The next command turn then writes the queued 0x30.
  dev.SetLastCommand("\x20");
  clock.now += 600;
  rd.DeviceGetReport(report);
  rd.DeviceGetReport(report);
  EXPECT_EQ(dev.CmdResponse(), crt_none);
  rd.DeviceGetReport(report);
  rd.DeviceGetReport(report);
  EXPECT_EQ(dev.written.back(), "\x30");
}

// A resumption request goes out while an answer is awaited; when its address holds the bytes
// 85 45 it is still no NVS read, and repeating it would block every later command.
TEST(ReportDeviceCommands, MissingNVSAnswerRepeatsNoCommandThatMerelyHoldsNVSBytes) {
  ManualClock clock;
  TFeedDevice dev(VQ_CDC, ptESP, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  const std::string nvsRead = CommandText(BuildNVSReadBlobCmd(1));
  dev.DeviceWrite(nvsRead);
  dev.SetCmdResponse(crt_ReadNVS);
  rd.SendCommand("\x30");  // queued behind the awaited answer
  const std::string resumption = CommandText(BuildResumptionRequest(0x18545));
  dev.DeviceWrite(resumption);
  clock.now += 600;
  std::string report;
  // Four reads give two command turns. The first drops the wait, since the last command is the
  // resumption request; the second writes the queued 0x30. The NVS read is not written again.
  for (int turn = 0; turn < 4; ++turn) rd.DeviceGetReport(report);
  EXPECT_EQ(dev.CmdResponse(), crt_none);
  EXPECT_EQ(dev.written, (std::vector<std::string>{nvsRead, resumption, "\x30"}));
}

// ---- serial links ----

class SerialFraming : public ::testing::Test {
 protected:
  ManualClock clock;
  // Serial link to a ptColdfire card without an own command list; frame ends are answered with a
  // byte written back.
  TFeedDevice dev{VQ_Serial, ptColdfire, &clock, false};
  TVQ_ReportDevice rd{&dev, -1, 0, &clock};

  TReadResult Read() {
    TReadResult r;
    r.Result = rd.DeviceGetReport(r.Report);
    return r;
  }
};

TEST_F(SerialFraming, AnswersEveryEndByte) {
  std::string bad = SerialFrame(kMeasurement10ms, kFrameEndBD);
  bad[2] ^= 0x01;
  // Feeds a good frame, then a copy with a flipped payload bit that ends in BD, then single BD and
  // BF bytes.
  dev.Feed(SerialFrame(kMeasurement10ms) + bad + "\xBD" + "\xBF");
  EXPECT_EQ(Read().Report, kMeasurement10ms);
  EXPECT_EQ(dev.WrittenBytes(), "\xBF");
  EXPECT_EQ(Read().Report, "");  // bad frame: negative answer
  EXPECT_EQ(dev.WrittenBytes(), "\xBF\xBC");
  Read();  // repeated end byte: last answer again; a different one: negative answer
  EXPECT_EQ(dev.WrittenBytes(), "\xBF\xBC\xBF\xBE");
  // Only the good frame counts as a report.
  EXPECT_EQ(dev.ReportCounter(), 1);
}

TEST_F(SerialFraming, SilenceOfASecondDropsThePartialFrameAndAsksAgain) {
  const std::string frame = SerialFrame(kMeasurement10ms);
  // Five bytes of a frame, then nothing more.
  dev.Feed(frame.substr(0, 5));
  EXPECT_EQ(Read().Report, "");
  clock.now += 1001;
  EXPECT_EQ(Read().Report, "");
  // After more than 1000 ms without a byte, the partial frame is dropped and BC is written as a
  // negative answer. The whole frame fed afterwards is read normally.
  EXPECT_EQ(dev.WrittenBytes(), "\xBC");
  dev.Feed(frame);
  EXPECT_EQ(Read().Report, kMeasurement10ms);
}

TEST_F(SerialFraming, SilenceCountsFromTheLastByteReadWhenAFrameLeftBytesQueued) {
  const std::string frame = SerialFrame(kMeasurement10ms);
  dev.Feed(frame + frame.substr(0, 5));
  EXPECT_EQ(Read().Report, kMeasurement10ms);  // the start of the next frame stays queued
  clock.now += 900;
  EXPECT_EQ(Read().Report, "");  // takes the queued bytes: the last read is now
  clock.now += 900;
  EXPECT_EQ(Read().Report, "");
  EXPECT_EQ(dev.WrittenBytes(), "\xBF") << "900 ms since the last byte read is no silence yet";
  clock.now += 101;
  EXPECT_EQ(Read().Report, "");
  EXPECT_EQ(dev.WrittenBytes(), "\xBF\xBC");
}

TEST_F(SerialFraming, WaitingCommandReplacesTheAnswerAndTheAnswerFollowsTheEcho) {
  // On a serial link the command waits for the next frame end. It is then written in place of the
  // answer byte, one byte per echo.
  rd.SendCommand("\x83\x10");
  EXPECT_TRUE(dev.written.empty());
  dev.Feed(SerialFrame(kMeasurement10ms));
  EXPECT_EQ(Read().Report, kMeasurement10ms);
  EXPECT_EQ(dev.WrittenBytes(), "\x83");
  EXPECT_EQ(rd.RxMode(), rxCommand);
  dev.Feed("\xBF\x83");  // a repeated end byte is no echo
  Read();
  EXPECT_EQ(dev.WrittenBytes(), "\x83\x10");
  dev.Feed("\x11");  // wrong echo: the command starts again
  Read();
  EXPECT_EQ(dev.WrittenBytes(), "\x83\x10\x83");
  dev.Feed("\x83\x10");
  Read();
  // The full echo 83 10 completes the command. Only then is the held-back BF answer written, and
  // the link returns to data mode.
  EXPECT_EQ(dev.WrittenBytes(), std::string("\x83\x10\x83\x10\xBF"));
  EXPECT_EQ(rd.RxMode(), rxData);
  // SerialBufferCleared reports true once and is reset by being read.
  EXPECT_TRUE(rd.SerialBufferCleared());
  EXPECT_FALSE(rd.SerialBufferCleared());
}

// ---- other streams ----

TEST(ReportDeviceStreams, TcpStringsResynchroniseAfterGarbage) {
  ManualClock clock;
  TFeedDevice dev(VQ_TCP_Device, ptColdfire, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  // Garbage between two TCP strings gives one BadFormat report with the format-error prefix. The
  // next string is read normally.
  dev.Feed(BuildTcpString("7016; 5"));
  dev.Feed("xy");
  dev.Feed(BuildTcpString("7000;"));
  const auto out = Drain(rd);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Report, "7016; 5");
  EXPECT_EQ(out[1].Result, VQ_Err_BadFormat);
  EXPECT_EQ(out[1].Report.rfind("GetReport: Format error, no TCP string: ", 0), 0u);
  EXPECT_EQ(out[2].Report, "7000;");
}

TEST(ReportDeviceStreams, ArchiveRecordsWaitForTheirLength) {
  ManualClock clock;
  TFeedDevice dev(VQ_TCP_Archive, ptColdfire, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  const std::string stamp = Payload(kCodeTimeStamp100ms, BE32(12));
  dev.Feed(BuildArchiveRecord(Bytes(stamp)));
  // The record starts with a length of 5 but only one byte follows. The read reports the
  // shortfall, the bytes stay, and once four more arrive the five-byte record comes out.
  dev.Feed(std::string("\x05\x70", 2));
  std::string report;
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_No_Err);
  EXPECT_EQ(report, stamp);
  // Stamp 12 gives 1200 ms.
  EXPECT_EQ(rd.DeviceMs(), 1200);
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_Err_BadFormat);
  EXPECT_EQ(report, "GetReport: Format error, not enough bytes. Expected: 5");
  dev.Feed(std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(rd.DeviceGetReport(report), VQ_No_Err);
  EXPECT_EQ(report, std::string("\x70\x00\x01\x02\x03", 5));
}

TEST(ReportDeviceStreams, SimulatorRecordsAndResynchronisation) {
  ManualClock clock;
  TFeedDevice dev(VQ_Simul, ptColdfire, &clock);
  TVQ_ReportDevice rd(&dev, -1, 0, &clock);
  const double values[2] = {1.5, -2.0};
  dev.Feed(BuildSimulatorMessage(kCodeVersion, "VERSION Simulator WQD: 5.0 240826"));
  dev.Feed("junk");
  dev.Feed(BuildSimulatorValues(0x0300, values));
  const auto out = Drain(rd);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(CodeOf(out[0].Report), kCodeVersion);
  // The simulator's version text sets the card's hard feature to 0x4003.
  EXPECT_EQ(dev.Card().HardFeature(), 0x4003);
  EXPECT_EQ(out[1].Result, VQ_Err_BadFormat);
  // The four junk bytes appear in hex in the error text.
  EXPECT_EQ(out[1].Report, "DemoGetReport falsche Kennung: 6A756E6B");
  // Two doubles give a report of the 2-byte code plus 16 bytes of values.
  EXPECT_EQ(out[2].Report.size(), 2u + 16u);
  EXPECT_EQ(CodeOf(out[2].Report), 0x0300);

  dev.Feed(BuildSimulatorValues(0x0300, values));
  TVQ_ReportStruct record;
  // The same values read through GetReportStruct come out as a double record.
  EXPECT_EQ(rd.GetReportStruct(record), VQ_No_Err);
  EXPECT_EQ(record.Type(), rt_Double);
  EXPECT_EQ(record.Doubles()[1], -2.0);
}

}  // namespace
}  // namespace vq

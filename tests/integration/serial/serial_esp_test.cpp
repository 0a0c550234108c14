// A ptESP card on an emulated serial line: detection, the reader thread and its command
// queue, acknowledgements, long runs, recovery through the resumption address after damaged
// data, garbage, silence and a vanished line, the reset, and the close.
#include <gtest/gtest.h>

#include "protocol/bytes.hpp"
#include "integration/serial/serial_test_support.hpp"

namespace vq {
namespace {

using namespace test;

constexpr TEmulatedPeer kPeer = TEmulatedPeer::ESP;

TEmulatorOptions Options(int paceMs, int channels = 4) {
  TEmulatorOptions o;
  o.Peer = kPeer;
  o.Channels = channels;
  o.PaceMs = paceMs;
  o.TimeStamps = false;
  // About 20 Mbaud: fast, and the receive buffer still covers a reader held up for half a second.
  if (paceMs == 0) o.LineBytesPerSecond = 2000000;
  return o;
}

struct TEspSession {
  explicit TEspSession(const std::string& path) : dev(-1, 0, nullptr, true, path, 115200) {
    std::string message;
    opened = dev.OpenPort(message);
    EXPECT_TRUE(opened) << message;
    // The caller's reads run the detection that starts the reader thread.
    EXPECT_TRUE(WaitFor([&] {
      dev.DeviceRead(1);
      return dev.PeerType() != ptUnknown;
    }, 5000));
  }

  // Reads reports until `count` more measurements arrived; errors are taken as the report
  // device takes them.
  void Read(std::uint64_t count, int timeoutMs, const std::function<void(std::uint64_t)>& atEach = {}) {
    const auto end = SteadyClock::now() + milliseconds(timeoutMs);
    const std::uint64_t target = counters.Count() + count;
    // At least one step, so that Read(0, 0) takes the device's state once.
    do {
      // A cleared buffer (an overflow) must be acknowledged before it is read again.
      if (dev.ReceiveBufferCleared()) errors.emplace_back(VQ_Err_ReceiveBufferCleared, "receive buffer cleared");
      const auto report = NextTransmitReport(dev);
      if (!report) {
        // What the report device does on an empty buffer: look at the device's state.
        dev.CheckNoData();
        const auto e = TakeError(dev);
        if (e.first != VQ_No_Err) errors.push_back(e);
        dev.WaitReceiveEvent();
        continue;
      }
      const auto e = TakeError(dev);
      if (e.first != VQ_No_Err) errors.push_back(e);
      if (const auto c = EmulatedCounter(wire_bytes::AsBytes(*report), kPeer)) {
        counters.Add(*c);
        if (atEach) atEach(*c);
      } else {
        others.push_back(*report);
      }
    } while (counters.Count() < target && SteadyClock::now() < end);
  }

  // Reads for a while, whatever arrives.
  void Pump(int ms) { Read(1u << 30, ms); }
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    return WaitFor([&] {
      Pump(0);
      return done();
    }, timeoutMs);
  }

  std::string Describe() const {
    std::string d = "recovering=" + std::to_string(dev.RecoverNeeded()) + " handleClosed=" +
                    std::to_string(dev.GetHandleClosed()) + " thread=" + std::to_string(dev.ReaderThreadRunning()) +
                    " errors:";
    for (const auto& e : errors) d += " [" + std::to_string(e.first) + " " + e.second + "]";
    return d;
  }

  bool HasError(TVQ_Result code, const std::string& text) const {
    for (const auto& e : errors)
      if (e.first == code && e.second == text) return true;
    return false;
  }

  TVQ_SerialDevice dev;
  TCounterCheck counters;
  std::vector<std::string> others;
  std::vector<std::pair<TVQ_Result, std::string>> errors;
  bool opened = false;
};

const std::string kInterrupted = "Data transfer interrupted. Please check connection cable";
const std::string kRecovered = "Data transmission recovered";

bool Received(const TSerialCardEmulator& emu, const std::string& hex) {
  const auto commands = emu.Commands();
  return std::find(commands.begin(), commands.end(), hex) != commands.end();
}

TEST(SerialESPThreads, DetectedCardIsAskedForItsHardFeatureAndAnswersCommands) {
  TSerialCardEmulator emu(Options(5));
  // Stray bytes before the first report are dropped by the detection.
  emu.SendGarbage(3);
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  ASSERT_EQ(s.dev.PeerType(), ptESP);
  EXPECT_TRUE(s.dev.ReaderThreadRunning());
  EXPECT_TRUE(s.dev.BlockingIO());
  s.Read(20, 5000);
  EXPECT_EQ(s.counters.Count(), 20u);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(s.PumpUntil([&] { return s.dev.Card().HardFeature32() == 0x2001u; }, 3000));
  EXPECT_TRUE(Received(emu, "85456905"));

  // The card sends its version after the open command; so the first version command of the
  // caller is swallowed, the second goes out and is answered.
  auto versions = [&] {
    int n = 0;
    for (const auto& r : s.others) {
      const auto h = ParseTransmitReportHeader(wire_bytes::AsBytes(r));
      if (h->Type == ttMessage && h->FPGA == 0x7001) ++n;
    }
    return n;
  };
  EXPECT_EQ(versions(), 1);
  EXPECT_TRUE(s.dev.DeviceWrite("\x01"));
  s.Pump(300);
  EXPECT_FALSE(Received(emu, "01"));
  EXPECT_TRUE(s.dev.DeviceWrite("\x01"));
  EXPECT_TRUE(s.PumpUntil([&] { return versions() == 2; }, 3000));
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_EQ(s.dev.UserID(), 1);

  // The connected users come as tools data and also as a 7030 message for the caller.
  EXPECT_TRUE(s.dev.DeviceWrite("\x85\x42\x01"));
  auto usersMessage = [&] {
    for (const auto& r : s.others) {
      const auto h = ParseTransmitReportHeader(wire_bytes::AsBytes(r));
      if (h->Type == ttMessage && h->FPGA == 0x7030) return true;
    }
    return false;
  };
  EXPECT_TRUE(s.PumpUntil(usersMessage, 3000));
  const std::string users = s.dev.ToolsReadAllAnsi();
  ASSERT_EQ(users.size(), 16u);
  EXPECT_EQ(users[0], '\x04');
}

// What an earlier connection left on the line is dropped at the open: 16 bytes without a
// report start would make the detection take the card for a ptColdfire card.
TEST(SerialESPThreads, BytesOfAnEarlierConnectionAreDroppedAtTheOpen) {
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  emu.WriteNow(std::string(40, '\x11'));
  TEspSession s(emu.DevicePath());
  EXPECT_EQ(s.dev.PeerType(), ptESP);
  s.Read(10, 5000);
  EXPECT_EQ(s.counters.Count(), 10u);
}

TEST(SerialESPThreads, CommandsWaitForTheCardsConfirmation) {
  TSerialCardEmulator emu(Options(2));
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(10, 5000);
  // Interval 10 ms, then mode 1: the second goes out only after the first was confirmed.
  ASSERT_TRUE(s.dev.DeviceWrite("\x23"));
  ASSERT_TRUE(s.dev.DeviceWrite("\x41"));
  EXPECT_TRUE(s.PumpUntil([&] { return Received(emu, "41") && s.dev.TRVReportHeader() >> 8 == 0x13; }, 5000));
  const auto commands = emu.Commands();
  const auto at23 = std::find(commands.begin(), commands.end(), "23");
  const auto at41 = std::find(commands.begin(), commands.end(), "41");
  ASSERT_NE(at23, commands.end());
  ASSERT_NE(at41, commands.end());
  EXPECT_LT(at23, at41);
  EXPECT_EQ(s.dev.CmdResponse(), crt_none);
  EXPECT_EQ(s.dev.TRVReportHeader() >> 8, 0x13);
  EXPECT_EQ(s.dev.GetPendingCmdsCount(), 0);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();

  // A command the card never confirms holds the queue; the caller can clear it.
  ASSERT_TRUE(s.dev.DeviceWrite("\x47"));
  ASSERT_TRUE(WaitFor([&] { return s.dev.CmdResponse() == crt_mode; }, 2000));
  ASSERT_TRUE(s.dev.DeviceWrite("\x24"));
  ASSERT_TRUE(s.dev.DeviceWrite("\x25"));
  EXPECT_EQ(s.dev.GetPendingCmdsCount(), 2);
  s.dev.DeleteCommands();
  EXPECT_EQ(s.dev.GetPendingCmdsCount(), 0);
}

TEST(SerialESPThreads, HundredThousandReportsWithoutLossOrRepetition) {
  TEmulatorOptions o = Options(0);
  o.MaxMeasurements = 100000;
  TSerialCardEmulator emu(o);
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(100000, 240000);
  EXPECT_EQ(s.counters.Count(), 100000u);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front().second;
  EXPECT_EQ(emu.Resumptions(), 0u);
}

// Damaged reports and garbage interrupt the stream; the card repeats from the resumption
// address and the reader sees every measurement once, with the interruption and the
// recovery reported in between.
TEST(SerialESPThreads, DamagedDataIsRepeatedFromTheResumptionAddress) {
  enum class Fault { Damaged, Garbage };
  for (const Fault fault : {Fault::Damaged, Fault::Garbage}) {
    TEmulatorOptions o = Options(0);
    o.MaxMeasurements = 2000;
    TSerialCardEmulator emu(o);
    emu.InjectEvery(fault == Fault::Damaged ? TEmulatedFault::Damage : TEmulatedFault::Garbage, 400);
    VQ_START_EMULATOR(emu);
    TEspSession s(emu.DevicePath());
    s.Read(2000, 20000);
    EXPECT_EQ(s.counters.Count(), 2000u) << "fault " << static_cast<int>(fault) << " recover=" << s.dev.RecoverNeeded()
        << " thread=" << s.dev.ReaderThreadRunning() << " resumptions=" << emu.Resumptions()
        << " pending=" << s.dev.GetPendingCmdsCount() << " resp=" << int(s.dev.CmdResponse())
        << " gen=" << emu.MeasurementsGenerated() << " cmds=" << emu.Commands().size() << " errors=" << s.errors.size()
        << " first=" << (s.errors.empty() ? "" : s.errors.front().second) << " last=" << (s.errors.empty() ? "" : s.errors.back().second);
    EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
    // Each fault is repeated away; a line that buffers much (a relayed one under Wine) may
    // hold every later fault in the stretch the first repetition replaces, so one request is
    // all that is certain. The last request may still be on its way when the reader is done.
    EXPECT_GE(emu.Resumptions(), 1u) << "fault " << static_cast<int>(fault);
    // The interruption may be replaced by the recovery before the reader looks.
    EXPECT_TRUE(s.HasError(VQ_No_Err_Recovered, kRecovered));
    EXPECT_TRUE(s.dev.ReaderThreadRunning());
    EXPECT_FALSE(s.dev.RecoverNeeded());
  }
}

// The resumption request must not wait behind a command whose confirmation is lost with
// the damaged data, or the stream would never recover.
TEST(SerialESPThreads, ResumptionDoesNotWaitForAnAwaitedConfirmation) {
  TSerialCardEmulator emu(Options(2));
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(10, 5000);
  ASSERT_TRUE(s.dev.DeviceWrite("\x47"));  // a mode the card never confirms
  ASSERT_TRUE(WaitFor([&] { return s.dev.CmdResponse() == crt_mode; }, 2000));
  emu.CorruptNextReport();
  s.Read(200, 10000);
  EXPECT_EQ(s.counters.Count(), 210u);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_EQ(emu.Resumptions(), 1u);
  EXPECT_TRUE(s.HasError(VQ_No_Err_Recovered, kRecovered));
}

TEST(SerialESPThreads, SilenceIsAnInterruptionAndTheBacklogFollows) {
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(20, 5000);
  emu.GoSilent(true);
  // Within a read time-out (600 ms) the device notices; reports already queued still arrive.
  EXPECT_TRUE(s.PumpUntil([&] { return s.HasError(VQ_Err_DataTransferInterrupted, kInterrupted); }, 3000));
  EXPECT_TRUE(s.dev.RecoverNeeded());
  emu.GoSilent(false);
  const std::uint64_t before = s.counters.Count();
  s.Read(300, 10000);
  EXPECT_EQ(s.counters.Count(), before + 300);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_TRUE(s.HasError(VQ_No_Err_Recovered, kRecovered));
  EXPECT_FALSE(s.dev.RecoverNeeded());
  EXPECT_EQ(emu.Resumptions(), 0u);
}

// Reports lost with the line are repeated from the resumption address; when none were lost
// the first report after the re-open is the expected one.
TEST(SerialESPThreads, VanishedLineIsReopenedAndTheStreamGoesOn) {
  if (!LineLossIsSeen()) GTEST_SKIP() << kLineLossUnseen;
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  TLineLink link("serial_esp_line");
  link.PointTo(emu.DevicePath());
  TEspSession s(link.Path());
  s.Read(50, 5000);
  emu.Vanish();
  link.Unplug();
  // Generous: under a sanitizer beside other thread tests the silence takes longer to tell.
  ASSERT_TRUE(s.PumpUntil([&] { return s.HasError(VQ_Err_DataTransferInterrupted, kInterrupted); }, 20000));
  // While the line is gone the device keeps trying; its port stays open for the caller.
  s.Pump(800);
  EXPECT_TRUE(s.dev.GetHandleClosed());
  EXPECT_TRUE(s.dev.PortIsOpened());
  std::string error;
  ASSERT_TRUE(emu.Reappear(error)) << error;
  link.PointTo(emu.DevicePath());
  const std::uint64_t before = s.counters.Count();
  s.Read(300, 10000);
  EXPECT_EQ(s.counters.Count(), before + 300) << s.Describe();
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_TRUE(s.dev.ReaderThreadRunning());
  EXPECT_TRUE(s.HasError(VQ_No_Err_Recovered, kRecovered));
}

TEST(SerialESPThreads, ResetEndsTheReaderAndTheCardIsOpenedAgain) {
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(20, 5000);
  ASSERT_TRUE(s.dev.DeviceWrite("\x85\x51"));
  ASSERT_TRUE(WaitFor([&] { return !s.dev.ReaderThreadRunning(); }, 3000));
  ASSERT_TRUE(s.PumpUntil([&] { return s.HasError(VQ_Err_DeviceResetted, "Device resetted!"); }, 3000));
  // 1.5 s later the reader runs again and the open command for the card's user slot goes out.
  s.Read(50, 10000);
  EXPECT_TRUE(s.dev.ReaderThreadRunning());
  EXPECT_TRUE(Received(emu, "BE00"));
  EXPECT_GE(s.counters.Count(), 70u);
}

TEST(SerialESPThreads, CloseSendsTheStopCommandAndEndsTheReader) {
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  TEspSession s(emu.DevicePath());
  s.Read(10, 5000);
  EXPECT_TRUE(s.dev.SerialSetRTS());
  EXPECT_TRUE(s.dev.SerialClearRTS());
  const auto start = SteadyClock::now();
  EXPECT_TRUE(s.dev.Close());
  EXPECT_LT(SteadyClock::now() - start, milliseconds(1500));
  EXPECT_TRUE(WaitFor([&] { return Received(emu, "8560") && !emu.Streaming(); }, 1000));
  EXPECT_FALSE(s.dev.ReaderThreadRunning());
  EXPECT_TRUE(s.dev.GetHandleClosed());
  EXPECT_FALSE(s.dev.DeviceWrite("\x01"));
  // Opened again, the card is detected anew and streams again.
  std::string message;
  ASSERT_TRUE(s.dev.OpenPort(message)) << message;
  ASSERT_TRUE(WaitFor([&] {
    s.dev.DeviceRead(1);
    return s.dev.PeerType() == ptESP;
  }, 5000));
  s.Read(10, 5000);
  EXPECT_GE(s.counters.Count(), 20u);
}

// In tool mode the open enters the card's tool context and the close ends the download
// before the stop; the hard feature is not asked for.
TEST(SerialESPThreads, ToolModeBracketsTheConnection) {
  TSerialCardEmulator emu(Options(5));
  VQ_START_EMULATOR(emu);
  TVQ_SerialDevice dev(-1, 0, nullptr, true, emu.DevicePath(), 115200);
  dev.SetContextTool(true);
  std::string message;
  ASSERT_TRUE(dev.OpenPort(message)) << message;
  ASSERT_TRUE(WaitFor([&] {
    dev.DeviceRead(1);
    return dev.PeerType() == ptESP;
  }, 5000));
  EXPECT_TRUE(WaitFor([&] { return Received(emu, "8510"); }, 1000));
  EXPECT_TRUE(dev.Close());
  EXPECT_TRUE(WaitFor([&] { return Received(emu, "8560"); }, 1000));
  const auto commands = emu.Commands();
  const auto end = std::find(commands.begin(), commands.end(), "8511");
  ASSERT_NE(end, commands.end());
  EXPECT_LT(end, std::find(commands.begin(), commands.end(), "8560"));
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "85456905"), commands.end());
}

}  // namespace
}  // namespace vq

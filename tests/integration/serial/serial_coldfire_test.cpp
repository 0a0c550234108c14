// A ptColdfire card on an emulated serial line: detection, commands against the echo, long
// runs, lost answers, damaged frames, and a line that vanishes and comes back.
#include <gtest/gtest.h>

#include "protocol/bytes.hpp"
#include "integration/serial/serial_test_support.hpp"

namespace vq {
namespace {

using namespace test;

constexpr TEmulatedPeer kPeer = TEmulatedPeer::Coldfire;

// No pacing, no time stamps and a 50 ms acknowledge timeout keep the emulated card fast; only the
// long run asks for more than 4 channels.
TEmulatorOptions Fast(int channels = 4) {
  TEmulatorOptions o;
  o.Peer = kPeer;
  o.Channels = channels;
  o.PaceMs = 0;
  o.TimeStamps = false;
  o.AckTimeoutMs = 50;
  return o;
}

struct TColdfireSession {
  explicit TColdfireSession(const std::string& path, bool blocking = true)
      : dev(-1, 0, nullptr, true, path, 115200), reader(dev) {
    dev.SetBlockingIO(blocking);
    std::string message;
    opened = dev.OpenPort(message);
    EXPECT_TRUE(opened) << message;
  }

  // Reads until `count` measurements arrived (or the deadline); other payloads are kept.
  void ReadMeasurements(std::uint64_t count, int timeoutMs, const std::function<void(std::uint64_t)>& atEach = {}) {
    const auto end = SteadyClock::now() + milliseconds(timeoutMs);
    // The target counts from what was already read, so repeated calls add up; a payload that does
    // not decode as a counter is kept in messages instead.
    const std::uint64_t target = counters.Count() + count;
    while (counters.Count() < target && SteadyClock::now() < end) {
      const auto payload = reader.Poll();
      if (!payload) continue;
      if (const auto c = EmulatedCounter(wire_bytes::AsBytes(*payload), kPeer)) {
        counters.Add(*c);
        lastMeasurement = *payload;
        if (atEach) atEach(*c);
      } else {
        messages.push_back(*payload);
      }
    }
  }

  TVQ_SerialDevice dev;
  TColdfireReader reader;
  TCounterCheck counters;
  std::vector<std::string> messages;
  std::string lastMeasurement;
  bool opened = false;
};

// The session is non-blocking here, and the test expects no reader thread and no pending commands
// after the open.
TEST(SerialColdfireThreads, DetectsTheCardAndRunsCommandsAgainstTheEcho) {
  TSerialCardEmulator emu(Fast());
  VQ_START_EMULATOR(emu);
  TColdfireSession s(emu.DevicePath(), false);
  ASSERT_TRUE(s.opened);
  s.ReadMeasurements(5, 5000);
  EXPECT_EQ(s.dev.PeerType(), ptColdfire);
  EXPECT_FALSE(s.dev.ReaderThreadRunning());
  EXPECT_EQ(s.dev.GetPendingCmdsCount(), 0);

  // The version answers the 01 of the open sequence.
  ASSERT_EQ(s.messages.size(), 1u);
  const std::string version = std::string("\x70\x01") + kEmulatedColdfireVersion;
  EXPECT_EQ(s.messages[0], version);

  s.reader.Queue("\x01");
  s.reader.Queue("\x23");
  // Each pass reads one more measurement and picks up any answers on the way, for at most 200
  // passes.
  for (int i = 0; i < 200 && s.messages.size() < 3; ++i) s.ReadMeasurements(1, 1000);
  ASSERT_GE(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[1], version);
  EXPECT_EQ(s.messages[2], std::string("\x70\x20\x03\x00", 4));
  EXPECT_EQ(emu.IntervalIndex(), 3);
  // Measurements after the confirmation carry the new interval.
  s.ReadMeasurements(1, 5000);
  EXPECT_EQ(static_cast<std::uint8_t>(s.lastMeasurement[0]), 0x03);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  const auto commands = emu.Commands();
  ASSERT_GE(commands.size(), 3u);
  // "01BE" is the open sequence; the test's own "01" and "23" follow it in the order they were
  // queued.
  EXPECT_EQ(commands[0], "01BE");
  EXPECT_EQ(commands[1], "01");
  EXPECT_EQ(commands[2], "23");
}

TEST(SerialColdfireThreads, LongRunWithoutLossOrRepetition) {
  TSerialCardEmulator emu(Fast(24));
  VQ_START_EMULATOR(emu);
  TColdfireSession s(emu.DevicePath());
  ASSERT_TRUE(s.opened);
  s.ReadMeasurements(20000, 120000);
  EXPECT_EQ(s.counters.Count(), 20000u);
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
  EXPECT_EQ(s.reader.BadFrames(), 0);
  EXPECT_EQ(s.dev.ErrorCode(), VQ_No_Err) << s.dev.ErrorMessage();
}

// Lost answers make the card send the end byte alone and the reader repeat its answer;
// damaged frames and garbage are refused and sent again. Nothing is lost or doubled.
TEST(SerialColdfireThreads, LostAnswersAndDamagedFramesAreRepeated) {
  enum class Fault { LostAnswer, DamagedFrame, Garbage };
  for (const Fault fault : {Fault::LostAnswer, Fault::DamagedFrame, Fault::Garbage}) {
    TSerialCardEmulator emu(Fast());
    // One fault every 50th frame gives about 6 faults in 300 measurements, which is the minimum
    // each counter below is checked against.
    emu.InjectEvery(fault == Fault::LostAnswer     ? TEmulatedFault::LostAnswer
                    : fault == Fault::DamagedFrame ? TEmulatedFault::Damage
                                                   : TEmulatedFault::Garbage,
                    50);
    VQ_START_EMULATOR(emu);
    TColdfireSession s(emu.DevicePath());
    ASSERT_TRUE(s.opened);
    s.ReadMeasurements(300, 20000);
    EXPECT_EQ(s.counters.Count(), 300u);
    EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault();
    if (fault == Fault::LostAnswer) {
      // A lost answer shows up as lone end bytes and repeated answers with no bad frames; damaged
      // frames and garbage show up as NAKs and bad frames.
      EXPECT_GE(emu.LoneEnds(), 6u);
      EXPECT_GE(s.reader.RepeatedAnswers(), 6);
      EXPECT_EQ(s.reader.BadFrames(), 0);
    } else {
      EXPECT_GE(emu.Naks(), 6u);
      EXPECT_GE(s.reader.BadFrames(), 6);
    }
  }
}

TEST(SerialColdfireThreads, VanishedLineIsReopenedAndTheStreamGoesOn) {
  if (!LineLossIsSeen()) GTEST_SKIP() << kLineLossUnseen;
  TSerialCardEmulator emu(Fast());
  VQ_START_EMULATOR(emu);
  // The device opens the link, not the emulator's path, so unplugging the link makes the line
  // vanish under the open device.
  TLineLink link("serial_coldfire_line");
  link.PointTo(emu.DevicePath());
  TColdfireSession s(link.Path());
  ASSERT_TRUE(s.opened);
  s.ReadMeasurements(100, 10000);
  emu.Vanish();
  link.Unplug();
  std::vector<std::pair<TVQ_Result, std::string>> errors;
  // Each call takes at most one payload and takes the device's error once, returning its code so a
  // wait can stop on it.
  auto collect = [&] {
    if (const auto payload = s.reader.Poll())
      if (const auto c = EmulatedCounter(wire_bytes::AsBytes(*payload), kPeer)) s.counters.Add(*c);
    const auto e = TakeError(s.dev);
    if (e.first != VQ_No_Err) errors.push_back(e);
    return e.first;
  };
  ASSERT_TRUE(WaitFor([&] { return collect() == VQ_Err_DataTransferInterrupted; }, 5000));
  EXPECT_TRUE(s.dev.RecoverNeeded());
  EXPECT_TRUE(s.dev.GetHandleClosed());
  // Re-open attempts fail while the line is gone; the device keeps its port open for the caller.
  WaitFor([] { return false; }, 700);
  for (int i = 0; i < 20; ++i) collect();
  EXPECT_TRUE(s.dev.GetHandleClosed());
  EXPECT_TRUE(s.dev.PortIsOpened());

  std::string error;
  ASSERT_TRUE(emu.Reappear(error)) << error;
  link.PointTo(emu.DevicePath());
  // Asks only for the rest of 200, so the count before and after the loss together make exactly
  // 200, with the errors taken at each measurement.
  s.ReadMeasurements(200 - s.counters.Count(), 10000, [&](std::uint64_t) {
    const auto e = TakeError(s.dev);
    if (e.first != VQ_No_Err) errors.push_back(e);
  });
  std::string seen;
  for (const auto& e : errors) seen += " [" + std::to_string(e.first) + " " + e.second + "]";
  EXPECT_EQ(s.counters.Count(), 200u) << seen;
  EXPECT_EQ(s.counters.Faults(), 0) << s.counters.FirstFault() << seen;
  EXPECT_FALSE(s.dev.GetHandleClosed());
  EXPECT_FALSE(s.dev.RecoverNeeded());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().second, "Data transfer interrupted. Please check connection cable") << seen;
  EXPECT_EQ(errors.back(), std::make_pair(VQ_No_Err_Recovered, std::string("Data transmission recovered"))) << seen;
}

}  // namespace
}  // namespace vq

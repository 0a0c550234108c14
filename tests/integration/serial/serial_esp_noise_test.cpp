// A ptESP card on an emulated serial line with noise between its reports: random bytes of
// every length from 1 to 40 and of lengths that leave 13, 14 or 15 bytes of the reader's
// 16-byte window, so that the next magic is cut by the end of a read. The card repeats from
// the resumption address; every measurement must arrive once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "protocol/bytes.hpp"
#include "integration/serial/serial_test_support.hpp"

namespace vq {
namespace {

using namespace test;

constexpr std::uint32_t kDefaultSeed = 20240611;
constexpr std::uint64_t kNoiseEvery = 5;

// VQ_TEST_SEED reruns a failure that was reported with its seed.
std::uint32_t Seed() {
  const char* env = std::getenv("VQ_TEST_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : kDefaultSeed;
}

TEST(SerialESPNoiseThreads, NoiseOfAnyLengthBetweenReportsCostsNoMeasurement) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VQ_TEST_SEED=" + std::to_string(seed) + ")");
  std::mt19937 rng(seed);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {45, 46, 47, 61, 62, 63, 77, 78, 79}) lengths.push_back(n);
  // Reports of 48 bytes keep every window where the noise left it; of 40 bytes they move it
  // by half a window each time.
  for (const int channels : {4, 3}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    std::shuffle(lengths.begin(), lengths.end(), rng);
    const std::uint64_t total = kNoiseEvery * (lengths.size() + 1);
    TEmulatorOptions o;
    o.Peer = TEmulatedPeer::ESP;
    o.Channels = channels;
    o.PaceMs = 0;
    o.TimeStamps = false;
    o.LineBytesPerSecond = 2000000;
    // A card that never pauses: a reader that lost the report boundaries gets no quiet
    // moment to start afresh.
    o.MaxMeasurements = 0;
    TSerialCardEmulator emu(o);
    emu.InjectNoise(kNoiseEvery, lengths, rng());
    VQ_START_EMULATOR(emu);

    TVQ_SerialDevice dev(-1, 0, nullptr, true, emu.DevicePath(), 115200);
    ASSERT_TRUE(OpenAndDetect(dev));
    TCounterCheck counters;
    const auto end = SteadyClock::now() + milliseconds(10000);
    while (counters.Count() < total && SteadyClock::now() < end) {
      const auto report = NextTransmitReport(dev);
      if (!report) {
        dev.CheckNoData();
        TakeError(dev);
        dev.WaitReceiveEvent();
        continue;
      }
      if (const auto c = EmulatedCounter(wire_bytes::AsBytes(*report), TEmulatedPeer::ESP)) counters.Add(*c);
    }
    EXPECT_EQ(counters.Count(), total) << "next expected " << counters.Next() << ", resumptions "
                                       << emu.Resumptions() << ", recovering " << dev.RecoverNeeded();
    EXPECT_EQ(counters.Faults(), 0) << counters.FirstFault();
    // Whether a burst costs a resumption depends on where the reads cut the stream;
    // what matters is that every measurement arrived, once, in order.
    EXPECT_TRUE(dev.ReaderThreadRunning());
  }
}

// Stray bytes before the first report that leave only the start of its magic in the first
// read must not make the detection take the card for a ptColdfire card.
TEST(SerialESPNoiseThreads, DetectionCompletesAMagicCutByTheFirstRead) {
  for (const std::size_t stray : {13u, 14u, 15u}) {
    SCOPED_TRACE("stray bytes " + std::to_string(stray));
    TEmulatorOptions o;
    o.Peer = TEmulatedPeer::ESP;
    o.PaceMs = 2;
    o.TimeStamps = false;
    TSerialCardEmulator emu(o);
    emu.SendGarbage(stray);
    VQ_START_EMULATOR(emu);
    TVQ_SerialDevice dev(-1, 0, nullptr, true, emu.DevicePath(), 115200);
    ASSERT_TRUE(OpenAndDetect(dev));
    EXPECT_EQ(dev.PeerType(), ptESP);
    TCounterCheck counters;
    WaitFor([&] {
      while (const auto report = NextTransmitReport(dev))
        if (const auto c = EmulatedCounter(wire_bytes::AsBytes(*report), TEmulatedPeer::ESP)) counters.Add(*c);
      return counters.Count() >= 10;
    }, 5000);
    EXPECT_GE(counters.Count(), 10u);
    EXPECT_EQ(counters.Faults(), 0) << counters.FirstFault();
  }
}

}  // namespace
}  // namespace vq

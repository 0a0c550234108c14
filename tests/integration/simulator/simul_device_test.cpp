// The simulator's generator at the record level: pace, rate switches, answers to commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/simulator_record.hpp"
#include "transport/simulator/simul_device.hpp"
#include "transport/simulator/simul_settings.hpp"

namespace vq {
namespace {

// One record as the tests see it: its code, and the payload without the first two bytes that Drain
// strips, so `data` begins with a stamp's four bytes or with the doubles.
struct Record {
  std::uint16_t code;
  std::string data;
};

// Drains every complete record from the device's receive buffer.
std::vector<Record> Drain(TVQ_SimulDevice& dev) {
  std::vector<Record> out;
  auto& buf = dev.ReceiveBuffer();
  for (;;) {
    // Each pass peeks everything still buffered, because ConfirmPeekedData below has removed the
    // record parsed before.
    const auto bytes = buf.PeekData(static_cast<std::uint32_t>(buf.Amount()));
    if (bytes.empty()) break;
    const auto r = ParseSimulatorRecord(bytes);
    // A record cut off at the buffer's end stays unconfirmed, so the next Drain parses it whole
    // once the rest has come.
    if (r.status != TSimulatorParse::Complete) break;
    // `payload.substr(2)` drops the two leading payload bytes, which carry the code big-endian, as
    // the round-trip test checks.
    out.push_back({r.code, r.payload.substr(2)});
    // Only the parsed record's bytes are confirmed; anything after it is peeked again on the next
    // pass.
    buf.ConfirmPeekedData(static_cast<std::uint32_t>(r.consumed));
  }
  return out;
}

// Polls for a fixed wall time in 20 ms steps, whatever arrives, so the last period a test counts
// may be cut off by the end.
std::vector<Record> Collect(TVQ_SimulDevice& dev, int ms) {
  std::vector<Record> all;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto part = Drain(dev);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Records until `wanted` of the given code have come, however long a loaded machine takes:
// the limit only keeps a hang from stalling the run.
std::vector<Record> CollectUntil(TVQ_SimulDevice& dev, std::uint16_t code, int wanted) {
  std::vector<Record> all;
  int seen = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Stops as soon as the count is reached or two minutes have passed, whichever comes first.
  while (seen < wanted && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& r : Drain(dev)) {
      // The comparison adds 1 for a match and 0 otherwise; the whole drained batch is kept, so
      // records after the wanted one can also come back.
      seen += r.code == code;
      all.push_back(std::move(r));
    }
  }
  return all;
}

// Reads the first four bytes big-endian and gives 0 when there are fewer than four; bytes 00 00 01
// 02 give 258.
std::uint32_t Stamp(const Record& r) {
  const auto b = reinterpret_cast<const std::uint8_t*>(r.data.data());
  return r.data.size() < 4 ? 0 : std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The payload as native doubles, eight bytes each; trailing bytes that fill no double are dropped,
// so 32 bytes give 4 values and 35 bytes also give 4.
std::vector<double> Values(const Record& r) {
  std::vector<double> v(r.data.size() / 8);
  std::memcpy(v.data(), r.data.data(), v.size() * 8);
  return v;
}

TEST(SimulDeviceThreads, DefaultPaceIsOneDataRecordPerTenStamps) {
  TVQ_SimulDevice dev(-1, 0, nullptr, true);
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
  // Waits for two default data records, which with ten stamps before each takes about two seconds
  // of device time.
  const auto records = CollectUntil(dev, 0x0900, 2);  // mode 0, rate 9
  dev.ClosePort();
  int stamps = 0, data = 0;
  double lastPhase = 0;
  std::uint32_t lastStamp = 0;
  for (const auto& r : records) {
    if (r.code == 0x7016) {
      if (stamps > 0) {
        // Skipped for the first stamp, which has no predecessor; the unsigned difference must be
        // exactly 1.
        EXPECT_EQ(Stamp(r) - lastStamp, 1u) << "stamps (one per 100 ms of the card's clock) numbered without a gap";
      }
      lastStamp = Stamp(r);
      ++stamps;
    }
    if (r.code == 0x0900) {
      ++data;
      const auto v = Values(r);
      ASSERT_EQ(v.size(), 4u);
      // `lastPhase` starts at 0, so the first record's phase must itself be 10000000, within 1.
      EXPECT_NEAR(v[0] - lastPhase, 10000000.0, 1.0) << "10000000 / 1000 x 1000 ms per record";
      lastPhase = v[0];
      // `stamps` counts every stamp seen so far, so this holds only if data comes right after
      // stamps 10, 20, and so on.
      EXPECT_EQ(stamps % 10, 0) << "data follows every 10th stamp";
    }
  }
  EXPECT_EQ(data, 2);
  // At least 20 rather than exactly 20, since stamps can follow the second data record within the
  // same drained batch.
  EXPECT_GE(stamps, 20) << "two data records, ten stamps before each";
}

TEST(SimulDeviceThreads, RateChangeWaitsForTheSwitchPointAnd7020) {
  TVQ_SimulDevice dev(-1, 0, nullptr, true);
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x23')));  // rate 3: 10 ms
  const auto records = Collect(dev, 1600);
  dev.ClosePort();
  bool seen7020 = false;
  int fastData = 0;
  // Data records between consecutive stamps after the switch: exactly 10 each.
  std::vector<int> perStamp;
  for (const auto& r : records) {
    if (r.code == 0x7020) {
      seen7020 = true;
      // The switch confirmation's first payload byte repeats the new rate, 0x03 for the command
      // byte 0x23.
      EXPECT_EQ(static_cast<std::uint8_t>(r.data[0]), 0x03);
      continue;
    }
    // Everything before the confirmation, including data at the old rate, is left out of the
    // counts.
    if (!seen7020) continue;
    // Each stamp opens a new period; fast data before the first such stamp counts towards
    // `fastData` but towards no period.
    if (r.code == 0x7016) perStamp.push_back(0);
    if (r.code == 0x0300) {
      ++fastData;
      if (fastData == 1) {
        // With the phase growing by 10000 per millisecond, as the fastest-rate test reads it, the
        // first 10 ms record after the switch is at 100000.
        EXPECT_NEAR(Values(r)[0], 100000.0, 10.0) << "phases restart after 7020";
      }
      if (!perStamp.empty()) ++perStamp.back();
    }
  }
  ASSERT_TRUE(seen7020);
  // More than two periods, so that at least two complete ones remain after the cut one is dropped.
  ASSERT_GT(perStamp.size(), 2u);
  perStamp.pop_back();  // the last period is cut by the end of the collection
  for (int n : perStamp) EXPECT_EQ(n, 10);
}

// At the fastest rate several turns share one wake-up, and a schedule that lost a turn
// while working or oversleeping would leave a millisecond out, or give one twice: every
// millisecond's record comes once, in order, a hundred between consecutive stamps,
// however late the test gets to read them.
TEST(SimulDeviceThreads, FastestRateGivesEveryMillisecondOnceAHundredBetweenStamps) {
  TVQ_SimulDevice dev(-1, 0, nullptr, true);
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x20')));  // 1 ms
  const auto records = CollectUntil(dev, 0x0000, 3000);
  dev.ClosePort();
  // Only records after the switch confirmation are checked; earlier ones are at the default rate.
  const auto switched = std::find_if(records.begin(), records.end(), [](const Record& r) { return r.code == 0x7020; });
  ASSERT_NE(switched, records.end());
  long long lastTick = 0;
  int data = 0, stamps = 0, sinceStamp = 0;
  std::uint32_t lastStamp = 0;
  for (auto r = switched + 1; r != records.end(); ++r) {
    if (r->code == 0x7016) {
      if (stamps > 0) {
        EXPECT_EQ(Stamp(*r) - lastStamp, 1u) << "stamp " << stamps << " numbered without a gap";
        // A hundred 1 ms records per stamp means one stamp per 100 ms, as at the default rate.
        EXPECT_EQ(sinceStamp, 100) << "milliseconds between stamps " << stamps - 1 << " and " << stamps;
      }
      lastStamp = Stamp(*r);
      sinceStamp = 0;
      ++stamps;
    }
    if (r->code != 0x0000) continue;
    // The phase grows by 10000 each millisecond from the switch: it numbers the records.
    const auto v = Values(*r);
    ASSERT_FALSE(v.empty());
    // Phase divided by 10000 and rounded gives the record's millisecond: 30000 gives 3. Because
    // `lastTick` starts at 0, the first record after the switch must be tick 1.
    const long long tick = std::llround(v[0] / 10000.0);
    ASSERT_EQ(tick, lastTick + 1) << "record " << data << " after the switch";
    lastTick = tick;
    ++data;
    ++sinceStamp;
  }
  // 3000 records at a hundred per stamp span about 30 stamps; 29 allows for the periods cut at
  // both ends.
  EXPECT_GE(data, 3000);
  EXPECT_GE(stamps, 29);
}

TEST(SimulDeviceThreads, ClosingDoesNotWaitOutTheInterval) {
  TVQ_SimulDevice dev(-1, 0, nullptr, true);
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x2D')));  // 20 s
  // Gives the generator time to begin its 20 s wait before the close has to break into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto start = std::chrono::steady_clock::now();
  dev.ClosePort();
  // A close that waited for the interval to run out would take seconds here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(SimulDeviceThreads, AnswersVersionChannelsAndFhrAtTheNextDataRecord) {
  TVQ_SimulDevice dev(-1, 0, nullptr, true);
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x26')));  // 100 ms: data every stamp
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x30')));  // 24 channels
  ASSERT_TRUE(dev.DeviceWrite(std::string(1, '\x01')));  // version
  ASSERT_TRUE(dev.DeviceWrite(std::string("\x03\x03", 2)));  // FHR block 3
  // 0x46 is refused at once with its own text; QuitError then clears the error so the next refusal
  // is checked on its own.
  EXPECT_FALSE(dev.DeviceWrite(std::string(1, '\x46')));
  EXPECT_EQ(dev.ErrorMessage(), "Unsupported command mode raw data");
  dev.QuitError();
  EXPECT_FALSE(dev.DeviceWrite(std::string(1, '\x0A')));
  EXPECT_EQ(dev.ErrorMessage(), "Unsupported command 0A");
  dev.QuitError();
  const auto records = Collect(dev, 1300);
  dev.ClosePort();
  bool version = false, fhr = false, wide = false;
  for (const auto& r : records) {
    // A later version record would overwrite the result, so it is the last one that must match.
    if (r.code == 0x7001) version = r.data == TVQ_SimulDevice::kVersionText;
    if (r.code == 0x7902) fhr = r.data.size() == 128;
    // Data records are the codes whose top four bits are zero, except code 0; `wide` is set once
    // any of them carries 24 values after the channel command.
    if ((r.code & 0xF000) == 0 && r.code != 0) wide = wide || Values(r).size() == 24;
  }
  EXPECT_TRUE(version);
  EXPECT_TRUE(fhr);
  EXPECT_TRUE(wide);
  // Writes after ClosePort fail, with the closed text.
  EXPECT_FALSE(dev.DeviceWrite(std::string(1, '\x01')));
  EXPECT_EQ(dev.ErrorMessage(), "SimulDevice closed");
}

TEST(SimulatorRecord, RoundTripAndResynchronisation) {
  const double v[2] = {1.5, -2.25};
  const std::string rec = BuildSimulatorValues(0x0102, v);
  const auto bytes = std::vector<std::uint8_t>(rec.begin(), rec.end());
  const auto r = ParseSimulatorRecord(bytes);
  ASSERT_EQ(r.status, TSimulatorParse::Complete);
  // Two doubles make 16 payload bytes; the record adds 7 bytes of its own to them.
  EXPECT_EQ(r.consumed, 7u + 16u);
  EXPECT_EQ(r.payload.substr(0, 2), std::string("\x01\x02", 2));
  // The first 10 of the 23 bytes hold no complete record, and parsing asks for more.
  EXPECT_EQ(ParseSimulatorRecord(std::span(bytes).first(10)).status, TSimulatorParse::NeedMore);
  const std::vector<std::uint8_t> junk = {0xFB, 0xFB, 0xFB, 0x00, 0x11, 0xFB, 0xFB, 0xFB, 0xFC};
  EXPECT_EQ(ParseSimulatorRecord(junk).status, TSimulatorParse::BadMarker);
  // Skips just one byte after a bad marker, so a new search can begin at the failed record's
  // second byte.
  EXPECT_EQ(SimulatorResyncSkip(junk), 1u) << "never stuck on the failed record's first byte";
  const std::vector<std::uint8_t> none = {0x00, 0x11, 0x22};
  // With no usable start in them at all, every byte is skipped.
  EXPECT_EQ(SimulatorResyncSkip(none), 3u);
}

}  // namespace
}  // namespace vq

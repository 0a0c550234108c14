// Noise on the line between reports: random bytes of random length between numbered reports,
// fed in reads of random size so that frame starts, end bytes and magics are cut anywhere.
// Every report must come out once and in order; only bytes of noise may be lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "protocol/bytes.hpp"
#include "report_device_support.hpp"

namespace vq {
namespace {

using namespace vq::test;

constexpr std::uint32_t kDefaultSeed = 20240611;

// VQ_TEST_SEED reruns a failure that was reported with its seed.
std::uint32_t Seed() {
  const char* env = std::getenv("VQ_TEST_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : kDefaultSeed;
}

// Every length from 1 to 40, and those that leave 13, 14 or 15 bytes of a 16-byte window.
std::vector<std::size_t> NoiseLengths(std::mt19937& rng) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {45, 46, 47, 61, 62, 63, 77, 78, 79, 125, 126, 127}) lengths.push_back(n);
  std::shuffle(lengths.begin(), lengths.end(), rng);
  return lengths;
}

std::string Noise(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte(rng)));
  return s;
}

// A ptColdfire measurement whose first channel carries the number; some numbers put reserved
// bytes into the frame, so escapes are cut and resynchronised too.
std::string NumberedPayload(std::uint32_t number) {
  std::string data = BE32(number) + std::string("\x00\x00\x00", 3);
  data += std::string(7, static_cast<char>(0xBC + number % 4));
  return Payload(0x0300, data);
}

std::optional<std::uint32_t> NumberOf(const std::string& payload) {
  if (payload.size() != 2 + 14 || CodeOf(payload) != 0x0300) return std::nullopt;
  return wire_bytes::LoadBE32(reinterpret_cast<const std::uint8_t*>(payload.data()) + 2);
}

// Reads while calls deliver something; a few empty calls in a row end it (a command turn or a
// dropped report also read as nothing).
std::vector<TReadResult> ReadWhileDelivering(TVQ_ReportDevice& rd) {
  std::vector<TReadResult> out;
  for (int empty = 0; empty < 3;) {
    TReadResult r;
    r.Result = rd.DeviceGetReport(r.Report);
    if (r.Report.empty() && r.Result == VQ_No_Err) {
      ++empty;
    } else {
      empty = 0;
      out.push_back(r);
    }
  }
  return out;
}

using NumberFn = std::function<std::optional<std::uint32_t>(const std::string& report)>;

// The numbers delivered, in delivery order, for a stream fed in random pieces.
std::vector<std::uint32_t> ReadInPieces(TFeedDevice& dev, TVQ_ReportDevice& rd, const std::string& stream,
                                        std::mt19937& rng, const NumberFn& numberOf) {
  std::vector<std::uint32_t> numbers;
  auto take = [&](const std::vector<TReadResult>& results) {
    for (const auto& r : results)
      if (const auto n = numberOf(r.Report); n && r.Result == VQ_No_Err) numbers.push_back(*n);
  };
  std::uniform_int_distribution<std::size_t> piece(1, 64);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(piece(rng), stream.size() - at);
    dev.Feed(std::string_view(stream).substr(at, n));
    at += n;
    take(ReadWhileDelivering(rd));
  }
  take(Drain(rd));
  return numbers;
}

// Numbered reports of one stream kind with noise of random length between every few
// of them; everything after the noise must arrive, in order, once.
struct NoiseCase {
  const char* name;
  TVQ_PeerType peer;
  std::function<std::string(std::uint32_t)> report;
  NumberFn numberOf;
};

void ExpectAllArriveAfterNoise(const NoiseCase& c) {
  SCOPED_TRACE(c.name);
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VQ_TEST_SEED=" + std::to_string(seed) + ")");
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    ManualClock clock;
    TFeedDevice dev(VQ_CDC, c.peer, &clock);
    TVQ_ReportDevice rd(&dev, -1, 0, &clock);
    const std::vector<std::size_t> lengths = NoiseLengths(rng);
    std::string stream;
    std::uint32_t number = 0;
    for (const std::size_t n : lengths) {
      for (int k = 0; k < 3; ++k) stream += c.report(number++);
      stream += Noise(n, rng);
    }
    stream += c.report(number++);
    const std::vector<std::uint32_t> got = ReadInPieces(dev, rd, stream, rng, c.numberOf);
    std::vector<std::uint32_t> all(number);
    for (std::uint32_t i = 0; i < number; ++i) all[i] = i;
    ASSERT_EQ(got, all) << "round " << round;
  }
}

// ColdFire USB frames, and the transmit reports of a ptESP card read by the report device
// itself (USB and network transports, replay files): its magic search must keep a magic
// cut by the end of a read.
TEST(ReportDeviceNoise, ReportsAfterNoiseOfAnyLengthAllArrive) {
  const NoiseCase cases[] = {
      {"ColdFire USB frames", ptColdfire, [](std::uint32_t n) { return UsbFrame(NumberedPayload(n)); },
       [](const std::string& report) { return NumberOf(report); }},
      {"ESP transmit reports", ptESP, [](std::uint32_t n) { return TrvMessage(0x7F30, "#" + std::to_string(n)); },
       [](const std::string& report) -> std::optional<std::uint32_t> {
         if (CodeOf(report) != 0x7F30) return std::nullopt;
         const std::string text = report.substr(2);
         const auto hash = text.find('#');
         if (hash == std::string::npos) return std::nullopt;
         return static_cast<std::uint32_t>(std::stoul(text.substr(hash + 1)));
       }},
  };
  for (const auto& c : cases) ExpectAllArriveAfterNoise(c);
}

}  // namespace
}  // namespace vq

// The built-in simulator through the exports: a card without hardware.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "emulators/test_environment.hpp"
#include "export_test.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t TestSeed() {
  if (const char* fixed = std::getenv("VQ_TEST_SEED"); fixed != nullptr && *fixed != '\0')
    return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

class SimulatorTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    Put("DemoData");
    ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << Text();
  }
  void TearDown() override { api.Multi_CloseConnection(0); }

  int32_t Send(const std::string& bytes) {
    Put(bytes);
    return api.Multi_SendCommand(0, buf, static_cast<int32_t>(bytes.size()));
  }
  // Lines for `ms` milliseconds of wall time.
  std::vector<std::string> Lines(int ms) {
    std::vector<std::string> lines;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char line[VQ_TEXT_BUFFER_SIZE];
    while (Clock::now() < end) {
      api.Multi_GetReport(0, line);
      if (line[0] != '\0') lines.emplace_back(line);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines;
  }
  // Lines until one starts with prefix (or the time runs out); returns that line.
  std::string WaitFor(const std::string& prefix, int ms, std::vector<std::string>* before = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char line[VQ_TEXT_BUFFER_SIZE];
    while (Clock::now() < end) {
      api.Multi_GetReport(0, line);
      if (line[0] == '\0') {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (std::string(line).rfind(prefix, 0) == 0) return line;
      if (before != nullptr) before->emplace_back(line);
    }
    return {};
  }
  static std::vector<double> Values(const std::string& line) {
    std::vector<double> v;
    std::stringstream s(line.substr(line.find(';') + 1));
    std::string field;
    while (std::getline(s, field, ';')) v.push_back(std::stod(field));
    return v;
  }
};

TEST_F(SimulatorTest, VersionLineAnswersTheVersionCommand) {
  EXPECT_EQ(api.Multi_GetSerialNumber(0) > 0, true);
  ASSERT_EQ(Send("\x01"), 1) << Text();
  const std::string version = WaitFor("7001", 2500);
  EXPECT_EQ(version.rfind("7001VERSION Simulator: 5.0 240826", 0), 0u) << version;
}

TEST_F(SimulatorTest, RateAndChannelCommandsChangeThePaceAndTheValues) {
  ASSERT_EQ(Send("\x3F\x0C"), 1) << Text();  // 12 channels
  ASSERT_EQ(Send("\x23"), 1) << Text();      // 10 ms
  const std::string header = WaitFor("7020", 2500);
  ASSERT_EQ(header, "7020; $0300");
  // From the switch on: 10 ms measurements, 100 per second stamp.
  const auto lines = Lines(2600);
  std::vector<int> perSecond;
  for (const auto& l : lines) {
    if (l.rfind("7015;", 0) == 0) perSecond.push_back(0);
    else if (l.rfind("0300;", 0) == 0) {
      EXPECT_EQ(Values(l).size(), 12u) << l;
      if (!perSecond.empty()) ++perSecond.back();
    }
  }
  ASSERT_GE(perSecond.size(), 2u);
  EXPECT_EQ(perSecond.front(), 100);
}

TEST_F(SimulatorTest, ChannelBaseValuesAndNoiseShowInTheDecodedValues) {
  // The card's noise from a seed that is printed and that VQ_TEST_SEED repeats.
  const std::uint64_t seed = TestSeed();
  std::printf("noise seed %llu (VQ_TEST_SEED=%llu repeats it)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  api.Multi_CloseConnection(0);
  vq::test::SetTestEnvironment("VQ_SIMULATOR_SEED", std::to_string(seed));
  Put("DemoData");
  const int32_t opened = api.Multi_OpenConnection(0, buf, 0);
  vq::test::SetTestEnvironment("VQ_SIMULATOR_SEED", "");
  ASSERT_EQ(opened, 1) << Text();
  ASSERT_EQ(api.Multi_ConfigSimulatorChannel(0, 2, 7.5e6, 200.0), 1);
  ASSERT_EQ(api.Multi_ConfigSimulatorChannel(0, 99, 1.0, 1.0), 1) << "channels outside 1..24 are ignored";
  ASSERT_EQ(Send("\x42"), 1) << Text();  // frequency mode
  ASSERT_EQ(Send("\x23"), 1) << Text();  // 10 ms
  ASSERT_FALSE(WaitFor("7020", 2500).empty());
  std::vector<double> ch1, ch2;
  while (ch2.size() < 150) {
    const std::string line = WaitFor("2300;", 5000);
    ASSERT_FALSE(line.empty()) << "no measurement after " << ch2.size();
    const auto v = Values(line);
    ch1.push_back(v.at(0));
    ch2.push_back(v.at(1));
  }
  auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  auto stddev = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / (v.size() - 1));
  };
  // Frequencies are the base / 1000 with the deviation / 1000.
  EXPECT_NEAR(mean(ch1), 10000.0, 0.01);
  EXPECT_NEAR(mean(ch2), 7500.0, 0.1);
  EXPECT_NEAR(stddev(ch2), 0.2, 0.06);
  EXPECT_LT(stddev(ch1), 0.001);
}

TEST_F(SimulatorTest, FhrSettingsOfTheSimulatedCardComeBackAsA7902Line) {
  // The card-data exports refuse the simulator (not supported); its FRAM image is set
  // through Multi_SimulatorFHR and read back with the card's own FHR read command.
  EXPECT_EQ(api.Multi_SetWQDCalibrationData(0, "1;2;3"), 12);
  EXPECT_EQ(api.Multi_SetFHRData(0, "1;2;1"), 12);
  EXPECT_EQ(api.Multi_ReadFHRData(0), 12);
  VQ_FHRSettings fhr{};
  fhr.entries[18] = {1.5, 2.5, 1};
  fhr.entries[23] = {-4.25, 8.0, 1};
  api.Multi_SimulatorFHR(fhr);
  ASSERT_EQ(Send(std::string("\x03\x04", 2)), 1) << Text();
  const std::string line = WaitFor("7902", 2500);
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("1.5;2.5;1"), std::string::npos) << line;
  EXPECT_NE(line.find("-4.25;8;1"), std::string::npos) << line;
  ASSERT_EQ(Send("\x02"), 1) << Text();
  EXPECT_FALSE(WaitFor("7901", 2500).empty()) << "the calibration block answers the calibration request";
}

TEST_F(SimulatorTest, RefusedCommandsComeBackWithTheLibrarysText) {
  EXPECT_EQ(Send("\x46"), 11);
  EXPECT_EQ(Text(), "Mode raw data not supported: 46");
  EXPECT_EQ(Send("\x3F\x0B"), 11);
  EXPECT_EQ(Text(), "Ignore invalid command: 3F0B");
}

// Ten thousand measurements at 1 ms reach the caller each once and in order, a hundred
// between consecutive time marks, however late a loaded machine lets the test read them.
TEST(SimulatorThreads, OneMillisecondRateDeliversEveryMillisecondOnceAHundredBetweenMarks) {
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  ASSERT_EQ(api.Multi_OpenConnection(0, buf, 0), 1) << buf;
  buf[0] = 0x20;  // 1 ms
  ASSERT_EQ(api.Multi_SendCommand(0, buf, 1), 1) << buf;
  bool switched = false;
  long long measurements = 0, lastTick = 0;
  int marks = 0, sinceMark = 0;
  // The limit only keeps a hang from stalling the run.
  const auto limit = Clock::now() + std::chrono::minutes(3);
  while (measurements < 10000 && Clock::now() < limit) {
    api.Multi_GetReport(0, buf);
    if (buf[0] == '\0') {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    if (!switched) {
      switched = std::strncmp(buf, "7020", 4) == 0;
      continue;
    }
    // 7000 marks every 100 ms, 7015 every second in its place.
    if (std::strncmp(buf, "7000;", 5) == 0 || std::strncmp(buf, "7015;", 5) == 0) {
      if (marks > 0) {
        ASSERT_EQ(sinceMark, 100) << "measurements between marks " << marks - 1 << " and " << marks;
      }
      ++marks;
      sinceMark = 0;
      continue;
    }
    if (std::strncmp(buf, "0000;", 5) != 0) continue;
    // The first channel's phase grows by 10000 each millisecond from the switch: it numbers them.
    const long long tick = std::llround(std::strtod(buf + 5, nullptr) / 10000.0);
    ASSERT_EQ(tick, lastTick + 1) << "measurement " << measurements << ": " << buf;
    lastTick = tick;
    ++measurements;
    ++sinceMark;
  }
  api.Multi_CloseConnection(0);
  EXPECT_TRUE(switched) << "no 7020 after the rate command";
  EXPECT_EQ(measurements, 10000);
  EXPECT_GE(marks, 99);
}

}  // namespace

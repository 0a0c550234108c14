// One source used from several threads at once, as applications use it: a worker
// polls while the UI closes and reopens the source, sends commands and changes its
// settings. For each kind of device: no crash, and the sources that stay open
// deliver every line once, in order.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "export_test.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Kind { Simulator, Replay, SerialCard };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Simulator: return "Simulator";
    case Kind::Replay: return "Replay";
    case Kind::SerialCard: return "SerialCard";
  }
  return "?";
}

// The number a line carries that grows by the same step from one line to the next:
// the first channel of a simulator measurement, the counter of a replayed report,
// the second channel of an emulated card's measurement.
std::optional<double> SequenceValue(Kind kind, const std::string& line) {
  if (line.size() < 6 || line[4] != ';') return std::nullopt;
  if (kind == Kind::Replay) {
    unsigned hi = 0, lo = 0;
    if (std::sscanf(line.c_str(), "7004; $%X, $%X", &hi, &lo) != 2) return std::nullopt;
    return static_cast<double>(hi << 16 | lo);
  }
  if (line[0] >= '7') return std::nullopt;
  std::stringstream s(line.substr(5));
  std::string field;
  std::getline(s, field, ';');
  if (kind == Kind::SerialCard) std::getline(s, field, ';');
  try {
    return std::stod(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Watches one source's lines: every step equal to the first, so a lost or doubled line shows.
struct Sequence {
  explicit Sequence(Kind k) : kind(k) {}
  Kind kind;
  long values = 0;
  long badSteps = 0;
  double last = 0, firstStep = 0;
  std::string firstBad;

  void Add(const std::string& line) {
    // A new measurement interval starts the sequence again (the simulator's phases restart).
    if (line.rfind("7020", 0) == 0) values = 0;
    const auto v = SequenceValue(kind, line);
    if (!v) return;
    if (values >= 1) {
      const double step = *v - last;
      if (values == 1) firstStep = step;
      if (std::abs(step - firstStep) > 1e-6 * std::abs(firstStep) || step == 0) {
        if (badSteps++ == 0) firstBad = line;
      }
    }
    last = *v;
    ++values;
  }
};

using Bytes = std::vector<std::uint8_t>;
Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A recording of numbered reports behind one stamp, so the replay holds nothing back.
std::string WriteRecording(const std::filesystem::path& path, std::uint32_t reports) {
  std::string file;
  auto append = [&](const Bytes& payload) {
    const Bytes frame = vq::BuildReportFrame(payload);
    file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  };
  append(vq::BuildReportPayload(0x7016, Be32(12340)));
  for (std::uint32_t n = 1; n <= reports; ++n) append(vq::BuildReportPayload(0x7004, Be32(n)));
  std::ofstream(path, std::ios::binary) << file;
  return path.string();
}

class SourceThreads : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api.Load());
    dir = ScratchFolder();
    ASSERT_EQ(api.Multi_SetOutputPath(0, dir.string().c_str()), nullptr);
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) api.Multi_CloseConnection(i);
  }

  // A connection string for a new card or recording of this kind; empty with a reason
  // in `skipped` when the kind cannot run here.
  std::string NewConnection(std::uint32_t reports) {
    switch (GetParam()) {
      case Kind::Simulator: return "DemoData";
      case Kind::Replay:
        return WriteRecording(dir / ("r" + std::to_string(cards.size() + files++) + ".bin"), reports);
      case Kind::SerialCard: {
        vq::test::TEmulatorOptions o;
        o.Peer = vq::test::TEmulatedPeer::ESP;
        o.Channels = 4;
        o.IntervalIndex = 4;  // 20 ms
        auto card = std::make_unique<vq::test::TSerialCardEmulator>(o);
        std::string error;
        if (!card->Start(error)) {
          skipped = error;
          return {};
        }
        cards.push_back(std::move(card));
        return cards.back()->DevicePath() + ":115200";
      }
    }
    return {};
  }

  int32_t Open(int32_t index, const std::string& connection) {
    char b[VQ_TEXT_BUFFER_SIZE] = {};
    connection.copy(b, sizeof b - 1);
    const int32_t r = api.Multi_OpenConnection(index, b, 0);
    if (r != 1) openError = b;
    return r;
  }

  // The simulator runs at 10 ms, so a few seconds carry a few hundred lines.
  void Prepare(int32_t index) {
    if (GetParam() != Kind::Simulator) return;
    char b[VQ_TEXT_BUFFER_SIZE] = {0x23};
    ASSERT_EQ(api.Multi_SendCommand(index, b, 1), 1) << b;
  }

  // Polls `index` until stop is set (and, for a recording, until it is drained),
  // feeding the lines into seq.
  void PollInto(int32_t index, Sequence& seq, const std::atomic<bool>& stop) {
    char line[VQ_TEXT_BUFFER_SIZE];
    auto lastData = Clock::now();
    while (!stop.load() || (GetParam() == Kind::Replay && Clock::now() - lastData < 300ms)) {
      std::int64_t ms = 0;
      api.Multi_GetReportEx(index, line, &ms);
      if (line[0] == '\0') {
        std::this_thread::sleep_for(100us);
        continue;
      }
      lastData = Clock::now();
      seq.Add(line);
    }
  }

  TestApi api;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<vq::test::TSerialCardEmulator>> cards;
  int files = 0;
  std::string skipped, openError;
};

// Everything a UI does to a source besides closing it, one round each.
void CommandAndConfigure(TestApi& api, int32_t index, int round) {
  char b[VQ_TEXT_BUFFER_SIZE] = {0x01};  // the version request every card answers
  api.Multi_SendCommand(index, b, 1);
  api.Multi_SetDecimalSeparator(index, '.');
  api.Multi_SetWQD(index, 0);
  api.Multi_SetSend7016(index, 0);
  api.Multi_SetCommandLimit(index, 0);
  api.Multi_DebugFlags(index, static_cast<uint8_t>(round & 1), 0);
  api.Multi_SetCalibFactorFloatToInt(index, 1000);
  api.Multi_GetBufferAmount(index);
  api.Multi_GetTransmitBufferAmount(index);
  api.Multi_GetUserID(index);
  api.Multi_GetFirmwareVersion(index);
  api.Multi_GetSerialNumber(index);
  api.Multi_GetHardFeature(index);
  api.Multi_GetDeviceStartState(index);
  api.Multi_GetPendingCmdsCount(index);
  api.Multi_IsFileDevice(index);
  api.Multi_GetToolsData(index, b);
  api.Multi_GetOutputPath(index);
}

TEST_P(SourceThreads, PolledSourceDeliversEveryLineWhileOtherThreadsCommandAndConfigureIt) {
  const std::string connection = NewConnection(20000);
  ASSERT_FALSE(connection.empty()) << skipped;
  ASSERT_EQ(Open(0, connection), 1) << openError;
  ASSERT_NO_FATAL_FAILURE(Prepare(0));
  Sequence seq{GetParam()};
  std::atomic<bool> stop{false};
  std::thread poller([&] { PollInto(0, seq, stop); });
  std::thread ui([&] {
    for (int round = 0; !stop.load(); ++round) {
      CommandAndConfigure(api, 0, round);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  ui.join();
  poller.join();
  EXPECT_GT(seq.values, 50) << "lines kept flowing";
  EXPECT_EQ(seq.badSteps, 0) << "first lost or doubled line: " << seq.firstBad;
}

TEST_P(SourceThreads, CloseAndReopenWhilePolledLeavesOtherSourcesWhole) {
  const std::string churned = NewConnection(5000);
  ASSERT_FALSE(churned.empty()) << skipped;
  const std::string steady = NewConnection(20000);
  ASSERT_FALSE(steady.empty()) << skipped;
  ASSERT_EQ(api.CreateMultiSource(), 1);
  ASSERT_EQ(Open(0, churned), 1) << openError;
  ASSERT_EQ(Open(1, steady), 1) << openError;
  ASSERT_NO_FATAL_FAILURE(Prepare(1));

  std::atomic<bool> stop{false};
  Sequence steadySeq{GetParam()};
  std::thread steadyPoller([&] { PollInto(1, steadySeq, stop); });
  // The churned source is read as lines and as records from two threads.
  std::atomic<long> churnedLines{0};  // lines and records
  std::thread linePoller([&] {
    char line[VQ_TEXT_BUFFER_SIZE];
    while (!stop.load()) {
      api.Multi_GetReport(0, line);
      if (line[0] != '\0') ++churnedLines;
      else std::this_thread::yield();
    }
  });
  std::thread recordPoller([&] {
    unsigned char record[VQ_REPORT_STRUCT_SIZE];
    while (!stop.load()) {
      api.Multi_GetReportStruct(0, record);
      if (record[0] != VQ_rt_None) ++churnedLines;
      else std::this_thread::yield();
    }
  });
  int reopened = 0, failedOpens = 0;
  std::string lastOpenError;
  const auto end = Clock::now() + 3s;
  for (int round = 0; Clock::now() < end; ++round) {
    api.Multi_CloseConnection(0);
    if (Open(0, churned) == 1) ++reopened;
    else {
      ++failedOpens;
      lastOpenError = openError;
    }
    CommandAndConfigure(api, 0, round);
    std::this_thread::sleep_for(5ms);
  }
  // A last opening must still deliver; nothing arrives while the source is closed.
  api.Multi_CloseConnection(0);
  std::this_thread::sleep_for(20ms);
  const long before = churnedLines.load();
  if (Open(0, churned) == 1) ++reopened;
  else ++failedOpens;
  const auto deadline = Clock::now() + 5s;
  while (churnedLines.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop = true;
  linePoller.join();
  recordPoller.join();
  steadyPoller.join();

  EXPECT_GT(reopened, 2);
  EXPECT_EQ(failedOpens, 0) << lastOpenError;
  EXPECT_GT(churnedLines.load(), before) << "the source delivers after its last reopening";
  EXPECT_GT(steadySeq.values, 50);
  EXPECT_EQ(steadySeq.badSteps, 0) << "first lost or doubled line: " << steadySeq.firstBad;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceThreads, ::testing::Values(Kind::Simulator, Kind::Replay, Kind::SerialCard),
                         [](const ::testing::TestParamInfo<Kind>& kind) { return std::string(KindName(kind.param)); });

// A blocking read waits for data; closing the source from another thread must not
// wait for that read's time-out, nor for the pause a replay keeps between stamps.
TEST(SourceGateThreads, CloseWakesABlockingReadAtOnce) {
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  const auto dir = std::filesystem::temp_directory_path() / "vq-export-tests" / "gate-close";
  std::filesystem::create_directories(dir);
  // Measurements 20 s apart, replayed at their own pace: the read after the first waits.
  std::string file;
  auto append = [&](const Bytes& payload) {
    const Bytes frame = vq::BuildReportFrame(payload);
    file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  };
  append(vq::BuildReportPayload(0x7016, Be32(100)));
  for (int i = 0; i < 3; ++i) append(vq::BuildReportPayload(0x0D00, Bytes(7, 0)));
  const auto path = dir / "slow.bin";
  std::ofstream(path, std::ios::binary) << file;
  char b[VQ_TEXT_BUFFER_SIZE] = {};
  std::snprintf(b, sizeof b, "%s WAIT_INTERVAL", path.string().c_str());
  ASSERT_EQ(api.Multi_OpenConnection(0, b, 1), 1) << b;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread poller([&] {
    char line[VQ_TEXT_BUFFER_SIZE];
    while (!stop.load()) {
      api.Multi_GetReport(0, line);
      ++reads;
    }
  });
  // The stamp and the first measurement come at once; the next read waits.
  while (reads.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(reads.load(), 2) << "the third read waits for the interval";
  const auto start = Clock::now();
  api.Multi_CloseConnection(0);
  const auto took = Clock::now() - start;
  stop = true;
  poller.join();
  EXPECT_EQ(api.Multi_IsFileDevice(0), 0) << "closed";
  EXPECT_LT(took, 2s) << "close waited for the read's own time-out";
}

}  // namespace

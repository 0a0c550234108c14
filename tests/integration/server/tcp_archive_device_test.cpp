// The archive device against a data server whose archive runs on a clock the test sets: the
// hours asked for are walked one GETDATA at a time, an hour without a file is passed over,
// the records come back as the payloads that were archived, and the end is told with
// "End of archive data" — also for an open end, and for a range whose first hour has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/datetime_picture.hpp"
#include "protocol/report_payload.hpp"
#include "transport/server/tcp_device.hpp"
#include "transport/server/tcp_server.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kHour = 1.0 / 24.0;
constexpr double kMinute = kHour / 60.0;

std::string Counter(std::uint32_t n) {
  const std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const auto payload = BuildReportPayload(0x0004, std::span<const std::uint8_t>(data));
  return std::string(payload.begin(), payload.end());
}

struct TRange {
  const char* name;
  bool openEnd;
  int hoursBefore;  // the range starts that many hours before the first hour with a file
};
void PrintTo(const TRange& range, std::ostream* out) { *out << range.name; }

class ArchiveDevice : public ::testing::TestWithParam<TRange> {
 protected:
  void SetUp() override {
    root = (std::getenv("VQ_TEST_TMP") != nullptr ? fs::path(std::getenv("VQ_TEST_TMP")) : fs::temp_directory_path()) /
           "archive_device" / GetParam().name;
    fs::remove_all(root);
    server.SetArchiveClock([this] { return now.load(); });
    server.SetStorageRoot(root.string());
    server.SetStorageEnabled(true);
  }
  void TearDown() override { server.StopServer(); }

  void Feed(double at, std::uint32_t n) {
    now = at;
    server.ArchivePayload(Counter(n));
  }
  bool HourFile(double hour) const {
    const fs::path folder = root / std::to_string(server.Port()) / "MeasuringData_Archive";
    return fs::exists(folder / (FormatDateTimePicture("yyyymmdd_hhnnss", hour) + ".dat"));
  }

  TVQ_TcpServer server{-1};
  fs::path root;
  std::atomic<double> now{0};
};

TEST_P(ArchiveDevice, WalksTheHoursPassesAMissingOneAndEnds) {
  const bool openEnd = GetParam().openEnd;
  // Three hours ago, so that an open end (now) is near; with a closed end any hours do.
  const double base = std::floor(UtcNow() * 24.0) / 24.0 - 3 * kHour;
  now = base;
  ASSERT_TRUE(server.StartServer(0));
  std::uint32_t n = 0;
  for (int minute = 0; minute < 3; ++minute) {
    Feed(base + minute * kMinute + 10.0 / 86400, n++);
    Feed(base + minute * kMinute + 20.0 / 86400, n++);
  }
  // Nothing in the hour after; two minutes in the hour after that, closed by the next hour.
  for (int minute = 0; minute < 2; ++minute) Feed(base + 2 * kHour + minute * kMinute + 10.0 / 86400, n++);
  Feed(base + 3 * kHour + 10.0 / 86400, 1000);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(HourFile(base) && HourFile(base + 2 * kHour)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(HourFile(base) && HourFile(base + 2 * kHour));

  TVQ_TcpDevice device(-1, 0, nullptr, true, "127.0.0.1", server.Port(), base - GetParam().hoursBefore * kHour,
                       openEnd ? 0.0 : base + 2 * kHour + 30 * kMinute);
  std::string message;
  ASSERT_TRUE(device.OpenPort(message)) << message;
  std::string bytes;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && device.PortIsOpened()) {
    const int queued = device.ReceiveBuffer().Amount();
    const std::string data = device.DeviceRead(queued <= 0 ? 1 : std::min(queued, 255));
    if (data.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bytes += data;
  }
  ASSERT_FALSE(device.PortIsOpened()) << "the walk did not end";
  EXPECT_EQ(device.ErrorCode(), VQ_Err_EndOfFile);
  EXPECT_EQ(device.ErrorMessage(), "End of archive data");

  // Each entry: its length, then the payload as it was archived.
  std::vector<std::uint32_t> counters;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = static_cast<std::uint8_t>(bytes[at]);
    ASSERT_LE(at + 1 + length, bytes.size());
    const std::string payload = bytes.substr(at + 1, length);
    ASSERT_EQ(payload.substr(0, 2), std::string("\x00\x04", 2));
    counters.push_back(static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[2]) << 24 |
                                                  static_cast<std::uint8_t>(payload[3]) << 16 |
                                                  static_cast<std::uint8_t>(payload[4]) << 8 |
                                                  static_cast<std::uint8_t>(payload[5])));
    at += 1 + length;
  }
  // The first hour's entries, then the third hour's, in order; the entry that closed the
  // third hour's last minute is that minute's last one.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t k = 0; k < 8; ++k) expected.push_back(k);
  if (counters.size() == expected.size() + 1) expected.push_back(1000);
  EXPECT_EQ(counters, expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ArchiveDevice,
                         ::testing::Values(TRange{"GivenEnd", false, 0}, TRange{"OpenEnd", true, 0},
                                           TRange{"FirstHourWithoutFile", false, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vq

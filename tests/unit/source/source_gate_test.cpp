// The source's gate against a poll that closes its own device: a read that fails closes the
// connection while the poll still holds the gate, and an export that comes to wait for the
// gate in that moment wakes the device the poll reads. That device is gone by then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"
#include "source/source_gate.hpp"
#include "source/source_item.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

std::filesystem::path Recording() {
  const auto dir = std::filesystem::temp_directory_path() / "vq-unit-source-gate";
  std::filesystem::create_directories(dir);
  const auto path = dir / "one-stamp.bin";
  const std::uint8_t stamp[4] = {0, 0, 0, 100};
  const auto frame = BuildReportFrame(BuildReportPayload(kCodeTimeStamp100ms, stamp));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                              static_cast<std::streamsize>(frame.size()));
  return path;
}

TEST(SourceGateThreads, AnExportWaitingForAPollThatClosedItsDeviceWakesNoDeviceThatIsGone) {
  TSourceItem source(0, nullptr, true);
  std::string message;
  ASSERT_EQ(source.OpenConnectionEx(Recording().string(), false, false, message), VQ_No_Err) << message;

  std::atomic<bool> closed{false}, waiting{false};
  std::thread poll([&] {
    ASSERT_TRUE(source.TryEnterPoll());
    // As a failed read does: the connection closes with the gate still held.
    source.CloseConnection();
    closed = true;
    while (!waiting.load()) std::this_thread::sleep_for(1ms);
    // Leaves while the export waits (the wait has begun by now, or begins on a free gate).
    std::this_thread::sleep_for(50ms);
    source.LeavePoll();
  });
  while (!closed.load()) std::this_thread::sleep_for(1ms);
  waiting = true;
  // Its entry wakes a read in progress: with the device freed, that wake would write into it.
  const TSourceGateHold hold(source.Gate(), 5s);
  EXPECT_TRUE(hold.Entered());
  poll.join();
  EXPECT_FALSE(source.HasDevice());
}

// Work handed to a busy gate never waits: the holder runs it as it leaves, before an export
// that waits for the gate gets in; on a free gate it runs at once.
TEST(SourceGateThreads, WorkForABusyGateIsRunByItsHolderOnTheWayOut) {
  TSourceGate gate;
  std::atomic<bool> held{false}, release{false};
  std::atomic<int> order{0};
  int ranAt = 0, waiterAt = 0;
  std::thread holder([&] {
    ASSERT_TRUE(gate.Enter());
    held = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    gate.Leave();
  });
  while (!held.load()) std::this_thread::sleep_for(1ms);
  gate.RunOrHandOver([&] { ranAt = ++order; });
  EXPECT_EQ(ranAt, 0);
  std::thread waiter([&] {
    const TSourceGateHold hold(gate, 5s);
    EXPECT_TRUE(hold.Entered());
    waiterAt = ++order;
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  holder.join();
  waiter.join();
  EXPECT_EQ(ranAt, 1);
  EXPECT_EQ(waiterAt, 2);
  bool atOnce = false;
  gate.RunOrHandOver([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
}

}  // namespace
}  // namespace vq

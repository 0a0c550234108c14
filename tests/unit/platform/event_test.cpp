#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/event.hpp"
#include "platform/platform.hpp"
#include "platform/thread_join.hpp"

namespace vq::platform {
namespace {

TEST(Event, ManualResetStaysSetUntilReset) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(Event::kInfinite));  // a wait does not consume the signal
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  Event named("VQ_PlatformTest_Named");
  EXPECT_EQ(named.Name(), "VQ_PlatformTest_Named");
  EXPECT_FALSE(named.IsSet());
}

TEST(Event, TimedWaitLastsAboutItsTimeout) {
  Event e;
  const std::uint32_t start = TickCount();
  EXPECT_FALSE(e.Wait(60));
  const std::uint32_t waited = TickCount() - start;
  EXPECT_GE(waited, 40u);  // tick counts move in steps of up to 16 ms
  EXPECT_LT(waited, 5000u);
}

TEST(Event, DeadlineWaitEndsAtTheDeadlineNotBefore) {
  using Clock = std::chrono::steady_clock;
  Event e;
  const auto deadline = Clock::now() + std::chrono::milliseconds(50);
  EXPECT_FALSE(e.WaitUntil(deadline));
  const auto now = Clock::now();
  EXPECT_GE(now, deadline);  // a paced loop that woke early would run a turn too soon
  EXPECT_LT(now - deadline, std::chrono::seconds(5));
}

TEST(Event, DeadlineInThePastOnlyLooksAtTheState) {
  using Clock = std::chrono::steady_clock;
  Event e;
  for (const auto deadline : {Clock::now() - std::chrono::hours(1), Clock::time_point{}, Clock::now()}) {
    const auto start = Clock::now();
    EXPECT_FALSE(e.WaitUntil(deadline));
    e.Set();
    EXPECT_TRUE(e.WaitUntil(deadline));
    e.Reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  }
}

TEST(EventThreads, DeadlineWaitReturnsWhenSet) {
  using Clock = std::chrono::steady_clock;
  Event e;
  const auto start = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.Set();
  });
  EXPECT_TRUE(e.WaitUntil(start + std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  setter.join();
  EXPECT_TRUE(e.WaitUntil(Clock::time_point::max()));  // a set event does not wait at all
}

TEST(EventThreads, SetReleasesEveryWaiter) {
  Event e;
  std::atomic<int> released{0};
  std::thread a([&] { released += e.Wait(10000) ? 1 : 0; });
  std::thread b([&] { released += e.Wait(Event::kInfinite) ? 1 : 0; });
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

// The waiter frees the event as soon as its wait returns, as an owner does after a
// thread's last signal; the setter must be done with the event by then.
TEST(EventThreads, WaiterMayFreeTheEventRightAfterTheSignal) {
  for (int round = 0; round < 200; ++round) {
    auto e = std::make_unique<Event>();
    std::thread setter([raw = e.get()] { raw->Set(); });
    ASSERT_TRUE(e->Wait(10000));
    e.reset();
    setter.join();
  }
}

struct JoinAllowedReset {
  ~JoinAllowedReset() { SetThreadJoinAllowed(true); }
};

TEST(ThreadJoinThreads, JoinsWhereAllowed) {
  Event finished;
  std::atomic<bool> stop{false};
  bool ranToTheEnd = false;
  std::thread t([&] {
    while (!stop) SleepMs(1);
    ranToTheEnd = true;
    finished.Set();
  });
  stop = true;
  EXPECT_TRUE(EndStoppedThread(t, finished, 10000));
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(ranToTheEnd);  // joined: the thread's writes are visible
  EXPECT_TRUE(EndStoppedThread(t, finished, 0));  // nothing left to end
}

TEST(ThreadJoinThreads, DetachesAfterTheThreadsOwnSignalWhereJoinIsForbidden) {
  JoinAllowedReset reset;
  auto finished = std::make_shared<Event>();
  auto stop = std::make_shared<Event>();
  std::thread t([finished, stop] {
    stop->Wait(Event::kInfinite);
    finished->Set();
  });
  SetThreadJoinAllowed(false);
  stop->Set();
  EXPECT_TRUE(EndStoppedThread(t, *finished, 10000));
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(finished->IsSet());
}

TEST(ThreadJoinThreads, ReportsAThreadThatDoesNotConfirmInTime) {
  JoinAllowedReset reset;
  auto finished = std::make_shared<Event>();
  auto stop = std::make_shared<Event>();
  std::thread t([finished, stop] {
    stop->Wait(Event::kInfinite);
    finished->Set();
  });
  SetThreadJoinAllowed(false);
  EXPECT_FALSE(EndStoppedThread(t, *finished, 20));
  EXPECT_FALSE(t.joinable());
  stop->Set();  // the detached thread still holds its own references
  EXPECT_TRUE(finished->Wait(10000));
}

TEST(ThreadJoinThreads, AThreadEndingItselfIsDetached) {
  Event finished;
  std::thread t;
  Event started;
  std::atomic<bool> result{false};
  t = std::thread([&] {
    started.Wait(Event::kInfinite);
    result = EndStoppedThread(t, finished, 0);
    finished.Set();
  });
  started.Set();
  EXPECT_TRUE(finished.Wait(10000));
  EXPECT_TRUE(result.load());
}

}  // namespace
}  // namespace vq::platform

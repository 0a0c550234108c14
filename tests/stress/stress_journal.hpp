// What each stress worker called, kept so that a hang or a broken promise can be reported
// with the calls that led to it. The worker writes, the watchdog and the final report read.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vq::stress {

using Clock = std::chrono::steady_clock;

class TJournal {
 public:
  explicit TJournal(int worker) : worker_(worker) {}

  // The call about to be made; it stays "in progress" until Done.
  void Begin(std::string call);
  void Done(std::int64_t result);
  // A broken promise of the call in progress (or the last one); the run fails.
  void Fault(const std::string& what);

  // The call in progress for longer than limit, as text; empty when there is none.
  std::string StuckFor(Clock::duration limit) const;
  // The worker's recent calls, oldest first, the one in progress last.
  std::string Recent() const;
  std::uint64_t Calls() const;
  // The slowest call so far with its time.
  std::string Slowest() const;
  std::vector<std::string> Faults() const;

 private:
  static constexpr std::size_t kKept = 48;
  const int worker_;
  mutable std::mutex lock_;       // guards everything below
  std::deque<std::string> done_;  // the last kKept calls with their results
  std::string current_;           // empty while no call is in progress
  Clock::time_point started_{};
  std::uint64_t calls_ = 0;
  Clock::duration slowest_{};
  std::string slowestCall_;
  std::vector<std::string> faults_;
};

}  // namespace vq::stress

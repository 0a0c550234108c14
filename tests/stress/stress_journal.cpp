/*
 * Keeps one worker's record of its calls: Begin marks a call as in progress and notes when it
 * started, and Done moves it, with its result, into a bounded list of recent calls while keeping
 * the slowest one seen. Fault attaches a message to the call in progress, or else to the last
 * finished one. A single mutex guards all state, so another thread can ask StuckFor, Recent,
 * Calls, Slowest and Faults while the worker runs. Done relies on the call and start time left by
 * the last Begin.
 */
#include "stress_journal.hpp"

namespace vq::stress {

void TJournal::Begin(std::string call) {
  std::lock_guard<std::mutex> lock(lock_);
  current_ = std::move(call);
  started_ = Clock::now();
  ++calls_;
}

void TJournal::Done(std::int64_t result) {
  std::lock_guard<std::mutex> lock(lock_);
  done_.push_back(current_ + " = " + std::to_string(result));
  // The slowest call is stored with its result, as text taken from the entry just added.
  if (const auto took = Clock::now() - started_; took > slowest_) {
    slowest_ = took;
    slowestCall_ = done_.back();
  }
  // Only the last `kKept` finished calls are kept; older ones drop off the front.
  if (done_.size() > kKept) done_.pop_front();
  current_.clear();
}

void TJournal::Fault(const std::string& what) {
  std::lock_guard<std::mutex> lock(lock_);
  // Blames the last finished call only when no call is in progress; with nothing at all, the
  // blamed call is empty.
  const std::string& call = current_.empty() && !done_.empty() ? done_.back() : current_;
  // The first faults tell the story; a flood of the same one would only bury it.
  if (faults_.size() < 20) faults_.push_back("worker " + std::to_string(worker_) + ": " + call + ": " + what);
}

std::string TJournal::StuckFor(Clock::duration limit) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Gives an empty text when no call is in progress or the current one has run for less than
  // `limit`.
  if (current_.empty() || Clock::now() - started_ < limit) return {};
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  return current_ + " (in progress for " + std::to_string(s) + " s)";
}

std::string TJournal::Recent() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::string text;
  for (const auto& c : done_) text += "    " + c + "\n";
  if (!current_.empty()) text += "  > " + current_ + "\n";
  return text;
}

std::uint64_t TJournal::Calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

std::string TJournal::Slowest() const {
  std::lock_guard<std::mutex> lock(lock_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count();
  return std::to_string(ms) + " ms " + slowestCall_;
}

std::vector<std::string> TJournal::Faults() const {
  std::lock_guard<std::mutex> lock(lock_);
  return faults_;
}

}  // namespace vq::stress

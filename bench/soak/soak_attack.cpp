/*
 * Bookkeeping shared by every attacker, plus helpers for programs started beside the soak. Count,
 * Counted, Breach, Breached and Report share one mutex, so attack threads and the soak can call
 * them at once. Count keeps each tally's first-counted order for Report. Pause sleeps in short
 * steps so a set stop ends it quickly, and WaitForLine polls a child program's output until a line
 * with a given prefix appears.
 */
#include "soak_attack.hpp"

#include <sstream>
#include <thread>

namespace vq::soak {

void TAttacker::Count(const std::string& what, long long n) {
  std::lock_guard<std::mutex> guard(lock_);
  // emplace inserts a zero only the first time a name is seen, so order_ holds each name once, in
  // the order Report prints them.
  if (counts_.emplace(what, 0).second) order_.push_back(what);
  counts_[what] += n;
}

long long TAttacker::Counted(const std::string& what) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = counts_.find(what);
  return it == counts_.end() ? 0 : it->second;
}

void TAttacker::Breach(const std::string& why) {
  std::lock_guard<std::mutex> guard(lock_);
  // A breach repeated ten thousand times is one reason: the first few tell it.
  if (breaches_.size() < 5) breaches_.push_back(why);
  // Every breach is counted, even past the five kept reasons, so Report shows the true total.
  ++breachCount_;
}

bool TAttacker::Breached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return breachCount_ > 0;
}

std::string TAttacker::Report() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::ostringstream s;
  s << name_ << ":";
  // at() finds every name here, since each entry of order_ was put into counts_ at the same time.
  for (std::size_t i = 0; i < order_.size(); ++i) s << (i == 0 ? " " : ", ") << order_[i] << "=" << counts_.at(order_[i]);
  if (breachCount_ == 0) {
    s << ": held";
  } else {
    s << ": GOT THROUGH " << breachCount_ << " times (";
    for (std::size_t i = 0; i < breaches_.size(); ++i) s << (i == 0 ? "" : "; ") << breaches_[i];
    s << ")";
  }
  return s.str();
}

bool TAttacker::Pause(const std::atomic<bool>& stop, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    // Sleeps at most 50 ms at a time, so a stop is seen within about 50 ms. Pause(stop, 120)
    // sleeps 50, 50, then 20 and returns true.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

std::vector<std::unique_ptr<TAttacker>> MakeAttackers(const TSoakWorld& world) {
  std::vector<std::unique_ptr<TAttacker>> all;
  for (auto make : {MakeArchiveLinkSwap, MakeForgedDataConnections, MakeMonitorSiege, MakeSlowArchiveReader,
                    MakeBusyRequestHosts, MakeCurrentFolderLink})
    all.push_back(make(world));
  return all;
}

std::string LineWith(const std::string& output, const std::string& prefix, bool lastOne) {
  std::istringstream s(output);
  std::string found;
  for (std::string line; std::getline(s, line);)
    if (line.rfind(prefix, 0) == 0) {
      found = line;
      if (!lastOne) break;
    }
  return found;
}

bool WaitForLine(vq::test::TChildProcess& p, std::string& output, const std::string& prefix, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    output += p.Output();
    if (!LineWith(output, prefix).empty()) return true;
    // Wait(20) paces the polling, and once the program has ended, a last look at its output
    // decides.
    if (p.Wait(20)) {
      output += p.Output();
      return !LineWith(output, prefix).empty();
    }
  }
  return false;
}

}  // namespace vq::soak

// The soak's attackers: hostile peers that run beside the well-behaved readers for the whole
// soak, each a small unit with a loop of its own, bounded in count and time, on loopback
// addresses only. Each counts what it tried and what it saw, and records a breach when the
// attack got through; the soak fails on any breach.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulators/child_process.hpp"

struct VqApi;

namespace vq::soak {

using Clock = std::chrono::steady_clock;

// What the attackers share with the soak: the application's library, its data server and
// the places and programs around them.
struct TSoakWorld {
  VqApi* Api = nullptr;
  std::string ServerIp = "127.0.0.1";
  std::uint16_t ServerPort = 0;   // the server of the soak's readers
  std::uint16_t ArchivePort = 0;  // the server that archives what it serves
  std::filesystem::path Scratch;  // the soak's own folder, removed at its end
  std::filesystem::path Archive;  // that server's archive: MeasuringData_Current and _Archive below it
  double Seconds = 0;             // how long the soak runs
  int PageBoundMs = 1000;         // how long a page request may take before it counts as not served
};

class TAttacker {
 public:
  explicit TAttacker(std::string name) : name_(std::move(name)) {}
  virtual ~TAttacker() = default;
  TAttacker(const TAttacker&) = delete;
  TAttacker& operator=(const TAttacker&) = delete;

  const std::string& Name() const { return name_; }
  // Sets up what the attack needs (files, programs, sources); false with the reason.
  virtual bool Prepare(std::string& error) = 0;
  // The attack, on a thread of its own, until stop is set.
  virtual void Run(const std::atomic<bool>& stop) = 0;
  // After every attack loop ended, with the data server still running: what the attack
  // holds is let go (programs stopped, sources closed) and the checks of the end are made.
  virtual void BeforeServerStop() {}
  // After the data server stopped.
  virtual void AfterServerStop() {}

  // Thread-safe tallies: "what" counted n more times, in the order first counted.
  void Count(const std::string& what, long long n = 1);
  long long Counted(const std::string& what) const;
  // The attack got through; the first few reasons are kept.
  void Breach(const std::string& why);
  bool Breached() const;
  // "<name>: <what>=<n>, ...: held | GOT THROUGH (<reasons>)"
  std::string Report() const;

 protected:
  // Sleeps up to ms, false at once when stop is set.
  static bool Pause(const std::atomic<bool>& stop, int ms);

 private:
  std::string name_;
  mutable std::mutex lock_;  // guards order_, counts_, breaches_, breachCount_
  std::vector<std::string> order_;
  std::map<std::string, long long> counts_;
  std::vector<std::string> breaches_;
  long long breachCount_ = 0;
};

// The table of attackers the soak runs beside its readers.
std::vector<std::unique_ptr<TAttacker>> MakeAttackers(const TSoakWorld& world);

// One unit per file.
std::unique_ptr<TAttacker> MakeArchiveLinkSwap(const TSoakWorld& world);
std::unique_ptr<TAttacker> MakeForgedDataConnections(const TSoakWorld& world);
std::unique_ptr<TAttacker> MakeMonitorSiege(const TSoakWorld& world);
std::unique_ptr<TAttacker> MakeSlowArchiveReader(const TSoakWorld& world);
std::unique_ptr<TAttacker> MakeBusyRequestHosts(const TSoakWorld& world);
std::unique_ptr<TAttacker> MakeCurrentFolderLink(const TSoakWorld& world);

// ---- programs beside the soak ----

// The first line of `output` that starts with prefix (the last one with lastOne); empty if none.
std::string LineWith(const std::string& output, const std::string& prefix, bool lastOne = false);
// Collects the program's output until a line starts with prefix; false when it ended or the
// time ran out first.
bool WaitForLine(vq::test::TChildProcess& p, std::string& output, const std::string& prefix, Clock::duration timeout);

}  // namespace vq::soak

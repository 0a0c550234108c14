// One stress worker: a thread that calls exports picked at random, with arguments picked at
// random (valid ones mostly, and bad indexes, odd numbers, garbage texts and commands, the
// NULLs the contracts allow), and checks the promises every export makes whatever it is given:
// a bad index answers 10 with its text, a buffer is never written past its end, a text handed
// out is terminated where the contract says, a result code is one the header lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "stress_journal.hpp"
#include "stress_world.hpp"
#include "vq_api.hpp"

namespace vq::stress {

// What the workers share.
struct TShared {
  TShared(VqApi& a, TWorld& w) : api(a), world(w) {}
  VqApi& api;
  TWorld& world;
  // Sources are created up to this many; indexes from here on stay bad for the whole run.
  int sourceCap = 10;
  std::atomic<int> sources{1};
  // The library's one result buffer for "const char*" texts is overwritten by the next such
  // call from any thread, so a text is read only while no other worker can make one.
  std::mutex textLock;
  // The single-source family hands out its own two buffers through the caller's variable,
  // valid until the next call of the family: those calls take turns, as in one application.
  std::mutex legacyLock;
  char* legacyText = nullptr;  // what the family last handed out; guarded by legacyLock
  std::atomic<std::uint64_t> appDataCalls{0};
  // Opens that succeeded, by kind of source, and report lines read: that every kind was
  // reached is shown at the end.
  std::mutex countLock;
  std::map<std::string, std::uint64_t> opened;  // guarded by countLock
  std::atomic<std::uint64_t> lines{0};
  std::atomic<bool> stop{false};
};

class TWorker {
 public:
  TWorker(TShared& shared, int id, std::uint64_t seed);
  void Run();
  TJournal& Journal() { return journal_; }
  const TJournal& Journal() const { return journal_; }

  // A caller buffer of `size` bytes followed by a guard that the library must leave alone.
  class TBuffer {
   public:
    explicit TBuffer(std::size_t size = 1024);
    char* get() { return data_.data(); }
    void Put(const std::string& text);
    // Guard intact; the text terminated within the buffer or, where cut is allowed, filling it.
    std::string Check(bool cutAllowed = true) const;
    std::string Text() const;

   private:
    static constexpr std::size_t kGuard = 32;
    std::size_t size_;
    std::vector<char> data_;
  };

  // ---- what the actions use ----
  std::mt19937_64& Random() { return random_; }
  TShared& S() { return shared_; }
  VqApi& Api() { return shared_.api; }
  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::int32_t Index();
  bool IsBad(std::int32_t index) const { return index < 0 || index >= shared_.sourceCap; }
  std::int32_t OddInt();
  double OddDouble();
  std::string Text(std::size_t maxLength);
  std::string Command();
  std::string Folder();

  // Runs one export call, journalled; the result is returned.
  template <typename F>
  std::int64_t Call(const std::string& what, F&& f) {
    journal_.Begin(what);
    const std::int64_t r = static_cast<std::int64_t>(f());
    journal_.Done(r);
    return r;
  }
  void Fault(const std::string& what) { journal_.Fault(what); }
  // The result of an export that maps results onto the listed codes.
  void Mapped(std::int64_t code);
  // A bad index answered 10 (and, with a buffer, the text naming it).
  void BadIndex(std::int32_t index, std::int64_t code, TBuffer* buffer = nullptr);
  void CheckBuffer(const TBuffer& b, bool cutAllowed = true);
  // A text in the library's result buffer, read while it cannot change.
  void SharedText(const char* text, bool nullAllowed = true);

 private:
  TShared& shared_;
  std::mt19937_64 random_;
  TJournal journal_;
};

// The weighted table of actions the workers pick from.
using TAction = void (*)(TWorker&);
struct TWeightedAction {
  int weight;
  TAction action;
};
const std::vector<TWeightedAction>& Actions();

std::string Hex(const std::string& bytes);

}  // namespace vq::stress

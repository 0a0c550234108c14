// The wait before the next command, after one the card takes time to carry out. The report
// device starts it on the caller's thread; an answer ends it, on whichever thread reads it.
#pragma once

#include <cstdint>
#include <mutex>

namespace vq {

class TCommandDelay {
 public:
  struct TLeft {
    std::uint32_t Ms = 0;        // 0: no delay
    bool AnswerMissing = false;  // run out, and the card's answer still awaited
  };

  void Start(std::uint32_t ms, std::uint32_t now);
  void End();
  // What is left at `now`. A card whose answer ends the delay (endsByAnswer) keeps 1 ms
  // once it ran out, until the answer ends it; for other cards it ends by running out.
  TLeft Left(std::uint32_t now, bool endsByAnswer);

 private:
  // Guards the three fields below.
  std::mutex FLock;
  std::uint32_t FMs = 0;         // guarded by FLock; 0: no delay
  std::uint32_t FStartTime = 0;  // guarded by FLock
  bool FRunOut = false;          // guarded by FLock
};

}  // namespace vq

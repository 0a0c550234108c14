// The probe of a data connection that has gone quiet: a TRYBABY on the management connection,
// asked on a thread of its own so that the reader's poll never waits for the network. The
// network card and the TCP receiver run the same state machine with the same texts; only
// what a refused probe leads to (and the name in the texts) is theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/request_thread.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

// What the probe does to its owner, always from the owner's reading thread.
struct TVQ_RecoveryHost {
  std::function<void(TVQ_Result, const std::string&)> SetError;
  std::function<void()> QuitError;
  std::function<bool()> ReceiveTimeExceeded;
  std::function<void()> ReceiveNow;  // starts the receive time-out again
};

class TVQ_RecoveryProbe {
 public:
  // Unanswered probes in a row before the text asks to check the device and the network.
  static constexpr int kPatience = 4;

  struct TAnswer {
    bool Ok = false;
    TVQ_Result Code = VQ_No_Err;
  };
  // Runs on the probe's thread; the cancel ends its wait when the owner closes.
  using TAsk = std::function<TAnswer(TVQ_RequestCancel&)>;

  enum class TStep : std::uint8_t {
    Waiting,      // a probe was started or still runs
    Answered,     // the peer said yes: Resume, or whatever the owner makes of it
    Unreachable,  // no answer: Unanswered tells it and counts it
    Refused,      // the peer answers but no longer serves this connection: connect again
  };

  // `interrupted` begins the texts, as in "<interrupted>. Please wait...".
  TVQ_RecoveryProbe(std::string interrupted, TVQ_RecoveryHost host, TAsk ask);

  // One pass, once per read that found no data after the receive time-out.
  TStep Pass();
  // After Answered: the connection serves again.
  void Resume();
  // After Unreachable: tells the interruption (or quits it, if data came meanwhile) and
  // returns false once patience is out.
  bool Unanswered();

  int NoAnswerCount() const { return FNoAnswerCounter; }
  void ResetNoAnswer() { FNoAnswerCounter = 0; }
  // Forgets a finished probe's answer; one still running publishes its own later.
  void Clear();
  void CancelAndJoin() { FThread.CancelAndJoin(); }

 private:
  enum class TState : std::uint8_t { Cleared, Running, Finished };

  const std::string FInterrupted;
  const TVQ_RecoveryHost FHost;
  const TAsk FAsk;
  int FNoAnswerCounter = 0;             // owner's reading thread only
  TVQ_Result FCode = VQ_No_Err;         // owner's reading thread only: the last finished answer
  std::mutex FLock;
  TState FState = TState::Cleared;      // guarded by FLock
  TAnswer FAnswer;                      // guarded by FLock
  // Last: joined before the fields its probe writes are gone.
  TVQ_RequestThread FThread;
};

}  // namespace vq

/*
 * Runs a three-state machine under FLock. Pass in Cleared starts the probe thread and moves to
 * Running; the thread stores its answer and moves to Finished; the next Pass reads that answer,
 * clears the state and classifies it. Only the owner's reading thread touches the counter and the
 * last code, so they take no lock.
 */
#include "device/recovery_probe.hpp"

#include <utility>

namespace vq {

TVQ_RecoveryProbe::TVQ_RecoveryProbe(std::string interrupted, TVQ_RecoveryHost host, TAsk ask)
    : FInterrupted(std::move(interrupted)), FHost(std::move(host)), FAsk(std::move(ask)) {}

TVQ_RecoveryProbe::TStep TVQ_RecoveryProbe::Pass() {
  TState state;
  TAnswer answer;
  {
    std::lock_guard<std::mutex> lock(FLock);
    state = FState;
    answer = FAnswer;
  }
  switch (state) {
    case TState::Cleared:
      // The plain please-wait text is set only before the first unanswered probe; later probes
      // keep the numbered text that Unanswered set.
      if (FNoAnswerCounter == 0) FHost.SetError(VQ_Err_DataTransferInterrupted, FInterrupted + ". Please wait...");
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Set before the thread starts, so that this store cannot overwrite the thread's Finished.
        FState = TState::Running;
      }
      if (!FThread.Start([this](TVQ_RequestCancel& cancel) {
            const TAnswer a = FAsk(cancel);
            std::lock_guard<std::mutex> lock(FLock);
            FAnswer = a;
            FState = TState::Finished;
          })) {
        // A thread that fails to start leaves the state Cleared, so the next Pass tries again.
        std::lock_guard<std::mutex> lock(FLock);
        FState = TState::Cleared;
      }
      FHost.ReceiveNow();
      return TStep::Waiting;
    case TState::Running:
      FHost.ReceiveNow();
      return TStep::Waiting;
    case TState::Finished:
      break;
  }
  Clear();
  FCode = answer.Code;
  if (answer.Ok) return TStep::Answered;
  // The codes of a probe that reached nobody; any other is the peer's own refusal.
  const TVQ_Result c = answer.Code;
  const bool unreachable = c == VQ_Err_ConnectFailed || c == VQ_Err_RequestTimeout || c == VQ_Err_RequestFailed ||
                           c == VQ_Err_RepeatRequest || c == VQ_Err_PingFailed;
  return unreachable ? TStep::Unreachable : TStep::Refused;
}

void TVQ_RecoveryProbe::Resume() {
  FNoAnswerCounter = 0;
  FHost.ReceiveNow();
  FHost.QuitError();
}

bool TVQ_RecoveryProbe::Unanswered() {
  // Data arrived within the receive time-out: the interruption is quit without being counted.
  if (!FHost.ReceiveTimeExceeded()) {
    FNoAnswerCounter = 0;
    FHost.QuitError();
    return true;
  }
  ++FNoAnswerCounter;
  FHost.SetError(FCode, FInterrupted + " (" + std::to_string(FNoAnswerCounter) + "). " +
                            (FNoAnswerCounter < kPatience ? "Please wait..." : "Please check device and network."));
  FHost.ReceiveNow();
  // E.g. with kPatience 4, the fourth miss in a row asks to check the device and the network and
  // returns false.
  return FNoAnswerCounter < kPatience;
}

void TVQ_RecoveryProbe::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FState = TState::Cleared;
}

}  // namespace vq

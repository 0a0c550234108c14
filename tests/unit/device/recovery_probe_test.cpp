#include "device/recovery_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

using TStep = TVQ_RecoveryProbe::TStep;

// An owner that records what the probe tells it, and a question whose answer the test sets.
struct TOwner {
  std::vector<std::pair<TVQ_Result, std::string>> errors;
  int quits = 0;
  int receiveNow = 0;
  bool timeExceeded = true;
  TVQ_RecoveryProbe::TAnswer answer;  // read by the probe's thread, written between probes
  TVQ_RecoveryProbe probe{"Peer data transfer interrupted",
                          {[this](TVQ_Result c, const std::string& t) { errors.emplace_back(c, t); },
                           [this] { ++quits; }, [this] { return timeExceeded; }, [this] { ++receiveNow; }},
                          [this](TVQ_RequestCancel&) { return answer; }};

  // Passes until the started probe has answered; its thread ends within moments.
  TStep PassUntilAnswered() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TStep step = TStep::Waiting;
    while ((step = probe.Pass()) == TStep::Waiting && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return step;
  }
};

TEST(RecoveryProbe, AnswerCodesLeadToTheirSteps) {
  const struct {
    bool ok;
    TVQ_Result code;
    TStep step;
  } cases[] = {
      {true, VQ_No_Err, TStep::Answered},
      {false, VQ_Err_ConnectFailed, TStep::Unreachable},
      {false, VQ_Err_RequestTimeout, TStep::Unreachable},
      {false, VQ_Err_RequestFailed, TStep::Unreachable},
      {false, VQ_Err_RepeatRequest, TStep::Unreachable},
      {false, VQ_Err_PingFailed, TStep::Unreachable},
      {false, VQ_Err_RequestDenied, TStep::Refused},
  };
  for (const auto& c : cases) {
    TOwner owner;
    owner.answer = {c.ok, c.code};
    ASSERT_EQ(owner.probe.Pass(), TStep::Waiting) << c.code;
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0].first, VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(owner.errors[0].second, "Peer data transfer interrupted. Please wait...");
    EXPECT_EQ(owner.PassUntilAnswered(), c.step) << c.code;
    // The answer is taken once: the next pass asks again.
    EXPECT_EQ(owner.probe.Pass(), TStep::Waiting) << c.code;
    owner.probe.CancelAndJoin();
  }
}

TEST(RecoveryProbe, UnansweredProbesCountUntilPatienceIsOut) {
  TOwner owner;
  owner.answer = {false, VQ_Err_RequestTimeout};
  std::vector<bool> patient;
  for (int i = 0; i < TVQ_RecoveryProbe::kPatience; ++i) {
    owner.probe.Pass();
    ASSERT_EQ(owner.PassUntilAnswered(), TStep::Unreachable);
    patient.push_back(owner.probe.Unanswered());
  }
  EXPECT_EQ(patient, (std::vector<bool>{true, true, true, false}));
  // The first interruption is told once; then each unanswered probe with its number.
  std::vector<std::pair<TVQ_Result, std::string>> expected = {
      {VQ_Err_DataTransferInterrupted, "Peer data transfer interrupted. Please wait..."},
      {VQ_Err_RequestTimeout, "Peer data transfer interrupted (1). Please wait..."},
      {VQ_Err_RequestTimeout, "Peer data transfer interrupted (2). Please wait..."},
      {VQ_Err_RequestTimeout, "Peer data transfer interrupted (3). Please wait..."},
      {VQ_Err_RequestTimeout, "Peer data transfer interrupted (4). Please check device and network."},
  };
  EXPECT_EQ(owner.errors, expected);
  EXPECT_EQ(owner.quits, 0);

  // Data that came while the last probe ran ends the interruption, whatever the probe said.
  owner.timeExceeded = false;
  owner.probe.Pass();
  ASSERT_EQ(owner.PassUntilAnswered(), TStep::Unreachable);
  EXPECT_TRUE(owner.probe.Unanswered());
  EXPECT_EQ(owner.probe.NoAnswerCount(), 0);
  EXPECT_EQ(owner.quits, 1);
}

TEST(RecoveryProbe, AnsweredProbeResumesAndStartsCountingAfresh) {
  TOwner owner;
  owner.answer = {false, VQ_Err_ConnectFailed};
  owner.probe.Pass();
  ASSERT_EQ(owner.PassUntilAnswered(), TStep::Unreachable);
  owner.probe.Unanswered();
  ASSERT_EQ(owner.probe.NoAnswerCount(), 1);

  owner.answer = {true, VQ_No_Err};
  owner.probe.Pass();
  ASSERT_EQ(owner.PassUntilAnswered(), TStep::Answered);
  const int receiveNowBefore = owner.receiveNow;
  owner.probe.Resume();
  EXPECT_EQ(owner.probe.NoAnswerCount(), 0);
  EXPECT_EQ(owner.quits, 1);
  EXPECT_EQ(owner.receiveNow, receiveNowBefore + 1);
  // A new interruption is told from its start again.
  owner.errors.clear();
  owner.probe.Pass();
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0].second, "Peer data transfer interrupted. Please wait...");
  owner.probe.CancelAndJoin();
}

}  // namespace
}  // namespace vq

// Runs the command table, every predicate and parser on arbitrary bytes and round-trips the builders.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/command.hpp"
#include "fuzz_check.hpp"

using namespace vq;

// The predicates, the command table and each field extractor run on the raw bytes, and each parser
// that accepts them must rebuild the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> cmd(data, size);
  // Predicate results are not checked; the calls only run their code on any bytes.
  for (auto pred : {IsVersionCmd, IsResetCmd, IsStopCmd, IsTimeoutExpectedCmd, IsFRAMAccessCmd, IsNVSWriteCmd,
                    IsReadNVSCmd, IsFlashReadCmd, IsReadConnectedUsersCmd, IsPartitionSwitchCmd, Is7020Cmd,
                    IsChannelCmd})
    (void)pred(cmd);
  (void)NVSReadBlobNumber(cmd);

  const TVQ_CommandInfo& info = DescribeCommand(cmd);
  // A well-formed command must be known to the table and lie within its length bounds.
  if (IsWellFormed(cmd)) FUZZ_CHECK(info.Known() && cmd.size() >= info.MinLength && cmd.size() <= info.MaxLength);
  (void)CommandAnswer(cmd);
  for (auto peer : {ptColdfire, ptESP}) FUZZ_CHECK(CommandDelayMs(cmd, peer) <= 50);
  (void)FRAMWriteTarget(cmd);
  // Extractors return a value only in range: a channel count of 1 to 24, a slice of 1 to
  // kFHRSliceCount.
  if (const auto count = ChannelCountOf(cmd)) FUZZ_CHECK(*count >= 1 && *count <= 24);
  if (const auto slice = FHRSliceOf(cmd)) FUZZ_CHECK(*slice >= 1 && *slice <= kFHRSliceCount);
  if (const auto value = DACValueOf(cmd)) FUZZ_CHECK(*value <= 0xFFFFFFu);

  if (const auto address = ParseResumptionRequest(cmd)) {
    FUZZ_CHECK(BuildResumptionRequest(*address) == std::vector<std::uint8_t>(cmd.begin(), cmd.end()));
  }
  if (const auto write = ParseFRAMWriteCmd(cmd)) {
    FUZZ_CHECK(BuildFRAMWriteCmd(write->Address, write->Data) == std::vector<std::uint8_t>(cmd.begin(), cmd.end()));
  }
  if (const auto inner = ParseCommandQueueEntry(cmd)) {
    // The inner command's length equals the first byte, so it is always shorter than the whole
    // entry.
    FUZZ_CHECK(inner->size() == cmd[0] && inner->size() < size);
  }

  const auto entry = BuildCommandQueueEntry(cmd);
  // An entry holds at most 255 bytes: up to that it parses back to the command, beyond it nothing
  // is built.
  if (size <= 255) {
    const auto back = ParseCommandQueueEntry(entry);
    FUZZ_CHECK(back && std::vector<std::uint8_t>(back->begin(), back->end()) ==
                           std::vector<std::uint8_t>(cmd.begin(), cmd.end()));
  } else {
    FUZZ_CHECK(entry.empty());
  }
  return 0;
}

#include "protocol/command.hpp"

#include "protocol/bytes.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

bool Starts(std::span<const std::uint8_t> cmd, std::initializer_list<std::uint8_t> prefix) {
  if (cmd.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t b : prefix)
    if (cmd[i++] != b) return false;
  return true;
}

TCommand WithAddress(std::initializer_list<std::uint8_t> head, std::uint32_t address) {
  TCommand cmd(head);
  AppendBE32(cmd, address);
  return cmd;
}

}  // namespace

TCommand BuildVersionCmd() { return {0x01}; }
TCommand BuildStopCmd() { return {kCmdPrefix, 0x60}; }
TCommand BuildReadCalibrationCmd() { return {0x02}; }
TCommand BuildReadFHRSliceCmd(std::uint8_t n) { return {0x03, n}; }

TCommand BuildFRAMWriteCmd(std::uint32_t address, std::span<const std::uint8_t> data) {
  TCommand cmd = WithAddress({kCmdPrefix, '#'}, address);
  cmd.insert(cmd.end(), data.begin(), data.end());
  return cmd;
}

TCommand BuildNVSWriteBlobCmd(std::uint8_t blob, std::span<const std::uint8_t> data) {
  TCommand cmd{kCmdPrefix, '%', 'b', blob};
  cmd.insert(cmd.end(), data.begin(), data.end());
  return cmd;
}

TCommand BuildNVSReadBlobCmd(std::uint8_t blob) { return {kCmdPrefix, 'E', 'b', blob}; }
TCommand BuildReadHardFeatureCmd() { return {kCmdPrefix, 'E', 'i', 0x05}; }

TCommand BuildFlashReadCmd(std::uint32_t address, std::uint8_t count) {
  TCommand cmd = WithAddress({kCmdPrefix, 0x40}, address);
  cmd.push_back(count);
  return cmd;
}

TCommand BuildReadConnectedUsersCmd() { return {kCmdPrefix, 'B', 0x01}; }
TCommand BuildResumptionRequest(std::uint32_t wordAddress) { return WithAddress({0x04, 's'}, wordAddress); }

bool IsVersionCmd(std::span<const std::uint8_t> cmd) { return cmd.size() == 1 && (cmd[0] == 0x01 || cmd[0] == 0x81); }
bool IsResetCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, 'P'}) || Starts(cmd, {kCmdPrefix, 'Q'}); }
bool IsStopCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, 0x60}); }
bool IsTimeoutExpectedCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, '0'}); }

bool IsFRAMAccessCmd(std::span<const std::uint8_t> cmd) {
  return Starts(cmd, {kCmdPrefix, '#'}) || Starts(cmd, {kCmdPrefix, 'C'}) || Starts(cmd, {0x02}) ||
         Starts(cmd, {0x03});
}

bool IsNVSWriteCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, '%'}); }
bool IsReadNVSCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, 'E'}); }
bool IsFlashReadCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, 0x40}); }
bool IsReadConnectedUsersCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, 'B', 0x01}); }
bool IsPartitionSwitchCmd(std::span<const std::uint8_t> cmd) { return Starts(cmd, {kCmdPrefix, '2'}); }

bool Is7020Cmd(std::span<const std::uint8_t> cmd) {
  if (cmd.size() != 1) return false;
  const unsigned g = cmd[0] & 0x7F;
  return g == 10 || (g >= 32 && g <= 47) || (g >= 64 && g <= 95);
}

bool IsChannelCmd(std::span<const std::uint8_t> cmd) {
  if (cmd.size() == 1) {
    const unsigned g = cmd[0] & 0x7F;
    return g >= 48 && g <= 59;
  }
  return cmd.size() == 2 && (cmd[0] & 0x7F) == 63;
}

std::optional<std::uint8_t> NVSReadBlobNumber(std::span<const std::uint8_t> cmd) {
  if (cmd.size() < 4 || !Starts(cmd, {kCmdPrefix, 'E', 'b'})) return std::nullopt;
  return cmd[3];
}

std::optional<std::uint32_t> ParseResumptionRequest(std::span<const std::uint8_t> cmd) {
  if (cmd.size() != 6 || !Starts(cmd, {0x04, 's'})) return std::nullopt;
  return LoadBE32(cmd.data() + 2);
}

std::optional<TFRAMWrite> ParseFRAMWriteCmd(std::span<const std::uint8_t> cmd) {
  if (cmd.size() < 6 || !Starts(cmd, {kCmdPrefix, '#'})) return std::nullopt;
  return TFRAMWrite{LoadBE32(cmd.data() + 2), cmd.subspan(6)};
}

std::vector<std::uint8_t> BuildCommandQueueEntry(std::span<const std::uint8_t> cmd) {
  if (cmd.size() > 255) return {};
  std::vector<std::uint8_t> entry;
  entry.reserve(cmd.size() + 1);
  entry.push_back(static_cast<std::uint8_t>(cmd.size()));
  entry.insert(entry.end(), cmd.begin(), cmd.end());
  return entry;
}

std::optional<std::span<const std::uint8_t>> ParseCommandQueueEntry(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() < 1u + bytes[0]) return std::nullopt;
  return bytes.subspan(1, bytes[0]);
}

}  // namespace vq

// Command delay, and the command table's answers as the device awaits them.
#include "device/base_device.hpp"

#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "protocol/command_table.hpp"
#include "foundation/logger.hpp"

namespace vq {

namespace {

std::span<const std::uint8_t> Bytes(std::string_view cmd) { return wire_bytes::AsBytes(cmd); }

std::vector<std::uint8_t> LowBytes(std::u16string_view cmd) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(cmd.size());
  for (const char16_t c : cmd) bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
  return bytes;
}

}  // namespace

void TVQ_BaseDevice::SetDelayNextCmdMs(std::uint32_t ms) {
  LogInfo("SetDelayNextCmdMs(" + std::to_string(ms) + ")");
  if (ms == 0) {
    FCommandDelay.End();
    LogInfo("SetDelayNextCmdms delay finished Device=" + FDevicePath);
    return;
  }
  FCommandDelay.Start(ms, NowMs());
}

std::uint32_t TVQ_BaseDevice::GetDelayNextCmdMs() {
  // A ptColdfire card ends the delay with its answer (7901 or a data block).
  const TCommandDelay::TLeft left = FCommandDelay.Left(NowMs(), FPeerType == ptColdfire);
  if (left.Ms == 0) return 0;
  if (left.AnswerMissing)
    LogInfo("GetDelayNextCmdMs report missing " + std::to_string(left.Ms));
  else
    LogInfo("GetDelayNextCmdMs=" + std::to_string(left.Ms));
  return left.Ms;
}

bool TVQ_BaseDevice::Is7020Cmd(std::string_view cmd) { return vq::Is7020Cmd(Bytes(cmd)); }
bool TVQ_BaseDevice::IsChannelCmd(std::string_view cmd) { return vq::IsChannelCmd(Bytes(cmd)); }
bool TVQ_BaseDevice::IsReadNVSCmd(std::string_view cmd) { return vq::IsReadNVSCmd(Bytes(cmd)); }
bool TVQ_BaseDevice::Is7020Cmd(std::u16string_view cmd) { return vq::Is7020Cmd(LowBytes(cmd)); }
bool TVQ_BaseDevice::IsChannelCmd(std::u16string_view cmd) { return vq::IsChannelCmd(LowBytes(cmd)); }
bool TVQ_BaseDevice::IsReadNVSCmd(std::u16string_view cmd) { return vq::IsReadNVSCmd(LowBytes(cmd)); }

TVQ_BaseDevice::TAwaited TVQ_BaseDevice::AwaitedResponseFor(std::string_view cmd) const {
  const TCmdResponseType answer = CommandAnswer(Bytes(cmd));
  if (answer == crt_none) return {};
  if (answer == crt_scrambler) {
    // A scrambler command the card will not confirm: its header has both scrambler bits set.
    const std::uint16_t header = FTRVReportHeader;
    if (header != kUnknownHeader && (header & 0x30) == 0x30) return {};
  }
  return {false, answer};
}

}  // namespace vq

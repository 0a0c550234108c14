/*
 * Builds the byte strings of the commands the library sends itself and recognises commands mostly
 * by their kind in the command table, through DescribeCommand and CommandCodeOf. Builders start
 * from a literal head, add addresses as big-endian 32-bit words through WithAddress, and append
 * any data unchanged. The parsers return views into the caller's span, so that span must outlive
 * the result. BuildCommandQueueEntry and ParseCommandQueueEntry frame a command with a one-byte
 * length for the transports.
 */
#include "protocol/command.hpp"

#include "protocol/bytes.hpp"

namespace vq {

using namespace wire_bytes;

namespace {

constexpr std::uint8_t kOpenCode = 0xBE;

// Matches on the table's kind alone, not on length or parameters. Callers that need those add
// their own checks, as IsVersionCmd does with its size test.
bool IsKind(std::span<const std::uint8_t> cmd, TVQ_CommandKind kind) { return DescribeCommand(cmd).Kind == kind; }

// These are the answer types Is7020Cmd accepts. Every other answer, crt_channel included, is left
// to other predicates.
bool ConfirmedBy7020(TCmdResponseType answer) {
  return answer == crt_phaseReset || answer == crt_interval || answer == crt_mode || answer == crt_scrambler;
}

// The address follows the head, most significant byte first: 0x0007E080 appends 00 07 E0 80.
TCommand WithAddress(std::initializer_list<std::uint8_t> head, std::uint32_t address) {
  TCommand cmd(head);
  AppendBE32(cmd, address);
  return cmd;
}

}  // namespace

std::string CommandText(std::span<const std::uint8_t> cmd) { return std::string(AsText(cmd)); }

TCommand BuildVersionCmd() { return {0x01}; }
TCommand BuildStopCmd() { return {kExtendedPrefix, 0x60}; }
TCommand BuildReadCalibrationCmd() { return {0x02}; }
TCommand BuildReadFHRSliceCmd(std::uint8_t n) { return {0x03, n}; }

// The data follows the six-byte head of prefix, '#' and four address bytes. ParseFRAMWriteCmd
// takes its data from that same offset 6.
TCommand BuildFRAMWriteCmd(std::uint32_t address, std::span<const std::uint8_t> data) {
  TCommand cmd = WithAddress({kExtendedPrefix, '#'}, address);
  cmd.insert(cmd.end(), data.begin(), data.end());
  return cmd;
}

TCommand BuildNVSWriteBlobCmd(std::uint8_t blob, std::span<const std::uint8_t> data) {
  TCommand cmd{kExtendedPrefix, '%', 'b', blob};
  cmd.insert(cmd.end(), data.begin(), data.end());
  return cmd;
}

TCommand BuildNVSReadBlobCmd(std::uint8_t blob) { return {kExtendedPrefix, 'E', 'b', blob}; }
TCommand BuildReadHardFeatureCmd() { return {kExtendedPrefix, 'E', 'i', 0x05}; }

// The count is one byte, so one command reads at most 255 bytes.
TCommand BuildFlashReadCmd(std::uint32_t address, std::uint8_t count) {
  TCommand cmd = WithAddress({kExtendedPrefix, 0x40}, address);
  cmd.push_back(count);
  return cmd;
}

TCommand BuildReadConnectedUsersCmd() { return {kExtendedPrefix, 'B', 0x01}; }
TCommand BuildResumptionRequest(std::uint32_t wordAddress) { return WithAddress({0x04, 's'}, wordAddress); }
TCommand BuildOpenCmd() { return {kOpenCode}; }
TCommand BuildOpenCmd(std::uint8_t userIndex) { return {kOpenCode, userIndex}; }
TCommand BuildEnterToolContextCmd() { return {kExtendedPrefix, 0x10}; }
TCommand BuildEndDownloadCmd() { return {kExtendedPrefix, 0x11}; }

TCommand BuildLoginCmd(std::uint32_t maskedPassword, std::uint32_t nonce) {
  TCommand cmd{kExtendedPrefix, 0x12};
  // The bytes of the two words are interleaved. Password 0x11223344 and nonce 0xAABBCCDD give 11
  // AA 22 BB 33 CC 44 DD after the two head bytes.
  for (int shift = 24; shift >= 0; shift -= 8) {
    cmd.push_back(static_cast<std::uint8_t>(maskedPassword >> shift));
    cmd.push_back(static_cast<std::uint8_t>(nonce >> shift));
  }
  return cmd;
}

TCommand BuildResetCmd(TVQ_PeerType peer) {
  // Every peer other than ptESP gets 'P'.
  return {kExtendedPrefix, static_cast<std::uint8_t>(peer == ptESP ? 'Q' : 'P')};
}

// The size test rejects longer commands that begin with a version byte.
bool IsVersionCmd(std::span<const std::uint8_t> cmd) { return cmd.size() == 1 && IsKind(cmd, TVQ_CommandKind::Version); }

bool OpensWithVersionRequest(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  // Extended commands never count, and neither does a command without a recognised code.
  if (!code || code->Extended) return false;
  // 80 is code 00 with the clear-buffer flag: the card only clears its transmit buffer.
  return DescribeCommand(*code).Kind == TVQ_CommandKind::Version || (code->ClearBuffer && code->Value == 0x00);
}

bool ClearsTransmitBuffer(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  return code && code->ClearBuffer;
}

bool IsResetCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::Reset); }
bool IsStopCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::Stop); }
bool IsTimeoutExpectedCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::TimeoutExpected); }

// A first byte with the clear-buffer bit is excluded even when its code pauses for FRAM.
bool IsFRAMAccessCmd(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  return code && !code->ClearBuffer && DescribeCommand(*code).Pause == TVQ_CommandPause::FRAM;
}

bool IsNVSWriteCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::NVSWrite); }
bool IsReadNVSCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::ReadNVS); }
bool IsFlashReadCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::FlashRead); }

bool IsReadConnectedUsersCmd(std::span<const std::uint8_t> cmd) {
  // The kind alone is not enough: ParamHolds must also accept the command for the connected-users
  // parameter.
  return IsKind(cmd, TVQ_CommandKind::ConnectedUsers) && ParamHolds(cmd, TVQ_CommandParam::ConnectedUsers);
}

bool IsPartitionSwitchCmd(std::span<const std::uint8_t> cmd) { return IsKind(cmd, TVQ_CommandKind::PartitionSwitch); }
// Only single-byte commands qualify.
bool Is7020Cmd(std::span<const std::uint8_t> cmd) { return cmd.size() == 1 && ConfirmedBy7020(CommandAnswer(cmd)); }
bool IsChannelCmd(std::span<const std::uint8_t> cmd) { return CommandAnswer(cmd) == crt_channel; }

std::optional<std::uint8_t> NVSReadBlobNumber(std::span<const std::uint8_t> cmd) {
  // The size test comes before cmd[2] and cmd[3] are read, and only the 'b' form yields a blob
  // number.
  if (cmd.size() < 4 || !IsReadNVSCmd(cmd) || cmd[2] != 'b') return std::nullopt;
  return cmd[3];
}

std::optional<std::uint32_t> ParseResumptionRequest(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  // Clear-buffer variants and requests that fail IsWellFormed are rejected before the address is
  // read.
  if (!code || code->ClearBuffer || !IsKind(cmd, TVQ_CommandKind::Resumption) || !IsWellFormed(cmd))
    return std::nullopt;
  return CommandAddress(cmd);
}

std::optional<TFRAMWrite> ParseFRAMWriteCmd(std::span<const std::uint8_t> cmd) {
  const auto address = CommandAddress(cmd);
  if (!address || !IsKind(cmd, TVQ_CommandKind::FRAMWrite)) return std::nullopt;
  // The data is a view into cmd starting behind the six-byte head.
  return TFRAMWrite{*address, cmd.subspan(6)};
}

std::vector<std::uint8_t> BuildCommandQueueEntry(std::span<const std::uint8_t> cmd) {
  // The length must fit in one byte. An empty result means failure, since an accepted command,
  // even an empty one, gives at least the length byte.
  if (cmd.size() > 255) return {};
  std::vector<std::uint8_t> entry;
  entry.reserve(cmd.size() + 1);
  entry.push_back(static_cast<std::uint8_t>(cmd.size()));
  entry.insert(entry.end(), cmd.begin(), cmd.end());
  return entry;
}

std::optional<std::span<const std::uint8_t>> ParseCommandQueueEntry(std::span<const std::uint8_t> bytes) {
  // Bytes behind the entry are ignored, so the caller drops 1 + size bytes. For example, 03 AA BB
  // CC DD yields AA BB CC.
  if (bytes.empty() || bytes.size() < 1u + bytes[0]) return std::nullopt;
  return bytes.subspan(1, bytes[0]);
}

}  // namespace vq

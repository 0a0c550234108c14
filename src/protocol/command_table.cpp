/*
 * Builds the command tables at compile time and answers questions about a command's bytes from
 * them. The short rows and the extended rows list code ranges with their entries. Spread expands
 * each list into a flat array indexed by code: 128 entries for first bytes without bit 7, and 256
 * for the byte after 85, with unlisted codes left as the default entry. CommandCodeOf turns bytes
 * into a code and DescribeCommand indexes the arrays. The remaining functions check lengths and
 * parameter bytes, pick the confirming report and the pause, or pull a setting out of a command.
 */
#include "protocol/command_table.hpp"

#include <array>

#include "protocol/bytes.hpp"

namespace vq {

namespace {

using K = TVQ_CommandKind;
using P = TVQ_CommandParam;
using S = TVQ_SimulAction;

// One range of codes, First..Last inclusive, sharing the entry Info.
struct TRow {
  std::uint8_t First, Last;
  TVQ_CommandInfo Info;
};

// A one-byte command with no confirming report; SimulLonger stays Unknown, so the simulated card
// refuses any longer form as unknown.
constexpr TVQ_CommandInfo OneByte(const char* name, TVQ_SimulAction simul, TVQ_CommandKind kind = K::Other) {
  return {.Name = name, .Kind = kind, .MinLength = 1, .MaxLength = 1, .SimulOneByte = simul};
}

// A one-byte setting the card confirms with a 7020 report (or with its next header).
constexpr TVQ_CommandInfo Setting(const char* name, TVQ_CommandKind kind, TCmdResponseType answer,
                                  TVQ_SimulAction simul) {
  // AnswerLength 1 means only the bare code owes the report; a longer form gets crt_none from
  // CommandAnswer.
  return {.Name = name, .Kind = kind, .MinLength = 1, .MaxLength = 1, .Answer = answer, .AnswerLength = 1,
          .SimulOneByte = simul};
}

// A code no card takes, inside a range of settings: should one reach a card, the device
// still waits for the confirmation the range owes.
constexpr TVQ_CommandInfo BeyondSettings(const char* name, TCmdResponseType answer) {
  // MinLength stays 0, so the code is not Known and IsWellFormed refuses it, while CommandAnswer
  // still names its report.
  return {.Name = name, .Answer = answer, .AnswerLength = 1};
}

// Codes of one byte (the first byte without the clear-buffer flag); codes not listed are unknown.
constexpr TRow kShortRows[] = {
    {0x00, 0x00, OneByte("command 00", S::Ignore)},
    {0x01, 0x01, OneByte("version", S::Version, K::Version)},
    {0x02, 0x02,
     {.Name = "read calibration", .Kind = K::ReadCalibration, .MinLength = 1, .MaxLength = 1,
      .Pause = TVQ_CommandPause::FRAM, .SimulOneByte = S::ReadCalibration}},
    {0x03, 0x03,
     {.Name = "read FHR slice", .Kind = K::ReadFHRSlice, .MinLength = 2, .MaxLength = 2, .Param = P::FHRSlice,
      .Pause = TVQ_CommandPause::FRAM, .SimulLonger = S::FHRSlice}},
    {0x04, 0x04,
     {.Name = "resumption request", .Kind = K::Resumption, .MinLength = 6, .MaxLength = 6, .Param = P::Resumption}},
    {0x05, 0x05, OneByte("command 05", S::Ignore)},
    {0x08, 0x09, OneByte("hardware command", S::Unknown)},
    {0x0A, 0x0A, Setting("reset phase difference", K::PhaseReset, crt_phaseReset, S::PhaseReset)},
    {0x0B, 0x0D, OneByte("hardware command", S::Unknown)},
    {0x0E, 0x0E, OneByte("command 0E", S::Unknown)},
    {0x0F, 0x0F, OneByte("re-synchronise", S::ReSync, K::ReSync)},
    {0x10, 0x10,
     {.Name = "DAC", .Kind = K::DAC, .MinLength = 1, .MaxLength = static_cast<std::uint8_t>(kDACCommandLength), .Param = P::DAC,
      .SimulOneByte = S::Ignore, .SimulLonger = S::DAC}},
    {0x11, 0x14, OneByte("counter command", S::Ignore)},
    {0x15, 0x1F, OneByte("hardware command", S::Ignore)},
    {0x20, 0x2D, Setting("interval", K::Interval, crt_interval, S::Interval)},
    {0x2E, 0x2F, BeyondSettings("interval beyond the table", crt_interval)},
    {0x30, 0x3B, Setting("channel count", K::ChannelCount, crt_channel, S::ChannelCount)},
    {0x3F, 0x3F,
     {.Name = "channel count 12..23", .Kind = K::ChannelCount, .MinLength = 2, .MaxLength = 2,
      .Param = P::ChannelCount, .Answer = crt_channel, .AnswerLength = 2, .SimulLonger = S::ChannelCount}},
    {0x40, 0x45, Setting("mode", K::Mode, crt_mode, S::Mode)},
    {0x46, 0x46, Setting("raw data mode", K::RawDataMode, crt_mode, S::Mode)},
    {0x47, 0x47, Setting("hardware command", K::Other, crt_mode, S::Unknown)},
    {0x48, 0x4F, BeyondSettings("mode beyond the table", crt_mode)},
    {0x50, 0x5F, Setting("scrambler", K::Scrambler, crt_scrambler, S::Scrambler)},
    {0x60, 0x60,
     {.Name = "command 60", .MinLength = 5, .MaxLength = 5, .SimulOneByte = S::Ignore}},
    {0x61, 0x7F, {.SimulOneByte = S::Ignore}},
};

// Every extended row built here is refused by the simulated card as unsupported; only the FRAM
// write row sets its own simulated action.
constexpr TVQ_CommandInfo Extended(const char* name, std::uint8_t minLength, std::uint8_t maxLength,
                                   TVQ_CommandKind kind = K::Other, TVQ_CommandParam param = P::None,
                                   TVQ_CommandPause pause = TVQ_CommandPause::Default) {
  return {.Name = name, .Kind = kind, .MinLength = minLength, .MaxLength = maxLength, .Param = param,
          .Pause = pause, .SimulLonger = S::Unsupported};
}

// Codes of the extended family (the byte after 85); codes not listed are unknown.
constexpr TRow kExtendedRows[] = {
    {0x10, 0x11, Extended("extended 10..11", 2, 2)},
    {0x12, 0x12, Extended("login", 10, 10, K::Login)},
    {0x18, 0x1B, Extended("extended 18..1B", 2, 2)},
    {0x20, 0x20, Extended("read memory", 7, 127, K::Other, P::MemoryAddress)},
    {0x21, 0x21, Extended("extended 21", 14, 14)},
    {0x22, 0x22, Extended("extended 22", 3, 127)},
    {0x23, 0x23,
     {.Name = "FRAM write", .Kind = K::FRAMWrite, .MinLength = 7, .MaxLength = 127, .Param = P::FRAMWrite,
      .Pause = TVQ_CommandPause::FRAM, .SimulLonger = S::FRAMWrite}},
    {0x25, 0x25, Extended("NVS write", 6, 255, K::NVSWrite, P::NVSWrite, TVQ_CommandPause::NVSWrite)},
    {0x30, 0x30, Extended("timeout expected", 2, 2, K::TimeoutExpected)},
    {0x32, 0x32, Extended("partition switch", 2, 2, K::PartitionSwitch, P::None, TVQ_CommandPause::PartitionSwitch)},
    {0x38, 0x38, Extended("extended 38", 2, 2)},
    {0x39, 0x39, Extended("extended 39", 6, 6)},
    {0x3A, 0x3D, Extended("extended 3A..3D", 10, 10)},
    {0x3E, 0x3E, Extended("extended 3E", 10, 127)},
    {0x40, 0x40, Extended("flash read", 7, 7, K::FlashRead, P::FlashRead)},
    {0x41, 0x41, Extended("extended 41", 2, 2)},
    {0x42, 0x42, Extended("connected users", 3, 3, K::ConnectedUsers, P::ConnectedUsers)},
    {0x43, 0x43, Extended("FRAM read", 7, 7, K::FRAMRead, P::FRAMRead, TVQ_CommandPause::FRAM)},
    {0x44, 0x44, Extended("extended 44", 3, 3)},
    {0x45, 0x45,
     {.Name = "NVS read", .Kind = K::ReadNVS, .MinLength = 4, .MaxLength = 4, .Answer = crt_ReadNVS,
      .SimulLonger = S::Unsupported}},
    {0x48, 0x48, Extended("extended 48", 11, 11, K::Other, P::Slot)},
    {0x49, 0x49, Extended("extended 49", 3, 3, K::Other, P::Slot)},
    {0x50, 0x51, Extended("reset", 2, 2, K::Reset)},
    {0x52, 0x52, Extended("extended 52", 2, 2)},
    {0x60, 0x60, Extended("stop", 2, 2, K::Stop)},
    {0x72, 0x72, Extended("extended 72", 3, 3)},
    {0x73, 0x73, Extended("extended 73", 6, 6, K::Other, P::ExternalRAM)},
    {0x80, 0x80, Extended("extended 80", 3, 3)},
};

// Starts from `unknown` in all N slots and copies each row into its codes; a later row overwrites
// an earlier one where ranges overlap, and each Last must be below N.
template <std::size_t N, std::size_t M>
constexpr std::array<TVQ_CommandInfo, N> Spread(const TRow (&rows)[M], TVQ_CommandInfo unknown) {
  std::array<TVQ_CommandInfo, N> table{};
  table.fill(unknown);
  for (const TRow& row : rows)
    for (std::size_t code = row.First; code <= row.Last; ++code) table[code] = row.Info;
  return table;
}

// Indexed by the first byte with bit 7 cleared, so A0 and 20 share an entry.
constexpr auto kShort = Spread<128>(kShortRows, TVQ_CommandInfo{});
// Unlisted extended codes are not Known, yet the simulated card calls them unsupported rather than
// unknown.
constexpr auto kExtended = Spread<256>(kExtendedRows, TVQ_CommandInfo{.SimulLonger = S::Unsupported});
// Returned for an empty command or the prefix alone; its MinLength 0 makes it not Known.
constexpr TVQ_CommandInfo kNoCommand{};

bool InRange(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; }

}  // namespace

std::optional<TVQ_CommandCode> CommandCodeOf(std::span<const std::uint8_t> cmd) {
  if (cmd.empty()) return std::nullopt;
  // The prefix is tested before the flag is stripped, so 85 is never read as code 05 with the
  // clear-buffer flag, and an extended code never carries the flag.
  if (cmd[0] == kExtendedPrefix) {
    if (cmd.size() < 2) return std::nullopt;
    return TVQ_CommandCode{true, cmd[1], false};
  }
  // Example: B0 gives the short code 30 with ClearBuffer set.
  return TVQ_CommandCode{false, static_cast<std::uint8_t>(cmd[0] & ~kClearBufferFlag), (cmd[0] & kClearBufferFlag) != 0};
}

const TVQ_CommandInfo& DescribeCommand(const TVQ_CommandCode& code) {
  // The mask keeps a short code built by hand inside the 128 entries.
  return code.Extended ? kExtended[code.Value] : kShort[code.Value & 0x7F];
}

const TVQ_CommandInfo& DescribeCommand(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  return code ? DescribeCommand(*code) : kNoCommand;
}

bool IsValidMemoryAddress(std::uint32_t a) {
  // Three windows: below 80000 hex, 20000000..2000FFFF and 30000000..3007FFFF.
  return a < 0x80000 || InRange(a, 0x20000000, 0x2000FFFF) || InRange(a, 0x30000000, 0x3007FFFF);
}

std::optional<std::uint32_t> CommandAddress(std::span<const std::uint8_t> cmd) {
  // Needs the two code bytes and four address bytes, and returns what LoadBE32 reads from bytes
  // 2..5.
  if (cmd.size() < 6) return std::nullopt;
  return wire_bytes::LoadBE32(cmd.data() + 2);
}

TVQ_FRAMTarget FRAMWriteTarget(std::span<const std::uint8_t> cmd) {
  const auto address = CommandAddress(cmd);
  if (!address) return TVQ_FRAMTarget::None;
  // Below 800 hex is the FRAM and 7E000..7EFFF is the calibration area; any other address, or a
  // command under 6 bytes, gives None.
  if (*address < 0x800) return TVQ_FRAMTarget::FRAM;
  if (InRange(*address, 0x7E000, 0x7EFFF)) return TVQ_FRAMTarget::CalibrationArea;
  return TVQ_FRAMTarget::None;
}

bool ParamHolds(std::span<const std::uint8_t> cmd, TVQ_CommandParam param) {
  const std::size_t n = cmd.size();
  const auto address = CommandAddress(cmd);
  switch (param) {
    case P::None: return true;
    case P::MemoryAddress: return address && IsValidMemoryAddress(*address);
    // The n >= 7 test also guarantees the address exists, since CommandAddress needs only 6 bytes;
    // the count in byte 6 may be at most 80 hex.
    case P::FlashRead: return n >= 7 && cmd[6] <= 0x80 && IsValidMemoryAddress(*address);
    case P::FRAMWrite: return FRAMWriteTarget(cmd) != TVQ_FRAMTarget::None;
    // Byte 6 must be exactly 80 hex and the address below 800 hex.
    case P::FRAMRead: return n >= 7 && cmd[6] == 0x80 && *address < 0x800;
    case P::NVSWrite: {
      if (n < 6) return false;
      const char kind = static_cast<char>(cmd[2]);
      // Byte 2 picks the kind: 'b' needs exactly 132 bytes in all, 'i' exactly 8 and 's' fewer
      // than 45; any other kind byte is refused.
      return (kind == 'b' && n == 132) || (kind == 'i' && n == 8) || (kind == 's' && n < 45);
    }
    case P::ConnectedUsers: return n >= 3 && cmd[2] == 1;
    case P::Slot: return n >= 3 && InRange(cmd[2], 1, 10);
    case P::ExternalRAM: return address && InRange(*address, 0x30000000, 0x3007FFFF);
    // Example: 03 02 holds, while 03 00 and 03 05 do not.
    case P::FHRSlice: return n >= 2 && InRange(cmd[1], 1, kFHRSliceCount);
    case P::ChannelCount: return n >= 2 && InRange(cmd[1], 12, 23);
    // Counts the whole command: the code alone, or the code with its three value bytes.
    case P::DAC: return n == 1 || n == kDACCommandLength;
    case P::Resumption: return n >= 2 && cmd[1] == 's';
  }
  // Reached only by a value outside the listed rules.
  return false;
}

bool IsWellFormed(std::span<const std::uint8_t> cmd) {
  // Unknown codes fail first; then, for example, 03 05 has the right length 2 but fails the slice
  // rule.
  const TVQ_CommandInfo& info = DescribeCommand(cmd);
  return info.Known() && InRange(static_cast<std::uint32_t>(cmd.size()), info.MinLength, info.MaxLength) &&
         ParamHolds(cmd, info.Param);
}

TCmdResponseType CommandAnswer(std::span<const std::uint8_t> cmd) {
  const TVQ_CommandInfo& info = DescribeCommand(cmd);
  // Example: 3F 14 owes crt_channel but 3F alone gets crt_none, and a one-byte setting sent with
  // extra bytes also gets none. The clear-buffer flag plays no part here, so A0 owes the interval
  // report just like 20.
  if (info.AnswerLength != 0 && cmd.size() != info.AnswerLength) return crt_none;
  return info.Answer;
}

std::uint32_t CommandDelayMs(std::span<const std::uint8_t> cmd, TVQ_PeerType peer) {
  const auto code = CommandCodeOf(cmd);
  // Without a code (an empty command or the prefix alone) the default pause applies.
  const TVQ_CommandPause pause = code ? DescribeCommand(*code).Pause : TVQ_CommandPause::Default;
  // Only the plain first bytes 02 and 03 read the FRAM; with the clear-buffer flag they are
  // other commands to the card.
  if (pause == TVQ_CommandPause::FRAM && !code->ClearBuffer) return 20;
  if (pause == TVQ_CommandPause::NVSWrite) return 30;
  // Only a ptESP card needs a pause after the remaining commands: 50 ms after a partition switch,
  // 5 ms otherwise.
  if (peer != ptESP) return 0;
  return pause == TVQ_CommandPause::PartitionSwitch ? 50 : 5;
}

// Low nibble of the code: 2D gives interval index 13, and 46 gives mode 6.
int IntervalIndexOf(const TVQ_CommandCode& code) { return code.Value & 0x0F; }
int ModeOf(const TVQ_CommandCode& code) { return code.Value & 0x0F; }

std::optional<int> ScramblerSettingOf(const TVQ_CommandCode& code) {
  if (code.Extended) return std::nullopt;
  // Only 50, 5E and 5F name a setting; 51..5D give none.
  switch (code.Value) {
    case 0x50: return 0;
    case 0x5E: return 1;
    case 0x5F: return 2;
    default: return std::nullopt;
  }
}

std::optional<int> ChannelCountOf(std::span<const std::uint8_t> cmd) {
  const auto code = CommandCodeOf(cmd);
  if (!code) return std::nullopt;
  const TVQ_CommandInfo& info = DescribeCommand(*code);
  // Only codes 30..3B and 3F are of this kind.
  if (info.Kind != K::ChannelCount) return std::nullopt;
  if (cmd.size() == 1) {
    if (info.MaxLength != 1) return std::nullopt;  // 3F needs its count byte
    // Low nibble, with 0 standing for 24: 30 gives 24 and 3B gives 11.
    const int n = code->Value & 0x0F;
    return n == 0 ? 24 : n;
  }
  // A longer command must be 3F with byte 1 in 12..23, so 3F 14 gives 20 while 35 followed by a
  // byte is refused.
  if (info.Param != P::ChannelCount || !ParamHolds(cmd, info.Param)) return std::nullopt;
  return cmd[1];
}

std::optional<int> FHRSliceOf(std::span<const std::uint8_t> cmd) {
  // The kind test also takes 83, the flagged form of 03; byte 1 must be 1..kFHRSliceCount.
  if (DescribeCommand(cmd).Kind != K::ReadFHRSlice || !ParamHolds(cmd, P::FHRSlice)) return std::nullopt;
  return cmd[1];
}

std::optional<std::uint32_t> DACValueOf(std::span<const std::uint8_t> cmd) {
  // Only the 4-byte form carries a value.
  if (DescribeCommand(cmd).Kind != K::DAC || cmd.size() != kDACCommandLength) return std::nullopt;
  // Bytes 1..3 are read big-endian: 10 00 01 F4 gives 500.
  return static_cast<std::uint32_t>(cmd[1]) << 16 | static_cast<std::uint32_t>(cmd[2]) << 8 | cmd[3];
}

}  // namespace vq

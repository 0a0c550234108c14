// What each command code means, in one table: the form the card accepts, the report that
// confirms it, the pause the card needs after it and what the simulated card does with it.
// The command check (which card may receive what), the base device (awaited answers) and
// the simulator read commands through this table instead of taking the bytes apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/vq_types.hpp"

namespace vq {

inline constexpr std::uint8_t kExtendedPrefix = 0x85;  // the extended family: its code is the second byte
inline constexpr std::uint8_t kClearBufferFlag = 0x80;  // bit 7 of any other first byte
inline constexpr std::size_t kDACCommandLength = 4;    // 10 followed by a 24-bit value
inline constexpr int kFHRSliceCount = 4;

// The code of a command: the first byte without the clear-buffer flag, or for the
// extended family the byte after the prefix.
struct TVQ_CommandCode {
  bool Extended = false;
  std::uint8_t Value = 0;
  bool ClearBuffer = false;  // the card clears its transmit buffer first
};
// nullopt for an empty command and for the prefix alone.
std::optional<TVQ_CommandCode> CommandCodeOf(std::span<const std::uint8_t> cmd);

// What a command is, as far as the library relies on its meaning.
enum class TVQ_CommandKind : std::uint8_t {
  Other,
  Version,
  ReadCalibration,
  ReadFHRSlice,
  Resumption,
  PhaseReset,
  ReSync,
  DAC,
  Interval,
  ChannelCount,
  Mode,
  RawDataMode,
  Scrambler,
  Login,
  FRAMWrite,
  NVSWrite,
  TimeoutExpected,  // the card goes quiet long enough for a read to time out
  PartitionSwitch,
  FlashRead,
  ConnectedUsers,
  FRAMRead,
  ReadNVS,
  Reset,
  Stop,
};

// What the parameter bytes must hold beyond the length.
enum class TVQ_CommandParam : std::uint8_t {
  None,
  MemoryAddress,   // bytes 2..5: an address in the card's memory map
  FlashRead,       // a memory address, then a count of at most 80 hex
  FRAMWrite,       // an address in the FRAM (below 800 hex) or in the calibration area
  FRAMRead,        // an FRAM address, then the count 80 hex
  NVSWrite,        // 'b' blob of 128 bytes, 'i' integer, or 's' string below 45 bytes in all
  ConnectedUsers,  // byte 2 is 1
  Slot,            // byte 2 in 1..10
  ExternalRAM,     // bytes 2..5 in 30000000..3007FFFF
  FHRSlice,        // byte 1 in 1..kFHRSliceCount
  ChannelCount,    // byte 1 in 12..23
  DAC,             // the code alone, or with its 24-bit value
  Resumption,      // byte 1 is 's'
};

// The pause a card needs after a command before it takes the next one.
enum class TVQ_CommandPause : std::uint8_t { Default, FRAM, NVSWrite, PartitionSwitch };

// What the simulated card does with a command.
enum class TVQ_SimulAction : std::uint8_t {
  Unknown,      // refused as unknown
  Unsupported,  // refused: known to cards, not simulated
  Ignore,       // taken without effect
  Version,
  ReadCalibration,
  PhaseReset,
  ReSync,
  Interval,
  ChannelCount,
  Mode,
  Scrambler,
  FHRSlice,
  DAC,
  FRAMWrite,
};

struct TVQ_CommandInfo {
  const char* Name = "unknown";
  TVQ_CommandKind Kind = TVQ_CommandKind::Other;
  // The whole command's length when well formed; 0: a code the cards do not take.
  std::uint8_t MinLength = 0;
  std::uint8_t MaxLength = 0;
  TVQ_CommandParam Param = TVQ_CommandParam::None;
  // The report that confirms the command; owed only by commands of AnswerLength bytes (0: any).
  TCmdResponseType Answer = crt_none;
  std::uint8_t AnswerLength = 0;
  TVQ_CommandPause Pause = TVQ_CommandPause::Default;
  // The simulated card's reading of the code alone and of the code with parameter bytes.
  TVQ_SimulAction SimulOneByte = TVQ_SimulAction::Unknown;
  TVQ_SimulAction SimulLonger = TVQ_SimulAction::Unknown;

  bool Known() const { return MinLength != 0; }
};

const TVQ_CommandInfo& DescribeCommand(const TVQ_CommandCode& code);
// The entry of the command's code; the "unknown" entry for an empty command or the prefix alone.
const TVQ_CommandInfo& DescribeCommand(std::span<const std::uint8_t> cmd);

// Length and parameters fit the code's form.
bool IsWellFormed(std::span<const std::uint8_t> cmd);
// The parameter rule alone, whatever the length (false where the bytes are missing).
bool ParamHolds(std::span<const std::uint8_t> cmd, TVQ_CommandParam param);

// The report a ptESP card confirms the command with; crt_none when it sends none.
TCmdResponseType CommandAnswer(std::span<const std::uint8_t> cmd);
// The pause in ms the card needs after the command.
std::uint32_t CommandDelayMs(std::span<const std::uint8_t> cmd, TVQ_PeerType peer);

// Parameters.
bool IsValidMemoryAddress(std::uint32_t address);
std::optional<std::uint32_t> CommandAddress(std::span<const std::uint8_t> cmd);  // bytes 2..5
enum class TVQ_FRAMTarget : std::uint8_t { None, FRAM, CalibrationArea };
TVQ_FRAMTarget FRAMWriteTarget(std::span<const std::uint8_t> cmd);
int IntervalIndexOf(const TVQ_CommandCode& code);
int ModeOf(const TVQ_CommandCode& code);
std::optional<int> ScramblerSettingOf(const TVQ_CommandCode& code);  // 0 off, 1, 2
// Channels set by a one-byte channel command (0 stands for 24) or by 3F n.
std::optional<int> ChannelCountOf(std::span<const std::uint8_t> cmd);
std::optional<int> FHRSliceOf(std::span<const std::uint8_t> cmd);
std::optional<std::uint32_t> DACValueOf(std::span<const std::uint8_t> cmd);

}  // namespace vq

// Command strings written to the card: raw byte strings, multi-byte numbers big-endian.
// Builders for the commands the library makes itself and predicates for those it recognises;
// what each code means lives in command_table.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/command_table.hpp"

namespace vq {

using TCommand = std::vector<std::uint8_t>;

// A command as the devices write it: the same bytes in a string.
std::string CommandText(std::span<const std::uint8_t> cmd);

inline constexpr std::uint32_t kFRAMCalibrationAddress = 0x7E000;
inline constexpr std::uint32_t kFRAMSliceSize = 128;  // FHR slice n lies at 0x7E000 + 128 * n

// Builders.
TCommand BuildVersionCmd();                       // 0x01
TCommand BuildStopCmd();                          // 0x85 0x60
TCommand BuildReadCalibrationCmd();               // 0x02 (ptColdfire, answered by 7901)
TCommand BuildReadFHRSliceCmd(std::uint8_t n);    // 0x03 n (ptColdfire, answered by 7902)
TCommand BuildFRAMWriteCmd(std::uint32_t address, std::span<const std::uint8_t> data);  // 0x85 '#' addr data
TCommand BuildNVSWriteBlobCmd(std::uint8_t blob, std::span<const std::uint8_t> data);   // 0x85 '%' 'b' n data
TCommand BuildNVSReadBlobCmd(std::uint8_t blob);  // 0x85 'E' 'b' n
TCommand BuildReadHardFeatureCmd();               // 0x85 'E' 'i' 0x05 (answered by 7019)
TCommand BuildFlashReadCmd(std::uint32_t address, std::uint8_t count);  // 0x85 0x40 addr count
TCommand BuildReadConnectedUsersCmd();            // 0x85 'B' 0x01
TCommand BuildResumptionRequest(std::uint32_t wordAddress);  // 0x04 's' addr (ptESP)
TCommand BuildOpenCmd();                          // 0xBE: open without naming a user
TCommand BuildOpenCmd(std::uint8_t userIndex);    // 0xBE n: open for user n + 1
TCommand BuildEnterToolContextCmd();              // 0x85 0x10
TCommand BuildEndDownloadCmd();                   // 0x85 0x11 (leaves the tool context)
// 0x85 0x12, then the bytes of the masked password and of the nonce in turn, most significant first.
TCommand BuildLoginCmd(std::uint32_t maskedPassword, std::uint32_t nonce);
TCommand BuildResetCmd(TVQ_PeerType peer);        // 0x85 'Q' for ptESP, else 0x85 'P'

// Predicates.
bool IsVersionCmd(std::span<const std::uint8_t> cmd);        // the single byte 0x01 or 0x81
// First byte 0x01 or 0x81 (version), or 0x80 (the clear-buffer byte a caller opens with), whatever
// follows: the caller's opening request that a ptESP card must not receive right after it was found.
bool OpensWithVersionRequest(std::span<const std::uint8_t> cmd);
// The card clears its transmit buffer before it carries the command out (bit 7 of a first byte
// other than the extended prefix).
bool ClearsTransmitBuffer(std::span<const std::uint8_t> cmd);
bool IsResetCmd(std::span<const std::uint8_t> cmd);          // 0x85 'P' or 0x85 'Q'
bool IsStopCmd(std::span<const std::uint8_t> cmd);           // 0x85 0x60
bool IsTimeoutExpectedCmd(std::span<const std::uint8_t> cmd);  // 0x85 '0'
bool IsFRAMAccessCmd(std::span<const std::uint8_t> cmd);     // 0x85 '#', 0x85 'C', first byte 0x02 or 0x03
bool IsNVSWriteCmd(std::span<const std::uint8_t> cmd);       // 0x85 '%'
bool IsReadNVSCmd(std::span<const std::uint8_t> cmd);        // 0x85 'E'
bool IsFlashReadCmd(std::span<const std::uint8_t> cmd);      // 0x85 0x40
bool IsReadConnectedUsersCmd(std::span<const std::uint8_t> cmd);  // 0x85 'B' 0x01
bool IsPartitionSwitchCmd(std::span<const std::uint8_t> cmd);  // 0x85 '2'
bool Is7020Cmd(std::span<const std::uint8_t> cmd);           // setting commands answered by 7020
bool IsChannelCmd(std::span<const std::uint8_t> cmd);

// Blob number of 0x85 'E' 'b' n, else nullopt.
std::optional<std::uint8_t> NVSReadBlobNumber(std::span<const std::uint8_t> cmd);
// Word address of a resumption request, else nullopt.
std::optional<std::uint32_t> ParseResumptionRequest(std::span<const std::uint8_t> cmd);
struct TFRAMWrite {
  std::uint32_t Address = 0;
  std::span<const std::uint8_t> Data;
};
std::optional<TFRAMWrite> ParseFRAMWriteCmd(std::span<const std::uint8_t> cmd);

// Command queue entry of the transports: the command length as one byte, then the command.
// Empty for commands longer than 255 bytes.
std::vector<std::uint8_t> BuildCommandQueueEntry(std::span<const std::uint8_t> cmd);
// The command of an entry at the front of `bytes`; nullopt when the entry is incomplete.
std::optional<std::span<const std::uint8_t>> ParseCommandQueueEntry(std::span<const std::uint8_t> bytes);

}  // namespace vq

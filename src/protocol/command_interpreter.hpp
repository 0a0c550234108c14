// The simulated card's reading of one command, taken from the command table; the
// simulator acts on what it finds. Each Get...Cmd getter returns its one-shot flag and clears it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/vq_types.hpp"
#include "protocol/command_table.hpp"

namespace vq {

// Holds the setting of the last accepted command of each kind plus one pending flag per kind; a
// refused command leaves the stored settings as they were.
class TVQ_CommandInterpreter {
 public:
  // The log id is passed to log::Info when CheckCommand gets an empty command.
  explicit TVQ_CommandInterpreter(int logId) : FLogId(logId) {}

  // True for a known, valid command; otherwise FErrorCode = VQ_CmdIgnored and a message.
  bool CheckCommand(const std::string& c);

  TVQ_Result ErrorCode() const { return FErrorCode; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  int ChannelCount() const { return FChannelCount; }
  std::uint32_t DACValue() const { return FDACValue; }
  int Mode() const { return FMode; }
  int Rate() const { return FRate; }
  std::uint32_t Interval() const { return FInterval; }
  int Scrambler() const { return FScrambler; }
  int FHRBlock() const { return FFHRBlock; }
  std::uint16_t FRAMAdr() const { return FFRAMAdr; }
  const std::string& FRAMContent() const { return FFRAMContent; }

  // Flags of several kinds can be pending at once when the simulator does not take them between
  // commands; GetClearBuffer follows the same take-and-clear rule.
  bool GetChannelCountCmd() { return Take(FChannelCountCmd); }
  bool GetClearBuffer() { return Take(FClearBuffer); }
  bool GetGetCalibCmd() { return Take(FGetCalibCmd); }
  bool GetGetFHRCmd() { return Take(FGetFHRCmd); }
  bool GetIntervalCmd() { return Take(FIntervalCmd); }
  bool GetModeCmd() { return Take(FModeCmd); }
  bool GetResetPhaseDiffCmd() { return Take(FResetPhaseDiffCmd); }
  bool GetReSyncCmd() { return Take(FReSyncCmd); }
  bool GetScramblerCmd() { return Take(FScramblerCmd); }
  bool GetSetDACCmd() { return Take(FSetDACCmd); }
  bool GetVersionCmd() { return Take(FVersionCmd); }
  bool GetWriteFRAMCmd() { return Take(FWriteFRAMCmd); }

 private:
  static bool Take(bool& flag) {
    const bool was = flag;
    flag = false;
    return was;
  }
  bool Fail(const std::string& message);
  bool Apply(TVQ_SimulAction action, std::span<const std::uint8_t> cmd, const TVQ_CommandCode& code);
  bool WriteFRAM(std::span<const std::uint8_t> cmd);

  TVQ_Result FErrorCode = VQ_No_Err;
  std::string FErrorMessage;
  int FLogId;
  // 24 matches what the one-byte channel code 30 sets.
  int FChannelCount = 24;
  std::uint32_t FDACValue = 0;
  int FMode = 0;
  int FRate = 0;
  std::uint32_t FInterval = 0;
  int FScrambler = 0;
  int FFHRBlock = 0;
  // Set only by WriteFRAM, as a 16-bit offset into the simulated FRAM image.
  std::uint16_t FFRAMAdr = 0;
  std::string FFRAMContent;
  bool FChannelCountCmd = false, FClearBuffer = false, FGetCalibCmd = false, FGetFHRCmd = false;
  bool FIntervalCmd = false, FModeCmd = false, FResetPhaseDiffCmd = false, FReSyncCmd = false;
  bool FScramblerCmd = false, FSetDACCmd = false, FVersionCmd = false, FWriteFRAMCmd = false;
};

}  // namespace vq

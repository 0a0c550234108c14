/*
 * Turns one raw command string into the simulated card's reaction. CheckCommand splits off the
 * code with the command table, looks up its entry and hands either the one-byte or the longer
 * simulated action to Apply. Apply stores the setting the command carries and raises the matching
 * one-shot flag for the simulator to take. WriteFRAM checks an FRAM write further before it is
 * stored. Every refusal goes through Fail, which leaves VQ_CmdIgnored and a message behind.
 */
#include "protocol/command_interpreter.hpp"

#include "foundation/intervals.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

namespace {

// The simulated FRAM holds the calibration block and the FHR slices, one slice per write.
constexpr std::uint32_t kSimulFRAMLast = kFRAMCalibrationAddress + kFHRSliceCount * kFRAMSliceSize;

}  // namespace

// Returns false so that each refusal can be written as return Fail(...).
bool TVQ_CommandInterpreter::Fail(const std::string& message) {
  FErrorCode = VQ_CmdIgnored;
  FErrorMessage = message;
  return false;
}

// Clears the previous error first, so ErrorCode and ErrorMessage describe only this call.
bool TVQ_CommandInterpreter::CheckCommand(const std::string& c) {
  FErrorCode = VQ_No_Err;
  FErrorMessage.clear();
  if (c.empty()) {
    log::Info(FLogId, "TVQ_CommandInterpreter.CheckCommand: no command");
    return Fail("command missing");
  }
  const auto cmd = wire_bytes::AsBytes(c);
  // nullopt here means the prefix 85 alone; a single byte with bit 7 set is still read, as its
  // code with the clear-buffer flag.
  const auto code = CommandCodeOf(cmd);
  if (!code) return Fail("Unknown command " + BytesToHex(c));
  const TVQ_CommandInfo& info = DescribeCommand(*code);
  if (cmd.size() == 1) {
    // The flag is raised before Apply, so it stays set even when Apply then refuses the code.
    if (code->ClearBuffer) FClearBuffer = true;
    return Apply(info.SimulOneByte, cmd, *code);
  }
  // The simulated card takes the clear-buffer flag on one-byte commands only.
  if (code->ClearBuffer) return Fail("Unknown command " + BytesToHex(c));
  return Apply(info.SimulLonger, cmd, *code);
}

bool TVQ_CommandInterpreter::Apply(TVQ_SimulAction action, std::span<const std::uint8_t> cmd,
                                   const TVQ_CommandCode& code) {
  using S = TVQ_SimulAction;
  const auto unknown = [&] { return Fail("Unknown command " + BytesToHex(cmd)); };
  switch (action) {
    case S::Unknown: return unknown();
    case S::Unsupported: return Fail("Unsupported command " + BytesToHex(cmd));
    case S::Ignore: return true;
    case S::Version: FVersionCmd = true; return true;
    case S::ReadCalibration: FGetCalibCmd = true; return true;
    case S::PhaseReset: FResetPhaseDiffCmd = true; return true;
    case S::ReSync: FReSyncCmd = true; return true;
    case S::Interval:
      // IntervalIndexOf takes the low nibble: code 23 gives rate 3 and the interval
      // kIntervalMs[3]; only codes 20..2D map to Interval, so the index stays within 0..13.
      FRate = IntervalIndexOf(code);
      FInterval = kIntervalMs[static_cast<std::size_t>(FRate)];
      FIntervalCmd = true;
      return true;
    case S::Mode:
      FMode = ModeOf(code);
      FModeCmd = true;
      return true;
    case S::Scrambler: {
      const auto setting = ScramblerSettingOf(code);
      if (!setting) return Fail("Unsupported scrambler command " + BytesToHex(cmd));
      FScrambler = *setting;
      FScramblerCmd = true;
      return true;
    }
    case S::ChannelCount: {
      // ChannelCountOf reads the count again from the bytes: 35 gives 5 channels, 30 gives 24 and
      // 3F 14 gives 20.
      const auto count = ChannelCountOf(cmd);
      if (!count) return unknown();
      FChannelCount = *count;
      FChannelCountCmd = true;
      return true;
    }
    case S::FHRSlice: {
      const auto slice = FHRSliceOf(cmd);
      if (!slice) return unknown();
      FFHRBlock = *slice;
      FGetFHRCmd = true;
      return true;
    }
    case S::DAC: {
      const auto value = DACValueOf(cmd);
      if (!value) return unknown();
      FDACValue = *value;
      FSetDACCmd = true;
      return true;
    }
    // WriteFRAM sets no message of its own, so a refused write falls through to the
    // unknown-command error.
    case S::FRAMWrite: return WriteFRAM(cmd) || unknown();
  }
  // Reached only by a value outside the listed actions.
  return unknown();
}

bool TVQ_CommandInterpreter::WriteFRAM(std::span<const std::uint8_t> cmd) {
  const auto write = ParseFRAMWriteCmd(cmd);
  // The write must carry exactly one slice of kFRAMSliceSize bytes and start between the
  // calibration address and kSimulFRAMLast, both ends included.
  if (!write || write->Data.size() != kFRAMSliceSize) return false;
  if (write->Address < kFRAMCalibrationAddress || write->Address > kSimulFRAMLast) return false;
  // The offset into the simulated FRAM image: the calibration address wraps to 0 in 16 bits.
  FFRAMAdr = static_cast<std::uint16_t>(write->Address + 0x2000);
  // The data bytes are kept as a string, one char per byte.
  FFRAMContent = std::string(wire_bytes::AsText(write->Data));
  FWriteFRAMCmd = true;
  return true;
}

}  // namespace vq

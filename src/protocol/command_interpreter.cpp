#include "protocol/command_interpreter.hpp"

#include "foundation/intervals.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

bool TVQ_CommandInterpreter::Fail(const std::string& message) {
  FErrorCode = VQ_CmdIgnored;
  FErrorMessage = message;
  return false;
}

bool TVQ_CommandInterpreter::CheckCommand(const std::string& c) {
  FErrorCode = VQ_No_Err;
  FErrorMessage.clear();
  if (c.empty()) {
    log::Info(FLogId, "TVQ_CommandInterpreter.CheckCommand: no command");
    return Fail("command missing");
  }
  if (c.size() == 1) return CheckOneByte(static_cast<std::uint8_t>(c[0]));
  return CheckLonger(c);
}

bool TVQ_CommandInterpreter::CheckOneByte(std::uint8_t b) {
  const std::string hex = IntToHex(b, 2);
  if ((b & 0x80) != 0 && b != 0x85) {
    FClearBuffer = true;
    b &= 0x7F;
  }
  const int h = (b >> 4) & 0x07;
  const int i = b & 0x0F;
  switch (h) {
    case 5:
      if (b == 0x50) FScrambler = 0;
      else if (b == 0x5E) FScrambler = 1;
      else if (b == 0x5F) FScrambler = 2;
      else return Fail("Unsupported scrambler command " + hex);
      FScramblerCmd = true;
      return true;
    case 4:
      if (i > 6) return Fail("Unknown command " + hex);
      FMode = i;
      FModeCmd = true;
      return true;
    case 6:
    case 7:
    case 1:
      return true;
    case 3:
      if (i >= 12) return Fail("Unknown command " + hex);
      FChannelCount = i == 0 ? 24 : i;
      FChannelCountCmd = true;
      return true;
    case 2:
      if (i > 13) return Fail("Unknown command " + hex);
      FRate = i;
      FInterval = kIntervalMs[static_cast<std::size_t>(i)];
      FIntervalCmd = true;
      return true;
    default:
      switch (b) {
        case 0x00: case 0x05: return true;
        case 0x01: FVersionCmd = true; return true;
        case 0x02: FGetCalibCmd = true; return true;
        case 0x0A: FResetPhaseDiffCmd = true; return true;
        case 0x0F: FReSyncCmd = true; return true;
        default: return Fail("Unknown command " + hex);
      }
  }
}

bool TVQ_CommandInterpreter::CheckLonger(const std::string& c) {
  const std::string hex = BytesToHex(c);
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(c[k]); };
  const std::uint8_t first = at(0);
  if (first == 0x03) {
    if (at(1) < 1 || at(1) > 4) return Fail("Unknown command " + hex);
    FFHRBlock = at(1);
    FGetFHRCmd = true;
    return true;
  }
  if (first == 0x10 && c.size() == 4) {
    FDACValue = (static_cast<std::uint32_t>(at(1)) << 16) | (static_cast<std::uint32_t>(at(2)) << 8) | at(3);
    FSetDACCmd = true;
    return true;
  }
  if (first == 0x3F) {
    if (at(1) < 12 || at(1) > 23) return Fail("Unknown command " + hex);
    FChannelCount = at(1);
    FChannelCountCmd = true;
    return true;
  }
  if (first == 0x85) {
    if (at(1) == 0x23 && c.size() == 134) {
      const std::uint32_t address = (static_cast<std::uint32_t>(at(2)) << 24) |
                                    (static_cast<std::uint32_t>(at(3)) << 16) |
                                    (static_cast<std::uint32_t>(at(4)) << 8) | at(5);
      if (address < 0x7E000 || address > 0x7E200) return Fail("Unknown command " + hex);
      FFRAMAdr = static_cast<std::uint16_t>(address + 0x2000);
      FFRAMContent = c.substr(6, 128);
      FWriteFRAMCmd = true;
      return true;
    }
    if (at(1) == 0x23) return Fail("Unknown command " + hex);
    return Fail("Unsupported command " + hex);
  }
  return Fail("Unknown command " + hex);
}

}  // namespace vq

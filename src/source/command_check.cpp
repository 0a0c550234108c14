#include "source/command_check.hpp"

#include "foundation/intervals.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

std::uint8_t At(const std::string& c, std::size_t i) { return i < c.size() ? static_cast<std::uint8_t>(c[i]) : 0; }

std::uint32_t Address(const std::string& c) {
  return (static_cast<std::uint32_t>(At(c, 2)) << 24) | (static_cast<std::uint32_t>(At(c, 3)) << 16) |
         (static_cast<std::uint32_t>(At(c, 4)) << 8) | At(c, 5);
}

bool ValidMemoryAddress(std::uint32_t a) {
  return a < 0x80000 || (a >= 0x20000000 && a <= 0x2000FFFF) || (a >= 0x30000000 && a <= 0x3007FFFF);
}

bool NewHardware(std::uint32_t hf) { return (hf & 0x0001) != 0 && (hf & 0x2000) != 0; }

struct Check {
  bool accepted = false;
  std::string message;
  int minFirmware = 0;
};

// The extended family 85 xx: the second byte selects the rule.
Check CheckExtended(const std::string& c, const TCommandContext& ctx) {
  Check r;
  if (ctx.peer == ptColdfire && ctx.deviceType == VQ_Serial) {
    r.message = "Serial connection: Command not supported";
    return r;
  }
  r.message = "Ignore invalid command";
  const std::size_t n = c.size();
  if (n < 2) return r;
  const std::uint8_t sub = At(c, 1);
  const std::uint32_t addr = n >= 6 ? Address(c) : 0xFFFFFFFFu;
  switch (sub) {
    case 0x10: case 0x11: case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x30: case 0x32: case 0x38: case 0x50: case 0x51: case 0x52: case 0x60:
      r.accepted = n == 2; break;
    case 0x12: r.accepted = n == 10; break;
    case 0x20: r.accepted = n >= 7 && n <= 127 && ValidMemoryAddress(addr); break;
    case 0x21: r.accepted = n == 14; r.minFirmware = 19; break;
    case 0x22: r.accepted = n >= 3 && n <= 127; r.minFirmware = 19; break;
    case 0x23:
      if (ctx.peer == ptESP) {
        r.message = "TRV2: Command not supported";
        return r;
      }
      r.accepted = n >= 7 && n <= 127 &&
                   ((addr < 0x800 && (ctx.hardFeature & 0x4000) != 0) || (addr >= 0x7E000 && addr <= 0x7EFFF));
      r.minFirmware = 62;
      break;
    case 0x25:
      if (n >= 6) {
        const char kind = static_cast<char>(At(c, 2));
        r.accepted = (kind == 'b' && n == 132) || (kind == 'i' && n == 8) || (kind == 's' && n < 45);
      }
      break;
    case 0x39: r.accepted = n == 6; break;
    case 0x3A: case 0x3B: case 0x3C: case 0x3D: r.accepted = n == 10; break;
    case 0x3E: r.accepted = n >= 10 && n <= 127; break;
    case 0x40: r.accepted = n == 7 && At(c, 6) <= 0x80 && ValidMemoryAddress(addr); break;
    case 0x41: r.accepted = n == 2; r.minFirmware = 19; break;
    case 0x42: r.accepted = n == 3 && At(c, 2) == 1; r.minFirmware = ctx.peer == ptColdfire ? 45 : 101; break;
    case 0x43: r.accepted = n == 7 && At(c, 6) == 0x80 && addr < 0x800; r.minFirmware = 62; break;
    case 0x44: r.accepted = n == 3; r.minFirmware = 73; break;
    case 0x45: r.accepted = n == 4; break;
    case 0x48: r.accepted = n == 11 && At(c, 2) >= 1 && At(c, 2) <= 10; break;
    case 0x49: r.accepted = n == 3 && At(c, 2) >= 1 && At(c, 2) <= 10; break;
    case 0x72: case 0x80: r.accepted = n == 3; break;
    case 0x73: r.accepted = n == 6 && addr >= 0x30000000 && addr <= 0x3007FFFF; break;
    default: break;
  }
  return r;
}

// Rules for the other commands by g = first byte without bit 7. `allowed` is the
// condition apart from the length; a length that does not fit gives "invalid".
Check CheckShort(std::string& c, const TCommandContext& ctx, TCommandVerdict& v) {
  Check r;
  r.message = "Ignore unknown command";
  const std::size_t n = c.size();
  const std::uint8_t g = At(c, 0) & 0x7F;
  const bool esp = ctx.peer == ptESP;
  const bool newHw = NewHardware(ctx.hardFeature);
  auto oneByte = [&](bool allowed) {
    if (!allowed) return;
    r.accepted = n == 1;
    if (!r.accepted) r.message = "Ignore invalid command";
  };
  if (g == 0x00 || g == 0x01 || g == 0x0A || g == 0x0F) {
    oneByte(true);
  } else if (g == 0x02) {
    oneByte(true);
    if (r.accepted && esp) {
      c = std::string("\x85\x45\x62\x00", 4);
      v.notes.emplace_back(".SendCommand TRV2: 02 -> ReadNVS");
    }
  } else if (g == 0x03) {
    if (esp) r.message = "TRV2: Command not supported";
    else if (!(r.accepted = n == 2 && At(c, 1) >= 1 && At(c, 1) <= 4)) r.message = "Ignore invalid command";
  } else if (g == 0x05) {
    if (esp) r.message = "TRV2: Command not supported";
    else oneByte(true);
  } else if (g == 0x08 || g == 0x09 || (g >= 0x0B && g <= 0x0D) || (g >= 0x15 && g <= 0x1F) || g == 0x47) {
    oneByte(newHw);
  } else if (g == 0x0E) {
    oneByte(newHw || esp);
  } else if (g == 0x10) {
    std::size_t k = 0;
    if ((ctx.hardFeature == 0 && (ctx.deviceType == VQ_BinFile || ctx.deviceType == VQ_TxtFile)) ||
        (ctx.hardFeature & 0x0004) != 0)
      k = 4;
    else if (newHw)
      k = 1;
    if (k != 0) {
      r.accepted = n == k;
      if (!r.accepted) r.message = "Ignore invalid command";
    }
  } else if (g >= 0x11 && g <= 0x14) {
    oneByte((ctx.hardFeature & 0x0004) != 0 || newHw);
  } else if (g >= 0x20 && g <= 0x2D) {
    oneByte(true);
    if (r.accepted && ctx.deviceType == VQ_Serial) {
      const int fastest = FastestSerialInterval(ctx.peer, ctx.channelCount);
      if ((g & 0x0F) < fastest) {
        r.accepted = false;
        r.message = std::string("Command ignored: serial connection limited to ") +
                    kIntervalText[static_cast<std::size_t>(fastest)];
        v.notes.push_back(".SendCommand: serial min rate=" + IntToHex(static_cast<std::uint32_t>(fastest), 2) +
                          " cmd=" + BytesToHex(c));
      }
    }
  } else if ((g >= 0x30 && g <= 0x3B) || (g >= 0x40 && g <= 0x45) || (g >= 0x50 && g <= 0x5F)) {
    oneByte(true);
  } else if (g == 0x3F) {
    if (!(r.accepted = n == 2 && At(c, 1) >= 12 && At(c, 1) <= 23)) r.message = "Ignore invalid command";
  } else if (g == 0x46) {
    if (ctx.rawDataOption) {
      oneByte(true);
    } else {
      r.message = "Mode raw data not supported";
      v.notes.emplace_back(".SendCommand: Mode raw data not supported");
    }
  } else if (g == 0x60) {
    if (esp) {
      r.accepted = n == 5;
      if (!r.accepted) r.message = "Ignore invalid command";
      r.minFirmware = 114;
    }
  }
  return r;
}

}  // namespace

int FastestSerialInterval(TVQ_PeerType peer, int channelCount) {
  const int ch = channelCount <= 0 ? 25 : channelCount;
  const bool esp = peer == ptESP;
  if (ch <= 5) return esp ? 0 : 2;
  if (ch == 6) return esp ? 1 : 2;
  if (ch <= 11) return esp ? 1 : 3;
  if (ch <= 14) return esp ? 2 : 3;
  return esp ? 2 : 4;
}

TCommandVerdict CheckCommandForCard(std::string& c, const TCommandContext& ctx) {
  TCommandVerdict v;
  Check r;
  if (!c.empty() && static_cast<std::uint8_t>(c[0]) == 0x85) {
    r = CheckExtended(c, ctx);
  } else {
    if (ctx.peer == ptESP && !c.empty() && static_cast<std::uint8_t>(c[0]) > 0x80) {
      v.notes.push_back(".SendCommand TRV2: omit MSB from " + BytesToHex(c));
      c[0] = static_cast<char>(static_cast<std::uint8_t>(c[0]) & 0x7F);
    }
    r = CheckShort(c, ctx, v);
  }
  if (r.minFirmware != 0 && ctx.firmware != 0 && ctx.firmware < r.minFirmware) {
    r.accepted = false;
    r.message = "Command not supported, Firmware < " + std::to_string(r.minFirmware);
  }
  v.accepted = r.accepted;
  if (!r.accepted) {
    // The serial-interval refusal stands alone; every other one names the command.
    const bool serialLimit = r.message.rfind("Command ignored: serial connection limited to ", 0) == 0;
    v.message = serialLimit ? r.message : r.message + ": " + BytesToHex(c);
  }
  return v;
}

}  // namespace vq

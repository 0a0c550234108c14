#include "source/command_check.hpp"

#include <optional>

#include "foundation/intervals.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "protocol/command_table.hpp"

namespace vq {

namespace {

constexpr std::uint32_t kFeatureNewHardware = 0x2001;  // both bits: the newer measuring hardware
constexpr std::uint32_t kFeatureCounter = 0x0004;
constexpr std::uint32_t kFeatureFRAM = 0x4000;

bool NewHardware(std::uint32_t hf) { return (hf & kFeatureNewHardware) == kFeatureNewHardware; }

// Who may send a one-byte-family code; codes not listed go to every card that knows them.
enum class TWho : std::uint8_t {
  NotESP,
  NewHardware,
  NewHardwareOrESP,
  CounterOrNewHardware,
  DAC,                   // the form depends on the hardware
  RawDataOption,         // option 4711
  ESPOnly,
  LibraryOnly,           // the library sends it itself, never on a caller's behalf
};

struct TShortRule {
  std::uint8_t First, Last;
  TWho Who;
};

constexpr TShortRule kShortRules[] = {
    {0x03, 0x03, TWho::NotESP},      {0x04, 0x04, TWho::LibraryOnly},
    {0x05, 0x05, TWho::NotESP},      {0x08, 0x09, TWho::NewHardware},
    {0x0B, 0x0D, TWho::NewHardware}, {0x0E, 0x0E, TWho::NewHardwareOrESP},
    {0x10, 0x10, TWho::DAC},         {0x11, 0x14, TWho::CounterOrNewHardware},
    {0x15, 0x1F, TWho::NewHardware}, {0x46, 0x46, TWho::RawDataOption},
    {0x47, 0x47, TWho::NewHardware}, {0x60, 0x60, TWho::ESPOnly},
};

constexpr int kESPOnlyMinFirmware = 114;

// Firmware that first understood an extended code.
struct TFirmwareRule {
  std::uint8_t Code;
  int Coldfire, Other;
};

constexpr TFirmwareRule kFirmwareRules[] = {
    {0x21, 19, 19}, {0x22, 19, 19}, {0x23, 62, 62}, {0x41, 19, 19},
    {0x42, 45, 101}, {0x43, 62, 62}, {0x44, 73, 73},
};

struct Check {
  bool accepted = false;
  std::string message;
  int minFirmware = 0;
};

int MinFirmware(std::uint8_t code, TVQ_PeerType peer) {
  for (const TFirmwareRule& rule : kFirmwareRules)
    if (rule.Code == code) return peer == ptColdfire ? rule.Coldfire : rule.Other;
  return 0;
}

// The extended family: the protocol's form decides, the card's family, FRAM and firmware may refuse.
Check CheckExtended(const std::string& c, const TCommandContext& ctx) {
  Check r;
  if (ctx.peer == ptColdfire && ctx.deviceType == VQ_Serial) {
    r.message = "Serial connection: Command not supported";
    return r;
  }
  r.message = "Ignore invalid command";
  const auto cmd = wire_bytes::AsBytes(c);
  const auto code = CommandCodeOf(cmd);
  if (!code) return r;
  const TVQ_CommandKind kind = DescribeCommand(*code).Kind;
  if (kind == TVQ_CommandKind::FRAMWrite && ctx.peer == ptESP) {
    r.message = "TRV2: Command not supported";
    return r;
  }
  r.accepted = IsWellFormed(cmd);
  if (kind == TVQ_CommandKind::FRAMWrite && FRAMWriteTarget(cmd) == TVQ_FRAMTarget::FRAM &&
      (ctx.hardFeature & kFeatureFRAM) == 0)
    r.accepted = false;
  r.minFirmware = MinFirmware(code->Value, ctx.peer);
  return r;
}

// The one form of the DAC command this hardware takes: 0 for none.
std::size_t DACLength(const TCommandContext& ctx) {
  const bool file = ctx.deviceType == VQ_BinFile || ctx.deviceType == VQ_TxtFile;
  if ((ctx.hardFeature == 0 && file) || (ctx.hardFeature & kFeatureCounter) != 0) return kDACCommandLength;
  return NewHardware(ctx.hardFeature) ? 1 : 0;
}

// Whether the card may receive the code at all; a refusal with its own text sets `message`.
bool Allowed(TWho who, const TCommandContext& ctx, Check& r, TCommandVerdict& v) {
  const bool esp = ctx.peer == ptESP;
  const bool newHw = NewHardware(ctx.hardFeature);
  switch (who) {
    case TWho::NotESP:
      if (esp) r.message = "TRV2: Command not supported";
      return !esp;
    case TWho::NewHardware: return newHw;
    case TWho::NewHardwareOrESP: return newHw || esp;
    case TWho::CounterOrNewHardware: return (ctx.hardFeature & kFeatureCounter) != 0 || newHw;
    case TWho::DAC: return DACLength(ctx) != 0;
    case TWho::RawDataOption:
      if (!ctx.rawDataOption) {
        r.message = "Mode raw data not supported";
        v.notes.emplace_back(".SendCommand: Mode raw data not supported");
      }
      return ctx.rawDataOption;
    case TWho::ESPOnly:
      if (esp) r.minFirmware = kESPOnlyMinFirmware;
      return esp;
    case TWho::LibraryOnly: return false;
  }
  return false;
}

std::optional<TWho> WhoMaySend(std::uint8_t code) {
  for (const TShortRule& rule : kShortRules)
    if (code >= rule.First && code <= rule.Last) return rule.Who;
  return std::nullopt;
}

void LimitSerialInterval(std::string& c, const TVQ_CommandCode& code, const TCommandContext& ctx, Check& r,
                         TCommandVerdict& v) {
  const int fastest = FastestSerialInterval(ctx.peer, ctx.channelCount);
  if (IntervalIndexOf(code) >= fastest) return;
  r.accepted = false;
  r.message = std::string("Command ignored: serial connection limited to ") +
              kIntervalText[static_cast<std::size_t>(fastest)];
  v.notes.push_back(".SendCommand: serial min rate=" + IntToHex(static_cast<std::uint32_t>(fastest), 2) +
                    " cmd=" + BytesToHex(c));
}

// The one-byte family: the card's hardware, family and options decide who may send a code,
// the protocol's form whether the bytes fit it.
Check CheckShort(std::string& c, const TCommandContext& ctx, TCommandVerdict& v) {
  Check r;
  r.message = "Ignore unknown command";
  // An empty command falls under code 00 and fails its length.
  const TVQ_CommandCode code = CommandCodeOf(wire_bytes::AsBytes(c)).value_or(TVQ_CommandCode{});
  const TVQ_CommandInfo& info = DescribeCommand(code);
  if (!info.Known()) return r;
  const std::optional<TWho> who = WhoMaySend(code.Value);
  if (who && !Allowed(*who, ctx, r, v)) return r;
  r.accepted = IsWellFormed(wire_bytes::AsBytes(c)) && (who != TWho::DAC || c.size() == DACLength(ctx));
  if (!r.accepted) {
    r.message = "Ignore invalid command";
    return r;
  }
  if (info.Kind == TVQ_CommandKind::ReadCalibration && ctx.peer == ptESP) {
    c = std::string(wire_bytes::AsText(BuildNVSReadBlobCmd(0)));
    v.notes.emplace_back(".SendCommand TRV2: 02 -> ReadNVS");
  } else if (info.Kind == TVQ_CommandKind::Interval && ctx.deviceType == VQ_Serial) {
    LimitSerialInterval(c, code, ctx, r, v);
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
  // The companion library takes no commands: accepting one would report an effect it never has.
  if (ctx.deviceType == VQ_TRNNet) {
    v.message = "Command not supported by this device: " + BytesToHex(c);
    return v;
  }
  Check r;
  const auto code = CommandCodeOf(wire_bytes::AsBytes(c));
  const bool extended = !c.empty() && (!code || code->Extended);
  if (extended) {
    r = CheckExtended(c, ctx);
  } else {
    // ptESP cards take no clear-buffer flag; 80 stays as it is, to them a version request.
    if (ctx.peer == ptESP && code && code->ClearBuffer && code->Value != 0) {
      v.notes.push_back(".SendCommand TRV2: omit MSB from " + BytesToHex(c));
      c[0] = static_cast<char>(code->Value);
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

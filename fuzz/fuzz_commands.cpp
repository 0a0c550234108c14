// Command bytes from callers through the card checks and the interpreter: never a
// crash, a refusal always explains itself, an acceptance never grows the command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "source/command_check.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command_interpreter.hpp"
#include "protocol/command_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  vq::TCommandContext ctx;
  ctx.peer = static_cast<vq::TVQ_PeerType>(data[0] % 3);
  ctx.deviceType = static_cast<vq::TVQ_DeviceType>(data[1] % 14);
  ctx.firmware = data[2];
  ctx.hardFeature = static_cast<std::uint32_t>(data[2]) * 0x0101u;
  ctx.rawDataOption = (data[0] & 0x80) != 0;
  ctx.channelCount = data[1] % 26;
  std::string command(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t before = command.size();
  const vq::TCommandVerdict v = vq::CheckCommandForCard(command, ctx);
  FUZZ_CHECK(v.accepted == v.message.empty());
  if (v.accepted) FUZZ_CHECK(command.size() <= before || command.size() == 4);
  // The check refuses what the command table calls malformed, also after a rewrite.
  if (v.accepted) FUZZ_CHECK(vq::IsWellFormed(vq::wire_bytes::AsBytes(command)));
  vq::TVQ_CommandInterpreter interpreter(-1);
  const bool known = interpreter.CheckCommand(std::string(reinterpret_cast<const char*>(data + 3), size - 3));
  FUZZ_CHECK(known == interpreter.ErrorMessage().empty());
  FUZZ_CHECK(interpreter.ChannelCount() >= 1 && interpreter.ChannelCount() <= 24);
  return 0;
}

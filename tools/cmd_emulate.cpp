// vqtool emulate serial: a measuring card on a pseudo-terminal, so that the library can be
// tried on a serial line without hardware (`vqtool stream /dev/pts/N:115200` elsewhere).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "emulators/serial_card_emulator.hpp"
#include "foundation/intervals.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0' && value >= low && value <= high;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vqtool emulate: %s\n", text.c_str());
  return 2;
}

}  // namespace

int CmdEmulate(VqApi&, const Args& args) {
  if (args.empty() || args[0] != "serial") return UsageError("only 'serial' can be emulated");
  vq::test::TEmulatorOptions options;
  long long seconds = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    long long n = 0;
    if (a == "--peer" && hasValue) {
      const std::string& peer = args[++i];
      if (peer == "coldfire")
        options.Peer = vq::test::TEmulatedPeer::Coldfire;
      else if (peer == "esp")
        options.Peer = vq::test::TEmulatedPeer::ESP;
      else
        return UsageError("--peer takes coldfire or esp");
    } else if (a == "--interval" && hasValue) {
      if (!ParseNumber(args[++i], 1, 20000, n)) return UsageError("--interval takes milliseconds, 1..20000");
      options.PaceMs = static_cast<int>(n);
      // A standard interval also goes into the reports' header word.
      for (int k = 0; k < vq::kIntervalCount; ++k)
        if (vq::kIntervalMs[static_cast<std::size_t>(k)] == n) options.IntervalIndex = k;
    } else if (a == "--channels" && hasValue) {
      if (!ParseNumber(args[++i], 1, 24, n)) return UsageError("--channels takes 1..24");
      options.Channels = static_cast<int>(n);
    } else if (a == "--seconds" && hasValue) {
      if (!ParseNumber(args[++i], 1, 1000000, n)) return UsageError("--seconds takes a positive number");
      seconds = n;
    } else {
      return UsageError("unknown option '" + a + "'");
    }
  }
  vq::test::TSerialCardEmulator card(options);
  std::string error;
  if (!card.Start(error)) {
    std::fprintf(stderr, "vqtool emulate: %s\n", error.c_str());
    return 1;
  }
  const bool esp = options.Peer == vq::test::TEmulatedPeer::ESP;
  std::printf("%s\n", card.DevicePath().c_str());
  std::fprintf(stderr, "emulated %s card, %d channels; try: vqtool stream %s:115200 (stop with Ctrl+C)\n",
               esp ? "ptESP" : "ptColdfire", options.Channels, card.DevicePath().c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (seconds == 0 || std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::fprintf(stderr, "%llu measurements made\n", static_cast<unsigned long long>(card.MeasurementsGenerated()));
  return 0;
}

}  // namespace vqtool

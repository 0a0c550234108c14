// vqtool emulate serial|usb|network: a measuring card, so that the library can be tried without
// hardware: on a pseudo-terminal as a serial line (`vqtool stream /dev/pts/N:115200`
// elsewhere), or as a USB card whose path a fake system root links as its dev/ttyACM0; or on
// Ethernet as a network card on its own loopback address (`vqtool stream 127.0.0.2`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "emulators/network_card_emulator.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "emulators/usb_card_emulator.hpp"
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

// What both card kinds take on the command line.
struct TCommonOptions {
  vq::test::TEmulatedPeer Peer = vq::test::TEmulatedPeer::ESP;
  int Channels = 4;
  int IntervalIndex = 4;
  int PaceMs = -1;
  long long Seconds = 0;
  std::string Address = "127.0.0.2";  // network only
  int Port = 1024;                    // network only
};

enum class TCardKind { Serial, Usb, Network };

// Parses args[1..]; an empty result means success, anything else is the usage error.
std::string ParseOptions(const Args& args, TCardKind kind, TCommonOptions& o) {
  const bool usb = kind == TCardKind::Usb;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    long long n = 0;
    if (usb && (a == "--esp" || a == "--coldfire")) {
      o.Peer = a == "--esp" ? vq::test::TEmulatedPeer::ESP : vq::test::TEmulatedPeer::Coldfire;
    } else if (a == "--peer" && hasValue) {
      const std::string& peer = args[++i];
      if (peer == "coldfire")
        o.Peer = vq::test::TEmulatedPeer::Coldfire;
      else if (peer == "esp")
        o.Peer = vq::test::TEmulatedPeer::ESP;
      else
        return "--peer takes coldfire or esp";
    } else if (a == "--interval" && hasValue) {
      if (!ParseNumber(args[++i], 1, 20000, n)) return "--interval takes milliseconds, 1..20000";
      o.PaceMs = static_cast<int>(n);
      // A standard interval also goes into the reports' header word.
      for (int k = 0; k < vq::kIntervalCount; ++k)
        if (vq::kIntervalMs[static_cast<std::size_t>(k)] == n) o.IntervalIndex = k;
    } else if (a == "--channels" && hasValue) {
      if (!ParseNumber(args[++i], 1, 24, n)) return "--channels takes 1..24";
      o.Channels = static_cast<int>(n);
    } else if (kind == TCardKind::Network && a == "--address" && hasValue) {
      o.Address = args[++i];
      if (o.Address.rfind("127.", 0) != 0) return "--address takes a loopback address, 127.0.0.x";
    } else if (kind == TCardKind::Network && a == "--port" && hasValue) {
      if (!ParseNumber(args[++i], 1, 65535, n)) return "--port takes 1..65535";
      o.Port = static_cast<int>(n);
    } else if (a == "--seconds" && hasValue) {
      if (!ParseNumber(args[++i], 1, 1000000, n)) return "--seconds takes a positive number";
      o.Seconds = n;
    } else {
      return "unknown option '" + a + "'";
    }
  }
  return {};
}

void RunFor(long long seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (seconds == 0 || std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int EmulateSerial(const TCommonOptions& common) {
  vq::test::TEmulatorOptions options;
  options.Peer = common.Peer;
  options.Channels = common.Channels;
  options.IntervalIndex = common.IntervalIndex;
  options.PaceMs = common.PaceMs;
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
  RunFor(common.Seconds);
  std::fprintf(stderr, "%llu measurements made\n", static_cast<unsigned long long>(card.MeasurementsGenerated()));
  return 0;
}

int EmulateUsb(const TCommonOptions& common) {
  vq::test::TUsbEmulatorOptions options;
  options.Peer = common.Peer;
  options.Channels = common.Channels;
  options.IntervalIndex = common.IntervalIndex;
  options.PaceMs = common.PaceMs;
  vq::test::TUsbCardEmulator card(options);
  std::string error;
  if (!card.Start(error)) {
    std::fprintf(stderr, "vqtool emulate: %s\n", error.c_str());
    return 1;
  }
  const bool esp = options.Peer == vq::test::TEmulatedPeer::ESP;
  std::printf("%s\n", card.DevicePath().c_str());
  std::fprintf(stderr,
               "emulated USB %s card, %d channels; link it as dev/ttyACM0 of a fake system root "
               "(VQ_SYSTEM_ROOT) to reach it (stop with Ctrl+C)\n",
               esp ? "ptESP" : "ptColdfire", options.Channels);
  std::fflush(stdout);
  RunFor(common.Seconds);
  for (int user = 1; user <= 4; ++user)
    if (const std::uint64_t made = card.MeasurementsGenerated(user); made > 0)
      std::fprintf(stderr, "user %d: %llu measurements made\n", user, static_cast<unsigned long long>(made));
  return 0;
}

int EmulateNetwork(const TCommonOptions& common) {
  vq::test::TNetworkEmulatorOptions options;
  options.Peer = common.Peer;
  options.Address = common.Address;
  options.ManagementPort = static_cast<std::uint16_t>(common.Port);
  options.Channels = common.Channels;
  options.IntervalIndex = common.IntervalIndex;
  options.PaceMs = common.PaceMs;
  vq::test::TNetworkCardEmulator card(options);
  std::string error;
  if (!card.Start(error)) {
    std::fprintf(stderr, "vqtool emulate: %s\n", error.c_str());
    return 1;
  }
  const bool esp = options.Peer == vq::test::TEmulatedPeer::ESP;
  std::printf("%s:%u\n", card.Address().c_str(), static_cast<unsigned>(card.ManagementPort()));
  std::fprintf(stderr, "emulated network %s card, %d channels, four users; try: vqtool stream %s (stop with Ctrl+C)\n",
               esp ? "ptESP" : "ptColdfire", options.Channels, card.Address().c_str());
  std::fflush(stdout);
  RunFor(common.Seconds);
  for (int user = 1; user <= 4; ++user)
    if (const std::uint64_t made = card.MeasurementsGenerated(user); made > 0)
      std::fprintf(stderr, "user %d: %llu measurements made\n", user, static_cast<unsigned long long>(made));
  return 0;
}

}  // namespace

int CmdEmulate(VqApi&, const Args& args) {
  TCardKind kind = TCardKind::Serial;
  if (!args.empty() && args[0] == "usb")
    kind = TCardKind::Usb;
  else if (!args.empty() && args[0] == "network")
    kind = TCardKind::Network;
  else if (args.empty() || args[0] != "serial")
    return UsageError("emulate serial, usb or network");
  TCommonOptions options;
  if (const std::string error = ParseOptions(args, kind, options); !error.empty()) return UsageError(error);
  if (kind == TCardKind::Network) return EmulateNetwork(options);
  return kind == TCardKind::Usb ? EmulateUsb(options) : EmulateSerial(options);
}

}  // namespace vqtool

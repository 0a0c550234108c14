// vqtool emulate serial|usb|network: a measuring card, so that the library can be tried without
// hardware: on a pseudo-terminal as a serial line (`vqtool stream /dev/pts/N:115200`
// elsewhere), or as a USB card whose path a fake system root links as its dev/ttyACM0; or on
// Ethernet as a network card on its own loopback address (`vqtool stream 127.0.0.2`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "emulators/fake_system_root.hpp"
#include "emulators/network_card_emulator.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "emulators/usb_card_emulator.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

// The serial number the emulated USB card shows in a system tree built for it.
constexpr const char* kSerialNumber = "00C0FFEE";

// What every card kind takes from the command line.
struct TCommonOptions {
  // These defaults remain where ToCommon does not overwrite them: PaceMs stays -1 and
  // IntervalIndex 4 unless a positive interval is given.
  vq::test::TEmulatedPeer Peer = vq::test::TEmulatedPeer::ESP;
  int Channels = 4;
  int IntervalIndex = 4;
  int PaceMs = -1;
  long long Seconds = 0;
  std::string Address = "127.0.0.2";  // network only
  int Port = 1024;                    // network only
  std::string SystemRoot;             // usb only
};

// Any peer text other than "coldfire" gives ESP. A positive interval always sets the pace, but it
// moves IntervalIndex only when IntervalIndexOfMs finds it (k >= 0). Otherwise the header keeps
// index 4 while the card paces at the given milliseconds.
TCommonOptions ToCommon(const EmulateOptions& o) {
  TCommonOptions c;
  c.Peer = o.peer == "coldfire" ? vq::test::TEmulatedPeer::Coldfire : vq::test::TEmulatedPeer::ESP;
  c.Channels = o.channels;
  if (o.intervalMs > 0) {
    c.PaceMs = o.intervalMs;
    // A standard interval also goes into the reports' header word.
    if (const int k = vq::test::IntervalIndexOfMs(o.intervalMs); k >= 0) c.IntervalIndex = k;
  }
  c.Seconds = o.seconds;
  c.Address = o.address;
  c.Port = o.port;
  c.SystemRoot = o.systemRoot;
  return c;
}

// Zero seconds runs until a stop signal. A positive count also ends at its deadline. A negative
// count ends at once, because its deadline has already passed. The 20 ms sleep bounds how late a
// stop is noticed.
void RunFor(long long seconds) {
  // With signals caught, Ctrl+C ends this loop rather than the process, so the caller still prints
  // its counts and destroys its emulator and tree.
  CatchStopSignals();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && (seconds == 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Only the device path goes to stdout, so a script can read it; the hints go to stderr. Flushing
// stdout before RunFor hands the path to a pipe reader while the card runs.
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
  SayStopped(static_cast<long long>(card.MeasurementsGenerated()));
  return StopExitStatus(0);
}

// The card is started first because the system tree links to its DevicePath.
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
  // The tree lives until this function returns, and with it the link that lists the card.
  std::unique_ptr<vq::test::TFakeSystemRoot> root;
  if (!common.SystemRoot.empty()) {
    try {
      root = std::make_unique<vq::test::TFakeSystemRoot>(common.SystemRoot);
      // The ids and serial number a card of this kind shows the system.
      root->AddCdc("ttyACM0", card.DevicePath(), esp ? 0x303a : 0x16d0, esp ? 0x4001 : 0x0610, kSerialNumber);
    } catch (const std::exception& e) {
      // If AddCdc threw, this destroys the tree already built; if the constructor threw, root is
      // already empty.
      root.reset();
      std::fprintf(stderr, "vqtool emulate usb: cannot build the system tree in %s: %s\n",
                   common.SystemRoot.c_str(), e.what());
      return 1;
    }
    // stdout carries the connection text that the hint passes to `vqtool stream`, just as the
    // serial case prints its path.
    std::printf("USB: %s\n", kSerialNumber);
    std::fprintf(stderr,
                 "emulated USB %s card, %d channels, in the system tree %s; try:\n"
                 "  VQ_SYSTEM_ROOT=%s vqtool stream \"USB: %s\"\n(stop with Ctrl+C: the tree is removed)\n",
                 esp ? "ptESP" : "ptColdfire", options.Channels, root->Root().c_str(), root->Root().c_str(),
                 kSerialNumber);
  } else {
    std::printf("%s\n", card.DevicePath().c_str());
    std::fprintf(stderr,
                 "emulated USB %s card, %d channels; --system-root DIR builds a system tree that lists it "
                 "(stop with Ctrl+C)\n",
                 esp ? "ptESP" : "ptColdfire", options.Channels);
  }
  std::fflush(stdout);
  RunFor(common.Seconds);
  std::uint64_t total = 0;
  // Users 1 to 4 are counted separately. Only users with measurements are listed, and their sum
  // goes to SayStopped.
  for (int user = 1; user <= 4; ++user)
    if (const std::uint64_t made = card.MeasurementsGenerated(user); made > 0) {
      std::fprintf(stderr, "user %d: %llu measurements made\n", user, static_cast<unsigned long long>(made));
      total += made;
    }
  SayStopped(static_cast<long long>(total));
  return StopExitStatus(0);
}

int EmulateNetwork(const TCommonOptions& common) {
  vq::test::TNetworkEmulatorOptions options;
  options.Peer = common.Peer;
  options.Address = common.Address;
  // The port is narrowed to 16 bits here.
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
  // stdout carries "ADDRESS:PORT", the card's management endpoint.
  std::printf("%s:%u\n", card.Address().c_str(), static_cast<unsigned>(card.ManagementPort()));
  std::fprintf(stderr, "emulated network %s card, %d channels, four users; try: vqtool stream %s (stop with Ctrl+C)\n",
               esp ? "ptESP" : "ptColdfire", options.Channels, card.Address().c_str());
  std::fflush(stdout);
  RunFor(common.Seconds);
  std::uint64_t total = 0;
  for (int user = 1; user <= 4; ++user)
    if (const std::uint64_t made = card.MeasurementsGenerated(user); made > 0) {
      std::fprintf(stderr, "user %d: %llu measurements made\n", user, static_cast<unsigned long long>(made));
      total += made;
    }
  SayStopped(static_cast<long long>(total));
  return StopExitStatus(0);
}

}  // namespace

// The switch leaves Serial, and any value outside the three kinds, to the serial emulator after
// it.
int CmdEmulate(const EmulateOptions& o) {
  const TCommonOptions options = ToCommon(o);
  switch (o.kind) {
    case EmulatedCard::Network: return EmulateNetwork(options);
    case EmulatedCard::Usb: return EmulateUsb(options);
    case EmulatedCard::Serial: break;
  }
  return EmulateSerial(options);
}

}  // namespace vqtool

// A measuring card on an emulated serial line (a pseudo-terminal), for tests, benchmarks and
// `vqtool emulate serial`. It behaves as a ptColdfire card (report frames answered byte by
// byte, a lone end byte after a lost answer, echo of command bytes) or as a ptESP card
// (transmit reports with checksum and buffer address, repeat from a resumption address),
// answers version and setting commands, and can be told to go silent, send garbage, damage
// a report, lose an answer, or vanish and come back on a new line.
// The measuring itself (counters, header word, transmit buffer) is the card core it shares
// with the USB card emulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/card_core.hpp"

namespace vq::test {

enum class TEmulatedFault : std::uint8_t { Damage, Garbage, LostAnswer, Noise };

struct TEmulatorOptions {
  TEmulatedPeer Peer = TEmulatedPeer::ESP;
  int Channels = 4;                   // 1..24
  int IntervalIndex = 4;              // interval of the header word until a command changes it
  int PaceMs = -1;                    // -1: one measurement per interval; 0: as fast as the line takes them
  bool TimeStamps = true;             // a time stamp every 100 ms of card time
  int AckTimeoutMs = 200;             // ptColdfire: lone end byte after this long without an answer
  std::uint64_t MaxMeasurements = 0;  // 0 = no limit
  // Line speed in bytes per second, 0 = as fast as the other side reads. A bounded speed
  // gives the reader's buffer time to cover a reader that is held up for a moment.
  std::uint32_t LineBytesPerSecond = 0;
};

class TSerialCardEmulator {
 public:
  explicit TSerialCardEmulator(const TEmulatorOptions& options);
  ~TSerialCardEmulator();
  TSerialCardEmulator(const TSerialCardEmulator&) = delete;
  TSerialCardEmulator& operator=(const TSerialCardEmulator&) = delete;

  // Creates the line and starts the card; false with a reason where that is impossible.
  bool Start(std::string& error);
  void Stop();
  std::string DevicePath() const;

  // ---- faults ----
  // The fault hits every `every`-th measurement (counter % every == every / 2) the first time
  // it is sent; repeats go out intact.
  void InjectEvery(TEmulatedFault fault, std::uint64_t every);
  // Noise before every `every`-th measurement (as above): its lengths in turn from `lengths`,
  // its bytes any value at all (report starts included) from a generator seeded with `seed`.
  void InjectNoise(std::uint64_t every, const std::vector<std::size_t>& lengths, std::uint32_t seed);
  // Silent: nothing is sent, the card goes on measuring and sends the backlog afterwards.
  void GoSilent(bool silent);
  // Random bytes before the next report (never a report start or, for ptColdfire, an end byte).
  void SendGarbage(std::size_t count);
  // The next report goes out with one byte changed (its stored copy stays intact).
  void CorruptNextReport();
  // Bytes written onto the line at once, whether a reader has the line open or not.
  void WriteNow(const std::string& bytes);
  // ptColdfire: the next answer byte is lost.
  void DropNextAck();
  // The line disappears; the card goes on measuring.
  void Vanish();
  // A new line (a new path); the card goes on where it was.
  bool Reappear(std::string& error);

  // ---- observation ----
  std::uint64_t MeasurementsGenerated() const;
  bool Streaming() const;
  int IntervalIndex() const;
  std::uint64_t Resumptions() const;
  std::uint64_t Naks() const;
  std::uint64_t LoneEnds() const;
  // When the last byte of a measurement's first transmission went onto the line (the last
  // 65,536 measurements are kept).
  std::optional<std::chrono::steady_clock::time_point> SentAt(std::uint64_t counter) const;
  // CPU time the card's thread has used.
  double CpuSeconds() const;
  // Commands received, as upper-case hex.
  std::vector<std::string> Commands() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test

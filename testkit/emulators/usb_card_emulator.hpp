// A measuring card on USB CDC, emulated on a pseudo-terminal, for the USB tests, benchmarks
// and `vqtool emulate usb`. A fake system root links its dev/ttyACM* to DevicePath(), so the
// library finds and opens it as it would a real card. The measuring itself (counters, header
// word, ptESP transmit buffers) is the card core shared with the serial card emulator.
//
// Commands arrive as on every USB card: one length byte, then the command bytes. The card:
//
// ptESP (up to four users, each with its own measurement stream and transmit buffer):
// - BE n-1 logs in as user n, BE alone as the lowest free user. A taken or unknown n, or no
//   free user, is refused with status 's' 254 whose user bits are all set (0xF, the field's
//   "255"); the refusal belongs to no user's buffer (BufferPtr 0) and is never repeated.
//   The login clears the user's buffer and queues 's' 255 (buffer cleared), then 'p' 7001
//   (the version, whose text names the user number), then measurements. A login also makes the new user the command target, so a
//   single user's commands need no switch. A card cannot tell a second program from the same
//   one logging in again: BE n-1 for a user that is logged in is refused too.
// - 85 (27+n) switches the command target to user n; commands reach the target only.
// - 85 60 logs the target out: its stream stops and its unsent reports are dropped.
// - 04 73 + big-endian word address sends the target's reports again from that address, when
//   the card still holds it; otherwise nothing changes.
// - 85 42 01 answers the connected-users block (entry 2, USB, little-endian, for every logged
//   in user) as raw tools data 'v'; 85 45 69 05 the hard-feature word as NVS entry 'i' 5.
// - A command the reader counts as changing the measurement (first byte 80 or above, except 85
//   and BC..BF) empties the target's buffer, then queues 's' 255 and, for a setting, its
//   confirmation (81 a version answer); 01 and the other single-byte settings are answered as
//   on the serial card, without emptying. Word addresses count on across an emptied buffer.
// - Every report carries its user in bits 20..23 and its word address (19 bits) in bits 0..18
//   of the word at offset 12; scrambler bits are only in the flags word, since the address
//   takes bit 18.
// - 85 50 / 85 51 reboot the card, as Restart() does.
//
// ptColdfire (one user): each block is a CDC header and a data area holding whole escaped
// frames (at most 1 KiB of them). BE logs in (any user byte; a login while logged in starts
// over), and the first block after a login or an emptied buffer carries the buffer-cleared
// flag. Addresses are byte positions in the 512 KiB window (WritePtr 0x70000000 + (user-1)
// << 19 + position), so no data block ever has both pointers 0. Every data block carries the
// repeat-address flag with ReadPtr = the position after its last byte. 85 73 (the target) and
// 85 74..77 (user 1..4) + address resend from that position; 85 72 n continues as it is. The
// connected-users answer is a tools block with big-endian entries; the hard feature a 7019
// frame.
//
// The card sends whenever the reader has the line open, as a USB device sends whenever the
// host asks for data: after the reader opens the line again, the card goes on by itself from
// where it stopped, and a resumption that follows rewinds to the address it names, so the
// reader may see reports again that it already has.
//
// Faults: silence (the card measures on, the backlog follows), a vanishing line and a new one,
// a reboot (users logged out, buffers, addresses and counters from zero, the card silent until
// the next login), a user streaming that nobody logged in as, and garbage between reports.
//
// Value 0 of every measurement carries its user's running counter, so a reader can prove
// that nothing was lost or delivered twice. It is in the card's number form, so the decoded
// report line shows the counter itself as value 0 (EmulatedCounter with kUsbCounterForm reads
// it from the wire). A user's counter goes on across a log out and a new login; only a reboot
// starts it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/card_core.hpp"

namespace vq::test {

inline constexpr TCounterForm kUsbCounterForm = TCounterForm::Number;

struct TUsbEmulatorOptions {
  TEmulatedPeer Peer = TEmulatedPeer::ESP;  // ESP: up to four users; Coldfire: CDC header blocks, one user
  int Channels = 4;                          // 1..24
  int IntervalIndex = 4;                     // interval of the header word until a command changes it
  int PaceMs = -1;                           // -1: one measurement per interval; 0: as fast as the line takes them
  bool TimeStamps = true;                    // a time stamp every 100 ms of card time
  std::uint64_t MaxMeasurements = 0;         // per user; 0 = no limit
};

// A command as the card took it: the user it reached (1..4; 0 before any login or switch)
// and its bytes without the length byte, as upper-case hex. A switch is recorded under the
// user it switched to, a login under the target it arrived at.
struct TUsbCommandRecord {
  int User = 0;
  std::string Hex;
};

class TUsbCardEmulator {
 public:
  explicit TUsbCardEmulator(const TUsbEmulatorOptions& options);
  ~TUsbCardEmulator();
  TUsbCardEmulator(const TUsbCardEmulator&) = delete;
  TUsbCardEmulator& operator=(const TUsbCardEmulator&) = delete;

  // Creates the line and starts the card; false with a reason where that is impossible.
  bool Start(std::string& error);
  void Stop();
  // The pseudo-terminal a fake root's dev/ttyACM* links to.
  std::string DevicePath() const;

  // ---- faults ----
  // Nothing is sent; the users' streams go on into their buffers and follow afterwards.
  void GoSilent(bool silent);
  // The line disappears; the card goes on measuring.
  void Vanish();
  // A new line (a new path); the card goes on where it was.
  bool Reappear(std::string& error);
  // The card reboots: every user logged out, buffers and addresses lost, counters from zero.
  void Restart();
  // User n (1..4) streams although nobody logged in as n, as after a program that crashed.
  void HoldOrphanUser(int user);
  // Random bytes before the next report or block (never a 'T', nor a ptColdfire 0xBF).
  void SendGarbage(std::size_t count);

  // ---- observation ----
  std::vector<TUsbCommandRecord> Commands() const;
  std::vector<int> LoggedInUsers() const;
  std::uint64_t MeasurementsGenerated(int user) const;
  bool Streaming(int user) const;
  // When the last byte of a measurement's first transmission went onto the line.
  std::optional<std::chrono::steady_clock::time_point> SentAt(int user, std::uint64_t counter) const;
  // CPU time the card's thread has used.
  double CpuSeconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test

// A measuring card on Ethernet, emulated on loopback, for the network tests, benchmarks and
// `vqtool emulate network`. It is the USB card's measuring part (the card core: four users,
// streams, transmit buffers) on another link. Several run at once on different 127.0.0.x
// addresses, each with its own management port.
//
// Management: the card listens on Address:ManagementPort. Each request arrives on a fresh
// connection, is answered with one line ending in CR LF, and the card then waits for the
// other side to close (it never closes first, so an answer is never mistaken for a closed
// connection). Requests and answers:
// - CONNECT u a (u: '0'..'3' for user 1..4, ' ' for any; a: the 7-byte address field, the
//   library's IPv4 address, ':' and its data port big-endian). The card registers the user
//   for that address and connects back to it from its own address. Answers: "ok"; "sv" when
//   that address is registered already (whatever user it asked for); "ab" followed by CR LF
//   and the 16-byte connected-users table (20 bytes in all) when the asked user is taken, or
//   every user is for ' '. The connect back is tried for 5 s, every 200 ms; a card that never
//   gets through keeps the registration until a DISCONN.
// - DISCONN u a: releases the registration of address a (u is not looked at) and closes its
//   data connection; "ok", also when a holds nothing (there is nothing left to release).
// - TRYBABY u a: "ok" while a is registered and its data connection is up; "no" otherwise.
// - CMD a ' ' n cmd: the command goes to the user registered for a; "ok", "no" when a holds
//   no registration. The login 85 12 + password is answered "pw" while DenyLogin is on.
//   85 50 / 85 51 reboot the card after the answer; 85 31 / 85 32 close the user's data
//   connection and release it (the card restarts its network part). The other commands act
//   as on the USB card (settings, channels, version, NVS reads, 85 60, resumption 04 73 +
//   word address on ptESP and 85 73..77 + byte position on ptColdfire), and 85 42 01 answers
//   the connected users (network users with their addresses) on the data connection.
// - "BLK.... " / "BLO.... " a ' ' length address (both 4 bytes little-endian): "ok", then the
//   card reads the block's bytes and answers "ok" once all of them are in (10 s at most).
// - "PO" v: "ok". "P " v: no answer.
// - Anything else: "er".
//
// Data: every registered user measures on, whether its data connection is up or not, into a
// buffer of which the card keeps three quarters. ptESP sends transmit reports (512 KiB per
// user: word addresses masked by 0x1FFFF, user in bits 20..23, scrambler also in bits 18..19),
// several to a write; ptColdfire one CDC header block of whole escaped frames (at most 1 KiB)
// to a write, in the 128 KiB window (WritePtr = (user-1) << 17 + byte position, ReadPtr = the
// position after the block's last byte, repeat-address flag on every data block; tools blocks
// have both pointers where the stream stands). A cut takes effect between two writes, so
// everything written before it arrives whole.
// A CONNECT that starts a user fresh (' ', or a user the card has not had since it started)
// empties its buffer: ptESP queues status 255 and the version, ptColdfire flags the first
// block buffer-cleared and queues the version frame. A CONNECT that names a user the card has
// had before resumes it, since the card cannot tell a library that recovers from a new one:
// ptESP goes on with what it had not sent and then its version (the library waits for one);
// ptColdfire first sends its last block again, whole and unchanged, and then goes on, so a
// reader that had the block sees a repetition and one that lost it sees no gap. A user's
// counter goes on across a DISCONN; only a reboot starts it again.
//
// Faults: per request kind an answer of the test's choosing, a late answer (the card acts at
// once and answers after the delay; for CONNECT it connects back only after answering), a
// close without answer, or no answer at all; refused connections (no listener); a cut data
// connection (the registration stays, the card does not connect again by itself); silence (the
// card measures on, the backlog follows); garbage, a split or duplicated block or report, an
// oversize header (ptColdfire: Size 1 GiB; ptESP: ValueCount 255) before the next one; a
// denied login; a reboot (registrations, buffers and counters lost, the data connections left
// open but dead as a powered-off card leaves them, the management port refused for RebootMs);
// a registration held for an address nobody serves.
//
// Value 0 of every measurement carries its user's running counter in the card's number form,
// as on the USB card (EmulatedCounter with kNetworkCounterForm reads it from the wire).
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

inline constexpr TCounterForm kNetworkCounterForm = TCounterForm::Number;

struct TNetworkEmulatorOptions {
  TEmulatedPeer Peer = TEmulatedPeer::ESP;
  std::string Address = "127.0.0.2";     // the card's own loopback address
  std::uint16_t ManagementPort = 1024;   // 0: the system picks one (ManagementPort() tells which)
  int Channels = 4;                      // 1..24
  int IntervalIndex = 4;                 // interval of the header word until a command changes it
  int PaceMs = -1;                       // -1: one measurement per interval; 0: as fast as the link takes them
  bool TimeStamps = true;                // a time stamp every 100 ms of card time
  std::uint64_t MaxMeasurements = 0;     // per user; 0 = no limit
  int RebootMs = 500;                    // how long a reboot keeps the management port refused
};

enum class TRequestKind : std::uint8_t { Connect, Disconnect, Try, Command, SetPort, Block };

enum class TAnswerFault : std::uint8_t {
  Text,    // Text instead of the card's answer (CR LF appended unless Text holds a LF); no action
  Late,    // the card acts, then answers after DelayMs
  Close,   // the card closes the connection without an answer; no action
  Silent,  // the card never answers and waits for the other side to close; no action
};

struct TRequestFault {
  TAnswerFault Fault = TAnswerFault::Text;
  std::string Text;
  int DelayMs = 0;
  int Times = 0;  // requests of the kind it applies to; 0 = until cleared
};

// A command as the card took it: the user it reached (1..4) and its bytes as upper-case hex.
struct TNetworkCommandRecord {
  int User = 0;
  std::string Hex;
};

class TNetworkCardEmulator {
 public:
  explicit TNetworkCardEmulator(const TNetworkEmulatorOptions& options);
  ~TNetworkCardEmulator();
  TNetworkCardEmulator(const TNetworkCardEmulator&) = delete;
  TNetworkCardEmulator& operator=(const TNetworkCardEmulator&) = delete;

  // Listens and starts the card; false with a reason (port taken, address not local).
  bool Start(std::string& error);
  void Stop();
  const std::string& Address() const;
  std::uint16_t ManagementPort() const;

  // ---- faults ----
  void SetRequestFault(TRequestKind kind, const TRequestFault& fault);
  void ClearRequestFaults();
  // No listener: connections to the management port are refused (or taken again) from the
  // moment this returns.
  void RefuseConnections(bool refuse);
  void DenyLogin(bool deny);
  // Nothing is sent on the data connections; the streams go on and their backlog follows.
  void GoSilent(bool silent);
  // `user` 0: every user. The card closes the data connection; the registration stays.
  void CutDataConnection(int user = 0);
  // Before the next report or block of `user` (0: every user with a data connection):
  void SendGarbage(std::size_t count, int user = 0);  // never a 'T', nor a ptColdfire 0xBF
  void SplitNext(std::size_t at, int pauseMs = 50, int user = 0);  // written in two parts
  void DuplicateNext(int user = 0);                                // written twice
  void SendOversizeHeader(int user = 0);
  // The card reboots (see above).
  void Restart();
  // User n (1..4) is registered for an address without a data connection, as after a
  // library that went away without its DISCONN.
  void HoldRegistration(int user, const std::string& ip, std::uint16_t port);

  // ---- observation ----
  // Each request in the library's text form: keyword (and user character), the address field
  // as 14 hex digits, and for CMD a blank and the length and command bytes in hex; "PO"/"P "
  // with the value in hex; block start with length and address in decimal.
  std::vector<std::string> Requests() const;
  std::vector<TNetworkCommandRecord> Commands() const;
  std::vector<int> LoggedInUsers() const;
  // The user has a data connection that is up.
  bool Streaming(int user) const;
  std::uint64_t MeasurementsGenerated(int user) const;
  // When the last byte of a measurement's first transmission was written.
  std::optional<std::chrono::steady_clock::time_point> SentAt(int user, std::uint64_t counter) const;
  // CPU time of the card's threads.
  double CpuSeconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test

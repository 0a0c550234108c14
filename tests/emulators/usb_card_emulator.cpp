/*
 * Emulates a USB measurement card on a pseudo-terminal for tests. A background thread repeats
 * Turn: it waits on the line, parses length-prefixed commands, generates measurements for
 * logged-in users and writes queued bytes. Up to four users each own a measurement stream and a
 * buffer. For ptESP that buffer is a transmit buffer; for ptColdfire it is a deque of escaped
 * frames at byte positions, sent as CDC-headed blocks. One mutex guards all card state: the thread
 * holds it except while waiting on the line, and the public TUsbCardEmulator methods take it
 * briefly to inject faults or read back commands, logins and send times. Output is built one
 * report or block at a time in `out`: garbage first, then immediate bytes, then users in turn.
 */
#include "emulators/usb_card_emulator.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "emulators/pty_endpoint.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/connected_users.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Users are numbered 1..kUsers; At maps user n to users[n - 1].
constexpr int kUsers = 4;
// Longest wait on the line per turn, so paced streams are still generated and `stop` is noticed at
// about this interval.
constexpr int kTurnWaitMs = 5;
constexpr int kReportsPerTurn = 32;
// An unpaced user keeps this many reports ahead of the line.
constexpr std::size_t kUnpacedAhead = 16;
// ptESP: each user's buffer is 1 MiB; the card keeps about three quarters of it.
constexpr std::uint64_t kEspKeptWords = 0x30000;
// ptColdfire: positions in the 512 KiB window; three quarters of it kept.
constexpr std::uint32_t kColdfireMask = 0x7FFFF;
constexpr std::uint64_t kColdfireKeptBytes = 0x60000;
// High bits of every ptColdfire pointer; ColdfirePointer puts the user index in the bits from 19
// up.
constexpr std::uint32_t kColdfireWindow = 0x70000000;
// Limit on frame bytes in one ptColdfire block; a single larger frame still goes out alone,
// because ColdfireBlock only stops when the block already holds data.
constexpr std::size_t kBlockData = 1024;
// User bits of the refusal, which belongs to no user.
constexpr std::uint32_t kNoUserBits = 0xFu << 20;

// Example: user 2, position 0x80010 masks to 0x10, the user adds 1 << 19 = 0x80000, giving
// 0x70080010.
std::uint32_t ColdfirePointer(int user, std::uint32_t position) {
  return kColdfireWindow | static_cast<std::uint32_t>(user - 1) << 19 | (position & kColdfireMask);
}

// Smallest power of two not below n, and 1 for n of 0 or 1; for example 700 gives 1024.
std::uint32_t PowerOfTwoAtLeast(std::size_t n) {
  std::uint32_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every user starts with the same settings, taken from the options and using the USB counter form.
TMeasurementSettings StreamSettings(const TUsbEmulatorOptions& o) {
  return {o.Channels, o.IntervalIndex, o.PaceMs, o.TimeStamps, o.MaxMeasurements, kUsbCounterForm};
}

}  // namespace

// All card state, shared by the card's thread and the test's calls under `lock`.
struct TUsbCardEmulator::Impl {
  // One card user: its measurement stream and what the card holds for it.
  struct User {
    // The transmit buffer masks resume pointers with kTransmitPtrMaskUsb and keeps kEspKeptWords
    // words of past data for resumption.
    explicit User(const TMeasurementSettings& s) : stream(s), transmit(kTransmitPtrMaskUsb, kEspKeptWords, false) {}
    bool loggedIn = false;
    TMeasurementStream stream;
    TTransmitBuffer transmit;  // ptESP
    // ptColdfire: escaped frames at their byte positions, and the block flag still owed.
    struct Frame {
      // Start of the frame within the masked ptColdfire window; a resumption must name exactly
      // this value.
      std::uint32_t position;
      std::string wire;
      // The payload's measurement counter, if it has one; it is used to stamp when the frame first
      // went out.
      std::optional<std::uint64_t> counter;
    };
    // Oldest first; PushFrame drops from the front once keptBytes exceeds kColdfireKeptBytes.
    std::deque<Frame> frames;
    // Index of the first frame not yet put in a block; frames before it stay so that a resumption
    // can resend them.
    std::size_t sendIndex = 0;
    // Where the next frame will start, wrapping at kColdfireMask; only Reboot resets it.
    std::uint32_t nextPosition = 0;
    // Sum of the wire sizes of `frames`.
    std::uint64_t keptBytes = 0;
    // Set by EmptyBuffer; the user's next ColdfireBlock carries the buffer-cleared flag and resets
    // it.
    bool clearedOwed = false;
    // First-send times by counter, read back by SentAt.
    TSentTimes sent;
  };

  explicit Impl(const TUsbEmulatorOptions& o) : opt(o) {
    for (int i = 0; i < kUsers; ++i) {
      users.emplace_back(StreamSettings(o));
      // Each transmit buffer is tagged with its 1-based user number.
      users.back().transmit.SetUser(static_cast<std::uint8_t>(i + 1));
    }
  }

  const TUsbEmulatorOptions opt;
  // Runs Run; Start creates it and Stop joins it.
  std::thread thread;
  std::atomic<bool> stop{false};
  // Written after every turn and read by CpuSeconds without taking the lock.
  std::atomic<double> cpuSeconds{0};

  // Guards every field below: the card's thread works under it, the test's calls take it briefly.
  mutable std::mutex lock;
  TPtyEndpoint line;
  std::vector<User> users;
  int target = 0;            // user commands reach; 0 before any login or switch
  std::size_t nextUser = 0;  // users take turns on the line
  std::deque<std::string> immediate;  // bytes of no user's buffer: refusals, tools blocks
  std::string out;                    // bytes on their way to the line
  std::vector<std::pair<int, std::uint64_t>> outCounters;  // first transmissions `out` completes
  int outUser = 0;            // whose report or block `out` is; 0 for bytes of no user
  std::size_t outFrames = 0;  // ptColdfire: frames in the block
  bool outCleared = false;    // ptColdfire: the block carries the buffer-cleared flag
  bool outStarted = false;    // part of `out` is on the line
  // While set, Send writes nothing and unpaced streams stop generating; paced streams still fall
  // due.
  bool silent = false;
  // Count of random bytes to send next, ahead of every other output.
  std::size_t garbage = 0;
  // Fixed seed, so the garbage bytes are the same on every run.
  std::mt19937 random{54321};
  // Input not yet parsed; it holds an incomplete command across reads.
  std::string commandBytes;
  std::uint8_t in[1024];
  // Every command received, as hex, with the target in force when it arrived.
  std::vector<TUsbCommandRecord> commands;
  std::vector<TEspRecord> espRecords;      // scratch of Measure
  std::vector<std::string> framePayloads;  // scratch of Measure

  bool esp() const { return opt.Peer == TEmulatedPeer::ESP; }
  User& At(int user) { return users[static_cast<std::size_t>(user - 1)]; }
  bool HasUnsent(const User& u) const {
    return esp() ? u.transmit.HasUnsent() : u.sendIndex < u.frames.size();
  }
  std::size_t Unsent(const User& u) const { return esp() ? u.transmit.Unsent() : u.frames.size() - u.sendIndex; }
  // Tells line.Wait whether there is anything to write. A partly built `out` counts even while
  // silent; a logged-in unpaced stream counts because Generate can produce more on demand.
  bool HasOutput() const {
    if (!out.empty()) return true;
    if (silent) return false;
    if (garbage > 0 || !immediate.empty()) return true;
    return std::any_of(users.begin(), users.end(), [&](const User& u) {
      return HasUnsent(u) || (u.loggedIn && u.stream.Unpaced() && u.stream.More());
    });
  }

  void Run();
  void Turn();
  void Generate();
  void Measure(int user);
  void Send();
  bool NextOut();

  void Input(const std::uint8_t* data, int n);
  void Command(const std::string& cmd);
  void Login(const std::string& cmd);
  void UserCommand(int user, const std::string& cmd);
  void EmptyBuffer(int user);
  void ReturnUnstartedOut(int user);
  void Reboot();

  // Queueing into a user's buffer.
  void PushEsp(int user, const TTransmitReportHeader& h, std::span<const std::uint8_t> values) {
    User& u = At(user);
    u.transmit.Push(h, values, u.stream.Scrambler());
  }
  void PushEspText(int user, std::uint8_t type, std::uint16_t field, const std::string& data) {
    User& u = At(user);
    u.transmit.PushText(type, field, data, u.stream.Scrambler());
  }
  void PushEspStatus(int user, std::uint16_t status) {
    // A status report carries its status in the FPGA field and has no values.
    TTransmitReportHeader h;
    h.Type = ttStatus;
    h.FPGA = status;
    PushEsp(user, h, {});
  }
  void PushFrame(int user, const std::string& payload);
  void ResumeColdfire(int user, std::uint32_t address);
  std::string ColdfireBlock(int user);
  std::string ToolsBlock(int user, const Bytes& data);
};

// `stop` is checked once per turn, so Stop waits for at most one turn, including its wait on the
// line.
void TUsbCardEmulator::Impl::Run() {
  while (!stop) {
    Turn();
    cpuSeconds = ThreadCpuSeconds();
  }
}

void TUsbCardEmulator::Impl::Turn() {
  bool output = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    output = HasOutput();
  }
  // Without the lock, so that the test's calls never wait for the line.
  line.Wait(output, kTurnWaitMs);
  // State may have changed while unlocked, so everything from here on works under the lock again.
  std::lock_guard<std::mutex> guard(lock);
  const int n = line.ReadSome(in, sizeof in);
  if (n > 0) Input(in, n);
  Generate();
  Send();
}

// Unpaced streams are topped up to kUnpacedAhead unsent reports. Paced streams produce exactly as
// many measurements as TakeDue reports due, so missed turns are caught up at once.
void TUsbCardEmulator::Impl::Generate() {
  for (int user = 1; user <= kUsers; ++user) {
    User& u = At(user);
    if (!u.loggedIn) continue;
    if (u.stream.Unpaced()) {
      while (!silent && Unsent(u) < kUnpacedAhead && u.stream.More()) Measure(user);
      continue;
    }
    for (std::uint64_t due = u.stream.TakeDue(); due > 0; --due) Measure(user);
  }
}

// One measurement may yield several ESP records or several ptColdfire frames, and each one is
// queued separately.
void TUsbCardEmulator::Impl::Measure(int user) {
  User& u = At(user);
  if (esp()) {
    espRecords.clear();
    u.stream.NextESP(espRecords);
    for (const TEspRecord& r : espRecords) PushEsp(user, r.Header, r.Values);
    return;
  }
  framePayloads.clear();
  u.stream.NextColdfire(framePayloads);
  for (const std::string& p : framePayloads) PushFrame(user, p);
}

void TUsbCardEmulator::Impl::Send() {
  if (silent || !line.IsOpen()) return;
  // Until the line is full or nothing is left to send, but not so long that commands wait.
  for (int reports = 0; reports < kReportsPerTurn; ++reports) {
    // Generate runs again here so unpaced streams refill while a turn sends several reports.
    if (out.empty()) {
      Generate();
      if (!NextOut()) return;
    }
    // The line may take only part of `out`; the rest stays and is written in the next iteration or
    // turn.
    const int w = line.WriteSome(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    if (w <= 0) return;
    out.erase(0, static_cast<std::size_t>(w));
    // Once any byte is written, ReturnUnstartedOut leaves this report alone.
    outStarted = true;
    // Counters are stamped only when the last byte is written, so a send time is the time the
    // whole report had left.
    if (out.empty()) {
      const auto now = Clock::now();
      for (const auto& [user, counter] : outCounters) At(user).sent.Stamp(counter, now);
      outCounters.clear();
    }
  }
}

// Priority goes to garbage, then immediate bytes, then users in turn from nextUser. Example: with
// nextUser 2 the order is users 3, 4, 1, 2; serving user 3 sets nextUser to 3, so the next search
// starts at user 4.
bool TUsbCardEmulator::Impl::NextOut() {
  outUser = 0;
  outFrames = 0;
  outCleared = false;
  outStarted = false;
  if (garbage > 0) {
    // Below 0xBF, so that no garbage byte can pass for a CDC header's magic.
    out = RandomBytes(random, garbage, esp() ? 0xFF : kFrameIllegalBE, false);
    garbage = 0;
    return true;
  }
  if (!immediate.empty()) {
    out = std::move(immediate.front());
    immediate.pop_front();
    return true;
  }
  for (int k = 0; k < kUsers; ++k) {
    const int user = static_cast<int>((nextUser + static_cast<std::size_t>(k)) % kUsers) + 1;
    User& u = At(user);
    if (!HasUnsent(u)) continue;
    nextUser = static_cast<std::size_t>(user) % kUsers;
    outUser = user;
    if (esp()) {
      out = u.transmit.TakeNext();
      const auto c = EmulatedCounter(wire_bytes::AsBytes(out), opt.Peer, kUsbCounterForm);
      // Only a counter's first transmission is recorded, so a resent report keeps its original
      // send time.
      if (c && u.sent.First(*c)) outCounters.emplace_back(user, *c);
    } else {
      out = ColdfireBlock(user);
    }
    return true;
  }
  return false;
}

// ---------------- commands ----------------

void TUsbCardEmulator::Impl::Input(const std::uint8_t* data, int n) {
  // Each command is one length byte followed by that many bytes, and stray zero bytes are skipped.
  // For example, bytes 02 85 60 give the command 85 60; a tail shorter than its length stays for
  // the next read.
  commandBytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (at < commandBytes.size()) {
    const auto length = static_cast<std::uint8_t>(commandBytes[at]);
    if (length == 0) {
      ++at;
      continue;
    }
    if (commandBytes.size() - at < 1u + length) break;
    const std::string cmd = commandBytes.substr(at + 1, length);
    at += 1u + length;
    Command(cmd);
  }
  commandBytes.erase(0, at);
}

void TUsbCardEmulator::Impl::Command(const std::string& cmd) {
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  // 85 with 28..2B switches the target to user 1..4, for example 2A gives user 3. It is recorded
  // under the new target and needs no login.
  if (cmd.size() == 2 && c(0) == 0x85 && c(1) >= 0x28 && c(1) <= 0x2B) {
    target = c(1) - 0x27;
    commands.push_back({target, BytesToHex(cmd)});
    return;
  }
  // Every other command is recorded under the current target before it is handled. Login and
  // reboot work without a target; anything else reaches only a logged-in target.
  commands.push_back({target, BytesToHex(cmd)});
  if (c(0) == 0xBE) {
    Login(cmd);
  } else if (c(0) == 0x85 && (c(1) == 'P' || c(1) == 'Q')) {
    Reboot();
  } else if (target != 0 && At(target).loggedIn) {
    UserCommand(target, cmd);
  }
}

void TUsbCardEmulator::Impl::Login(const std::string& cmd) {
  // ptColdfire has only user 1, and logging in again empties its buffer and queues the version
  // frame first.
  if (!esp()) {
    // One user; logging in again starts the session over.
    User& u = At(1);
    u.loggedIn = true;
    EmptyBuffer(1);
    PushFrame(1, std::string("\x70\x01") + kEmulatedColdfireVersion);
    u.stream.RestartPacing();
    target = 1;
    return;
  }
  int user = 0;
  // A one-byte login takes the lowest free user; a two-byte login asks for user cmd[1] + 1, so BE
  // 02 asks for user 3.
  if (cmd.size() == 1) {
    for (int n = 1; n <= kUsers && user == 0; ++n)
      if (!At(n).loggedIn) user = n;
  } else {
    const int n = static_cast<std::uint8_t>(cmd[1]) + 1;
    if (n <= kUsers && !At(n).loggedIn) user = n;
  }
  // If no user is free, or the requested user is taken or beyond kUsers, a too-many-users status
  // marked with no user goes out ahead of all user data.
  if (user == 0) {
    TTransmitReportHeader h;
    h.Type = ttStatus;
    h.FPGA = kStatusTooManyUsers;
    h.CheckWord = kNoUserBits;
    immediate.push_back(Str(BuildTransmitReport(h, {})));
    return;
  }
  User& u = At(user);
  u.loggedIn = true;
  // The buffer-cleared status is queued first, before the version text, so it is the first report
  // of the session.
  u.transmit.Clear();
  PushEspStatus(user, kStatusBufferCleared);
  PushEspText(user, ttMessage, 0x7001, EmulatedESPVersion(user));
  u.stream.RestartPacing();
  target = user;
}

void TUsbCardEmulator::Impl::UserCommand(int user, const std::string& cmd) {
  User& u = At(user);
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  // Bytes 2..5 of the command, read big-endian; used only by the 6-byte resume commands.
  const auto address = [&] { return wire_bytes::LoadBE32(reinterpret_cast<const std::uint8_t*>(cmd.data()) + 2); };
  if (esp() && cmd.size() == 6 && c(0) == 0x04 && c(1) == 's') {
    ReturnUnstartedOut(user);
    u.transmit.Resume(address() & kTransmitPtrMaskUsb);
    return;
  }
  if (c(0) == 0x85) {
    if (c(1) == 0x60) {
      // Logout empties the buffer but drops the owed cleared flag, so no block announces it.
      u.loggedIn = false;
      EmptyBuffer(user);
      u.clearedOwed = false;
    } else if (c(1) == 'E' && c(2) == 'i' && c(3) == 5) {
      if (esp()) {
        // The feature value in little-endian order, padded to four bytes; the ptColdfire branch
        // writes it big-endian instead.
        const std::string word = {static_cast<char>(kEmulatedHardFeature & 0xFF),
                                  static_cast<char>(kEmulatedHardFeature >> 8), 0, 0};
        PushEspText(user, ttNVSEntry, 'i' | 5 << 8, word);
      } else {
        std::string p("\x70\x19");
        for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(kEmulatedHardFeature >> (8 * i)));
        PushFrame(user, p);
      }
    } else if (esp() && c(1) == 'E' && c(2) == 'b') {
      PushEspText(user, ttNVSEntry, static_cast<std::uint16_t>('b' | c(3) << 8), std::string(8, '\x11'));
    } else if (c(1) == 'B' && c(2) == 0x01) {
      // Each logged-in user is marked as a USB user. For ptColdfire the block skips the user's
      // frame stream and goes out as a tools block among the immediate bytes.
      TConnectedUsers connected{};
      for (int n = 1; n <= kUsers; ++n)
        if (At(n).loggedIn) connected[static_cast<std::size_t>(n - 1)].Kind = cuUsb;
      const Bytes block = BuildConnectedUsers(connected, esp() ? ptESP : ptColdfire);
      if (esp()) {
        TTransmitReportHeader h;
        h.Type = ttRawTools;
        PushEsp(user, h, block);
      } else {
        immediate.push_back(ToolsBlock(user, block));
      }
    } else if (!esp() && cmd.size() == 6 && (c(1) == 0x73 || (c(1) >= 0x74 && c(1) <= 0x77))) {
      // 73 resumes the commanding user; 74..77 resume users 1..4, for example 75 resumes user 2.
      const int resumed = c(1) == 0x73 ? user : c(1) - 0x73;
      if (At(resumed).loggedIn) ResumeColdfire(resumed, address());
    }
    return;
  }
  if (cmd.size() == 2 && c(0) == 0x3F) {
    u.stream.SetChannels(c(1));
    return;
  }
  // The reader drops this user's data after such a command until the card says its buffer
  // was emptied; only 85 and the frame bytes BC..BF are exempt.
  const bool changing = c(0) >= 0x80 && c(0) != 0x85 && !IsReservedFrameByte(c(0));
  if (changing) {
    EmptyBuffer(user);
    if (esp()) PushEspStatus(user, kStatusBufferCleared);
  }
  // A multi-byte changing command has already emptied the buffer above; only single-byte commands
  // get a reply.
  if (cmd.size() != 1) return;
  // The high bit is ignored here, so 01 and 81 both ask for the version, though 81 also empties
  // the buffer first.
  const std::uint8_t g = c(0) & 0x7F;
  if (g == 0x01) {
    if (esp())
      PushEspText(user, ttMessage, 0x7001, EmulatedESPVersion(user));
    else
      PushFrame(user, std::string("\x70\x01") + kEmulatedColdfireVersion);
  } else if (u.stream.Setting(g)) {
    if (esp())
      PushEspStatus(user, u.stream.HeaderHigh());
    else
      PushFrame(user, Str({0x70, 0x20, u.stream.HeaderHigh(), static_cast<std::uint8_t>(u.stream.Scrambler() << 4)}));
  }
}

// Keeps nextPosition, so later frames continue the same byte positions. For ptESP, callers that
// need it queue the buffer-cleared status themselves.
void TUsbCardEmulator::Impl::EmptyBuffer(int user) {
  User& u = At(user);
  u.transmit.Clear();
  u.frames.clear();
  u.sendIndex = 0;
  u.keptBytes = 0;
  u.clearedOwed = true;
}

// A report or block that has not begun to go out goes back into its user's buffer (user 0:
// whoever's it is): before a resumption, which would otherwise find it ahead of the resent
// data, and when the line vanishes.
void TUsbCardEmulator::Impl::ReturnUnstartedOut(int user) {
  // Only an `out` that belongs to a user and has no bytes on the line is returned; user 0 matches
  // any owner.
  if (out.empty() || outStarted || outUser == 0 || (user != 0 && outUser != user)) return;
  User& u = At(outUser);
  if (esp()) {
    u.transmit.Untake();
  } else {
    // The block's frames become unsent again, never moving below index 0, and a cleared flag the
    // block carried is owed again.
    u.sendIndex -= std::min(outFrames, u.sendIndex);
    u.clearedOwed = u.clearedOwed || outCleared;
  }
  // First-send records made for this `out` are removed so that the real send stamps them.
  for (const auto& entry : outCounters) At(entry.first).sent.Withdraw(entry.second);
  out.clear();
  outCounters.clear();
}

// Unlike EmptyBuffer, this resets positions and send records, logs every user out and owes no
// cleared flag.
void TUsbCardEmulator::Impl::Reboot() {
  for (User& u : users) {
    u.loggedIn = false;
    u.stream.Restart();
    u.transmit.Reset();
    u.frames.clear();
    u.sendIndex = 0;
    u.keptBytes = 0;
    u.nextPosition = 0;
    u.clearedOwed = false;
    u.sent.Clear();
  }
  target = 0;
  nextUser = 0;
  immediate.clear();
  // What was on its way breaks off: the reader sees the start of a report and no end.
  out.clear();
  outCounters.clear();
  // A partly received command is discarded along with everything else.
  commandBytes.clear();
}

// ---------------- ptColdfire ----------------

void TUsbCardEmulator::Impl::PushFrame(int user, const std::string& payload) {
  // Frames beyond kColdfireKeptBytes are dropped oldest first. sendIndex moves down with each
  // drop, so it keeps pointing at the same frame, or at the front if that frame itself was
  // dropped.
  User& u = At(user);
  const Bytes frame = BuildReportFrame(wire_bytes::AsBytes(payload));
  u.frames.push_back({u.nextPosition, Str(frame), EmulatedCounter(wire_bytes::AsBytes(payload), opt.Peer, kUsbCounterForm)});
  u.nextPosition = static_cast<std::uint32_t>((u.nextPosition + frame.size()) & kColdfireMask);
  u.keptBytes += frame.size();
  while (u.keptBytes > kColdfireKeptBytes) {
    u.keptBytes -= u.frames.front().wire.size();
    u.frames.pop_front();
    if (u.sendIndex > 0) --u.sendIndex;
  }
}

// Searches newest first for a frame starting exactly at the address. A position matching no kept
// frame leaves sending as it was.
void TUsbCardEmulator::Impl::ResumeColdfire(int user, std::uint32_t address) {
  User& u = At(user);
  const std::uint32_t position = address & kColdfireMask;
  for (std::size_t i = u.frames.size(); i-- > 0;) {
    if (u.frames[i].position == position) {
      ReturnUnstartedOut(user);
      u.sendIndex = i;
      return;
    }
  }
}

// Packs frames from sendIndex into at most kBlockData bytes, always at least one frame. ReadPtr is
// where the next unsent frame starts, or nextPosition once all are sent; WritePtr is nextPosition.
// Example: 700 data bytes give Size 1024, ByteCount 700, and zero padding up to header plus 1024.
std::string TUsbCardEmulator::Impl::ColdfireBlock(int user) {
  User& u = At(user);
  std::string data;
  while (u.sendIndex < u.frames.size()) {
    const User::Frame& f = u.frames[u.sendIndex];
    if (!data.empty() && data.size() + f.wire.size() > kBlockData) break;
    data += f.wire;
    if (f.counter && u.sent.First(*f.counter)) outCounters.emplace_back(user, *f.counter);
    ++u.sendIndex;
    ++outFrames;
  }
  const std::uint32_t end =
      u.sendIndex < u.frames.size() ? u.frames[u.sendIndex].position : u.nextPosition;
  TCDCHeader h;
  h.Size = PowerOfTwoAtLeast(data.size());
  h.ByteCount = static_cast<std::uint32_t>(data.size());
  h.Flags = kCDCFlagRepeatAddress | (u.clearedOwed ? kCDCFlagBufferCleared : 0);
  outCleared = u.clearedOwed;
  h.WritePtr = ColdfirePointer(user, u.nextPosition);
  h.ReadPtr = ColdfirePointer(user, end);
  u.clearedOwed = false;
  std::string block = Str(BuildCDCHeader(h));
  block += data;
  block.resize(kCDCHeaderSize + h.Size, '\0');
  return block;
}

// Tools data bypasses the frame deque, so a resumption never resends it.
std::string TUsbCardEmulator::Impl::ToolsBlock(int user, const Bytes& data) {
  const User& u = At(user);
  TCDCHeader h;
  h.Size = PowerOfTwoAtLeast(data.size());
  h.ByteCount = static_cast<std::uint32_t>(data.size());
  h.Flags = kCDCFlagToolsData;
  // Nothing of the user's stream is in it: both pointers where its stream stands.
  h.WritePtr = ColdfirePointer(user, u.nextPosition);
  h.ReadPtr = h.WritePtr;
  std::string block = Str(BuildCDCHeader(h));
  block += Str(data);
  block.resize(kCDCHeaderSize + h.Size, '\0');
  return block;
}

// ---------------- TUsbCardEmulator ----------------

TUsbCardEmulator::TUsbCardEmulator(const TUsbEmulatorOptions& options) : impl_(std::make_unique<Impl>(options)) {}

// Stops the thread and closes the line before Impl is destroyed.
TUsbCardEmulator::~TUsbCardEmulator() { Stop(); }

// The line is opened before the thread starts; on failure no thread is created and `error` is left
// by Open.
bool TUsbCardEmulator::Start(std::string& error) {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->line.Open(error)) return false;
  }
  impl_->stop = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

// The thread is joined before the line is closed. A second call finds the thread not joinable and
// only closes the line again.
void TUsbCardEmulator::Stop() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->line.Close();
}

std::string TUsbCardEmulator::DevicePath() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->line.DevicePath();
}

void TUsbCardEmulator::GoSilent(bool silent) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->silent = silent;
}

void TUsbCardEmulator::Vanish() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->line.Close();
  // What was partly on the line is lost with it; what had not started waits for the next.
  impl_->ReturnUnstartedOut(0);
  // Whatever ReturnUnstartedOut left had already started; its counters are withdrawn so they are
  // stamped again when resent.
  for (const auto& [user, counter] : impl_->outCounters) impl_->At(user).sent.Withdraw(counter);
  impl_->out.clear();
  impl_->outCounters.clear();
  impl_->commandBytes.clear();
}

// Card state survives: users stay logged in and their buffers wait for the new line.
bool TUsbCardEmulator::Reappear(std::string& error) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->line.Open(error);
}

void TUsbCardEmulator::Restart() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->Reboot();
}

// Marks a user logged in without any login reply or buffer clear, so it streams data no command
// asked for. Out-of-range or already logged-in users are left as they are.
void TUsbCardEmulator::HoldOrphanUser(int user) {
  if (user < 1 || user > kUsers) return;
  std::lock_guard<std::mutex> guard(impl_->lock);
  Impl::User& u = impl_->At(user);
  if (u.loggedIn) return;
  u.loggedIn = true;
  u.stream.RestartPacing();
}

// Replaces any pending count rather than adding to it; the bytes go out before anything else in
// the next report.
void TUsbCardEmulator::SendGarbage(std::size_t count) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->garbage = count;
}

std::vector<TUsbCommandRecord> TUsbCardEmulator::Commands() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->commands;
}

std::vector<int> TUsbCardEmulator::LoggedInUsers() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<int> users;
  for (int n = 1; n <= kUsers; ++n)
    if (impl_->At(n).loggedIn) users.push_back(n);
  return users;
}

// The stream's counter, which counts measurements generated whether or not they were sent.
std::uint64_t TUsbCardEmulator::MeasurementsGenerated(int user) const {
  if (user < 1 || user > kUsers) return 0;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).stream.Counter();
}

bool TUsbCardEmulator::Streaming(int user) const {
  if (user < 1 || user > kUsers) return false;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).loggedIn;
}

// Time the last byte of the counter's first transmission was written; empty for an unknown user or
// a counter never fully sent.
std::optional<std::chrono::steady_clock::time_point> TUsbCardEmulator::SentAt(int user, std::uint64_t counter) const {
  if (user < 1 || user > kUsers) return std::nullopt;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).sent.At(counter);
}

// Reflects the card thread's CPU time as of its last completed turn.
double TUsbCardEmulator::CpuSeconds() const { return impl_->cpuSeconds; }

}  // namespace vq::test

/*
 * Emulates a network measurement card for tests. Short requests arrive on a management port, and
 * each is served on a handler thread that records it and writes an answer. A CONNECT takes one of
 * four user slots and tells that slot's thread to connect back to the requester's address; over
 * that data connection the slot streams generated ESP reports or Coldfire blocks. All shared state
 * sits under one mutex, with the condition variable wake telling the threads of changes. The
 * public methods inject faults and read back what the card saw. Start opens the listener and
 * starts the threads; Stop shuts every connection and joins all threads.
 */
#include "emulators/network_card_emulator.hpp"
#include "emulators/wire_writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "emulators/pty_endpoint.hpp"
#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using platform::TcpConnection;
using Connection = std::shared_ptr<TcpConnection>;

// Slots are numbered 1 to 4 and At maps user n to slots[n-1]; a CONNECT naming '0' to '3' asks for
// user 1 to 4.
constexpr int kUsers = 4;
// ptESP: 512 KiB per user, word addresses in 17 bits; the card keeps three quarters.
constexpr std::uint32_t kEspMask = kTransmitPtrMaskSerial;
constexpr std::uint64_t kEspKeptWords = 0x18000;
// ptColdfire: byte positions in the 128 KiB window; three quarters kept.
constexpr std::uint32_t kColdfireMask = 0x1FFFF;
constexpr std::uint64_t kColdfireKeptBytes = 0x18000;
// The masks and kept counts above, handed to every slot's card user at construction.
constexpr TCardWindow kNetworkWindow{kEspMask, kEspKeptWords, true, kColdfireMask, kColdfireKeptBytes, 0, 17};
// The data size asked of ColdfireBlock for each Coldfire block.
constexpr std::size_t kBlockData = 1024;
// One write on the data connection carries reports up to about this many bytes.
constexpr std::size_t kChunkBytes = 8192;
// Passed to Generate only while the slot has a data connection and the card is not silent;
// otherwise 0 is passed.
constexpr std::size_t kUnpacedAhead = 64;
// How long an idle user's thread waits for the other side before it looks for new data.
constexpr int kIdleWaitMs = 2;
// Every part of a request must arrive within this many milliseconds, counted afresh for each
// ReadExact call.
constexpr int kRequestReadMs = 5000;
// Time allowed for all of a block's announced bytes to arrive after its first "ok".
constexpr int kBlockReadMs = 10000;
constexpr int kAnswerWriteMs = 2000;
constexpr int kDataWriteMs = 5000;
// After answering, the card waits this long at most for the other side to close.
constexpr int kLingerMs = 30000;
// Time limit of one connect attempt back to the requester's data port.
constexpr int kConnectBackMs = 1000;
// Counted from the answer to CONNECT; a failed attempt is retried every kConnectBackRetry until
// this window ends, after which the slot gives up.
constexpr auto kConnectBackFor = std::chrono::seconds(5);
constexpr auto kConnectBackRetry = std::chrono::milliseconds(200);
// Seven bytes: four IP bytes, one byte that ParseAddressField skips, then two port bytes.
constexpr std::size_t kAddressField = 7;
// The size written into the oversize Coldfire header that SendOversizeHeader asks for.
constexpr std::uint32_t kOversizeBlock = 0x40000000;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The option fields in the order TMeasurementSettings takes them, with the network counter form
// added.
TMeasurementSettings StreamSettings(const TNetworkEmulatorOptions& o) {
  return {o.Channels, o.IntervalIndex, o.PaceMs, o.TimeStamps, o.MaxMeasurements, kNetworkCounterForm};
}

// The address field: IPv4 bytes, ':', port big-endian.
struct TAddressField {
  // The four bytes are in wire order, so == compares the IP and the port exactly as they came.
  std::array<std::uint8_t, 4> Ip{};
  std::uint16_t Port = 0;
  bool operator==(const TAddressField&) const = default;
  std::string IpText() const {
    return std::to_string(Ip[0]) + "." + std::to_string(Ip[1]) + "." + std::to_string(Ip[2]) + "." +
           std::to_string(Ip[3]);
  }
};

TAddressField ParseAddressField(const std::string& f) {
  TAddressField a;
  for (std::size_t i = 0; i < 4; ++i) a.Ip[i] = static_cast<std::uint8_t>(f[i]);
  a.Port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(f[5]) << 8 | static_cast<std::uint8_t>(f[6]));
  return a;
}

std::optional<TAddressField> DottedAddress(const std::string& ip, std::uint16_t port) {
  TAddressField a;
  a.Port = port;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t used = 0;
    int v = -1;
    try {
      v = std::stoi(ip.substr(at), &used);
    } catch (...) {
      return std::nullopt;
    }
    if (v < 0 || v > 255 || used == 0) return std::nullopt;
    a.Ip[i] = static_cast<std::uint8_t>(v);
    at += used;
    if (i < 3) {
      if (at >= ip.size() || ip[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != ip.size()) return std::nullopt;
  return a;
}

// Reads exactly `count` bytes within `timeoutMs` in all; a card that stops gives up at once.
bool ReadExact(TcpConnection& c, std::string& out, std::size_t count, int timeoutMs, const std::atomic<bool>& stop) {
  // One deadline covers the whole count, so several slow pieces together cannot stretch the total
  // wait past timeoutMs.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  out.clear();
  char buffer[4096];
  while (out.size() < count && !stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    std::size_t read = 0;
    // Short waits, so that a stop is seen even where a shut-down socket reads as a time-out.
    const int wait = static_cast<int>(std::min<long long>(left, 100));
    // At most the missing byte count is asked for, so the read never eats the start of what
    // follows on the connection.
    if (c.Read(buffer, std::min(sizeof buffer, count - out.size()), read, wait) != 0) return false;
    out.append(buffer, read);
  }
  return out.size() == count;
}

// The connection's bytes are read and dropped until the other side closes (or the time ends).
void AwaitClose(TcpConnection& c, int timeoutMs, const std::atomic<bool>& stop) {
  // Any non-zero result from Read ends the wait at once; reads that bring bytes or nothing simply
  // go round again until the deadline or a stop.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[256];
  while (Clock::now() < end && !stop) {
    std::size_t read = 0;
    if (c.Read(buffer, sizeof buffer, read, 100) != 0) return;
  }
}

}  // namespace

// Holds all of the emulator's state and its thread bodies; the public class forwards to it.
struct TNetworkCardEmulator::Impl {
  // One user place of the card: the card user and the registration and connection it serves.
  struct Slot {
    // n is the 1-based user number that the card user reports.
    Slot(int n, const TNetworkEmulatorOptions& o) : user(n, o.Peer, StreamSettings(o), kNetworkWindow) {}
    TCardUser user;
    // Set by CONNECT or HoldRegistration and cleared by Release or Reboot; only registered slots
    // answer commands and count as logged in.
    bool registered = false;
    TAddressField address;
    std::uint64_t generation = 0;  // bumps with every registration, so a slow connect back
                                   // never attaches to a newer one
    Connection data;
    // Set after a CONNECT has been answered; the slot thread then tries to connect back until
    // connectUntil.
    bool connectOwed = false;
    Clock::time_point connectUntil;
    Clock::time_point nextConnect;
    bool known = false;  // the card has had this user since it started: a CONNECT resumes it
    // ptColdfire: the last block sent (first frame's position, frames), sent again on a resumption.
    std::optional<std::pair<std::uint32_t, std::size_t>> lastBlock;
    // When not 0, the frame count of the next Coldfire block, so that a resumption resends exactly
    // the last block's frames.
    std::size_t resendFrames = 0;
    std::deque<std::string> immediate;  // tools blocks: no part of the stream
    // This many random bytes go out in front of the next chunk.
    std::size_t garbage = 0;
    std::optional<std::pair<std::size_t, int>> split;  // at, pause
    bool duplicate = false;
    // Puts a header claiming too much data in front of the next chunk.
    bool oversize = false;
    bool cutOwed = false;  // taken between two writes, so no report or block is cut in half
    // Atomic because CpuSeconds sums it without taking the lock.
    std::atomic<double> cpuSeconds{0};
  };

  // One management connection. The handlers live in a std::list, so the Handler that Serve points
  // at keeps its address while others are added or spliced away.
  struct Handler {
    std::thread thread;
    Connection connection;
    bool done = false;
  };

  // One write on a data connection.
  struct Chunk {
    // Garbage, an oversize header and the payload, in that order, all sent with one write or one
    // split pair of writes.
    std::string bytes;
    std::vector<std::uint64_t> counters;  // first transmissions it completes
    // Taken from the slot only when this chunk is the single unit to be split.
    std::optional<std::pair<std::size_t, int>> split;
    bool duplicate = false;
  };

  // The slots are made once here and never replaced, so the references that slot threads and
  // handlers keep stay valid.
  explicit Impl(const TNetworkEmulatorOptions& o) : opt(o), port(o.ManagementPort) {
    for (int i = 0; i < kUsers; ++i) slots.push_back(std::make_unique<Slot>(i + 1, o));
  }

  const TNetworkEmulatorOptions opt;
  std::uint16_t port;  // written before the threads start
  // Read by every loop and wait predicate; Start clears it and Stop sets it.
  std::atomic<bool> stop{false};
  std::thread acceptThread;
  std::vector<std::thread> slotThreads;
  // Added to only by the accept thread; read without the lock by CpuSeconds.
  std::atomic<double> acceptCpu{0};
  platform::TcpListener listener;  // opened and closed by the accept thread only (after Start)

  // Guards every field below and the slots' fields (except cpuSeconds); `wake` tells the
  // threads that something changed.
  mutable std::mutex lock;
  // Waits on it always use a time-out or a predicate, so a missed notification costs a short delay
  // at most.
  std::condition_variable wake;
  std::vector<std::unique_ptr<Slot>> slots;
  std::list<Handler> handlers;
  // Moved here instead of being shut down, so the requester's side never sees a close; Stop
  // finally drops them.
  std::vector<Connection> zombies;  // data connections of a card that rebooted
  // At most one fault per request kind; TakeFault counts its uses down.
  std::map<TRequestKind, TRequestFault> faults;
  bool refuse = false;
  bool listening = false;  // what the accept thread last made of the listener
  // While the clock is before this, the accept thread keeps the listener closed.
  Clock::time_point rebootUntil;
  bool denyLogin = false;
  bool silent = false;
  // A fixed seed, so that the garbage bytes are the same on every run.
  std::mt19937 random{24680};
  // One text per request received, including unknown ones, in order of arrival.
  std::vector<std::string> requests;
  std::vector<TNetworkCommandRecord> commands;

  bool esp() const { return opt.Peer == TEmulatedPeer::ESP; }
  // user must be 1 to 4; no check is made here.
  Slot& At(int user) { return *slots[static_cast<std::size_t>(user - 1)]; }
  const Slot& At(int user) const { return *slots[static_cast<std::size_t>(user - 1)]; }
  // Returns the first registered slot whose IP and port both match, or null.
  Slot* Registered(const TAddressField& a) {
    for (auto& s : slots)
      if (s->registered && s->address == a) return s.get();
    return nullptr;
  }

  void AcceptLoop();
  void ReapHandlers(bool all);
  void Serve(Handler* self);
  void SlotLoop(int user);
  bool NextChunk(Slot& s, Chunk& chunk);
  void Write(const Connection& c, const Chunk& chunk, bool& ok);

  // Request handling; each returns the answer (empty: none).
  std::optional<TRequestFault> TakeFault(TRequestKind kind);
  // connectBack is set to the user number that must connect back, and left unchanged otherwise.
  std::string Connect(char userChar, const TAddressField& a, int& connectBack);
  std::string Disconnect(const TAddressField& a);
  std::string Try(const TAddressField& a);
  std::string Command(const TAddressField& a, const std::string& cmd, bool& reboot);
  void UserCommand(Slot& s, const std::string& cmd);
  std::string ConnectedUsersTable() const;
  void Release(Slot& s);
  void Reboot();
};

// ---------------- management ----------------

void TNetworkCardEmulator::Impl::AcceptLoop() {
  // CPU time is measured per thread, so only the time this loop spends goes into acceptCpu.
  double base = ThreadCpuSeconds();
  while (!stop) {
    bool wanted = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The listener is wanted unless refusal is on or a reboot pause is still running.
      wanted = !refuse && Clock::now() >= rebootUntil;
    }
    // A failed Listen is not reported; the next turn, 20 ms later at most, simply tries again.
    if (wanted && !listener.IsOpen()) listener.Listen(opt.Address, port);
    if (!wanted && listener.IsOpen()) listener.Close();
    {
      std::lock_guard<std::mutex> guard(lock);
      // listening mirrors the real state under the lock and wakes waiters only when it changes;
      // RefuseConnections waits on it.
      if (listening != listener.IsOpen()) {
        listening = listener.IsOpen();
        wake.notify_all();
      }
    }
    if (listener.IsOpen()) {
      std::unique_ptr<TcpConnection> c;
      // The short accept time-out makes the loop recheck refuse, the reboot pause and stop about
      // every 20 ms.
      listener.Accept(c, 20);
      if (c && !stop) {
        std::lock_guard<std::mutex> guard(lock);
        // The Handler is added under the lock before its thread starts, so Serve always finds
        // itself in the list.
        Handler& h = handlers.emplace_back();
        h.connection = std::move(c);
        h.thread = std::thread([this, &h] { Serve(&h); });
      }
    } else {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait_for(guard, std::chrono::milliseconds(20));
    }
    // Finished handlers are joined every turn, so the list holds only live connections.
    ReapHandlers(false);
    const double now = ThreadCpuSeconds();
    acceptCpu = acceptCpu + (now - base);
    base = now;
  }
  // On the way out the listener is closed, whatever state it was in.
  listener.Close();
}

// Handlers are spliced out under the lock but joined after releasing it, because each handler's
// finish step takes the same lock to set done. With all set, unfinished connections are shut down
// first, so that their reads end and the joins return.
void TNetworkCardEmulator::Impl::ReapHandlers(bool all) {
  std::list<Handler> finished;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (it->done || all) {
        if (all && !it->done) it->connection->Shutdown();
        auto next = std::next(it);
        finished.splice(finished.end(), handlers, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Handler& h : finished)
    if (h.thread.joinable()) h.thread.join();
}

// Times above 0 counts the uses: with Times 2 the first call leaves 1 and the second removes the
// fault. Times of 0 or below keeps it until ClearRequestFaults. The copy returned still holds the
// count from before the decrement.
std::optional<TRequestFault> TNetworkCardEmulator::Impl::TakeFault(TRequestKind kind) {
  const auto it = faults.find(kind);
  if (it == faults.end()) return std::nullopt;
  TRequestFault f = it->second;
  if (it->second.Times > 0 && --it->second.Times == 0) faults.erase(it);
  return f;
}

// Reads a request in pieces: two bytes decide the kind, and each kind then reads exactly its own
// length. Each early return marks the handler done, so the accept thread can reap it.
void TNetworkCardEmulator::Impl::Serve(Handler* self) {
  TcpConnection& c = *self->connection;
  const auto finish = [&] {
    std::lock_guard<std::mutex> guard(lock);
    self->done = true;
  };
  std::string head;
  // A reachability probe connects and closes without a request.
  if (!ReadExact(c, head, 2, kRequestReadMs, stop)) return finish();

  TRequestKind kind = TRequestKind::Command;
  std::string text;
  std::string rest;
  std::string keyword;
  bool known = true;
  // A set-port request is three bytes: "PO" or "P " followed by one byte, which is recorded as two
  // hex digits.
  if (head == "PO" || head == "P ") {
    kind = TRequestKind::SetPort;
    if (!ReadExact(c, rest, 1, kRequestReadMs, stop)) return finish();
    text = head + IntToHex(static_cast<std::uint8_t>(rest[0]), 2);
  } else {
    // Every other request begins with an eight-byte keyword; for CONNECT the eighth byte names the
    // user.
    if (!ReadExact(c, rest, 6, kRequestReadMs, stop)) return finish();
    keyword = head + rest;
    const std::string k7 = keyword.substr(0, 7);
    if (k7 == "CONNECT" || k7 == "DISCONN" || k7 == "TRYBABY") {
      kind = k7 == "CONNECT" ? TRequestKind::Connect : k7 == "DISCONN" ? TRequestKind::Disconnect : TRequestKind::Try;
      // The address field plus two more bytes; only the address goes into the recorded text.
      if (!ReadExact(c, rest, kAddressField + 2, kRequestReadMs, stop)) return finish();
      text = keyword + BytesToHex(std::string_view(rest).substr(0, kAddressField));
    } else if (keyword == "CMD.... ") {
      // After the address field, the byte at index 8 of rest gives the command length, from 0 to
      // 255, and that many command bytes follow.
      if (!ReadExact(c, rest, kAddressField + 2, kRequestReadMs, stop)) return finish();
      std::string cmd;
      if (!ReadExact(c, cmd, static_cast<std::uint8_t>(rest[kAddressField + 1]), kRequestReadMs, stop)) return finish();
      rest += cmd;
      text = keyword + BytesToHex(std::string_view(rest).substr(0, kAddressField)) + " " +
             BytesToHex(std::string_view(rest).substr(kAddressField + 1));
    } else if (keyword == "BLK.... " || keyword == "BLO.... ") {
      // After the address field comes one skipped byte, then two little-endian 32-bit numbers; the
      // first is the byte count of the block sent later.
      kind = TRequestKind::Block;
      if (!ReadExact(c, rest, kAddressField + 9, kRequestReadMs, stop)) return finish();
      const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data()) + kAddressField + 1;
      text = keyword + BytesToHex(std::string_view(rest).substr(0, kAddressField)) + " " +
             std::to_string(wire_bytes::LoadLE32(p)) + " " + std::to_string(wire_bytes::LoadLE32(p + 4));
    } else {
      // Unknown keywords are answered with "er" and never take a fault.
      known = false;
      text = "?" + BytesToHex(keyword);
    }
  }

  std::string answer;
  std::optional<TRequestFault> fault;
  int connectBack = 0;
  bool reboot = false;
  {
    // The record, the fault and the action are all decided under one lock, so the order of
    // requests matches the order of their effects.
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(text);
    if (known) fault = TakeFault(kind);
    // A Late fault still acts on the request and only holds the answer back; any other fault
    // replaces the action.
    const bool act = !fault || fault->Fault == TAnswerFault::Late;
    if (!known) {
      answer = "er";
    } else if (!act) {
      // no action: the fault decides what goes back
    } else if (kind == TRequestKind::SetPort) {
      // "PO" is answered with "ok"; "P " gets no answer at all.
      answer = head == "PO" ? "ok" : "";
    } else if (kind == TRequestKind::Block) {
      answer = "ok";
    } else {
      const TAddressField a = ParseAddressField(rest);
      if (kind == TRequestKind::Connect) answer = Connect(keyword[7], a, connectBack);
      if (kind == TRequestKind::Disconnect) answer = Disconnect(a);
      if (kind == TRequestKind::Try) answer = Try(a);
      // For a command, rest holds the address field, two bytes and then the command, so the
      // command starts at index 9.
      if (kind == TRequestKind::Command) answer = Command(a, rest.substr(kAddressField + 2), reboot);
    }
  }
  if (fault) {
    switch (fault->Fault) {
      case TAnswerFault::Text:
        answer = fault->Text;
        // A fault text without any newline gets CRLF added; a text that already has one is sent as
        // it stands.
        if (answer.find('\n') == std::string::npos) answer += "\r\n";
        break;
      case TAnswerFault::Late: {
        std::unique_lock<std::mutex> guard(lock);
        // The pause ends early only when the card stops; other notifications do not cut it short.
        wake.wait_for(guard, std::chrono::milliseconds(fault->DelayMs), [this] { return stop.load(); });
        break;
      }
      case TAnswerFault::Close:
        // The connection is shut down without an answer.
        self->connection->Shutdown();
        return finish();
      case TAnswerFault::Silent:
        // No answer is sent; the card only waits until the requester closes or the linger time
        // runs out.
        AwaitClose(c, kLingerMs, stop);
        return finish();
    }
  }
  // Answers without a newline get CRLF, so "ok" goes out as "ok\r\n"; the "ab" answer already
  // holds line ends and goes out as it is.
  if (!answer.empty() && (!fault || fault->Fault != TAnswerFault::Text) && answer.find('\n') == std::string::npos)
    answer += "\r\n";
  if (!answer.empty()) c.WriteAll(answer.data(), answer.size(), kAnswerWriteMs);
  // The connect back is requested only after the answer has been written, and only while the slot
  // is still registered, since a DISCONN may have come in between.
  if (connectBack != 0) {
    std::lock_guard<std::mutex> guard(lock);
    Slot& s = At(connectBack);
    if (s.registered) {
      s.connectOwed = true;
      s.connectUntil = Clock::now() + kConnectBackFor;
      s.nextConnect = Clock::now();
    }
    wake.notify_all();
  }
  // The reboot follows the answer, so the "ok" reaches the requester before the card goes away.
  if (reboot) {
    std::lock_guard<std::mutex> guard(lock);
    Reboot();
  }
  // Only an unfaulted block gets this second step; a fault's answer text never leads to it unless
  // it is exactly "ok\r\n".
  if (kind == TRequestKind::Block && answer == "ok\r\n") {
    // The block's bytes follow on this connection; the card answers once it has them all.
    const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data()) + kAddressField + 1;
    std::string block;
    // The second "ok" goes out only when all the bytes announced in the header came within
    // kBlockReadMs.
    if (ReadExact(c, block, wire_bytes::LoadLE32(p), kBlockReadMs, stop)) c.WriteAll("ok\r\n", 4, kAnswerWriteMs);
  }
  // The card keeps its side open until the requester closes it, dropping whatever else arrives.
  AwaitClose(c, kLingerMs, stop);
  finish();
}

// A user char from '0' to '3' asks for that exact user, and a blank asks for the first free one;
// any other char gets "er". When no user is free the answer is "ab" plus the connected users
// table. Example: '2' while user 3 is registered gives "ab".
std::string TNetworkCardEmulator::Impl::Connect(char userChar, const TAddressField& a, int& connectBack) {
  if (Registered(a)) return "sv";
  int user = 0;
  bool named = false;
  if (userChar >= '0' && userChar <= '3') {
    named = true;
    if (!At(userChar - '0' + 1).registered) user = userChar - '0' + 1;
  } else if (userChar == ' ') {
    for (int n = 1; n <= kUsers && user == 0; ++n)
      if (!At(n).registered) user = n;
  } else {
    return "er";
  }
  if (user == 0) return "ab\r\n" + ConnectedUsersTable();
  Slot& s = At(user);
  s.registered = true;
  s.address = a;
  // Bumping generation makes any connect back still running for an older registration drop its
  // result.
  ++s.generation;
  s.immediate.clear();
  // Only a named CONNECT to a user the card has had since its last reboot resumes: ESP pushes a
  // version message, Coldfire resends the last block from its first frame if ResumeColdfire
  // accepts that position. Everything else starts the user fresh.
  if (named && s.known) {
    s.user.loggedIn = true;
    s.user.stream.RestartPacing();
    if (esp()) {
      s.user.PushEspText(ttMessage, 0x7001, EmulatedESPVersion(user));
    } else if (s.lastBlock && s.user.ResumeColdfire(s.lastBlock->first)) {
      s.resendFrames = s.lastBlock->second;
    }
  } else {
    s.user.StartFresh();
    s.lastBlock.reset();
    s.resendFrames = 0;
  }
  s.known = true;
  // Every successful CONNECT asks for a connect back.
  connectBack = user;
  return "ok";
}

// The answer is "ok" even for an address that was never registered.
std::string TNetworkCardEmulator::Impl::Disconnect(const TAddressField& a) {
  if (Slot* s = Registered(a)) Release(*s);
  return "ok";
}

// The data connection is shut down before being dropped, so a slot thread blocked on its own copy
// gets out of its read or write.
void TNetworkCardEmulator::Impl::Release(Slot& s) {
  s.registered = false;
  s.user.loggedIn = false;
  s.connectOwed = false;
  s.cutOwed = false;
  if (s.data) s.data->Shutdown();
  s.data.reset();
  wake.notify_all();
}

// "ok" only when the address is registered and its connect back has succeeded.
std::string TNetworkCardEmulator::Impl::Try(const TAddressField& a) {
  const Slot* s = Registered(a);
  return s && s->data ? "ok" : "no";
}

// Commands from unregistered addresses get "no" and are not recorded. A command starting 0x85 0x12
// is a login, 0x85 'P' or 'Q' reboots the card after the answer, 0x85 '1' or '2' releases the
// user, and anything else goes to UserCommand.
std::string TNetworkCardEmulator::Impl::Command(const TAddressField& a, const std::string& cmd, bool& reboot) {
  Slot* s = Registered(a);
  if (s == nullptr) return "no";
  commands.push_back({s->user.number, BytesToHex(cmd)});
  // Positions past the end read as 0, so a short command fails the byte tests instead of reading
  // out of range.
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  if (c(0) == 0x85 && c(1) == 0x12) return denyLogin ? "pw" : "ok";
  if (c(0) == 0x85 && (c(1) == 'P' || c(1) == 'Q')) {
    reboot = true;
    return "ok";
  }
  if (c(0) == 0x85 && (c(1) == '1' || c(1) == '2')) {
    Release(*s);
    return "ok";
  }
  UserCommand(*s, cmd);
  wake.notify_all();
  return "ok";
}

void TNetworkCardEmulator::Impl::UserCommand(Slot& s, const std::string& cmd) {
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  // Reads a big-endian 32-bit address from bytes 2 to 5; every use follows a check that cmd is six
  // bytes long.
  const auto address = [&] { return wire_bytes::LoadBE32(reinterpret_cast<const std::uint8_t*>(cmd.data()) + 2); };
  TCardUser& u = s.user;
  // ESP resume: six bytes starting 0x04 's' restart the transmit queue at the masked address.
  if (esp() && cmd.size() == 6 && c(0) == 0x04 && c(1) == 's') {
    u.transmit.Resume(address() & kEspMask);
    return;
  }
  // The connected users table goes out as a raw tools report in the ESP stream, or as an immediate
  // Coldfire tools block that is sent ahead of the stream.
  if (c(0) == 0x85 && c(1) == 'B' && c(2) == 0x01) {
    const std::string table = ConnectedUsersTable();
    if (esp()) {
      TTransmitReportHeader h;
      h.Type = ttRawTools;
      u.PushEsp(h, wire_bytes::AsBytes(table));
    } else {
      s.immediate.push_back(u.ToolsBlock(wire_bytes::AsBytes(table)));
    }
    return;
  }
  // 0x73 resumes this user, and 0x74 to 0x77 resume users 1 to 4; for example 0x75 resumes user 2.
  // A user that is not logged in is left alone.
  if (!esp() && c(0) == 0x85 && cmd.size() == 6 && c(1) >= 0x73 && c(1) <= 0x77) {
    Slot& resumed = c(1) == 0x73 ? s : At(c(1) - 0x73);
    if (resumed.user.loggedIn) resumed.user.ResumeColdfire(address());
    return;
  }
  u.Command(cmd);
}

// Entry n-1 describes user n; unregistered users keep a value-initialised entry.
std::string TNetworkCardEmulator::Impl::ConnectedUsersTable() const {
  std::array<wire::ConnectedUser, 4> users{};
  for (int n = 1; n <= kUsers; ++n) {
    const Slot& s = At(n);
    if (!s.registered) continue;
    users[static_cast<std::size_t>(n - 1)].network = true;
    users[static_cast<std::size_t>(n - 1)].address = s.address.Ip;
  }
  return wire::ConnectedUsers(users, esp());
}

// Every slot loses its registration, queued faults and history, so that a later CONNECT starts
// fresh. The data connections are kept open in zombies without a shutdown, and the accept thread
// keeps the listener closed for RebootMs.
void TNetworkCardEmulator::Impl::Reboot() {
  for (auto& s : slots) {
    // Powered off: the other side is never told that the connection ended.
    if (s->data) zombies.push_back(std::move(s->data));
    s->data.reset();
    s->registered = false;
    s->connectOwed = false;
    s->known = false;
    s->lastBlock.reset();
    s->resendFrames = 0;
    s->immediate.clear();
    s->garbage = 0;
    s->split.reset();
    s->duplicate = false;
    s->oversize = false;
    s->cutOwed = false;
    s->user.Reset();
  }
  rebootUntil = Clock::now() + std::chrono::milliseconds(opt.RebootMs);
  wake.notify_all();
}

// ---------------- data ----------------

void TNetworkCardEmulator::Impl::SlotLoop(int user) {
  // The reference stays valid because slots are never replaced. Each turn takes the lock; it gives
  // it up during a connect, a data write or an idle read, then takes it again.
  Slot& s = At(user);
  double base = ThreadCpuSeconds();
  char sink[4096];
  while (!stop) {
    const double now = ThreadCpuSeconds();
    s.cpuSeconds = s.cpuSeconds + (now - base);
    base = now;

    std::unique_lock<std::mutex> guard(lock);
    // The card measures on whether anybody takes the data or not, but makes no unpaced
    // measurements nobody takes.
    s.user.Generate(s.data && !silent ? kUnpacedAhead : 0);
    // The cut asked for by CutDataConnection is done here, between two writes, so that no report
    // or block is cut in half.
    if (s.cutOwed) {
      s.cutOwed = false;
      if (s.data) s.data->Shutdown();
      s.data.reset();
    }
    if (s.registered && !s.data && s.connectOwed) {
      // Once the window has passed, the slot gives up and stays without data until the next
      // CONNECT.
      if (Clock::now() >= s.connectUntil) {
        s.connectOwed = false;
        continue;
      }
      if (Clock::now() < s.nextConnect) {
        // The wait ends at the retry time or earlier when notified; the loop then checks
        // everything again.
        wake.wait_until(guard, s.nextConnect);
        continue;
      }
      // The address and generation are copied before unlocking, since a request may change the
      // slot while the connect runs.
      const TAddressField a = s.address;
      const std::uint64_t generation = s.generation;
      guard.unlock();
      std::unique_ptr<TcpConnection> c;
      const int e = platform::ConnectTcp(a.IpText(), a.Port, kConnectBackMs, c, opt.Address);
      guard.lock();
      // The new connection is kept only if the slot is still registered with the same generation;
      // otherwise it is dropped and, while still owed, retried later.
      if (e == 0 && c && s.registered && s.generation == generation && !stop) {
        s.data = std::move(c);
        s.connectOwed = false;
      } else {
        s.nextConnect = Clock::now() + kConnectBackRetry;
      }
      continue;
    }
    if (!s.data) {
      wake.wait_for(guard, std::chrono::milliseconds(20));
      continue;
    }
    // A copy of the shared pointer keeps the connection alive through the write even if Release or
    // Reboot resets s.data meanwhile.
    const Connection c = s.data;
    Chunk chunk;
    // Silent makes the slot send nothing while still reading, so the connection stays open but
    // idle.
    const bool any = !silent && NextChunk(s, chunk);
    guard.unlock();

    bool ok = true;
    if (any) {
      Write(c, chunk, ok);
    } else {
      // Waiting on the connection tells when the other side closes it.
      std::size_t read = 0;
      // Bytes from the other side are read and thrown away; a non-zero result counts as a failure,
      // as it does for a write.
      ok = c->Read(sink, sizeof sink, read, kIdleWaitMs) == 0;
    }
    guard.lock();
    // If the slot's connection changed during the I/O through a cut, a release, a reboot or a
    // reconnect, this result no longer applies.
    if (s.data != c) continue;
    if (!ok) {
      // The registration stays after a failure, but Try answers "no" until a new connection is
      // made.
      s.data.reset();
      continue;
    }
    const auto at = Clock::now();
    // Send times are stamped only after a successful write, and only for counters sent here for
    // the first time.
    for (const std::uint64_t counter : chunk.counters) s.user.sent.Stamp(counter, at);
  }
}

// Puts at most garbage, then an oversize header, then one payload into the chunk, in that order.
// It returns false only when all three are empty, and in that case pending split and duplicate
// requests stay for later.
bool TNetworkCardEmulator::Impl::NextChunk(Slot& s, Chunk& chunk) {
  TCardUser& u = s.user;
  if (s.garbage > 0) {
    // Below 0xBF, so that no garbage byte can pass for a CDC header's magic.
    chunk.bytes = RandomBytes(random, s.garbage, esp() ? 0xFF : kFrameIllegalBE, false);
    s.garbage = 0;
  }
  if (s.oversize) {
    s.oversize = false;
    if (esp()) {
      // A measurement header that claims 255 values: more than a report can hold.
      Bytes bytes(kTransmitMagic.begin(), kTransmitMagic.end());
      // The header carries 255 as its value count, and its last word holds the user number minus 1
      // shifted left by 20; for user 3 that is 0x200000.
      bytes.push_back(u.stream.HeaderHigh());
      bytes.push_back(255);
      wire_bytes::AppendLE16(bytes, 0);
      wire_bytes::AppendLE32(bytes, 0);
      wire_bytes::AppendLE32(bytes, static_cast<std::uint32_t>(u.number - 1) << 20);
      chunk.bytes += Str(bytes);
    } else {
      wire::CdcHeader h;
      // Only this size field is out of range; the write and read pointers both sit at the user's
      // next position.
      h.size = kOversizeBlock;
      h.byteCount = 256;
      h.flags = wire::kCdcRepeatAddress;
      h.writePtr = u.ColdfirePointer(u.nextPosition);
      h.readPtr = h.writePtr;
      chunk.bytes += wire::CdcHeaderBytes(h);
    }
  }
  // A split or a duplicate applies to one report, so the ESP loop stops after the first report
  // when either is pending.
  const bool single = s.split || s.duplicate;
  // One immediate block goes out per chunk, ahead of the stream.
  if (!s.immediate.empty()) {
    chunk.bytes += s.immediate.front();
    s.immediate.pop_front();
  } else if (esp()) {
    // Reports are added until the chunk reaches kChunkBytes, so the last one can run past it: 8000
    // bytes plus a 500-byte report gives 8500.
    while (u.transmit.HasUnsent() && chunk.bytes.size() < kChunkBytes) {
      const std::string report = u.transmit.TakeNext();
      const auto counter = EmulatedCounter(wire_bytes::AsBytes(report), opt.Peer, kNetworkCounterForm);
      // Counters of repeated reports are left out, so each counter's send time is the time of its
      // first transmission.
      if (counter && u.sent.First(*counter)) chunk.counters.push_back(*counter);
      chunk.bytes += report;
      if (single) break;
    }
  } else if (u.HasUnsent()) {
    const std::uint32_t first = u.frames[u.sendIndex].position;
    // A resend count set by a resumption limits the block to that many frames; otherwise no frame
    // limit is given.
    TColdfireBlockOut block = u.ColdfireBlock(kBlockData, s.resendFrames > 0 ? s.resendFrames : SIZE_MAX);
    s.resendFrames = 0;
    // The block's first position and frame count are kept for a resumption after a later CONNECT.
    s.lastBlock = std::make_pair(first, block.Frames);
    chunk.bytes += block.Bytes;
    chunk.counters = std::move(block.FirstCounters);
  }
  if (chunk.bytes.empty()) return false;
  // The split and duplicate requests are used up by this chunk.
  if (single) {
    chunk.split = s.split;
    chunk.duplicate = s.duplicate;
    s.split.reset();
    s.duplicate = false;
  }
  return true;
}

// A split only happens when its position lies inside the chunk: at 3 on 100 bytes sends 3 bytes,
// pauses, then sends 97. Any other position sends the chunk in one write. A duplicate then sends
// the whole chunk once more.
void TNetworkCardEmulator::Impl::Write(const Connection& c, const Chunk& chunk, bool& ok) {
  const std::string& b = chunk.bytes;
  if (chunk.split && chunk.split->first > 0 && chunk.split->first < b.size()) {
    ok = c->WriteAll(b.data(), chunk.split->first, kDataWriteMs) == 0;
    if (!ok) return;
    std::unique_lock<std::mutex> guard(lock);
    // The pause ends early only when the card stops.
    wake.wait_for(guard, std::chrono::milliseconds(chunk.split->second), [this] { return stop.load(); });
    guard.unlock();
    ok = c->WriteAll(b.data() + chunk.split->first, b.size() - chunk.split->first, kDataWriteMs) == 0;
  } else {
    ok = c->WriteAll(b.data(), b.size(), kDataWriteMs) == 0;
  }
  if (ok && chunk.duplicate) ok = c->WriteAll(b.data(), b.size(), kDataWriteMs) == 0;
}

// ---------------- TNetworkCardEmulator ----------------

TNetworkCardEmulator::TNetworkCardEmulator(const TNetworkEmulatorOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

// Stopping here joins every thread before Impl goes away with the unique pointer.
TNetworkCardEmulator::~TNetworkCardEmulator() { Stop(); }

// Returns at once when already running. After Stop, the joined threads and the cleared thread list
// let Start run again.
bool TNetworkCardEmulator::Start(std::string& error) {
  if (impl_->acceptThread.joinable()) return true;
  if (const int e = impl_->listener.Listen(impl_->opt.Address, impl_->opt.ManagementPort); e != 0) {
    error = "cannot listen on " + impl_->opt.Address + ":" + std::to_string(impl_->opt.ManagementPort) + ": " +
            platform::SystemErrorText(e);
    return false;
  }
  // The port actually bound is stored before the threads start, so ManagementPort reports it even
  // when the option was 0.
  impl_->port = impl_->listener.Port();
  impl_->stop = false;
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  for (int user = 1; user <= kUsers; ++user) impl_->slotThreads.emplace_back([this, user] { impl_->SlotLoop(user); });
  return true;
}

void TNetworkCardEmulator::Stop() {
  // stop is set first, so that every loop and wait predicate sees it before the connections are
  // shut down and the threads are joined.
  impl_->stop = true;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto& s : impl_->slots)
      if (s->data) s->data->Shutdown();
    impl_->wake.notify_all();
  }
  impl_->listener.Close();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // Shuts down and joins the handlers still running, after the accept thread can no longer add
  // any.
  impl_->ReapHandlers(true);
  for (std::thread& t : impl_->slotThreads)
    if (t.joinable()) t.join();
  impl_->slotThreads.clear();
  std::lock_guard<std::mutex> guard(impl_->lock);
  // The data connections and the zombies are dropped only after every thread has ended.
  for (auto& s : impl_->slots) s->data.reset();
  impl_->zombies.clear();
}

const std::string& TNetworkCardEmulator::Address() const { return impl_->opt.Address; }

std::uint16_t TNetworkCardEmulator::ManagementPort() const { return impl_->port; }

// Replaces any earlier fault for the same kind, together with its remaining count.
void TNetworkCardEmulator::SetRequestFault(TRequestKind kind, const TRequestFault& fault) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->faults[kind] = fault;
}

void TNetworkCardEmulator::ClearRequestFaults() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->faults.clear();
}

// Waits up to 2 s for the accept thread to bring the listener into the wanted state. During a
// reboot pause, turning refusal off waits until the pause ends or the 2 s run out.
void TNetworkCardEmulator::RefuseConnections(bool refuse) {
  std::unique_lock<std::mutex> guard(impl_->lock);
  impl_->refuse = refuse;
  impl_->wake.notify_all();
  // A test that refuses and then connects expects the refusal: the accept thread has acted on it.
  if (impl_->acceptThread.joinable())
    impl_->wake.wait_for(guard, std::chrono::seconds(2), [&] { return impl_->listening == !refuse || impl_->stop; });
}

void TNetworkCardEmulator::DenyLogin(bool deny) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->denyLogin = deny;
}

void TNetworkCardEmulator::GoSilent(bool silent) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->silent = silent;
}

// User 0 means every slot with a data connection. The cut is only flagged here; each slot's thread
// performs it between two writes.
void TNetworkCardEmulator::CutDataConnection(int user) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (int n = 1; n <= kUsers; ++n) {
    Impl::Slot& s = impl_->At(n);
    if ((user != 0 && user != n) || !s.data) continue;
    s.cutOwed = true;
  }
  impl_->wake.notify_all();
}

// User 0 applies only to slots with a data connection; a named user gets the garbage even without
// one, and a number outside 1 to 4 changes nothing.
void TNetworkCardEmulator::SendGarbage(std::size_t count, int user) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (int n = 1; n <= kUsers; ++n)
    if ((user == 0 && impl_->At(n).data) || user == n) impl_->At(n).garbage = count;
}

// The pause is given in milliseconds; the slots are chosen as in SendGarbage.
void TNetworkCardEmulator::SplitNext(std::size_t at, int pauseMs, int user) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (int n = 1; n <= kUsers; ++n)
    if ((user == 0 && impl_->At(n).data) || user == n) impl_->At(n).split = std::make_pair(at, pauseMs);
}

void TNetworkCardEmulator::DuplicateNext(int user) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (int n = 1; n <= kUsers; ++n)
    if ((user == 0 && impl_->At(n).data) || user == n) impl_->At(n).duplicate = true;
}

void TNetworkCardEmulator::SendOversizeHeader(int user) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (int n = 1; n <= kUsers; ++n)
    if ((user == 0 && impl_->At(n).data) || user == n) impl_->At(n).oversize = true;
}

void TNetworkCardEmulator::Restart() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->Reboot();
}

// Registers the user at the address as logged in, without any request and without a connect back,
// so the slot has no data connection. A user the card has had since its last reboot keeps its
// stream; a taken slot or a bad address changes nothing.
void TNetworkCardEmulator::HoldRegistration(int user, const std::string& ip, std::uint16_t port) {
  if (user < 1 || user > kUsers) return;
  const auto a = DottedAddress(ip, port);
  if (!a) return;
  std::lock_guard<std::mutex> guard(impl_->lock);
  Impl::Slot& s = impl_->At(user);
  if (s.registered) return;
  s.registered = true;
  s.address = *a;
  ++s.generation;
  if (!s.known) s.user.StartFresh();
  s.user.loggedIn = true;
  s.known = true;
}

std::vector<std::string> TNetworkCardEmulator::Requests() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->requests;
}

std::vector<TNetworkCommandRecord> TNetworkCardEmulator::Commands() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->commands;
}

std::vector<int> TNetworkCardEmulator::LoggedInUsers() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<int> users;
  for (int n = 1; n <= kUsers; ++n)
    if (impl_->At(n).registered) users.push_back(n);
  return users;
}

// True while the slot has a data connection, whether or not anything is flowing on it.
bool TNetworkCardEmulator::Streaming(int user) const {
  if (user < 1 || user > kUsers) return false;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).data != nullptr;
}

std::uint64_t TNetworkCardEmulator::MeasurementsGenerated(int user) const {
  if (user < 1 || user > kUsers) return 0;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).user.stream.Counter();
}

// The time of the write that first carried this counter, as stamped by the slot thread, or
// nullopt.
std::optional<std::chrono::steady_clock::time_point> TNetworkCardEmulator::SentAt(int user,
                                                                                  std::uint64_t counter) const {
  if (user < 1 || user > kUsers) return std::nullopt;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).user.sent.At(counter);
}

// Sums the atomic counters without the lock, so the total may miss a turn still in progress.
double TNetworkCardEmulator::CpuSeconds() const {
  double sum = impl_->acceptCpu;
  for (const auto& s : impl_->slots) sum += s->cpuSeconds;
  return sum;
}

}  // namespace vq::test

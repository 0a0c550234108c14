#include "emulators/usb_card_emulator.hpp"
#include "emulators/wire_writer.hpp"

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
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kUsers = 4;
constexpr int kTurnWaitMs = 5;
constexpr int kReportsPerTurn = 32;
// An unpaced user keeps this many reports ahead of the line.
constexpr std::size_t kUnpacedAhead = 16;
// ptESP: each user's buffer is 1 MiB; the card keeps about three quarters of it.
constexpr std::uint64_t kEspKeptWords = 0x30000;
// ptColdfire: positions in the 512 KiB window; three quarters of it kept.
constexpr std::uint32_t kColdfireMask = 0x7FFFF;
constexpr std::uint64_t kColdfireKeptBytes = 0x60000;
constexpr std::size_t kBlockData = 1024;
// User bits of the refusal, which belongs to no user.
constexpr std::uint32_t kNoUserBits = 0xFu << 20;
// ptColdfire addresses in the 512 KiB window (WritePtr 0x70000000 + (user-1) << 19 + position).
constexpr TCardWindow kUsbWindow{kTransmitPtrMaskUsb, kEspKeptWords, false,
                                 kColdfireMask,       kColdfireKeptBytes, 0x70000000, 19};

TMeasurementSettings StreamSettings(const TUsbEmulatorOptions& o) {
  return {o.Channels, o.IntervalIndex, o.PaceMs, o.TimeStamps, o.MaxMeasurements, kUsbCounterForm};
}

}  // namespace

struct TUsbCardEmulator::Impl {
  using User = TCardUser;

  explicit Impl(const TUsbEmulatorOptions& o) : opt(o) {
    for (int i = 0; i < kUsers; ++i) users.emplace_back(i + 1, o.Peer, StreamSettings(o), kUsbWindow);
  }

  const TUsbEmulatorOptions opt;
  std::thread thread;
  std::atomic<bool> stop{false};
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
  bool silent = false;
  std::size_t garbage = 0;
  std::mt19937 random{54321};
  std::string commandBytes;
  std::uint8_t in[1024];
  std::vector<TUsbCommandRecord> commands;

  bool esp() const { return opt.Peer == TEmulatedPeer::ESP; }
  User& At(int user) { return users[static_cast<std::size_t>(user - 1)]; }
  bool HasOutput() const {
    if (!out.empty()) return true;
    if (silent) return false;
    if (garbage > 0 || !immediate.empty()) return true;
    return std::any_of(users.begin(), users.end(), [&](const User& u) {
      return u.HasUnsent() || u.WantsMore();
    });
  }

  void Run();
  void Turn();
  void Generate();
  void Send();
  bool NextOut();

  void Input(const std::uint8_t* data, int n);
  void Command(const std::string& cmd);
  void Login(const std::string& cmd);
  void UserCommand(int user, const std::string& cmd);
  void ReturnUnstartedOut(int user);
  void Reboot();

  void ResumeColdfire(int user, std::uint32_t address);
};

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
  std::lock_guard<std::mutex> guard(lock);
  const int n = line.ReadSome(in, sizeof in);
  if (n > 0) Input(in, n);
  Generate();
  Send();
}

void TUsbCardEmulator::Impl::Generate() {
  // A silent card measures on at its pace, but makes no unpaced measurements nobody takes.
  for (User& u : users) u.Generate(silent && u.stream.Unpaced() ? 0 : kUnpacedAhead);
}

void TUsbCardEmulator::Impl::Send() {
  if (silent || !line.IsOpen()) return;
  // Until the line is full or nothing is left to send, but not so long that commands wait.
  for (int reports = 0; reports < kReportsPerTurn; ++reports) {
    if (out.empty()) {
      Generate();
      if (!NextOut()) return;
    }
    const int w = line.WriteSome(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    if (w <= 0) return;
    out.erase(0, static_cast<std::size_t>(w));
    outStarted = true;
    if (out.empty()) {
      const auto now = Clock::now();
      for (const auto& [user, counter] : outCounters) At(user).sent.Stamp(counter, now);
      outCounters.clear();
    }
  }
}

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
    if (!u.HasUnsent()) continue;
    nextUser = static_cast<std::size_t>(user) % kUsers;
    outUser = user;
    if (esp()) {
      out = u.transmit.TakeNext();
      const auto c = EmulatedCounter(wire_bytes::AsBytes(out), opt.Peer, kUsbCounterForm);
      if (c && u.sent.First(*c)) outCounters.emplace_back(user, *c);
    } else {
      TColdfireBlockOut block = u.ColdfireBlock(kBlockData);
      out = std::move(block.Bytes);
      outFrames = block.Frames;
      outCleared = block.Cleared;
      for (const std::uint64_t c : block.FirstCounters) outCounters.emplace_back(user, c);
    }
    return true;
  }
  return false;
}

// ---------------- commands ----------------

void TUsbCardEmulator::Impl::Input(const std::uint8_t* data, int n) {
  commandBytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  while (const auto cmd = TakeLengthPrefixedCommand(commandBytes)) Command(*cmd);
}

void TUsbCardEmulator::Impl::Command(const std::string& cmd) {
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  if (cmd.size() == 2 && c(0) == 0x85 && c(1) >= 0x28 && c(1) <= 0x2B) {
    target = c(1) - 0x27;
    commands.push_back({target, BytesToHex(cmd)});
    return;
  }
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
  if (!esp()) {
    // One user; logging in again starts the session over.
    At(1).StartFresh();
    target = 1;
    return;
  }
  int user = 0;
  if (cmd.size() == 1) {
    for (int n = 1; n <= kUsers && user == 0; ++n)
      if (!At(n).loggedIn) user = n;
  } else {
    const int n = static_cast<std::uint8_t>(cmd[1]) + 1;
    if (n <= kUsers && !At(n).loggedIn) user = n;
  }
  if (user == 0) {
    TTransmitReportHeader h;
    h.Type = ttStatus;
    h.FPGA = kStatusTooManyUsers;
    h.CheckWord = kNoUserBits;
    immediate.push_back(wire::TransmitReport({h.Type, h.FPGA, h.Flags, h.CheckWord}, {}));
    return;
  }
  At(user).StartFresh();
  target = user;
}

void TUsbCardEmulator::Impl::UserCommand(int user, const std::string& cmd) {
  User& u = At(user);
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  const auto address = [&] { return wire_bytes::LoadBE32(reinterpret_cast<const std::uint8_t*>(cmd.data()) + 2); };
  if (esp() && cmd.size() == 6 && c(0) == 0x04 && c(1) == 's') {
    ReturnUnstartedOut(user);
    u.transmit.Resume(address() & kTransmitPtrMaskUsb);
    return;
  }
  if (c(0) == 0x85 && c(1) == 'B' && c(2) == 0x01) {
    std::array<wire::ConnectedUser, 4> connected{};
    for (int n = 1; n <= kUsers; ++n)
      if (At(n).loggedIn) connected[static_cast<std::size_t>(n - 1)].kind = 2;  // USB
    const std::string users = wire::ConnectedUsers(connected, esp());
    const Bytes block(users.begin(), users.end());
    if (esp()) {
      TTransmitReportHeader h;
      h.Type = ttRawTools;
      u.PushEsp(h, block);
    } else {
      immediate.push_back(u.ToolsBlock(block));
    }
    return;
  }
  if (!esp() && c(0) == 0x85 && cmd.size() == 6 && (c(1) == 0x73 || (c(1) >= 0x74 && c(1) <= 0x77))) {
    const int resumed = c(1) == 0x73 ? user : c(1) - 0x73;
    if (At(resumed).loggedIn) ResumeColdfire(resumed, address());
    return;
  }
  u.Command(cmd);
}

// A report or block that has not begun to go out goes back into its user's buffer (user 0:
// whoever's it is): before a resumption, which would otherwise find it ahead of the resent
// data, and when the line vanishes.
void TUsbCardEmulator::Impl::ReturnUnstartedOut(int user) {
  if (out.empty() || outStarted || outUser == 0 || (user != 0 && outUser != user)) return;
  User& u = At(outUser);
  if (esp()) {
    u.transmit.Untake();
  } else {
    u.sendIndex -= std::min(outFrames, u.sendIndex);
    u.clearedOwed = u.clearedOwed || outCleared;
  }
  for (const auto& entry : outCounters) At(entry.first).sent.Withdraw(entry.second);
  out.clear();
  outCounters.clear();
}

void TUsbCardEmulator::Impl::Reboot() {
  for (User& u : users) u.Reset();
  target = 0;
  nextUser = 0;
  immediate.clear();
  // What was on its way breaks off: the reader sees the start of a report and no end.
  out.clear();
  outCounters.clear();
  commandBytes.clear();
}

// ---------------- ptColdfire ----------------

void TUsbCardEmulator::Impl::ResumeColdfire(int user, std::uint32_t address) {
  User& u = At(user);
  const std::size_t before = u.sendIndex;
  if (!u.ResumeColdfire(address)) return;
  // The block on its way, if it has not started, goes back first, then the resumption holds.
  const std::size_t resumed = u.sendIndex;
  u.sendIndex = before;
  ReturnUnstartedOut(user);
  u.sendIndex = resumed;
}

// ---------------- TUsbCardEmulator ----------------

TUsbCardEmulator::TUsbCardEmulator(const TUsbEmulatorOptions& options) : impl_(std::make_unique<Impl>(options)) {}

TUsbCardEmulator::~TUsbCardEmulator() { Stop(); }

bool TUsbCardEmulator::Start(std::string& error) {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->line.Open(error)) return false;
  }
  impl_->stop = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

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
  for (const auto& [user, counter] : impl_->outCounters) impl_->At(user).sent.Withdraw(counter);
  impl_->out.clear();
  impl_->outCounters.clear();
  impl_->commandBytes.clear();
}

bool TUsbCardEmulator::Reappear(std::string& error) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->line.Open(error);
}

void TUsbCardEmulator::Restart() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->Reboot();
}

void TUsbCardEmulator::HoldOrphanUser(int user) {
  if (user < 1 || user > kUsers) return;
  std::lock_guard<std::mutex> guard(impl_->lock);
  Impl::User& u = impl_->At(user);
  if (u.loggedIn) return;
  u.loggedIn = true;
  u.stream.RestartPacing();
}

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

std::optional<std::chrono::steady_clock::time_point> TUsbCardEmulator::SentAt(int user, std::uint64_t counter) const {
  if (user < 1 || user > kUsers) return std::nullopt;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->At(user).sent.At(counter);
}

double TUsbCardEmulator::CpuSeconds() const { return impl_->cpuSeconds; }

}  // namespace vq::test

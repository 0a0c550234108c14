#include "emulators/serial_card_emulator.hpp"
#include "emulators/wire_writer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"
#include "emulators/pty_endpoint.hpp"
#include "foundation/text_format.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kTurnWaitMs = 5;
constexpr int kReportsPerTurn = 32;
// The card keeps about three quarters of its 128 Ki-word serial transmit buffer.
constexpr std::uint64_t kHistoryWords = 0x18000;

TMeasurementSettings StreamSettings(const TEmulatorOptions& o) {
  return {o.Channels, o.IntervalIndex, o.PaceMs, o.TimeStamps, o.MaxMeasurements, TCounterForm::Raw};
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

struct TSerialCardEmulator::Impl {
  explicit Impl(const TEmulatorOptions& o)
      : opt(o), stream(StreamSettings(o)), transmit(kTransmitPtrMaskSerial, kHistoryWords, true) {}

  const TEmulatorOptions opt;
  std::thread thread;
  std::atomic<bool> stop{false};

  // Guards every field below: the card's thread works under it, the test's calls take it briefly.
  mutable std::mutex lock;
  TPtyEndpoint line;
  bool streaming = false;
  bool silent = false;
  TMeasurementStream stream;
  std::vector<TEspRecord> espRecords;      // scratch of Measure
  std::vector<std::string> framePayloads;  // scratch of Measure
  std::string out;  // bytes on their way to the line
  // The measurement whose first transmission `out` ends with, and when such ones went out.
  std::optional<std::uint64_t> outCounter;
  TSentTimes sentTimes;
  std::atomic<double> cpuSeconds{0};
  Clock::time_point lineRefill = Clock::now();
  double lineBudget = 0;
  std::size_t garbage = 0;
  bool corrupt = false;
  TEmulatedFault scheduled = TEmulatedFault::Damage;
  std::uint64_t faultEvery = 0;
  std::optional<std::uint64_t> faultDoneFor;
  std::mt19937 random{12345};
  // Scheduled noise: lengths taken in turn; `noise` makes the next garbage any bytes at all.
  std::vector<std::size_t> noiseLengths;
  std::size_t noiseNext = 0;
  std::mt19937 noiseRandom;
  bool noise = false;
  std::uint8_t in[1024];
  std::vector<std::string> commands;
  std::uint64_t resumptions = 0, naks = 0, loneEnds = 0;

  // ptESP: the card's transmit buffer (sent and unsent reports) and the command stream.
  TTransmitBuffer transmit;
  std::string commandBytes;

  // ptColdfire: payloads waiting, the frame awaiting its answer, the command being echoed.
  std::deque<std::string> pending;
  std::string current;
  bool awaiting = false;
  std::uint8_t endByte = kFrameEndBF;
  std::uint8_t lastEnd = 0;
  Clock::time_point sentAt;
  std::string collected;
  int dropAcks = 0;
  bool loneEndSent = false;
  bool heard = false;  // the reader has written on this line

  bool esp() const { return opt.Peer == TEmulatedPeer::ESP; }
  // Something waits for room on the line (or could be made at once).
  bool HasOutput() const {
    if (!out.empty()) return true;
    if (silent || !streaming) return false;
    if (esp()) return transmit.HasUnsent() || garbage > 0 || (opt.PaceMs == 0 && stream.More());
    return !awaiting && (!pending.empty() || opt.PaceMs == 0);
  }
  // Bytes the line speed allows now.
  std::size_t Allowance() {
    if (opt.LineBytesPerSecond == 0) return SIZE_MAX;
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lineRefill).count();
    lineRefill = now;
    lineBudget = std::min(lineBudget + seconds * opt.LineBytesPerSecond, opt.LineBytesPerSecond / 100.0);
    return static_cast<std::size_t>(lineBudget);
  }

  void Run();
  void Turn();
  void Generate();
  void Measure();
  void Send();

  // ptESP
  void Push(const TTransmitReportHeader& h, std::span<const std::uint8_t> values) {
    transmit.Push(h, values, stream.Scrambler());
  }
  void PushText(std::uint8_t type, std::uint16_t field, const std::string& data) {
    transmit.PushText(type, field, data, stream.Scrambler());
  }
  void EspInput(const std::uint8_t* data, int n);
  void EspCommand(const std::string& cmd);
  void Resume(std::uint32_t address);
  void SendEsp();

  // ptColdfire
  void ColdfireInput(std::uint8_t b);
  void ColdfireCommand(const std::string& cmd);
  void SendFrame();
  void LoneEnd();
  void Acked();
  void SendColdfire();

  // Arms the scheduled fault when this report is due for it; true when it was armed.
  bool ScheduleFault(const std::string& report) {
    if (faultEvery == 0) return false;
    const auto c = EmulatedCounter(wire_bytes::AsBytes(report), opt.Peer);
    if (!c || *c % faultEvery != faultEvery / 2 || (faultDoneFor && *c <= *faultDoneFor)) return false;
    faultDoneFor = *c;
    switch (scheduled) {
      case TEmulatedFault::Damage: corrupt = true; break;
      case TEmulatedFault::Garbage: garbage = esp() ? 37 : 20; break;
      case TEmulatedFault::LostAnswer: ++dropAcks; break;
      case TEmulatedFault::Noise:
        if (noiseLengths.empty()) return false;
        garbage = noiseLengths[noiseNext++ % noiseLengths.size()];
        noise = true;
        break;
    }
    return true;
  }
  // Notes the measurement `out` now ends with, when this is its first transmission.
  void NoteFirstTransmission(const std::string& report) {
    const auto c = EmulatedCounter(wire_bytes::AsBytes(report), opt.Peer);
    if (c && sentTimes.First(*c)) outCounter = *c;
  }
  void Echo(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void Record(const std::string& cmd) { commands.push_back(BytesToHex(cmd)); }
  std::string Garbage(std::uint8_t limit);
};

void TSerialCardEmulator::Impl::Run() {
  while (!stop) {
    Turn();
    cpuSeconds = ThreadCpuSeconds();
  }
}

void TSerialCardEmulator::Impl::Turn() {
  bool output = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    output = HasOutput() && Allowance() > 0;
  }
  // Without the lock, so that the test's calls never wait for the line.
  line.Wait(output, kTurnWaitMs);
  std::lock_guard<std::mutex> guard(lock);
  const int n = line.ReadSome(in, sizeof in);
  if (n > 0) heard = true;
  for (int i = 0; i < n; ++i) {
    if (esp()) {
      EspInput(in + i, n - i);
      break;
    }
    ColdfireInput(in[i]);
  }
  Generate();
  Send();
}

void TSerialCardEmulator::Impl::Generate() {
  if (!streaming) return;
  if (stream.Unpaced()) {
    // As fast as the line takes them: keep a few reports ahead of the line.
    const bool idle = esp() ? transmit.Unsent() < 16 : pending.size() < 2;
    if (!silent && idle && stream.More()) Measure();
    return;
  }
  for (std::uint64_t due = stream.TakeDue(); due > 0; --due) Measure();
}

void TSerialCardEmulator::Impl::Measure() {
  if (esp()) {
    espRecords.clear();
    stream.NextESP(espRecords);
    for (const TEspRecord& r : espRecords) Push(r.Header, r.Values);
  } else {
    framePayloads.clear();
    stream.NextColdfire(framePayloads);
    for (std::string& p : framePayloads) pending.push_back(std::move(p));
  }
}

void TSerialCardEmulator::Impl::Send() {
  if (silent || !line.IsOpen()) return;
  // Until the line is full or nothing is left to send, but not so long that commands wait.
  for (int reports = 0; reports < kReportsPerTurn; ++reports) {
    if (out.empty()) {
      if (esp()) {
        Generate();
        SendEsp();
      } else {
        SendColdfire();
      }
    }
    if (out.empty()) return;
    const std::size_t allowed = std::min(out.size(), Allowance());
    if (allowed == 0) return;
    const int w = line.WriteSome(reinterpret_cast<const std::uint8_t*>(out.data()), allowed);
    if (w <= 0) return;
    if (opt.LineBytesPerSecond != 0) lineBudget -= w;
    out.erase(0, static_cast<std::size_t>(w));
    if (out.empty() && outCounter) {
      sentTimes.Stamp(*outCounter, Clock::now());
      outCounter.reset();
    }
  }
}

std::string TSerialCardEmulator::Impl::Garbage(std::uint8_t limit) {
  std::string g = RandomBytes(noise ? noiseRandom : random, garbage, limit, noise);
  garbage = 0;
  noise = false;
  return g;
}

// ---------------- ptESP ----------------

void TSerialCardEmulator::Impl::EspInput(const std::uint8_t* data, int n) {
  commandBytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  while (!commandBytes.empty()) {
    const auto length = static_cast<std::uint8_t>(commandBytes[0]);
    // The RTS marker bytes travel without a length (this card takes no 15-byte commands).
    if (length == 0 || length == 0xF0 || length == 0x0F) {
      commandBytes.erase(0, 1);
      continue;
    }
    if (commandBytes.size() < 1u + length) return;
    const std::string cmd = commandBytes.substr(1, length);
    commandBytes.erase(0, 1u + length);
    EspCommand(cmd);
  }
}

void TSerialCardEmulator::Impl::EspCommand(const std::string& cmd) {
  Record(cmd);
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  if (c(0) == 0xBE) {
    if (cmd.size() >= 2) transmit.SetUser(static_cast<std::uint8_t>(c(1) + 1));
    // The card introduces itself before its first measurement.
    PushText(ttMessage, 0x7001, kEmulatedESPVersion);
    streaming = true;
    stream.RestartPacing();
    return;
  }
  if (c(0) == 0x04 && c(1) == 's' && cmd.size() == 6) {
    Resume(wire_bytes::LoadBE32(reinterpret_cast<const std::uint8_t*>(cmd.data()) + 2));
    return;
  }
  if (c(0) == 0x85) {
    switch (c(1)) {
      case 0x60: streaming = false; return;
      case 'P':
      case 'Q':
        // The card restarts: silent until opened again, with an empty transmit buffer.
        streaming = false;
        transmit.Reset();
        return;
      case 'E':
        if (c(2) == 'i' && c(3) == 5) {
          std::string word = {static_cast<char>(kEmulatedHardFeature & 0xFF),
                              static_cast<char>(kEmulatedHardFeature >> 8), 0, 0};
          PushText(ttNVSEntry, 'i' | 5 << 8, word);
        } else if (c(2) == 'b') {
          PushText(ttNVSEntry, static_cast<std::uint16_t>('b' | c(3) << 8), std::string(8, '\x11'));
        }
        return;
      case 'B': {
        // Connected users: this serial user in slot 1.
        Bytes users(16, 0);
        users[0] = 4;
        TTransmitReportHeader h;
        h.Type = ttRawTools;
        Push(h, users);
        return;
      }
      default: return;
    }
  }
  if (cmd.size() == 2 && c(0) == 0x3F) {
    stream.SetChannels(c(1));
    return;
  }
  if (cmd.size() != 1) return;
  const std::uint8_t g = c(0) & 0x7F;
  if (g == 0x01) {
    PushText(ttMessage, 0x7001, kEmulatedESPVersion);
  } else if (stream.Setting(g)) {
    TTransmitReportHeader h;
    h.Type = ttStatus;
    h.FPGA = stream.HeaderHigh();
    Push(h, {});
  }
}

void TSerialCardEmulator::Impl::Resume(std::uint32_t address) {
  if (transmit.Resume(address)) ++resumptions;
}

void TSerialCardEmulator::Impl::SendEsp() {
  if (!out.empty()) return;
  if (garbage > 0) {
    out = Garbage(0xFF);
    return;
  }
  if (!transmit.HasUnsent()) return;
  if (ScheduleFault(transmit.PeekNext()) && garbage > 0) {
    out = Garbage(0xFF);
    return;
  }
  out = transmit.TakeNext();
  NoteFirstTransmission(out);
  if (corrupt) {
    out[out.size() > kTransmitHeaderSize ? kTransmitHeaderSize : 6] ^= 0x5A;
    corrupt = false;
  }
}

// ---------------- ptColdfire ----------------

void TSerialCardEmulator::Impl::ColdfireInput(std::uint8_t b) {
  // 01 BE opens a session; the card echoes the 01.
  if (collected == "\x01" && b == 0xBE) {
    collected.clear();
    Record("\x01\xBE");
    // The 01 of the open sequence asks for the version, which comes before the measurements.
    pending.push_front(std::string("\x70\x01") + kEmulatedColdfireVersion);
    streaming = true;
    stream.RestartPacing();
    if (awaiting) SendFrame();
    return;
  }
  if (!streaming || !awaiting) {
    if (b == 0x01) {
      Echo(b);
      collected = "\x01";
    } else {
      collected.clear();
    }
    return;
  }
  if (collected.empty()) {
    if (b == endByte) {
      if (dropAcks > 0) {
        --dropAcks;
        return;
      }
      Acked();
    } else if (b == kSerialTimeoutAnswer && endByte == kFrameEndBD && !loneEndSent) {
      // For a frame ending in BD the reader's time-out byte and its refusal look alike:
      // ask with the end byte alone which one it is.
      LoneEnd();
    } else if (b == (endByte & 0xFE)) {
      ++naks;
      SendFrame();
    } else if (b == kSerialTimeoutAnswer) {
      LoneEnd();
    } else if (b == lastEnd) {
      // The answer to the previous frame again: after a lone end byte it means this frame
      // never arrived; otherwise it is a late copy.
      if (loneEndSent) {
        ++naks;
        SendFrame();
      }
    } else {
      // A command byte in place of the answer.
      Echo(b);
      collected.push_back(static_cast<char>(b));
    }
    return;
  }
  if (b == endByte) {
    // The answer withheld until the command was echoed.
    ColdfireCommand(collected);
    collected.clear();
    Acked();
    return;
  }
  Echo(b);
  collected.push_back(static_cast<char>(b));
}

void TSerialCardEmulator::Impl::ColdfireCommand(const std::string& cmd) {
  Record(cmd);
  if (cmd.size() != 1) return;
  const std::uint8_t g = static_cast<std::uint8_t>(cmd[0]) & 0x7F;
  if (g == 0x01) {
    pending.push_front(std::string("\x70\x01") + kEmulatedColdfireVersion);
  } else if (stream.Setting(g)) {
    // The confirmation comes in stream order: measurements made before it keep the old header.
    pending.push_back(Str({0x70, 0x20, stream.HeaderHigh(), static_cast<std::uint8_t>(stream.Scrambler() << 4)}));
  }
}

void TSerialCardEmulator::Impl::SendFrame() {
  const std::string frame = wire::ReportFrame(current, false, endByte);
  std::string onLine = frame;
  if (garbage > 0) onLine.insert(0, Garbage(kFrameEscape - 1));
  if (corrupt && current.size() > 2) {
    // A changed payload byte that stays clear of the reserved bytes fails the checksum.
    const std::size_t at = onLine.size() - frame.size() + 2;
    const auto b = static_cast<std::uint8_t>(onLine[at]);
    if (!IsReservedFrameByte(b) && !IsReservedFrameByte(b ^ 0x01)) onLine[at] = static_cast<char>(b ^ 0x01);
    corrupt = false;
  }
  out += onLine;
  awaiting = true;
  loneEndSent = false;
  sentAt = Clock::now();
}

void TSerialCardEmulator::Impl::LoneEnd() {
  Echo(endByte);
  ++loneEnds;
  loneEndSent = true;
  sentAt = Clock::now();
}

void TSerialCardEmulator::Impl::Acked() {
  awaiting = false;
  current.clear();
  lastEnd = endByte;
  endByte = endByte == kFrameEndBF ? kFrameEndBD : kFrameEndBF;
}

void TSerialCardEmulator::Impl::SendColdfire() {
  if (!streaming) return;
  if (awaiting) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt).count();
    // The answer did not come: ask for it again with the end byte alone. Not on a line the
    // reader has not used yet: nobody would read it, and the bytes would pile up.
    if (collected.empty() && out.empty() && waited > opt.AckTimeoutMs && heard) LoneEnd();
    return;
  }
  if (pending.empty()) return;
  current = pending.front();
  pending.pop_front();
  ScheduleFault(current);
  SendFrame();
  NoteFirstTransmission(current);
}

// ---------------- TSerialCardEmulator ----------------

TSerialCardEmulator::TSerialCardEmulator(const TEmulatorOptions& options) : impl_(std::make_unique<Impl>(options)) {}

TSerialCardEmulator::~TSerialCardEmulator() { Stop(); }

bool TSerialCardEmulator::Start(std::string& error) {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->line.Open(error)) return false;
  }
  impl_->stop = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

void TSerialCardEmulator::Stop() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->line.Close();
}

std::string TSerialCardEmulator::DevicePath() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->line.DevicePath();
}

void TSerialCardEmulator::InjectEvery(TEmulatedFault fault, std::uint64_t every) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->scheduled = fault;
  impl_->faultEvery = every;
}

void TSerialCardEmulator::InjectNoise(std::uint64_t every, const std::vector<std::size_t>& lengths,
                                      std::uint32_t seed) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->scheduled = TEmulatedFault::Noise;
  impl_->faultEvery = every;
  impl_->noiseLengths = lengths;
  impl_->noiseNext = 0;
  impl_->noiseRandom.seed(seed);
}

void TSerialCardEmulator::GoSilent(bool silent) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->silent = silent;
}

void TSerialCardEmulator::SendGarbage(std::size_t count) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->garbage = count;
}

void TSerialCardEmulator::CorruptNextReport() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->corrupt = true;
}

void TSerialCardEmulator::WriteNow(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->line.WriteSome(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void TSerialCardEmulator::DropNextAck() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  ++impl_->dropAcks;
}

void TSerialCardEmulator::Vanish() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->line.Close();
  impl_->out.clear();
  impl_->outCounter.reset();
  impl_->commandBytes.clear();
  impl_->collected.clear();
}

bool TSerialCardEmulator::Reappear(std::string& error) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->heard = false;
  return impl_->line.Open(error);
}

std::uint64_t TSerialCardEmulator::MeasurementsGenerated() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->stream.Counter();
}

bool TSerialCardEmulator::Streaming() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->streaming;
}

int TSerialCardEmulator::IntervalIndex() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->stream.IntervalIndex();
}

std::uint64_t TSerialCardEmulator::Resumptions() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->resumptions;
}

std::uint64_t TSerialCardEmulator::Naks() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->naks;
}

std::uint64_t TSerialCardEmulator::LoneEnds() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->loneEnds;
}

std::optional<std::chrono::steady_clock::time_point> TSerialCardEmulator::SentAt(std::uint64_t counter) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->sentTimes.At(counter);
}

double TSerialCardEmulator::CpuSeconds() const { return impl_->cpuSeconds; }

std::vector<std::string> TSerialCardEmulator::Commands() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->commands;
}

}  // namespace vq::test

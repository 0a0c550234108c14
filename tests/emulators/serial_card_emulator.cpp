#include "emulators/serial_card_emulator.hpp"

#include <algorithm>
#include <bit>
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
#include "foundation/intervals.hpp"
#include "foundation/text_format.hpp"

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kTurnWaitMs = 5;
constexpr int kReportsPerTurn = 32;
constexpr std::uint64_t kMaxCatchUp = 2000;
// The card keeps about three quarters of its 128 Ki-word serial transmit buffer.
constexpr std::uint64_t kHistoryWords = 0x18000;
constexpr std::uint32_t kHardFeature = 0x2001;
constexpr std::size_t kSentTimes = 1 << 16;

std::uint32_t IntervalOf(int index) {
  return index >= 0 && index < kIntervalCount ? kIntervalMs[static_cast<std::size_t>(index)] : 1000;
}

void PutLE64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutBE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::optional<std::uint64_t> EmulatedCounter(std::span<const std::uint8_t> report, TEmulatedPeer peer) {
  if (peer == TEmulatedPeer::ESP) {
    const auto h = ParseTransmitReportHeader(report);
    if (!h || !IsValidTransmitReportHeader(*h) || !IsMeasurementType(h->Type) || h->ValueCount == 0 ||
        report.size() < kTransmitHeaderSize + 8)
      return std::nullopt;
    return wire_bytes::LoadLE64(report.data() + kTransmitHeaderSize);
  }
  if (report.size() < 9 || (wire_bytes::LoadBE16(report.data()) & 0x7FFF) >= 0x7000) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < 9; ++i) v = v << 8 | report[i];
  return v;
}

struct TSerialCardEmulator::Impl {
  explicit Impl(const TEmulatorOptions& o)
      : opt(o), intervalIndex(o.IntervalIndex), channels(std::clamp(o.Channels, 1, 24)) {}

  const TEmulatorOptions opt;
  std::thread thread;
  std::atomic<bool> stop{false};

  // Guards every field below: the card's thread works under it, the test's calls take it briefly.
  mutable std::mutex lock;
  TPtyEndpoint line;
  bool streaming = false;
  bool silent = false;
  int intervalIndex;
  int mode = 0;
  int scrambler = 0;
  int channels;
  std::uint8_t user = 1;
  std::uint64_t counter = 0;  // number of the next measurement
  std::uint64_t cardMs = 0;   // card time at the start of the next measurement
  Clock::time_point paceStart = Clock::now();
  std::uint64_t paced = 0;
  std::string out;  // bytes on their way to the line
  // The measurement whose first transmission `out` ends with, and when such ones went out.
  std::optional<std::uint64_t> outCounter;
  std::optional<std::uint64_t> firstSentUpTo;
  std::vector<Clock::time_point> firstSentTimes = std::vector<Clock::time_point>(kSentTimes);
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
  struct Entry {
    std::uint32_t address;
    std::string bytes;
  };
  std::deque<Entry> history;
  std::size_t sendIndex = 0;
  std::uint32_t nextAddress = 0;
  std::uint64_t historyWords = 0;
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
    if (esp()) return sendIndex < history.size() || garbage > 0 || (opt.PaceMs == 0 && More());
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
  bool More() const { return opt.MaxMeasurements == 0 || counter < opt.MaxMeasurements; }
  std::uint32_t Interval() const { return IntervalOf(intervalIndex); }
  std::uint8_t HeaderHigh() const { return static_cast<std::uint8_t>(mode << 4 | intervalIndex); }

  void Run();
  void Turn();
  void Generate();
  void Measure();
  void RestartPacing();
  void Send();

  // ptESP
  void Push(TTransmitReportHeader h, const Bytes& values);
  void PushText(std::uint8_t type, std::uint16_t field, const std::string& data);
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
    if (!c || (firstSentUpTo && *c <= *firstSentUpTo)) return;
    firstSentUpTo = *c;
    outCounter = *c;
  }
  void Echo(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void Record(const std::string& cmd) { commands.push_back(BytesToHex(cmd)); }
  bool SettingCommand(std::uint8_t g);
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

void TSerialCardEmulator::Impl::RestartPacing() {
  paceStart = Clock::now();
  paced = 0;
}

void TSerialCardEmulator::Impl::Generate() {
  if (!streaming) return;
  const int pace = opt.PaceMs < 0 ? static_cast<int>(Interval()) : opt.PaceMs;
  if (pace == 0) {
    // As fast as the line takes them: keep a few reports ahead of the line.
    const bool idle = esp() ? history.size() - sendIndex < 16 : pending.size() < 2;
    if (!silent && idle && More()) Measure();
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paceStart).count();
  const auto due = static_cast<std::uint64_t>(elapsed) / static_cast<std::uint64_t>(pace) + 1;
  for (std::uint64_t k = 0; paced < due && k < kMaxCatchUp && More(); ++k, ++paced) Measure();
}

void TSerialCardEmulator::Impl::Measure() {
  const std::uint32_t a = Interval();
  if (opt.TimeStamps && cardMs % 100 == 0) {
    if (esp()) {
      TTransmitReportHeader h;
      h.Type = ttTimeStamp;
      h.FPGA = static_cast<std::uint16_t>(cardMs % 20000);
      h.Flags = static_cast<std::uint32_t>(cardMs / 100);
      Push(h, {});
    } else {
      Bytes p{0x70, 0x16};
      PutBE(p, cardMs / 100, 4);
      pending.push_back(Str(p));
    }
  }
  Bytes values;
  if (esp()) {
    PutLE64(values, counter);
    // Channel 1 carries the raw counter; the others are real doubles (the card's form) that
    // grow by the same step per measurement, so decoded lines show loss or repetition.
    for (int i = 1; i < channels; ++i)
      PutLE64(values, std::bit_cast<std::uint64_t>(static_cast<double>(counter) * 0.5 + i));
    TTransmitReportHeader h;
    h.Type = HeaderHigh();
    // Cards with this firmware stamp a measurement with the end of its interval.
    h.FPGA = static_cast<std::uint16_t>((cardMs + a - 1) % 20000);
    h.Flags = static_cast<std::uint32_t>(scrambler);
    Push(h, values);
  } else {
    Bytes p{HeaderHigh(), static_cast<std::uint8_t>(scrambler << 4)};
    PutBE(p, counter, 7);
    // The other channels count up by one whole period per measurement.
    for (int i = 1; i < channels; ++i) PutBE(p, counter << 19 | static_cast<std::uint64_t>(i), 7);
    pending.push_back(Str(p));
  }
  ++counter;
  cardMs += a;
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
      firstSentTimes[*outCounter % kSentTimes] = Clock::now();
      outCounter.reset();
    }
  }
}

std::string TSerialCardEmulator::Impl::Garbage(std::uint8_t limit) {
  std::string g;
  std::uniform_int_distribution<int> byte(0, limit);
  for (std::size_t i = 0; i < garbage; ++i) {
    auto b = static_cast<char>(byte(noise ? noiseRandom : random));
    if (b == 'T' && !noise) b = 't';
    g.push_back(b);
  }
  garbage = 0;
  noise = false;
  return g;
}

bool TSerialCardEmulator::Impl::SettingCommand(std::uint8_t g) {
  if (g >= 0x20 && g <= 0x2D) {
    intervalIndex = g & 0xF;
    // A new interval starts on a multiple of itself.
    const std::uint32_t a = Interval();
    cardMs = (cardMs + a - 1) / a * a;
    RestartPacing();
  } else if (g >= 0x40 && g <= 0x46) {
    mode = g & 0xF;
  } else if (g == 0x50 || g == 0x5E || g == 0x5F) {
    scrambler = g == 0x50 ? 0 : g == 0x5E ? 1 : 2;
  } else if (g >= 0x30 && g <= 0x3B) {
    channels = (g & 0xF) == 0 ? 24 : g & 0xF;
    return false;
  } else {
    return false;
  }
  return true;
}

// ---------------- ptESP ----------------

void TSerialCardEmulator::Impl::Push(TTransmitReportHeader h, const Bytes& values) {
  h.CheckWord = static_cast<std::uint32_t>(user - 1) << 20 | static_cast<std::uint32_t>(scrambler) << 18 | nextAddress;
  const Bytes bytes = BuildTransmitReport(h, values);
  history.push_back({nextAddress, Str(bytes)});
  const std::uint32_t words = static_cast<std::uint32_t>(bytes.size() / 4);
  nextAddress = (nextAddress + words) & kTransmitPtrMaskSerial;
  historyWords += words;
  while (historyWords > kHistoryWords) {
    historyWords -= history.front().bytes.size() / 4;
    history.pop_front();
    if (sendIndex > 0) --sendIndex;
  }
}

void TSerialCardEmulator::Impl::PushText(std::uint8_t type, std::uint16_t field, const std::string& data) {
  // Length byte and text, zero-padded to whole values.
  Bytes values((data.size() + 1 + 7) / 8 * 8, 0);
  values[0] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), values.begin() + 1);
  TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = field;
  Push(h, values);
}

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
    if (cmd.size() >= 2) user = static_cast<std::uint8_t>(c(1) + 1);
    // The card introduces itself before its first measurement.
    PushText(ttMessage, 0x7001, kEmulatedESPVersion);
    streaming = true;
    RestartPacing();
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
        history.clear();
        sendIndex = 0;
        historyWords = 0;
        nextAddress = 0;
        return;
      case 'E':
        if (c(2) == 'i' && c(3) == 5) {
          std::string word = {static_cast<char>(kHardFeature & 0xFF), static_cast<char>(kHardFeature >> 8), 0, 0};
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
    channels = std::clamp<int>(c(1), 1, 24);
    return;
  }
  if (cmd.size() != 1) return;
  const std::uint8_t g = c(0) & 0x7F;
  if (g == 0x01) {
    PushText(ttMessage, 0x7001, kEmulatedESPVersion);
  } else if (SettingCommand(g)) {
    TTransmitReportHeader h;
    h.Type = ttStatus;
    h.FPGA = HeaderHigh();
    Push(h, {});
  }
}

void TSerialCardEmulator::Impl::Resume(std::uint32_t address) {
  for (std::size_t i = history.size(); i-- > 0;) {
    if (history[i].address == address) {
      sendIndex = i;
      ++resumptions;
      return;
    }
  }
}

void TSerialCardEmulator::Impl::SendEsp() {
  if (!out.empty()) return;
  if (garbage > 0) {
    out = Garbage(0xFF);
    return;
  }
  if (sendIndex >= history.size()) return;
  if (ScheduleFault(history[sendIndex].bytes) && garbage > 0) {
    out = Garbage(0xFF);
    return;
  }
  out = history[sendIndex++].bytes;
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
    RestartPacing();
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
  } else if (SettingCommand(g)) {
    // The confirmation comes in stream order: measurements made before it keep the old header.
    pending.push_back(Str({0x70, 0x20, HeaderHigh(), static_cast<std::uint8_t>(scrambler << 4)}));
  }
}

void TSerialCardEmulator::Impl::SendFrame() {
  const Bytes frame = BuildSerialReportFrame(wire_bytes::AsBytes(current), endByte);
  std::string wire = Str(frame);
  if (garbage > 0) wire.insert(0, Garbage(kFrameEscape - 1));
  if (corrupt && current.size() > 2) {
    // A changed payload byte that stays clear of the reserved bytes fails the checksum.
    const std::size_t at = wire.size() - frame.size() + 2;
    const auto b = static_cast<std::uint8_t>(wire[at]);
    if (!IsReservedFrameByte(b) && !IsReservedFrameByte(b ^ 0x01)) wire[at] = static_cast<char>(b ^ 0x01);
    corrupt = false;
  }
  out += wire;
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
  return impl_->counter;
}

bool TSerialCardEmulator::Streaming() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->streaming;
}

int TSerialCardEmulator::IntervalIndex() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->intervalIndex;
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
  if (!impl_->firstSentUpTo || counter > *impl_->firstSentUpTo || counter + kSentTimes <= *impl_->firstSentUpTo)
    return std::nullopt;
  return impl_->firstSentTimes[counter % kSentTimes];
}

double TSerialCardEmulator::CpuSeconds() const { return impl_->cpuSeconds; }

std::vector<std::string> TSerialCardEmulator::Commands() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->commands;
}

}  // namespace vq::test

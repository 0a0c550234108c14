/*
 * Emulates a measurement card for tests, both ESP and Coldfire, as seen from the reader. Each
 * TCardUser holds a TMeasurementStream that yields counters, timestamps and acknowledgements as
 * the wall clock advances. It stores output either in a TTransmitBuffer of addressed ESP reports
 * or in a list of Coldfire frames, keeping a bounded history so the reader can resume from an
 * earlier address. Command applies card commands to the stream and buffers. ColdfireBlock packs
 * unsent frames behind a CDC header, recording in TSentTimes which counters go out for the first
 * time. EmulatedCounter reads a counter back out of a report, and the free helpers split
 * length-prefixed commands and make random bytes.
 */
#include "emulators/card_core.hpp"
#include "emulators/wire_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "foundation/intervals.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"

namespace vq::test {

// Returns the index whose interval equals ms exactly, or -1 for zero, negative or unlisted values.
int IntervalIndexOfMs(int ms) {
  for (int k = 0; k < kIntervalCount; ++k)
    if (ms > 0 && kIntervalMs[static_cast<std::size_t>(k)] == static_cast<unsigned>(ms)) return k;
  return -1;
}


namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A card that fell behind (a paused process, a slow machine) catches up this many at a time.
constexpr std::uint64_t kMaxCatchUp = 2000;
// Ring size of TSentTimes: 65536 slots, indexed by counter modulo this.
constexpr std::size_t kSentTimes = 1 << 16;
// A ptColdfire phase value with exponent index 16 is its mantissa times 2^-19: a mantissa of
// counter << 19 shows the counter as the integer part.
constexpr int kColdfireCounterShift = 19;

void PutLE64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Most significant byte first: PutBE(p, 0x0102, 4) appends 00 00 01 02. Higher bits beyond the
// byte count are dropped.
void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Smallest power of two not below n: 0 gives 1, 5 gives 8, 8 stays 8.
std::uint32_t PowerOfTwoAtLeast(std::size_t n) {
  std::uint32_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// ESP reports yield their first value, a little-endian 64-bit word, decoded as a double and
// rounded unless the raw form is asked for. Coldfire payloads yield bytes 2 to 8 big-endian; the
// decoded form drops the 19 fraction bits, so 5 << 19 reads back as 5.
std::optional<std::uint64_t> EmulatedCounter(std::span<const std::uint8_t> report, TEmulatedPeer peer,
                                             TCounterForm form) {
  if (peer == TEmulatedPeer::ESP) {
    const auto h = ParseTransmitReportHeader(report);
    // Headers that are invalid or non-measurement, reports with no values, and reports too short
    // for one value give no counter.
    if (!h || !IsValidTransmitReportHeader(*h) || !IsMeasurementType(h->Type) || h->ValueCount == 0 ||
        report.size() < kTransmitHeaderSize + 8)
      return std::nullopt;
    const std::uint64_t v = wire_bytes::LoadLE64(report.data() + kTransmitHeaderSize);
    if (form == TCounterForm::Raw) return v;
    return static_cast<std::uint64_t>(std::llround(std::bit_cast<double>(v)));
  }
  if (report.size() < 9 || (wire_bytes::LoadBE16(report.data()) & 0x7FFF) >= 0x7000) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < 9; ++i) v = v << 8 | report[i];
  return form == TCounterForm::Raw ? v : v >> kColdfireCounterShift;
}

std::string EmulatedESPVersion(int user) {
  return "TRV2 / 00C0FFEE " + std::to_string(user) + " / FW: TRV-1.14 240101 / HW: 230101.05";
}

// ---------------- TMeasurementStream ----------------

TMeasurementStream::TMeasurementStream(const TMeasurementSettings& settings)
    : settings_(settings), intervalIndex_(settings.IntervalIndex), channels_(std::clamp(settings.Channels, 1, 24)) {}

// An index out of range falls back to 1000.
std::uint32_t TMeasurementStream::Interval() const {
  return intervalIndex_ >= 0 && intervalIndex_ < kIntervalCount ? kIntervalMs[static_cast<std::size_t>(intervalIndex_)]
                                                                 : 1000;
}

int TMeasurementStream::Pace() const {
  // A negative PaceMs paces at the measurement interval; zero or a positive value is used as it
  // stands.
  return settings_.PaceMs < 0 ? static_cast<int>(Interval()) : settings_.PaceMs;
}

// Returns true when the card acknowledges the setting. Channel counts (30 to 3B, with 0 meaning
// 24) take effect silently, and unknown bytes change nothing.
bool TMeasurementStream::Setting(std::uint8_t g) {
  if (g >= 0x20 && g <= 0x2D) {
    intervalIndex_ = g & 0xF;
    // A new interval starts on a multiple of itself.
    const std::uint32_t a = Interval();
    // Rounds card time up to the new interval: 1250 with an interval of 500 gives (1250 + 499) /
    // 500 * 500 = 1500.
    cardMs_ = (cardMs_ + a - 1) / a * a;
    RestartPacing();
  } else if (g >= 0x40 && g <= 0x46) {
    mode_ = g & 0xF;
  } else if (g == 0x50 || g == 0x5E || g == 0x5F) {
    // 50 selects scrambler 0, 5E selects 1, 5F selects 2.
    scrambler_ = g == 0x50 ? 0 : g == 0x5E ? 1 : 2;
  } else if (g >= 0x30 && g <= 0x3B) {
    channels_ = (g & 0xF) == 0 ? 24 : g & 0xF;
    return false;
  } else {
    return false;
  }
  return true;
}

void TMeasurementStream::SetChannels(int channels) { channels_ = std::clamp(channels, 1, 24); }

void TMeasurementStream::Restart() {
  intervalIndex_ = settings_.IntervalIndex;
  mode_ = 0;
  scrambler_ = 0;
  channels_ = std::clamp(settings_.Channels, 1, 24);
  counter_ = 0;
  cardMs_ = 0;
  RestartPacing();
}

void TMeasurementStream::RestartPacing() {
  paceStart_ = Clock::now();
  paced_ = 0;
}

// Returns how many measurements are due. The first is due at once: with pace 100, elapsed 250 and
// one already paced, due is 250 / 100 + 1 = 3 and 2 are returned. A zero or negative pace returns
// nothing here.
std::uint64_t TMeasurementStream::TakeDue() {
  const int pace = Pace();
  if (pace <= 0) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paceStart_).count();
  const auto due = static_cast<std::uint64_t>(elapsed) / static_cast<std::uint64_t>(pace) + 1;
  // At most kMaxCatchUp per call; the rest stay due, since paced_ grows only by what is returned.
  std::uint64_t n = due > paced_ ? std::min(due - paced_, kMaxCatchUp) : 0;
  // The inner min keeps the remaining count from going below zero once counter_ has reached the
  // limit.
  if (settings_.MaxMeasurements != 0) n = std::min(n, settings_.MaxMeasurements - std::min(counter_, settings_.MaxMeasurements));
  paced_ += n;
  return n;
}

void TMeasurementStream::Advance() {
  ++counter_;
  cardMs_ += Interval();
}

void TMeasurementStream::NextESP(std::vector<TEspRecord>& out) {
  const std::uint32_t a = Interval();
  // A timestamp record precedes each measurement falling on a multiple of 100 card ms. FPGA holds
  // ms modulo 20000 and Flags the count of hundreds.
  if (settings_.TimeStamps && cardMs_ % 100 == 0) {
    TEspRecord& r = out.emplace_back();
    r.Header.Type = ttTimeStamp;
    r.Header.FPGA = static_cast<std::uint16_t>(cardMs_ % 20000);
    r.Header.Flags = static_cast<std::uint32_t>(cardMs_ / 100);
  }
  TEspRecord& r = out.emplace_back();
  PutLE64(r.Values, settings_.CounterForm == TCounterForm::Raw ? counter_
                                                                : std::bit_cast<std::uint64_t>(static_cast<double>(counter_)));
  // Channel 1 carries the raw counter; the others are real doubles (the card's form) that
  // grow by the same step per measurement, so decoded lines show loss or repetition.
  for (int i = 1; i < channels_; ++i)
    PutLE64(r.Values, std::bit_cast<std::uint64_t>(static_cast<double>(counter_) * 0.5 + i));
  r.Header.Type = HeaderHigh();
  // Cards with this firmware stamp a measurement with the end of its interval.
  r.Header.FPGA = static_cast<std::uint16_t>((cardMs_ + a - 1) % 20000);
  r.Header.Flags = static_cast<std::uint32_t>(scrambler_);
  Advance();
}

void TMeasurementStream::NextColdfire(std::vector<std::string>& payloads) {
  // Timestamp payload: 70 16 followed by the hundreds of card ms as four big-endian bytes.
  if (settings_.TimeStamps && cardMs_ % 100 == 0) {
    std::string& p = payloads.emplace_back("\x70\x16");
    PutBE(p, cardMs_ / 100, 4);
  }
  std::string& p = payloads.emplace_back();
  p.push_back(static_cast<char>(HeaderHigh()));
  // The scrambler sits in the high nibble of the second byte.
  p.push_back(static_cast<char>(scrambler_ << 4));
  PutBE(p, settings_.CounterForm == TCounterForm::Raw ? counter_ : counter_ << kColdfireCounterShift, 7);
  // The other channels count up by one whole period per measurement.
  for (int i = 1; i < channels_; ++i) PutBE(p, counter_ << 19 | static_cast<std::uint64_t>(i), 7);
  Advance();
}

// ---------------- TTransmitBuffer ----------------

TTransmitBuffer::TTransmitBuffer(std::uint32_t addressMask, std::uint64_t keptWords, bool scramblerInCheckWord)
    : mask_(addressMask), keptWords_(keptWords), scramblerInCheckWord_(scramblerInCheckWord) {}

void TTransmitBuffer::Push(TTransmitReportHeader h, std::span<const std::uint8_t> values, int scrambler) {
  // User in bits 20 and up, word address below: user 2 at address 0x40 gives 0x100040.
  h.CheckWord = static_cast<std::uint32_t>(user_ - 1) << 20 | nextAddress_;
  if (scramblerInCheckWord_) h.CheckWord |= static_cast<std::uint32_t>(scrambler) << 18;
  const std::string bytes = wire::TransmitReport({h.Type, h.FPGA, h.Flags, h.CheckWord}, wire_bytes::AsText(values));
  history_.push_back({nextAddress_, std::string(bytes.begin(), bytes.end())});
  const auto words = static_cast<std::uint32_t>(bytes.size() / 4);
  // The address counts 4-byte words and wraps with the mask.
  nextAddress_ = (nextAddress_ + words) & mask_;
  historyWords_ += words;
  // The oldest reports are dropped until the kept words fit again. sendIndex_ moves back with them
  // so it still names the same report.
  while (historyWords_ > keptWords_) {
    historyWords_ -= history_.front().bytes.size() / 4;
    history_.pop_front();
    if (sendIndex_ > 0) --sendIndex_;
  }
}

void TTransmitBuffer::PushText(std::uint8_t type, std::uint16_t field, const std::string& data, int scrambler) {
  // Length byte and text, zero-padded to whole values.
  Bytes values((data.size() + 1 + 7) / 8 * 8, 0);
  values[0] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), values.begin() + 1);
  TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = field;
  Push(h, values, scrambler);
}

// Searches newest first. Fails when the address was trimmed out of the history or never started a
// report.
bool TTransmitBuffer::Resume(std::uint32_t address) {
  for (std::size_t i = history_.size(); i-- > 0;) {
    if (history_[i].address == address) {
      sendIndex_ = i;
      return true;
    }
  }
  return false;
}

// Clear keeps nextAddress_, so addresses continue after an emptied buffer; Reset also restarts
// them at zero.
void TTransmitBuffer::Clear() {
  history_.clear();
  sendIndex_ = 0;
  historyWords_ = 0;
}

void TTransmitBuffer::Reset() {
  Clear();
  nextAddress_ = 0;
}

// ---------------- TSentTimes ----------------

TSentTimes::TSentTimes() : times_(kSentTimes) {}

// True only for a counter above every counter seen so far; repeats and older counters return
// false. A skipped counter is never recorded.
bool TSentTimes::First(std::uint64_t counter) {
  if (firstSentUpTo_ && counter <= *firstSentUpTo_) return false;
  firstSentUpTo_ = counter;
  return true;
}

void TSentTimes::Stamp(std::uint64_t counter, Clock::time_point when) { times_[counter % kSentTimes] = when; }

std::optional<Clock::time_point> TSentTimes::At(std::uint64_t counter) const {
  // No time exists before anything was sent, beyond the highest counter, or once a counter is
  // 65536 or more behind, because its slot has been reused.
  if (!firstSentUpTo_ || counter > *firstSentUpTo_ || counter + kSentTimes <= *firstSentUpTo_) return std::nullopt;
  return times_[counter % kSentTimes];
}

// Pulls the high-water mark back to just below counter, so that counter and later ones count as
// first again; withdrawing 0 forgets everything.
void TSentTimes::Withdraw(std::uint64_t counter) {
  if (!firstSentUpTo_ || counter > *firstSentUpTo_) return;
  if (counter == 0)
    firstSentUpTo_.reset();
  else
    firstSentUpTo_ = counter - 1;
}

void TSentTimes::Clear() { firstSentUpTo_.reset(); }

// ---------------- TCardUser ----------------

TCardUser::TCardUser(int n, TEmulatedPeer p, const TMeasurementSettings& settings, const TCardWindow& w)
    : number(n), peer(p), window(w), stream(settings),
      transmit(w.EspMask, w.EspKeptWords, w.EspScramblerInCheckWord) {
  // The user number is needed for the check word of every pushed report.
  transmit.SetUser(static_cast<std::uint8_t>(n));
}

// An ESP user starts with a buffer-cleared status followed by the version message, the order in
// which ESPTargetLocked registers a joining login. Pacing restarts so time spent logged out is not
// caught up in a burst.
void TCardUser::StartFresh() {
  loggedIn = true;
  if (Esp()) {
    transmit.Clear();
    PushEspStatus(kStatusBufferCleared);
    PushEspText(ttMessage, 0x7001, EmulatedESPVersion(number));
  } else {
    EmptyBuffer();
    PushFrame(std::string("\x70\x01") + kEmulatedColdfireVersion);
  }
  stream.RestartPacing();
}

// Unpaced streams keep up to unpacedAhead unsent entries ready; paced streams produce what TakeDue
// says is due. Nothing is produced while logged out.
void TCardUser::Generate(std::size_t unpacedAhead) {
  if (!loggedIn) return;
  if (stream.Unpaced()) {
    while (Unsent() < unpacedAhead && stream.More()) Measure();
    return;
  }
  for (std::uint64_t due = stream.TakeDue(); due > 0; --due) Measure();
}

void TCardUser::Measure() {
  if (Esp()) {
    espRecords_.clear();
    stream.NextESP(espRecords_);
    for (const TEspRecord& r : espRecords_) PushEsp(r.Header, r.Values);
    return;
  }
  framePayloads_.clear();
  stream.NextColdfire(framePayloads_);
  for (const std::string& p : framePayloads_) PushFrame(p);
}

void TCardUser::Command(const std::string& cmd) {
  const auto c = [&](std::size_t i) { return i < cmd.size() ? static_cast<std::uint8_t>(cmd[i]) : 0; };
  // 85 60 logs the user out. It empties the buffer without owing a cleared flag, so none is sent
  // afterwards.
  if (c(0) == 0x85) {
    if (c(1) == 0x60) {
      loggedIn = false;
      EmptyBuffer();
      clearedOwed = false;
    } else if (c(1) == 'E' && c(2) == 'i' && c(3) == 5) {
      if (Esp()) {
        // The hard-feature word goes out as its low 16 bits little-endian and two zero bytes for
        // ESP; Coldfire gets 70 19 with the full word big-endian.
        const std::string word = {static_cast<char>(kEmulatedHardFeature & 0xFF),
                                  static_cast<char>(kEmulatedHardFeature >> 8), 0, 0};
        PushEspText(ttNVSEntry, 'i' | 5 << 8, word);
      } else {
        std::string p("\x70\x19");
        for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(kEmulatedHardFeature >> (8 * i)));
        PushFrame(p);
      }
    } else if (Esp() && c(1) == 'E' && c(2) == 'b') {
      // The reader copies these 'b' NVS entries to every other user's device.
      PushEspText(ttNVSEntry, static_cast<std::uint16_t>('b' | c(3) << 8), std::string(8, '\x11'));
    }
    return;
  }
  // Exactly two bytes starting 3F set the channel count, clamped to 1 to 24.
  if (cmd.size() == 2 && c(0) == 0x3F) {
    stream.SetChannels(c(1));
    return;
  }
  // The reader drops this user's data after such a command until the card says its buffer
  // was emptied; only 85 and the frame bytes BC..BF are exempt.
  const bool changing = c(0) >= 0x80 && c(0) != 0x85 && !IsReservedFrameByte(c(0));
  if (changing) {
    EmptyBuffer();
    if (Esp()) PushEspStatus(kStatusBufferCleared);
  }
  // Only single-byte commands carry settings; the high bit is masked off, so 0x81 and 0x01 both
  // ask for the version.
  if (cmd.size() != 1) return;
  const std::uint8_t g = c(0) & 0x7F;
  if (g == 0x01) {
    if (Esp())
      PushEspText(ttMessage, 0x7001, EmulatedESPVersion(number));
    else
      PushFrame(std::string("\x70\x01") + kEmulatedColdfireVersion);
  } else if (stream.Setting(g)) {
    if (Esp())
      PushEspStatus(stream.HeaderHigh());
    else
      PushFrame(Str({0x70, 0x20, stream.HeaderHigh(), static_cast<std::uint8_t>(stream.Scrambler() << 4)}));
  }
}

// The next Coldfire block carries the buffer-cleared flag, because clearedOwed is set here.
void TCardUser::EmptyBuffer() {
  transmit.Clear();
  frames.clear();
  sendIndex = 0;
  keptBytes = 0;
  clearedOwed = true;
}

// Unlike EmptyBuffer, this also restarts positions and stream state and forgets sent counters, and
// owes no cleared flag.
void TCardUser::Reset() {
  loggedIn = false;
  stream.Restart();
  transmit.Reset();
  frames.clear();
  sendIndex = 0;
  keptBytes = 0;
  nextPosition = 0;
  clearedOwed = false;
  sent.Clear();
}

void TCardUser::PushEsp(const TTransmitReportHeader& h, std::span<const std::uint8_t> values) {
  transmit.Push(h, values, stream.Scrambler());
}

void TCardUser::PushEspText(std::uint8_t type, std::uint16_t field, const std::string& data) {
  transmit.PushText(type, field, data, stream.Scrambler());
}

void TCardUser::PushEspStatus(std::uint16_t status) {
  TTransmitReportHeader h;
  h.Type = ttStatus;
  h.FPGA = status;
  PushEsp(h, {});
}

void TCardUser::PushFrame(const std::string& payload) {
  const std::string frame = wire::ReportFrame(payload);
  // The counter is read from the payload now, so ColdfireBlock can tell first sends without
  // parsing again.
  frames.push_back({nextPosition, frame, EmulatedCounter(wire_bytes::AsBytes(payload), peer, stream.Form())});
  nextPosition = static_cast<std::uint32_t>((nextPosition + frame.size()) & window.ColdfireMask);
  keptBytes += frame.size();
  // Trims like TTransmitBuffer::Push, counting bytes instead of words.
  while (keptBytes > window.ColdfireKeptBytes) {
    keptBytes -= frames.front().wire.size();
    frames.pop_front();
    if (sendIndex > 0) --sendIndex;
  }
}

bool TCardUser::ResumeColdfire(std::uint32_t address) {
  const std::uint32_t position = address & window.ColdfireMask;
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i].position == position) {
      sendIndex = i;
      return true;
    }
  }
  return false;
}

// Example: user 2 puts 1 at ColdfireUserShift above the base, and the position fills the masked
// low bits.
std::uint32_t TCardUser::ColdfirePointer(std::uint32_t position) const {
  return window.ColdfireBase | static_cast<std::uint32_t>(number - 1) << window.ColdfireUserShift |
         (position & window.ColdfireMask);
}

TColdfireBlockOut TCardUser::ColdfireBlock(std::size_t maxData, std::size_t maxFrames) {
  TColdfireBlockOut out;
  std::string data;
  // The first frame is always taken even if it exceeds maxData; later frames only while they fit.
  // maxFrames bounds the count.
  while (sendIndex < frames.size() && out.Frames < maxFrames) {
    const Frame& f = frames[sendIndex];
    if (!data.empty() && data.size() + f.wire.size() > maxData) break;
    data += f.wire;
    if (f.counter && sent.First(*f.counter)) out.FirstCounters.push_back(*f.counter);
    ++sendIndex;
    ++out.Frames;
  }
  // The read pointer is the next unsent frame, or the write position when all are sent.
  const std::uint32_t end = sendIndex < frames.size() ? frames[sendIndex].position : nextPosition;
  wire::CdcHeader h;
  h.size = PowerOfTwoAtLeast(data.size());
  h.byteCount = static_cast<std::uint32_t>(data.size());
  // The cleared flag is reported in one block only, then cleared.
  h.flags = wire::kCdcRepeatAddress | (clearedOwed ? wire::kCdcBufferCleared : 0);
  out.Cleared = clearedOwed;
  h.writePtr = ColdfirePointer(nextPosition);
  h.readPtr = ColdfirePointer(end);
  clearedOwed = false;
  out.Bytes = wire::CdcHeaderBytes(h);
  out.Bytes += data;
  // Data is zero-padded to the power-of-two size: 5 data bytes give size 8 and 3 zero bytes.
  out.Bytes.resize(wire::kCdcHeaderBytes + h.size, '\0');
  return out;
}

std::string TCardUser::ToolsBlock(std::span<const std::uint8_t> data) const {
  wire::CdcHeader h;
  h.size = PowerOfTwoAtLeast(data.size());
  h.byteCount = static_cast<std::uint32_t>(data.size());
  h.flags = wire::kCdcToolsData;
  h.writePtr = ColdfirePointer(nextPosition);
  // Equal pointers are reported, whatever frames are still unsent.
  h.readPtr = h.writePtr;
  std::string block = wire::CdcHeaderBytes(h);
  block.append(data.begin(), data.end());
  block.resize(wire::kCdcHeaderBytes + h.size, '\0');
  return block;
}

// Leading zero bytes are stripped first, so a zero length byte is treated as padding and no empty
// command is returned. With 00 00 02 85 60 41 it returns 85 60 and leaves 41. An incomplete
// command keeps its bytes for later; all zeros leave the buffer empty.
std::optional<std::string> TakeLengthPrefixedCommand(std::string& bytes) {
  bytes.erase(0, bytes.find_first_not_of('\0'));
  if (bytes.empty() || bytes.size() < 1u + static_cast<std::uint8_t>(bytes[0])) return std::nullopt;
  const std::size_t length = static_cast<std::uint8_t>(bytes[0]);
  std::string command = bytes.substr(1, length);
  bytes.erase(0, 1 + length);
  return command;
}

// Bytes are uniform in 0 to limit. Unless anyByte is set, 'T' is replaced by 't'.
std::string RandomBytes(std::mt19937& random, std::size_t count, std::uint8_t limit, bool anyByte) {
  std::string g;
  std::uniform_int_distribution<int> byte(0, limit);
  for (std::size_t i = 0; i < count; ++i) {
    auto b = static_cast<char>(byte(random));
    if (b == 'T' && !anyByte) b = 't';
    g.push_back(b);
  }
  return g;
}

}  // namespace vq::test

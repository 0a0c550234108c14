// The measuring part of an emulated card, whatever link it sits on: the measurement stream
// (counter, card time, header word, pacing, setting commands), the ptESP transmit buffer with
// its word addresses, the log of when each measurement first went out, and a card user with
// its own stream and buffer. The serial, USB and network card emulators wrap it with their own
// line handling.
//
// Value 0 of every measurement carries a running counter, so a reader can prove that
// nothing was lost or delivered twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "protocol/esp_transmit.hpp"

namespace vq::test {

// The rate code of a standard measurement interval in milliseconds; -1 for any other.
int IntervalIndexOfMs(int ms);


enum class TEmulatedPeer : std::uint8_t { Coldfire, ESP };

// How value 0 carries the counter. Raw: the counter's own bytes (a reader of the wire takes
// them as they are). Number: the card's number form of the counter (a double for ptESP, a
// phase whose integer part is the counter for ptColdfire), so that a decoded report line
// shows the counter itself as value 0.
enum class TCounterForm : std::uint8_t { Raw, Number };

// Counter of a measurement: from a transmit report (ptESP) or a report payload (ptColdfire).
std::optional<std::uint64_t> EmulatedCounter(std::span<const std::uint8_t> report, TEmulatedPeer peer,
                                             TCounterForm form = TCounterForm::Raw);

// Version texts the emulated cards answer with.
inline constexpr const char* kEmulatedESPVersion = "TRV2 / 00C0FFEE 1 / FW: TRV-1.14 240101 / HW: 230101.05";
inline constexpr const char* kEmulatedColdfireVersion = "VERSION TRV: 62 U CF 230512 / 230101.05 / EMU / 00C0FFEE";
// A ptESP card's version text names the user it answers (kEmulatedESPVersion is user 1's).
std::string EmulatedESPVersion(int user);
// Hard-feature word of the emulated cards (the answer to the hard-feature read).
inline constexpr std::uint32_t kEmulatedHardFeature = 0x2001;

struct TMeasurementSettings {
  int Channels = 4;                   // 1..24
  int IntervalIndex = 4;              // interval of the header word until a command changes it
  int PaceMs = -1;                    // -1: one measurement per interval; 0: as fast as the line takes them
  bool TimeStamps = true;             // a time stamp every 100 ms of card time
  std::uint64_t MaxMeasurements = 0;  // 0 = no limit
  TCounterForm CounterForm = TCounterForm::Raw;
};

// One ptESP report before the card stamps it with user, address and checksum.
struct TEspRecord {
  TTransmitReportHeader Header;
  std::vector<std::uint8_t> Values;
};

// A card's stream of measurements and the settings that shape it.
class TMeasurementStream {
 public:
  explicit TMeasurementStream(const TMeasurementSettings& settings);

  // A single-byte setting command (the high bit already masked off). True when it changed
  // the measurement header word, which the card then confirms; channel counts change
  // without a confirmation.
  bool Setting(std::uint8_t g);
  void SetChannels(int channels);
  // Counter and card time from zero, settings as at the start.
  void Restart();

  std::uint8_t HeaderHigh() const { return static_cast<std::uint8_t>(mode_ << 4 | intervalIndex_); }
  int Scrambler() const { return scrambler_; }
  int IntervalIndex() const { return intervalIndex_; }
  int Channels() const { return channels_; }
  TCounterForm Form() const { return settings_.CounterForm; }
  std::uint64_t Counter() const { return counter_; }
  // The limit of measurements is not reached yet.
  bool More() const { return settings_.MaxMeasurements == 0 || counter_ < settings_.MaxMeasurements; }
  // As fast as the line takes them: the caller makes one whenever it runs short.
  bool Unpaced() const { return Pace() == 0; }

  // Pacing starts over now (after a login or a new interval).
  void RestartPacing();
  // Measurements now due by the pace, at most a bounded catch-up at a time; each one counted
  // here must then be made with NextESP or NextColdfire.
  std::uint64_t TakeDue();

  // The next measurement, preceded by a time stamp every 100 ms of card time.
  void NextESP(std::vector<TEspRecord>& out);
  void NextColdfire(std::vector<std::string>& payloads);

 private:
  std::uint32_t Interval() const;
  int Pace() const;
  void Advance();

  const TMeasurementSettings settings_;
  int intervalIndex_;
  int mode_ = 0;
  int scrambler_ = 0;
  int channels_;
  std::uint64_t counter_ = 0;  // number of the next measurement
  std::uint64_t cardMs_ = 0;   // card time at the start of the next measurement
  std::chrono::steady_clock::time_point paceStart_ = std::chrono::steady_clock::now();
  std::uint64_t paced_ = 0;
};

// One user's ptESP transmit buffer: every report gets the buffer's next word address, and the
// card keeps the recent ones so that it can send them again from a resumption address.
class TTransmitBuffer {
 public:
  // `addressMask` is the link's address window; `keptWords` how much the card keeps.
  // `scramblerInCheckWord`: the scrambler also goes into bits 18..19 of the address word,
  // which only links whose addresses stay below bit 18 allow.
  TTransmitBuffer(std::uint32_t addressMask, std::uint64_t keptWords, bool scramblerInCheckWord);

  void SetUser(std::uint8_t user) { user_ = user; }
  std::uint8_t User() const { return user_; }
  void Push(TTransmitReportHeader h, std::span<const std::uint8_t> values, int scrambler);
  // A length-prefixed text or data report ('p', 'x', ...), zero-padded to whole values.
  void PushText(std::uint8_t type, std::uint16_t field, const std::string& data, int scrambler);
  // Sending goes on from `address`; false (nothing changes) when the card no longer has it.
  bool Resume(std::uint32_t address);
  // Forgets every report; the addresses go on counting.
  void Clear();
  // Forgets every report and starts the addresses at 0 again, as after a reboot.
  void Reset();

  bool HasUnsent() const { return sendIndex_ < history_.size(); }
  std::size_t Unsent() const { return history_.size() - sendIndex_; }
  const std::string& PeekNext() const { return history_[sendIndex_].bytes; }
  std::string TakeNext() { return history_[sendIndex_++].bytes; }
  // The report last taken did not go out: it is the next one again.
  void Untake() {
    if (sendIndex_ > 0) --sendIndex_;
  }
  std::uint32_t NextAddress() const { return nextAddress_; }

 private:
  struct Entry {
    std::uint32_t address;
    std::string bytes;
  };
  const std::uint32_t mask_;
  const std::uint64_t keptWords_;
  const bool scramblerInCheckWord_;
  std::uint8_t user_ = 1;
  std::deque<Entry> history_;
  std::size_t sendIndex_ = 0;
  std::uint32_t nextAddress_ = 0;
  std::uint64_t historyWords_ = 0;
};

// When each measurement's first transmission went onto the line (the last 65,536 are kept).
class TSentTimes {
 public:
  TSentTimes();
  // True when `counter` goes out for the first time; it is then the newest one sent.
  bool First(std::uint64_t counter);
  void Stamp(std::uint64_t counter, std::chrono::steady_clock::time_point when);
  // The measurements from `counter` on did not go out after all: they count as first
  // transmissions when they are sent again.
  void Withdraw(std::uint64_t counter);
  std::optional<std::chrono::steady_clock::time_point> At(std::uint64_t counter) const;
  // After a reboot the counters start again.
  void Clear();

 private:
  std::optional<std::uint64_t> firstSentUpTo_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Where a link puts each user's transmit buffer in the card's address space.
struct TCardWindow {
  std::uint32_t EspMask;              // ptESP: word addresses of the reports
  std::uint64_t EspKeptWords;         // how much of them the card keeps for a resumption
  bool EspScramblerInCheckWord;       // only where the addresses stay below bit 18
  std::uint32_t ColdfireMask;         // ptColdfire: byte positions of the frames
  std::uint64_t ColdfireKeptBytes;
  std::uint32_t ColdfireBase;         // high bits of every CDC pointer (0x70000000: the 512 KiB window)
  int ColdfireUserShift;              // the user number's place in a CDC pointer
};

// A ptColdfire block as the card cut it from a user's frames.
struct TColdfireBlockOut {
  std::string Bytes;  // header and data area
  std::size_t Frames = 0;
  bool Cleared = false;  // carries the buffer-cleared flag
  std::vector<std::uint64_t> FirstCounters;  // measurements it sends for the first time
};

// One user of a card, whatever link it sits on: its measurement stream and what the card
// holds for it (a ptESP transmit buffer, or ptColdfire frames at their byte positions).
// Not thread-safe: the card that owns it guards it.
struct TCardUser {
  TCardUser(int number, TEmulatedPeer peer, const TMeasurementSettings& settings, const TCardWindow& window);

  bool Esp() const { return peer == TEmulatedPeer::ESP; }
  bool HasUnsent() const { return Esp() ? transmit.HasUnsent() : sendIndex < frames.size(); }
  std::size_t Unsent() const { return Esp() ? transmit.Unsent() : frames.size() - sendIndex; }
  // Logged in and unpaced, so the card makes measurements whenever the link runs short.
  bool WantsMore() const { return loggedIn && stream.Unpaced() && stream.More(); }

  // A login that starts the user over: buffer emptied (ptESP: status 255 queued), the
  // version, then measurements from where the counter stands.
  void StartFresh();
  // Makes the measurements due by the pace; unpaced ones up to `unpacedAhead` unsent.
  void Generate(std::size_t unpacedAhead);
  void Measure();
  // Commands that touch this user alone (logout 85 60, NVS reads, channels, settings, the
  // version). Resumptions and the connected users are the link's, which knows the others.
  void Command(const std::string& cmd);
  // Forgets the unsent data; the next ptColdfire block carries the buffer-cleared flag.
  void EmptyBuffer();
  // Reboot: logged out, buffers, addresses and counter from zero.
  void Reset();

  void PushEsp(const TTransmitReportHeader& h, std::span<const std::uint8_t> values);
  void PushEspText(std::uint8_t type, std::uint16_t field, const std::string& data);
  void PushEspStatus(std::uint16_t status);
  void PushFrame(const std::string& payload);
  // ptColdfire: sending goes on from byte position `address`; false when the card no longer has it.
  bool ResumeColdfire(std::uint32_t address);
  std::uint32_t ColdfirePointer(std::uint32_t position) const;
  // The next block of whole frames, at most `maxData` bytes and `maxFrames` frames of them
  // (one frame at least).
  TColdfireBlockOut ColdfireBlock(std::size_t maxData, std::size_t maxFrames = SIZE_MAX);
  // A tools block: nothing of the user's stream is in it.
  std::string ToolsBlock(std::span<const std::uint8_t> data) const;

  const int number;
  const TEmulatedPeer peer;
  const TCardWindow window;
  bool loggedIn = false;
  TMeasurementStream stream;
  TTransmitBuffer transmit;  // ptESP
  struct Frame {
    std::uint32_t position;
    std::string wire;
    std::optional<std::uint64_t> counter;
  };
  std::deque<Frame> frames;  // ptColdfire
  std::size_t sendIndex = 0;
  std::uint32_t nextPosition = 0;
  std::uint64_t keptBytes = 0;
  bool clearedOwed = false;  // the next block carries the buffer-cleared flag
  TSentTimes sent;

 private:
  std::vector<TEspRecord> espRecords_;      // scratch of Measure
  std::vector<std::string> framePayloads_;  // scratch of Measure
};

// The next whole command at the front of the bytes a link received (a length byte and that
// many bytes; zero length bytes before it are skipped), taken out; nothing while the command
// is incomplete.
std::optional<std::string> TakeLengthPrefixedCommand(std::string& bytes);

// `count` random bytes from 0..limit; unless `anyByte`, never a 'T' (which could start a
// transmit report's magic).
std::string RandomBytes(std::mt19937& random, std::size_t count, std::uint8_t limit, bool anyByte);

}  // namespace vq::test

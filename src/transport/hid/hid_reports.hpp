// The report format of ColdFire cards on the HID interface, without any I/O.
//
// Output: a command goes out as its length byte and the command bytes, padded with zero
// bytes to whole chunks; each chunk is one output report behind report id 0. A chunk is the
// output report length less the report id byte.
//
// Input (byte 0 = report id, n = report length): byte 1 is L, the count of data bytes plus
// the 8 counter bytes; data starts at byte 2. Bytes n-9..n-2 hold the card's write counter
// and read counter (big-endian, 4 bytes each); byte n-1 is spare. A logical report longer
// than one input report continues in the following reports: each contributes its bytes
// 1..n-2, and the counters are the last 8 bytes of the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// The smallest input report with room for the report id, the length byte, one data byte,
// the counters and the spare byte: a card with shorter reports could not send anything.
inline constexpr std::size_t kHidMinInputReportLength = 12;
// L counts the counters, so a length byte below this cannot describe a report.
inline constexpr std::uint8_t kHidCounterBytes = 8;
// The saved read counter before the first report of a connection.
inline constexpr std::uint16_t kHidNoCounter = 0xFFFF;

// ---- commands ----

// Length byte + command, padded with zero bytes to whole chunks. An empty command or one
// that the length byte cannot describe gives nothing.
std::vector<std::string> HidCommandChunks(std::string_view command, std::size_t chunkLength);
// Report id 0 followed by the chunk.
std::string HidOutputReport(std::string_view chunk);
// The card acts on it by changing what it measures: what is queued before it is stale.
// Takes the command byte (the one after the length byte).
bool HidIsMeasurementChange(std::uint8_t commandByte);

// ---- input ----

struct THidLogicalReport {
  std::string Data;               // the data bytes, as many as the length byte says
  std::uint8_t Length = 0;        // L as sent: data bytes + 8
  std::uint32_t WriteCounter = 0;
  std::uint32_t ReadCounter = 0;
  bool Full = false;              // one input report, filled to its end
  // The card cleared its send buffer: a report of zero bytes only, or a full report whose
  // data bytes are all zero. It carries no data.
  bool Cleared = false;
  std::size_t Reports = 0;        // input reports it arrived in
};

enum class THidFeed : std::uint8_t {
  NeedMore,   // the logical report continues in the next input report
  Report,     // a logical report is complete
  BadLength,  // the length byte is below 8: the input report is dropped
  BadSize,    // the input report is too short for the counters: dropped
};

// Collects input reports into logical reports. A report that cannot be read is dropped
// whole and the next input report is taken as the start of a new logical report: a length
// byte describes only its own report, so nothing later depends on the dropped one.
class THidReportAssembler {
 public:
  THidFeed Feed(std::span<const std::uint8_t> report, THidLogicalReport& out);
  void Reset();
  bool Assembling() const { return FWanted != 0; }

 private:
  THidFeed Finish(THidLogicalReport& out);

  std::string FCollected;    // bytes 1..n-2 of the reports so far
  std::size_t FWanted = 0;   // bytes FCollected must reach; 0 = waiting for a first report
  std::size_t FReports = 0;
};

// The read counter counts data bytes: after a report of L it has moved on by L - 8. False
// while no counter is known yet.
bool HidCounterUnexpected(std::uint16_t savedReadCounter, const THidLogicalReport& report);

// A one-line picture of an input report for the low-level log: length, the length byte, the
// first and last 16 data bytes, the counters and the spare byte. Two equal pictures in a
// row mean the card sent the same report twice.
std::string HidReportText(std::span<const std::uint8_t> report);

}  // namespace vq

/*
 * Counts measurements between the card's time-stamp reports and checks each period's count against
 * what the data header's measurement interval promises. OnTimestamp saves the count of the period
 * it closes for Check, so a stamp must be registered before Check runs for it. Check picks the 100
 * ms or 1 s table by report code. It drops its messages until a first check sees lastTrvHeader
 * below 0x7000.
 */
#include "source/data_flow_checks.hpp"

#include <array>

#include "foundation/text_format.hpp"

namespace vq {

namespace {
// Up to Check's threshold (6 for 100 ms, 9 for 1 s) an entry is measurements per stamp, above it
// stamps per measurement: k100ms at index 8 means one measurement every 5 stamps.
constexpr std::array<int, 14> k100ms = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
constexpr std::array<int, 14> k1s = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};

// Stamps as time at 100 ms each: 3 stamps give "300ms", and 15 give 1.5 seconds with the caller's
// separator, such as "1,5s" for ','.
std::string SlowTime(int stamps, char separator) {
  if (stamps < 10) return std::to_string(stamps * 100) + "ms";
  std::string text = ShortestFloat(stamps / 10.0);
  for (auto& c : text)
    if (c == '.') c = separator;
  return text + "s";
}
}  // namespace

int ExpectedPer100msStamp(int i) { return i >= 0 && i < 14 ? k100ms[static_cast<std::size_t>(i)] : 0; }
int ExpectedPerSecondStamp(int i) { return i >= 0 && i < 14 ? k1s[static_cast<std::size_t>(i)] : 0; }

void TDataFlowChecks::OnTimestamp() {
  if (FFirstDataReceived) ++FTimestampCounter;
  FFirstTimestampReceived = true;
  dataPerSecondCounter_copy = dataPerSecondCounter;
  dataPerSecondCounter = 0;
}

bool TDataFlowChecks::OnMeasurement(bool& endedIgnoring) {
  endedIgnoring = false;
  // Skipped measurements are not counted and do not mark data as received; a quota of 3 drops
  // three calls, the third with endedIgnoring set.
  if (ignoreDataPerSecondCounter > 0) {
    endedIgnoring = --ignoreDataPerSecondCounter == 0;
    return false;
  }
  FFirstDataReceived = true;
  ++dataPerSecondCounter;
  return true;
}

int TDataFlowChecks::StartIgnoring(bool restoreFromReset) {
  // When OnBufferCleared has zeroed the live count, the count it saved comes back and becomes the
  // quota: 4 saved means the next 4 measurements are skipped.
  if (restoreFromReset && dataPerSecondCounter == 0) dataPerSecondCounter = dataPerSecondCounterReset;
  ignoreDataPerSecondCounter = dataPerSecondCounter;
  return ignoreDataPerSecondCounter;
}

void TDataFlowChecks::Reset() {
  FFirstTimestampReceived = false;
  FTimestampCounter = 0;
  FFirstDataReceived = false;
  dataPerSecondCounter = 0;
  FFirstCheckDataPerSecondCounter = true;
}

void TDataFlowChecks::OnBufferCleared() {
  dataPerSecondCounterReset = dataPerSecondCounter;
  dataPerSecondCounter = 0;
  ignoreDataPerSecondCounter = 0;
}

std::string TDataFlowChecks::Check(std::uint32_t header, std::uint32_t dataHeader, std::uint32_t& lastTrvHeader,
                                   bool loopForEverFile, bool prefix, char separator, const LogFn& log) {
  std::string message;
  if (!FFirstDataReceived || !FFirstTimestampReceived || (header != 0x7015 && header != 0x7016)) {
    log(std::string(" NO data/timestamp checks: FirstDataReceived=") + BoolText(FFirstDataReceived) +
            ", FirstTimestampReceived=" + BoolText(FFirstTimestampReceived) + ", Header=" + IntToHex(header, 4),
        false);
    return message;
  }
  if (dataHeader >= 0x10000) {
    log(" NO data/timestamp checks:  invalid DataHeader", false);
    return message;
  }
  // Bits 8..11 give the index and bit 1 adds 13: 0x0502 gives 5 + 13 = 18, which has no table
  // entry.
  int i = static_cast<int>((dataHeader >> 8) & 0x0F);
  if ((dataHeader & 0x0002) != 0) i += 13;
  if (i > 13) {
    // Extended intervals have no entry in the tables: nothing to compare against.
    log(" NO data/timestamp checks:  invalid DataHeader", false);
    return message;
  }
  const int count = dataPerSecondCounter_copy;
  int& T = FTimestampCounter;
  const bool hundred = header == 0x7016;
  const int threshold = hundred ? 6 : 9;
  const int n = hundred ? ExpectedPer100msStamp(i) : ExpectedPerSecondStamp(i);
  // Stamps per measurement: with 7016 and index 8, n is 5. A measurement after 3 stamps means a
  // missing stamp; 5 stamps with 0 or 2 measurements mean a missing measurement.
  if (i > threshold && n > 0) {
    if (T < n && count > 0) {
      message = hundred ? "Timestamp missing: " + std::to_string(count) + " measurements, found after " + SlowTime(T, separator)
                        : "Timestamp missing: " + std::to_string(count) + " measurements found after " + std::to_string(T) + "s";
    } else if (T >= n && count != 1) {
      message = hundred ? "Measurement missing: expected 1, found " + std::to_string(count) + " after " + SlowTime(T, separator)
                        : "Measurement missing: expected 1, found " + std::to_string(count) + " after " + std::to_string(T) + "s";
      T = 0;
    }
    if (count == 1) T = 0;
  } else {
    // Measurements per stamp: 7015 with index 3 expects 100, so 98 reports a missing measurement
    // and 101 a missing stamp.
    if (n != count) {
      message = (n < count ? "Timestamp missing: expected " : "Measurement missing: expected ") + std::to_string(n) +
                ", found " + std::to_string(count);
    }
    T = 0;
  }
  if (!message.empty()) {
    const std::string where = hundred ? ".CheckDataPerSecondCounter failed: " : "CheckDataPerSecondCounter failed: ";
    // While the first check is in force, its message is logged as no error and then dropped below.
    log(where + message, !FFirstCheckDataPerSecondCounter);
  }
  if (FFirstCheckDataPerSecondCounter) {
    // With looping file data the first check never ends, so its messages keep being dropped.
    if (lastTrvHeader < 0x7000) {
      T = 0;
      dataPerSecondCounter_copy = 0;
      if (loopForEverFile) {
        log("CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset", false);
      } else {
        FFirstCheckDataPerSecondCounter = false;
        log("CheckDataPerSecondCounter reset FirstCheckFlag and counter", false);
      }
    }
    if (!message.empty()) {
      log("CheckDataPerSecondCounter ignore error message", false);
      message.clear();
    }
  }
  if (!message.empty() && prefix) message = "7F22: " + message;
  if (header == 0x7015) lastTrvHeader = 0x7015;
  return message;
}

}  // namespace vq

// The source's watch over the flow of measurements against the card's time stamps:
// measurements counted per stamp period, compared with what the measurement
// interval promises, reported as 7F22 messages when they disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vq {

// Expected counts per interval index (0..13): up to the threshold the number of
// measurements per stamp, above it the number of stamps per measurement.
int ExpectedPer100msStamp(int intervalIndex);
int ExpectedPerSecondStamp(int intervalIndex);

class TDataFlowChecks {
 public:
  using LogFn = std::function<void(const std::string& text, bool isError)>;

  // A time-stamp report (7015 or 7016) arrived.
  void OnTimestamp();
  // A measurement report arrived. False when it falls into the data the card repeats
  // after a reconnection and is not to be delivered; endedIgnoring tells that it was
  // the last such one.
  bool OnMeasurement(bool& endedIgnoring);
  void OnMeasurement() {
    bool ended = false;
    OnMeasurement(ended);
  }
  // 7114/7115 at the last received second: the measurements of the current period are
  // repeated by the card and will be skipped. Returns how many.
  int StartIgnoring(bool restoreFromReset);
  // ResetTimestampDataCounter.
  void Reset();
  // The receive buffer was cleared: the current period's count is remembered and restarted.
  void OnBufferCleared();
  void ResetCounters() {
    dataPerSecondCounter = 0;
    ignoreDataPerSecondCounter = 0;
  }

  // CheckDataPerSecondCounter. header: the code of the report just read (FHeader);
  // dataHeader: the last measurement header (0x10000 = none); lastTrvHeader is
  // updated as the check prescribes. Returns the message (empty when all is well).
  std::string Check(std::uint32_t header, std::uint32_t dataHeader, std::uint32_t& lastTrvHeader,
                    bool loopForEverFile, bool prefix, char decimalSeparator, const LogFn& log);

  bool FFirstDataReceived = false;
  bool FFirstTimestampReceived = false;
  int FTimestampCounter = 0;
  int dataPerSecondCounter = 0;
  int dataPerSecondCounter_copy = 0;
  int dataPerSecondCounterReset = 0;
  int ignoreDataPerSecondCounter = 0;
  bool FFirstCheckDataPerSecondCounter = true;
};

}  // namespace vq

// The stream of transmit reports a ptESP card sends, whatever carries it (serial line, USB,
// network): cutting the bytes into reports, skipping damage, asking the card to repeat from
// the resumption address after a loss, dropping the repeats of reports already delivered,
// and the command confirmations the reports carry. The transport reads and writes; this
// class only says how many bytes it wants, what to queue and what to deliver.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/base_device.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq {

// Whether data or the line were lost and the card is to resume. Shared by the stream, the
// transport's line handling and the caller's thread, so both flags are atomics.
class TVQ_ConnectionRecovery {
 public:
  static constexpr const char* kInterruptedText = "Data transfer interrupted. Please check connection cable";
  static constexpr const char* kRecoveredText = "Data transmission recovered";

  explicit TVQ_ConnectionRecovery(TVQ_BaseDevice& device) : FDevice(device) {}

  bool Needed() const { return FNeeded; }
  // Data or the line lost: the interruption error, and the resumption request is due again.
  void Start();
  // The stream goes on: the recovery notice for the caller.
  void Finish();
  // The interruption error only (the line is still gone).
  void ReportInterrupted() { FDevice.SetError(VQ_Err_DataTransferInterrupted, kInterruptedText); }
  // A timeout: recovering from here on, without a new error (the caller chooses it).
  void MarkNeeded() { FNeeded = true; }
  bool RequestQueued() const { return FRequestQueued; }
  void SetRequestQueued(bool Value) { FRequestQueued = Value; }
  void Reset();

 private:
  TVQ_BaseDevice& FDevice;
  std::atomic<bool> FNeeded{false};
  std::atomic<bool> FRequestQueued{false};
};

// Where the stream's resumption request goes: before every other queued command, as the
// card must repeat the lost data first. False when it cannot be queued now.
class TVQ_ESPRequestQueue {
 public:
  virtual ~TVQ_ESPRequestQueue() = default;
  virtual bool QueueFirst(const std::string& command) = 0;
};

// The command confirmations a ptESP card's reports carry, for one device on any transport:
// what a written command makes the device wait for, and which report ends that wait.
class TVQ_ESPConfirmations {
 public:
  TVQ_ESPConfirmations(TVQ_BaseDevice& device, int logId, std::string logTag)
      : FDevice(device), FLogId(logId), FLogTag(std::move(logTag)) {}
  // A command went out: what the card will confirm. True for a reset command.
  bool CommandWritten(const std::string& command);
  // A delivered report, after the transport stored it: the confirmations it carries.
  void Confirm(const TTransmitReportHeader& h);

 private:
  void MatchConfirmation(std::uint16_t oldHeader, std::uint16_t newHeader);

  TVQ_BaseDevice& FDevice;
  const int FLogId;
  const std::string FLogTag;
};

// Threads: the transport's reader thread; the caller's thread only while no reader runs
// (open, detection, restart after a reset). The recovery flags it shares are atomics.
class TVQ_ESPStream {
 public:
  // A complete report taken from the stream.
  struct TReport {
    std::string Bytes;
    TTransmitReportHeader Header;
    bool Deliver = false;  // false: damaged, a repeat, or not the one the recovery waits for
  };

  // addressMask: the bits of the buffer address this transport's card counts with.
  // logTag prefixes the lines in the device's log (logId).
  TVQ_ESPStream(TVQ_BaseDevice& device, TVQ_ConnectionRecovery& recovery, TVQ_ESPRequestQueue& queue, int logId,
                std::string logTag, std::uint32_t addressMask);

  // ---- connection ----
  // A new connection: no bytes, no report seen yet.
  void Reset();
  // The first bytes, starting at a magic.
  void Begin(std::string bytes) { FPending = std::move(bytes); }
  // A restarted card sends from its beginning: bytes before its first report are no loss.
  void ExpectFirstReport() { FFirstReport = true; }
  // A new reader: no repeats are expected for an earlier request.
  void ForgetRepeats();
  const std::string& Pending() const { return FPending; }

  // ---- bytes in ----
  bool HasHeader() const { return FPending.size() >= kTransmitHeaderSize; }
  // Bytes that complete the header, then the report; 0 once the report is complete.
  std::size_t Missing() const;
  void Append(std::string_view bytes) { FPending.append(bytes); }
  // The read came back empty: a partial report is dropped.
  void NothingRead();
  // With a complete header: false when it is damaged. Its bytes up to the next possible
  // report are skipped, and after the first report that is a loss to recover.
  bool CheckHeader();
  // With a complete report (Missing() == 0): takes it from the front.
  TReport TakeReport();
  // A timeout right after a recovery is the card catching up, not a loss; true once.
  bool TakeTimeoutGrace() { return FTimeoutGrace.exchange(false); }

  // ---- confirmations ----
  // A command went out: what the card will confirm. True for a reset command.
  bool CommandWritten(const std::string& command) { return FConfirmations.CommandWritten(command); }
  // A delivered report, after the transport stored it: the confirmations it carries.
  void Confirm(const TTransmitReportHeader& h) { FConfirmations.Confirm(h); }

 private:
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  void LogSkipped(std::string_view bytes) const;
  void QueueResumption();
  void StartRecovery();
  bool IsRepeat(std::uint32_t address);
  void CountDelivered(const TTransmitReportHeader& h);

  TVQ_BaseDevice& FDevice;
  TVQ_ConnectionRecovery& FRecovery;
  TVQ_ESPRequestQueue& FQueue;
  const int FLogId;
  const std::string FLogTag;
  const std::uint32_t FAddressMask;
  TVQ_ESPConfirmations FConfirmations;
  std::string FPending;  // read but not yet taken
  bool FFirstReport = true;
  std::atomic<bool> FTimeoutGrace{false};
  // After a resumption request the card may repeat reports that were delivered already: the
  // report at the requested address can still arrive intact, or the card can be repeating
  // for an earlier request. While this many words of new reports have not yet passed since
  // the last request, a report that lies behind the expected address is such a repeat and is
  // not delivered a second time.
  std::int64_t FRepeatGuardWords = 0;
  std::uint32_t FRepeatsSkipped = 0;
};

}  // namespace vq

// What a network card sends on its data connection, turned into the device's receive and
// tools buffers: the peer type from the first recognisable bytes, then CDC header blocks of a
// ptColdfire card or transmit reports of a ptESP card. A read may end anywhere: the tail of
// a block or report is kept and completed by the next read of the same connection. Damage is
// skipped up to the next block or report, a block or report the card sends again is dropped,
// so that neither a loss nor a repetition reaches the reader.
//
// Threads: Feed and Connected run on the data server's data thread only; the flags the
// caller's thread sets (ignore until interrupted, connected users awaited, continuity check)
// and the receive times it reads are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/esp_router.hpp"
#include "device/esp_stream.hpp"
#include "protocol/cdc_header.hpp"

namespace vq {

class TVQ_NetworkDevice;

class TVQ_NetworkStream {
 public:
  // A data area this large is no block of a card: the sizes come from the wire.
  static constexpr std::uint32_t kMaxBlockSize = 512 * 1024;
  static constexpr std::uint32_t kAddressMask = kTransmitPtrMaskSerial;
  static constexpr const char* kReadErrorText = "Read error on Network. Data lost!";

  TVQ_NetworkStream(TVQ_NetworkDevice& device, int logId);

  // A new open: the card is learnt again.
  void ResetForOpen();
  // A new data connection: nothing of the old one prefixes it.
  void Connected();
  void Feed(std::string_view bytes);

  TVQ_ESPRouter& Router() { return FRouter; }
  TVQ_ESPConfirmations& Confirmations() { return FConfirmations; }
  bool IgnoreUntilInterrupted() const { return FIgnoreDataUntilStreamInterrupted; }
  void SetIgnoreUntilInterrupted(bool Value) { FIgnoreDataUntilStreamInterrupted = Value; }
  void ConnectedUsersRequested() {
    FReadConnectedUsers = true;
    FRouter.ConnectedUsersRequested();
  }
  // The next block must continue the stream where the last one ended.
  void CheckContinuity() { FCheckContinuity = true; }
  void NoContinuityCheck() { FCheckContinuity = false; }
  bool FirstReceive() const { return FFirstReceive; }
  // Tick of the last data taken; 0 before any.
  std::uint32_t LastReceiveMs() const { return FLastReceiveMs; }
  void SetLastReceiveNow();
  // As if the card had been silent longer than the receive time-out.
  void ExpireLastReceive(std::uint32_t timeoutMs);
  std::int64_t UnprocessedBytes() const { return FUnprocessedBytes; }

 private:
  void DetectPeer();
  void ColdfireBlocks();
  bool ColdfireBlock(const TCDCHeader& h);
  void EspReports();
  void Received();
  void Write(std::string_view bytes, bool insertFront = false);

  TVQ_NetworkDevice& FDevice;
  const int FLogId;
  TVQ_ESPRouter FRouter;
  TVQ_ESPConfirmations FConfirmations;

  // Data thread only.
  std::string FPending;  // read but not yet taken: the tail of a block or report
  std::optional<TCDCHeader> FLastBlock;
  std::optional<std::uint32_t> FExpectedPtr;
  bool FFormatError = false;

  std::atomic<bool> FFirstReceive{true};
  std::atomic<bool> FIgnoreDataUntilStreamInterrupted{false};
  std::atomic<bool> FReadConnectedUsers{false};
  std::atomic<bool> FCheckContinuity{false};
  std::atomic<std::uint32_t> FLastReceiveMs{0};
  std::atomic<std::int64_t> FUnprocessedBytes{0};
};

}  // namespace vq

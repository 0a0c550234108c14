// The byte queue between a transport's reader thread, which writes what the card sends,
// and the caller's thread, which peeks at queued bytes to cut out reports and then
// confirms what it used.
//
// Besides queueing it carries three pieces of protocol state:
// - the "buffer cleared" flag: once queued data was thrown away (or must be ignored),
//   every peek returns nothing until the reader has read the flag, so the reader can
//   never splice old and new bytes into one report;
// - frame insertion: a frame the library makes itself (7021, 7F21) is queued between
//   complete frames, never inside a frame that is still arriving;
// - fill statistics with high-water marks and overflow counts.
//
// Storage is allocated once; indexes wrap by masking, so the size is a power of two.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/buffer_statistics.hpp"
#include "foundation/datetime.hpp"
#include "platform/event.hpp"

namespace vq {

class TCircularBuffer {
 public:
  // aSize is rounded up to a power of two. aReceiveEvent may be null and is not owned.
  TCircularBuffer(int logID, platform::Event* aReceiveEvent, std::uint32_t aSize, bool syncNeeded);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // All-or-nothing: true when every byte was queued, false (nothing queued) when they do not fit.
  bool Write(std::span<const std::uint8_t> content);
  bool WriteAnsiString(std::string_view content);
  // len bytes of content from the 1-based offset on; a range reaching outside content is
  // clipped to the bytes that exist.
  bool WriteAnsiString(std::string_view content, std::int64_t offset, std::int64_t len);
  // Queues a complete report frame so that it does not split a partly received frame.
  bool InsertAnsiString(std::string_view content);

  // Peeks return nothing while BufferCleared is set or fewer than len bytes are queued.
  bool PeekChar(std::uint8_t& Zeichen);
  std::vector<std::uint8_t> PeekData(std::uint32_t len);
  std::string PeekAnsiString(std::uint32_t len);
  // Copies dest.size() bytes without allocating; false under the same conditions as PeekData.
  bool PeekInto(std::span<std::uint8_t> dest);
  // Copies dest.size() bytes when that many are queued and no discontinuity waits to be
  // learned; otherwise false with nothing touched (no log, no event reset), so that the
  // caller can still go through the full peek and see exactly what it would have seen.
  bool TryPeekQueued(std::span<std::uint8_t> dest);
  // Consumes len bytes; false (nothing consumed) when fewer are queued, or while BufferCleared
  // is set: the bytes peeked were cleared since (peeks find nothing while it is set), and
  // consuming would take bytes written after the clear instead.
  bool ConfirmPeekedData(std::uint32_t len);
  // Hands the queued bytes (at most `limit`) to `scan` as one contiguous span and consumes as
  // many as it returns, all under one lock, so a reader cutting reports out of the stream
  // neither copies nor allocates. Only bytes that wrap around the end of the storage are
  // copied, into `scratch`. `scan` must not call back into this buffer. Nothing is handed
  // over (0 returned) while BufferCleared is set or nothing is queued.
  template <class Scan>
  std::size_t ScanQueued(std::size_t limit, std::vector<std::uint8_t>& scratch, Scan&& scan);
  // ScanQueued for a reader that would first have peeked `least` bytes: it runs only when
  // TryPeekQueued would have found them, and is otherwise false with nothing touched.
  template <class Scan>
  bool TryScanQueued(std::size_t least, std::size_t limit, std::vector<std::uint8_t>& scratch, Scan&& scan);
  // Peek and confirm as one step.
  std::vector<std::uint8_t> Read(std::uint32_t len);
  std::string ReadAnsiString(std::uint32_t len);
  bool ReadInto(std::span<std::uint8_t> dest);

  void Clear();
  // Counts an overflow, then clears. Writers call it after a refused write and write again.
  void BufferOverflow();
  void SetReceivedDataIgnored();
  // The stream has no frame end bytes: insertion then simply appends.
  void SetNoEOL();

  std::int32_t Amount() const;
  std::int32_t HighAmount() const;
  std::int32_t AvailableSpace() const;
  void GetAmounts(std::int32_t& amount, std::int32_t& highAmount) const;
  std::uint32_t BufferSize() const { return FBufferSize; }
  // Returns the flag and resets it: the reader learns of a discontinuity exactly once.
  bool BufferCleared();
  // Whether a clear is still to be learned by the reader, without learning it.
  bool ClearUnread() const { return FBufferCleared.load(std::memory_order_acquire); }
  bool DoResetEvent() const;
  void SetDoResetEvent(bool value);
  // Time of the last successful write; 0 when nothing was written yet.
  TDateTime ReceivedTime() const;
  platform::Event* ReceiveEvent() const { return FReceiveEvent; }
  TBufferStatistics Statistics() const;
  // The statistics' reader acknowledges a changed all-time high.
  void ResetAllTimeChanged();
  // Bytes of inserted frames still waiting for the end of a partly received frame.
  std::size_t PendingInsertSize() const;
  bool NoEOL() const;

 private:
  using Clock = std::chrono::steady_clock;

  std::unique_lock<std::recursive_mutex> Lock() const;
  // The helpers below expect the lock to be held.
  bool WriteAnsiIntern(const std::uint8_t* data, std::uint32_t len);
  void CopyIn(const std::uint8_t* data, std::uint32_t len);
  void CopyOut(std::uint32_t from, std::uint8_t* dest, std::uint32_t len) const;
  void Committed();
  bool CanPeek(std::uint32_t len, const char* logText);
  void Consume(std::uint32_t len);
  std::uint32_t AmountU() const { return static_cast<std::uint32_t>(FStatistics.FAmount); }
  bool WriteWithPending(const std::uint8_t* data, std::uint32_t len);
  bool InsertIntern(const std::uint8_t* data, std::uint32_t len);
  template <class Scan>
  std::size_t ScanLocked(std::size_t limit, std::vector<std::uint8_t>& scratch, Scan& scan);

  const int FLogId;
  const std::uint32_t FBufferSize;
  const std::uint32_t FBufferSizeMask;
  std::unique_ptr<std::uint8_t[]> FBuffer;
  const bool FSyncNeeded;
  // Guards every field below when FSyncNeeded; re-entrant so that Read holds it across
  // peek and confirm and InsertAnsiString across its search and rewrites.
  mutable std::recursive_mutex FLockObj;
  std::uint32_t FReadIndex = 0;
  std::uint32_t FWriteIndex = 0;
  // Written under FLockObj; atomic so that BufferCleared can see "not set", the usual
  // answer asked for every report, without taking the lock.
  std::atomic<bool> FBufferCleared{false};
  std::int64_t FBFBDindex = -1;
  bool FNoEOL = false;
  std::string FToBeInsertedData;
  platform::Event* const FReceiveEvent;
  // Kept as a monotonic instant and turned into a date-time only when asked for, so that
  // a write does not pay for a local-time conversion.
  Clock::time_point FReceivedTime{};
  bool FReceivedOnce = false;
  bool FDoResetEvent = true;
  TBufferStatistics FStatistics;
};

template <class Scan>
std::size_t TCircularBuffer::ScanQueued(std::size_t limit, std::vector<std::uint8_t>& scratch, Scan&& scan) {
  auto lock = Lock();
  if (!CanPeek(1, "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared")) return 0;
  return ScanLocked(limit, scratch, scan);
}

template <class Scan>
bool TCircularBuffer::TryScanQueued(std::size_t least, std::size_t limit, std::vector<std::uint8_t>& scratch,
                                    Scan&& scan) {
  auto lock = Lock();
  if (FBufferCleared.load(std::memory_order_relaxed) || least == 0 || least > AmountU()) return false;
  ScanLocked(limit, scratch, scan);
  return true;
}

template <class Scan>
std::size_t TCircularBuffer::ScanLocked(std::size_t limit, std::vector<std::uint8_t>& scratch, Scan& scan) {
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(limit, AmountU()));
  std::span<const std::uint8_t> view;
  if (len <= FBufferSize - FReadIndex) {
    view = {&FBuffer[FReadIndex], len};
  } else {
    scratch.resize(len);
    CopyOut(FReadIndex, scratch.data(), len);
    view = scratch;
  }
  const std::size_t used = std::min<std::size_t>(scan(view), len);
  if (used > 0) Consume(static_cast<std::uint32_t>(used));
  return used;
}

}  // namespace vq

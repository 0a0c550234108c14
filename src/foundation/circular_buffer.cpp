/*
 * A byte ring buffer whose size is a power of two, guarded by a recursive mutex when syncNeeded is
 * set. Writers copy in at FWriteIndex, update the statistics and then set the receive event.
 * Readers peek from FReadIndex, and Consume advances it. Frames the library inserts go after the
 * last queued end byte, so a partly received frame is never split; while no end byte is queued
 * they wait in FToBeInsertedData. Clear and SetReceivedDataIgnored raise FBufferCleared, which
 * makes every peek fail until BufferCleared reads and resets it.
 */
#include "foundation/circular_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"

namespace vq {

namespace {

// The two byte values treated as the end of a frame by the insert and pending-frame logic.
constexpr std::uint8_t kEndBD = 0xBD;
constexpr std::uint8_t kEndBF = 0xBF;

inline bool IsEndByte(std::uint8_t b) { return b == kEndBD || b == kEndBF; }

// Indices wrap with a mask, so the size is rounded up to a power of two: 0 becomes 1 and 1000
// becomes 1024. Anything above 2^31, the largest power of two in 32 bits, is capped there.
std::uint32_t RoundedSize(std::uint32_t size) {
  constexpr std::uint32_t kLargest = 0x80000000u;
  if (size > kLargest) return kLargest;
  return std::bit_ceil(std::max<std::uint32_t>(size, 1));
}

const std::uint8_t* BytesOf(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// The mask is derived from the rounded size: 1024 gives 1023. The storage is allocated once and
// never resized.
TCircularBuffer::TCircularBuffer(int logID, platform::Event* aReceiveEvent, std::uint32_t aSize,
                                 bool syncNeeded)
    : FLogId(logID),
      FBufferSize(RoundedSize(aSize)),
      FBufferSizeMask(FBufferSize - 1),
      FBuffer(new std::uint8_t[FBufferSize]),
      FSyncNeeded(syncNeeded),
      FReceiveEvent(aReceiveEvent) {
  log::Info(FLogId, "CircularBuffer.Create BufferSize=" + std::to_string(FBufferSize) + "=0x" +
                        IntToHex(FBufferSize, 8));
}

// Returns an empty lock when synchronisation is off, so every method can write the same line. The
// mutex is recursive because locked methods call other locked ones: Read calls PeekData and
// BufferOverflow calls Clear.
std::unique_lock<std::recursive_mutex> TCircularBuffer::Lock() const {
  return FSyncNeeded ? std::unique_lock<std::recursive_mutex>(FLockObj)
                     : std::unique_lock<std::recursive_mutex>();
}

// ---- writing ----

void TCircularBuffer::CopyIn(const std::uint8_t* data, std::uint32_t len) {
  // Copies in two parts across the physical end. With size 8, write index 6 and len 5, two bytes
  // go to 6..7 and three to 0..2, leaving the index at 3. Callers check capacity first.
  const std::uint32_t first = std::min(len, FBufferSize - FWriteIndex);
  std::memcpy(&FBuffer[FWriteIndex], data, first);
  if (len > first) std::memcpy(&FBuffer[0], data + first, len - first);
  FWriteIndex = (FWriteIndex + len) & FBufferSizeMask;
}

// Publishes bytes already copied in. The event is set last and under the lock (where the
// buffer has one), so a reader woken by it always finds the data, and a reader that reset it
// after finding too little cannot miss this write.
void TCircularBuffer::Committed() {
  // The steady time and FReceivedOnce let ReceivedTime return 0 before the first write and a date
  // afterwards.
  FReceivedTime = Clock::now();
  FReceivedOnce = true;
  if (FReceiveEvent != nullptr) FReceiveEvent->Set();
}

bool TCircularBuffer::WriteAnsiIntern(const std::uint8_t* data, std::uint32_t len) {
  // The sum is widened to 64 bits so it cannot wrap. A write that does not fit completely is
  // refused, never cut.
  if (static_cast<std::uint64_t>(len) + AmountU() > FBufferSize) return false;
  // An empty write changes nothing and sets no event.
  if (len == 0) return true;
  CopyIn(data, len);
  FStatistics.SetAmount(static_cast<std::int32_t>(AmountU() + len));
  Committed();
  return true;
}

// A frame made by the library waits in FToBeInsertedData until the partly received frame
// it would have split is complete; the write that brings that frame's end byte places it.
bool TCircularBuffer::WriteWithPending(const std::uint8_t* data, std::uint32_t len) {
  if (FToBeInsertedData.empty()) return WriteAnsiIntern(data, len);
  const auto pendingLen = static_cast<std::uint32_t>(FToBeInsertedData.size());
  // With nothing queued, no frame can be partly received, so the waiting frame goes first and the
  // new bytes follow.
  if (AmountU() == 0) {
    if (!WriteAnsiIntern(BytesOf(FToBeInsertedData), pendingLen)) return false;
    FToBeInsertedData.clear();
    return WriteAnsiIntern(data, len);
  }
  // The first end byte in the incoming data completes the partly received frame. Without one, the
  // data queues normally and the frame keeps waiting.
  const std::uint8_t* end = std::find_if(data, data + len, IsEndByte);
  if (end == data + len) return WriteAnsiIntern(data, len);
  // Room is checked for both parts at once, so the waiting frame is never placed only partly.
  if (static_cast<std::uint64_t>(len) + pendingLen + AmountU() > FBufferSize) return false;
  // Data A B end C with pending P Q gives head 3, and the ring receives A B end P Q C.
  const auto head = static_cast<std::uint32_t>(end - data) + 1;
  CopyIn(data, head);
  CopyIn(BytesOf(FToBeInsertedData), pendingLen);
  CopyIn(data + head, len - head);
  FToBeInsertedData.clear();
  FStatistics.SetAmount(static_cast<std::int32_t>(AmountU() + len + pendingLen));
  Committed();
  return true;
}

bool TCircularBuffer::Write(std::span<const std::uint8_t> content) {
  // An oversized write is refused before locking; this check also keeps the uint32 cast exact.
  if (content.size() > FBufferSize) return false;
  auto lock = Lock();
  return WriteWithPending(content.data(), static_cast<std::uint32_t>(content.size()));
}

bool TCircularBuffer::WriteAnsiString(std::string_view content) {
  return WriteAnsiString(content, 1, static_cast<std::int64_t>(content.size()));
}

bool TCircularBuffer::WriteAnsiString(std::string_view content, std::int64_t offset, std::int64_t len) {
  // A range outside the string must never read foreign memory; only existing bytes are written.
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  // Offset is 1-based and clamped. For a 10-byte string, offset 8 and len 5 give start 7 and count
  // 3. Offset 0 acts like offset 1.
  const std::int64_t start = std::clamp<std::int64_t>(offset - 1, 0, size);
  const std::int64_t count = std::clamp<std::int64_t>(len, 0, size - start);
  if (count > static_cast<std::int64_t>(FBufferSize)) return false;
  // A failure is logged under the buffer's log id and rethrown unchanged.
  try {
    auto lock = Lock();
    return WriteWithPending(BytesOf(content) + start, static_cast<std::uint32_t>(count));
  } catch (const std::exception& e) {
    log::Exception(FLogId, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

// Without FNoEOL and with bytes queued, the frame goes right after the newest end byte, and the
// bytes that followed that byte are moved behind it.
bool TCircularBuffer::InsertIntern(const std::uint8_t* data, std::uint32_t len) {
  const std::uint32_t amount = AmountU();
  if (static_cast<std::uint64_t>(len) + amount > FBufferSize) return false;
  // FNoEOL turns every insert into a plain append.
  if (amount == 0 || FNoEOL) {
    if (FNoEOL || FToBeInsertedData.empty()) return WriteAnsiIntern(data, len);
    // Frames still waiting were made earlier: keep them in front of this one.
    const auto pendingLen = static_cast<std::uint32_t>(FToBeInsertedData.size());
    // Here the queue is empty, so only the waiting frames and the new one must fit together.
    if (static_cast<std::uint64_t>(len) + pendingLen > FBufferSize) return false;
    CopyIn(BytesOf(FToBeInsertedData), pendingLen);
    CopyIn(data, len);
    FToBeInsertedData.clear();
    FStatistics.SetAmount(static_cast<std::int32_t>(pendingLen + len));
    Committed();
    return true;
  }
  FBFBDindex = -1;
  std::uint32_t back = 1;  // distance of the candidate byte from the write index
  // Scans backwards from the newest byte over queued bytes only, stopping at the first end byte
  // found.
  for (; back <= amount; ++back) {
    // Unsigned subtraction wraps and the mask brings it back into range: write index 1, back 3 and
    // size 8 give index 6.
    const std::uint32_t index = (FWriteIndex - back) & FBufferSizeMask;
    if (IsEndByte(FBuffer[index])) {
      FBFBDindex = index;
      break;
    }
  }
  if (FBFBDindex < 0) {
    // Only the beginning of one frame is queued: wait for its end.
    FToBeInsertedData.append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  // The newest byte ends a frame, so nothing is partly received and the frame is simply appended.
  if (back == 1) return WriteAnsiIntern(data, len);
  // Take the beginning of the next frame out, put the new frame in, and the beginning back.
  const std::uint32_t tailLen = back - 1;
  std::string tail(tailLen, '\0');
  // The write index is moved back to just after the end byte, and the tailLen bytes that followed
  // are saved in tail before being overwritten.
  FWriteIndex = (static_cast<std::uint32_t>(FBFBDindex) + 1) & FBufferSizeMask;
  CopyOut(FWriteIndex, reinterpret_cast<std::uint8_t*>(tail.data()), tailLen);
  // The amount is first lowered by the tail, then set to the old amount plus len once the frame
  // and the tail are back in.
  FStatistics.SetAmount(static_cast<std::int32_t>(amount - tailLen));
  CopyIn(data, len);
  CopyIn(BytesOf(tail), tailLen);
  FStatistics.SetAmount(static_cast<std::int32_t>(amount + len));
  Committed();
  return true;
}

bool TCircularBuffer::InsertAnsiString(std::string_view content) {
  if (content.size() > FBufferSize) return false;
  try {
    auto lock = Lock();
    return InsertIntern(BytesOf(content), static_cast<std::uint32_t>(content.size()));
  } catch (const std::exception& e) {
    log::Exception(FLogId, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

// ---- reading ----

void TCircularBuffer::CopyOut(std::uint32_t from, std::uint8_t* dest, std::uint32_t len) const {
  // The reading mirror of CopyIn, wrapping at the physical end. The caller must ensure len bytes
  // are queued.
  const std::uint32_t first = std::min(len, FBufferSize - from);
  std::memcpy(dest, &FBuffer[from], first);
  if (len > first) std::memcpy(dest + first, &FBuffer[0], len - first);
}

// While FBufferCleared is set, any length logs and fails. Otherwise a zero length fails without
// touching the event. Both the cleared case and a length longer than the queue reset the event
// when FDoResetEvent is set.
bool TCircularBuffer::CanPeek(std::uint32_t len, const char* logText) {
  if (FBufferCleared) {
    log::Info(FLogId, logText);
  } else if (len == 0) {
    return false;
  } else if (len <= AmountU()) {
    return true;
  }
  // A waiting reader must sleep until the next write instead of spinning on a set event.
  if (FDoResetEvent && FReceiveEvent != nullptr) FReceiveEvent->Reset();
  return false;
}

// The caller must have checked that len bytes are queued; the amount is lowered by exactly that
// much.
void TCircularBuffer::Consume(std::uint32_t len) {
  FReadIndex = (FReadIndex + len) & FBufferSizeMask;
  FStatistics.SetAmount(static_cast<std::int32_t>(AmountU() - len));
}

bool TCircularBuffer::PeekChar(std::uint8_t& Zeichen) {
  auto lock = Lock();
  if (!CanPeek(1, "CircularBuffer.PeekChar nichts liefern, BufferCleared")) return false;
  Zeichen = FBuffer[FReadIndex];
  return true;
}

std::vector<std::uint8_t> TCircularBuffer::PeekData(std::uint32_t len) {
  auto lock = Lock();
  if (!CanPeek(len, "CircularBuffer.PeekData nichts liefern, BufferCleared")) return {};
  std::vector<std::uint8_t> out(len);
  CopyOut(FReadIndex, out.data(), len);
  return out;
}

std::string TCircularBuffer::PeekAnsiString(std::uint32_t len) {
  auto lock = Lock();
  if (!CanPeek(len, "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared")) return {};
  std::string out(len, '\0');
  CopyOut(FReadIndex, reinterpret_cast<std::uint8_t*>(out.data()), len);
  return out;
}

bool TCircularBuffer::PeekInto(std::span<std::uint8_t> dest) {
  auto lock = Lock();
  // The cap of FBufferSize + 1 keeps the cast from wrapping. Since the queue never holds more than
  // FBufferSize bytes, such a span still fails in CanPeek.
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(dest.size(), FBufferSize + 1ull));
  if (!CanPeek(len, "CircularBuffer.PeekData nichts liefern, BufferCleared")) return false;
  CopyOut(FReadIndex, dest.data(), len);
  return true;
}

// Unlike PeekInto, this logs nothing and never resets the event. A cleared buffer, an empty span
// or one longer than the queue returns false.
bool TCircularBuffer::TryPeekQueued(std::span<std::uint8_t> dest) {
  auto lock = Lock();
  if (FBufferCleared.load(std::memory_order_relaxed) || dest.empty() || dest.size() > AmountU()) return false;
  CopyOut(FReadIndex, dest.data(), static_cast<std::uint32_t>(dest.size()));
  return true;
}

// Consumes bytes peeked earlier. It fails when fewer are queued or the buffer was cleared in the
// meantime.
bool TCircularBuffer::ConfirmPeekedData(std::uint32_t len) {
  auto lock = Lock();
  if (len > AmountU() || FBufferCleared.load(std::memory_order_relaxed)) return false;
  Consume(len);
  return true;
}

std::vector<std::uint8_t> TCircularBuffer::Read(std::uint32_t len) {
  auto lock = Lock();
  // A zero length always makes PeekData return empty, so an empty result means nothing is
  // consumed.
  auto out = PeekData(len);
  if (!out.empty()) Consume(len);
  return out;
}

std::string TCircularBuffer::ReadAnsiString(std::uint32_t len) {
  auto lock = Lock();
  auto out = PeekAnsiString(len);
  if (!out.empty()) Consume(len);
  return out;
}

bool TCircularBuffer::ReadInto(std::span<std::uint8_t> dest) {
  auto lock = Lock();
  if (!PeekInto(dest)) return false;
  Consume(static_cast<std::uint32_t>(dest.size()));
  return true;
}

// ---- state ----

void TCircularBuffer::Clear() {
  // Both indices and the amount return to zero. FBufferCleared is raised only when queued bytes
  // were dropped, and BufferCleared is how a reader learns of that loss.
  auto lock = Lock();
  FReadIndex = 0;
  FWriteIndex = 0;
  if (AmountU() > 0) {
    FBufferCleared = true;
    log::Info(FLogId, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    log::Info(FLogId, "CircularBuffer.Clear: without set BufferCleared");
  }
  FStatistics.SetAmount(0);
  FBFBDindex = -1;
  if (FDoResetEvent && FReceiveEvent != nullptr) FReceiveEvent->Reset();
}

void TCircularBuffer::BufferOverflow() {
  auto lock = Lock();
  // The overflow is counted first, which zeroes the all-time high; then all queued bytes are
  // dropped.
  FStatistics.AddOverflow();
  Clear();
}

void TCircularBuffer::SetReceivedDataIgnored() {
  auto lock = Lock();
  if (!FBufferCleared) log::Info(FLogId, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  // The queued bytes stay in place, but peeks fail until BufferCleared is called.
  FBufferCleared = true;
}

void TCircularBuffer::SetNoEOL() {
  auto lock = Lock();
  FNoEOL = true;
  log::Info(FLogId, "CircularBuffer.SetNoEOL");
}

std::int32_t TCircularBuffer::Amount() const {
  auto lock = Lock();
  return FStatistics.FAmount;
}

std::int32_t TCircularBuffer::HighAmount() const {
  auto lock = Lock();
  return FStatistics.FHighAmount;
}

// Free space is the buffer size minus the queued amount.
std::int32_t TCircularBuffer::AvailableSpace() const {
  auto lock = Lock();
  return static_cast<std::int32_t>(FBufferSize - AmountU());
}

void TCircularBuffer::GetAmounts(std::int32_t& amount, std::int32_t& highAmount) const {
  auto lock = Lock();
  amount = FStatistics.FAmount;
  highAmount = FStatistics.FHighAmount;
}

bool TCircularBuffer::BufferCleared() {
  // A flag set just after this look is learned by the next call, as it would be had the
  // lock been taken a moment earlier.
  if (!FBufferCleared.load(std::memory_order_acquire)) return false;
  auto lock = Lock();
  // The exchange lets exactly one caller see true for each raising of the flag. The unlocked
  // acquire load skips the lock while the flag is not set.
  return FBufferCleared.exchange(false);
}

bool TCircularBuffer::DoResetEvent() const {
  auto lock = Lock();
  return FDoResetEvent;
}

void TCircularBuffer::SetDoResetEvent(bool value) {
  auto lock = Lock();
  FDoResetEvent = value;
}

TDateTime TCircularBuffer::ReceivedTime() const {
  auto lock = Lock();
  if (!FReceivedOnce) return 0;
  using Days = std::chrono::duration<double, std::ratio<86400>>;
  // TDateTime is counted in days here, so the elapsed steady time is converted to days and
  // subtracted from now: six hours ago subtracts 0.25.
  return Now() - std::chrono::duration_cast<Days>(Clock::now() - FReceivedTime).count();
}

TBufferStatistics TCircularBuffer::Statistics() const {
  auto lock = Lock();
  return FStatistics;
}

void TCircularBuffer::ResetAllTimeChanged() {
  auto lock = Lock();
  // Acknowledges the flag that SetAmount and AddOverflow raise whenever the all-time high changes.
  FStatistics.FAllTimeChanged = false;
}

std::size_t TCircularBuffer::PendingInsertSize() const {
  auto lock = Lock();
  return FToBeInsertedData.size();
}

bool TCircularBuffer::NoEOL() const {
  auto lock = Lock();
  return FNoEOL;
}

}  // namespace vq

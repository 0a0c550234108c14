/*
 * Runs one thread per HID card that alternates between writing one queued command chunk and
 * reading one logical report into the owner's receive buffer. Callers queue whole commands as
 * chunks under FLock. The thread copies the front chunk, writes it with the lock released, and
 * pops it only if DeleteCommands did not change FQueueEpoch in the meantime. A failed read parks
 * the thread in WaitForResume until WriteCommand queues something or Terminate ends it. Shutdown
 * is Terminate then Join; the destructor does both while the thread is still joinable.
 */
#include "transport/hid/hid_thread.hpp"

#include "foundation/logger.hpp"
#include "platform/thread_join.hpp"
#include "transport/hid/hid_device.hpp"
#include "transport/hid/hid_reports.hpp"

namespace vq {

namespace {
// Only reached when the thread is stuck in a port operation that its port's own time-outs
// have not ended.
constexpr std::uint32_t kJoinWaitMs = 5000;
}  // namespace

THIDThread::THIDThread(TVQ_HidDevice& owner, std::size_t chunkLength) : FOwner(owner), FChunkLength(chunkLength) {}

THIDThread::~THIDThread() {
  // A thread never started, or already joined, needs no ending.
  if (!FThread.joinable()) return;
  Terminate();
  Join();
}

void THIDThread::Start() { FThread = std::thread([this] { Execute(); }); }

void THIDThread::Join() {
  if (FThread.joinable() && !platform::EndStoppedThread(FThread, FFinished, kJoinWaitMs))
    log::Error(FOwner.LogId(), "THIDThread did not end in time");
}

bool THIDThread::WriteCommand(const std::string& command) {
  const std::vector<std::string> chunks = HidCommandChunks(command, FChunkLength);
  if (chunks.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Only chunk 0 is marked First, because byte 0 of the entry is the length byte and byte 1 the
    // command byte. For example, a 10-byte command with chunk length 8 becomes 11 bytes padded to
    // 16, giving two chunks of which only the first is First.
    for (std::size_t i = 0; i < chunks.size(); ++i) FWriteBufferUSB.push_back(TChunk{chunks[i], i == 0});
    // FResume is set only for a thread parked in WaitForResume; the wake is sent after the lock is
    // released.
    if (FSuspended) FResume = true;
  }
  FChanged.notify_all();
  return true;
}

void THIDThread::DeleteCommands() {
  std::lock_guard<std::mutex> lock(FLock);
  FWriteBufferUSB.clear();
  // A chunk whose write is in flight sees the new epoch and is not popped afterwards, so a chunk
  // queued after the delete is not lost in its place.
  ++FQueueEpoch;
}

int THIDThread::GetPendingCmdsCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FWriteBufferUSB.size());
}

void THIDThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
  }
  FChanged.notify_all();
}

void THIDThread::Execute() {
  // Terminate is checked between the write and the read, so ending does not first wait out a read.
  while (!FTerminated) {
    WriteNextChunk();
    if (FTerminated) break;
    ReadOnce();
  }
  // The close queued its stop command just before it ended the thread.
  WriteNextChunk();
  // The flag is set before the event so that a waiter woken by FFinished already sees
  // ExecuteFinished true.
  FExecuteFinished = true;
  FFinished.Set();
}

bool THIDThread::WriteNextChunk() {
  TChunk chunk;
  std::uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FWriteBufferUSB.empty()) return false;
    chunk = FWriteBufferUSB.front();
    epoch = FQueueEpoch;
  }
  // A chunk that did not go out stays first in the queue and is tried again on the next pass.
  const bool written = FOwner.HIDWriteReport(chunk.Bytes, !FWriteFailing);
  // While writes keep failing, the second argument stays false, so the field's once-only logging
  // holds until a write succeeds again.
  FWriteFailing = !written;
  if (!written) return false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // An empty queue here means DeleteCommands ran during the write; the epoch check covers a
    // queue refilled after that delete.
    if (epoch == FQueueEpoch && !FWriteBufferUSB.empty()) FWriteBufferUSB.pop_front();
  }
  // The size check keeps Bytes[1] in range; only the first chunk of a command carries the command
  // byte.
  if (chunk.First && chunk.Bytes.size() > 1 && HidIsMeasurementChange(static_cast<std::uint8_t>(chunk.Bytes[1]))) {
    // What the card sent before it took the command belongs to the old measurement.
    FIgnoreDataUntilStreamInterrupted = true;
    FOwner.ReceiveBuffer().Clear();
  }
  return true;
}

void THIDThread::ReadOnce() {
  THidLogicalReport report;
  switch (FOwner.HIDReadReport(report, kReadWaitMs)) {
    case TVQ_HidDevice::TRead::Nothing:
      return;
    case TVQ_HidDevice::TRead::Failed:
      WaitForResume();
      return;
    case TVQ_HidDevice::TRead::Report:
      break;
  }
  // exchange both ends the ignoring and reports whether it was on, so the log line appears only
  // when a cleared report actually ends a stale stream.
  if (report.Cleared) {
    FOwner.ReceiveBuffer().Clear();
    if (FIgnoreDataUntilStreamInterrupted.exchange(false) && FOwner.LowLevelLog())
      log::Info(FOwner.LogId(), "THIDThread card buffer cleared, data taken again");
    return;
  }
  // Dropped data is only marked on the buffer, which keeps its contents and read position.
  if (FIgnoreDataUntilStreamInterrupted) {
    FOwner.ReceiveBuffer().SetReceivedDataIgnored();
    return;
  }
  if (!report.Data.empty()) Deliver(report.Data);
}

void THIDThread::Deliver(const std::string& data) {
  TCircularBuffer& buffer = FOwner.ReceiveBuffer();
  // On a failed write the owner is flagged for overflow, the buffer's BufferOverflow is called,
  // and the same data is written once more.
  if (!buffer.WriteAnsiString(data)) {
    FOwner.SetBufferOverflow();
    buffer.BufferOverflow();
    buffer.WriteAnsiString(data);
  }
  FOwner.NoteDataArrived();
}

bool THIDThread::WaitForResume() {
  std::unique_lock<std::mutex> lock(FLock);
  // FResume is cleared before parking, so only a command queued while FSuspended is true wakes the
  // thread. On Terminate it returns false with FSuspended left true.
  FResume = false;
  FSuspended = true;
  FChanged.wait(lock, [this] { return FTerminated || FResume; });
  FResume = false;
  if (FTerminated) return false;
  FSuspended = false;
  return true;
}

}  // namespace vq

// The reader and writer of a HID card outside tool mode. Each pass writes one queued chunk
// and reads one logical report into the device's receive buffer. A command that changes the
// measurement makes everything still in flight stale: the receive buffer is cleared and what
// arrives is dropped until the card reports its own buffer cleared (an all-zero report).
// A failed read suspends the thread until the next queued command; the device looks at the
// suspended thread and recovers the connection.
//
// Threads: Execute runs on the thread; callers queue, delete and count commands and end it.
// FLock guards the chunk queue and the run state; it is never held across a port read or
// write, so commands and close never wait for the card.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.hpp"

namespace vq {

class TVQ_HidDevice;

class THIDThread {
 public:
  // How long one read waits before the thread looks at its queue again; a queued command or
  // the end wakes the read at once, so this only bounds a lost wake.
  static constexpr int kReadWaitMs = 100;

  THIDThread(TVQ_HidDevice& owner, std::size_t chunkLength);
  ~THIDThread();
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  void Start();
  // Queues the command as whole chunks and resumes a suspended thread; false for a command
  // no length byte can describe.
  bool WriteCommand(const std::string& command);
  void DeleteCommands();
  // Queued chunks.
  int GetPendingCmdsCount() const;

  // Asks the thread to end: after its pass it writes one more queued chunk (the stop command
  // a close has just queued) and finishes.
  void Terminate();
  bool WaitFinished(std::uint32_t timeoutMs) { return FFinished.Wait(timeoutMs); }
  // After Terminate; the port must make any operation still running return.
  void Join();

  bool Suspended() const { return FSuspended; }
  bool ExecuteFinished() const { return FExecuteFinished; }
  bool IgnoringData() const { return FIgnoreDataUntilStreamInterrupted; }

 private:
  struct TChunk {
    std::string Bytes;
    bool First = false;  // the chunk begins a command: its second byte is the command byte
  };

  void Execute();
  // Writes the first queued chunk; true when one was written.
  bool WriteNextChunk();
  void ReadOnce();
  void Deliver(const std::string& data);
  // After a failed read: false when the thread is to end.
  bool WaitForResume();

  TVQ_HidDevice& FOwner;
  const std::size_t FChunkLength;

  // Guards FWriteBufferUSB, FQueueEpoch, FResume and the wait for them.
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TChunk> FWriteBufferUSB;
  std::uint64_t FQueueEpoch = 0;  // counts DeleteCommands: a chunk deleted during its write stays deleted
  bool FResume = false;

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{false};
  std::atomic<bool> FExecuteFinished{false};
  std::atomic<bool> FIgnoreDataUntilStreamInterrupted{false};
  bool FWriteFailing = false;  // thread only: a failing write is logged once

  platform::Event FFinished;
  std::thread FThread;
};

}  // namespace vq

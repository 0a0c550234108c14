// The reader thread of a ptESP card on a serial line, with its command queue. Each queue
// entry is the command's length as one character followed by the command bytes.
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

// What the thread does in each turn; the device implements it.
class TVQ_SerialReaderSteps {
 public:
  virtual ~TVQ_SerialReaderSteps() = default;
  // Whether a queued command may go out now; a resumption request does not wait for the
  // confirmation of an earlier command.
  virtual bool CommandMayGo(bool resumption) = 0;
  // Writes one queue entry, length character included.
  virtual void WriteCommand(const std::string& entry) = 0;
  // One read from the line.
  virtual void ReadStep() = 0;
};

class TVQ_SerialThread {
 public:
  TVQ_SerialThread(int logId, TVQ_SerialReaderSteps& steps);
  ~TVQ_SerialThread();
  TVQ_SerialThread(const TVQ_SerialThread&) = delete;
  TVQ_SerialThread& operator=(const TVQ_SerialThread&) = delete;

  void Start();
  void AddCommand(const std::string& entry);
  // Sent before anything else that waits: the card must repeat lost data first.
  void AddCommandFirst(const std::string& entry);
  void DeleteCommands();
  int CommandCount() const;
  // Waits until the queue is empty or the thread ended; false when the time ran out.
  bool WaitQueueEmpty(std::uint32_t timeoutMs);
  // Ends the loop after its current step; the owner joins the thread.
  void Terminate(const std::string& reason);
  bool Terminated() const { return FTerminated; }
  // False when the thread did not confirm its end in time (library unload).
  bool Join();

 private:
  void Execute();
  void SendNextCommand();

  const int FLogId;
  TVQ_SerialReaderSteps& FSteps;
  // Guards FCommands: the caller's thread adds, counts and clears, the reader thread takes.
  mutable std::mutex FCommandLock;
  std::condition_variable FCommandTaken;
  std::deque<std::string> FCommands;
  std::atomic<bool> FTerminated{false};
  platform::Event FFinished;
  std::thread FThread;
};

}  // namespace vq

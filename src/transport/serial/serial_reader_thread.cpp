/*
 * Runs a loop on its own thread that alternates between sending at most one queued command and one
 * read step, both delegated to TVQ_SerialReaderSteps, until FTerminated is set. The caller's
 * thread adds, counts and clears the deque while the loop takes from it. FCommandLock guards the
 * deque, and FCommandTaken wakes WaitQueueEmpty when the queue shrinks or the thread ends. The
 * destructor terminates and joins, so the steps object must outlive it.
 */
#include "transport/serial/serial_reader_thread.hpp"

#include <chrono>

#include "foundation/logger.hpp"
#include "platform/thread_join.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {

namespace {
}  // namespace

TVQ_SerialThread::TVQ_SerialThread(int logId, TVQ_SerialReaderSteps& steps) : FLogId(logId), FSteps(steps) {}

TVQ_SerialThread::~TVQ_SerialThread() {
  Terminate("destroyed");
  Join();
}

void TVQ_SerialThread::Start() { FThread = std::thread([this] { Execute(); }); }

void TVQ_SerialThread::AddCommand(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FCommandLock);
  FCommands.push_back(entry);
}

void TVQ_SerialThread::AddCommandFirst(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FCommandLock);
  FCommands.push_front(entry);
}

void TVQ_SerialThread::DeleteCommands() {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FCommandLock);
    count = FCommands.size();
    FCommands.clear();
  }
  // Waiters are woken after the lock is released so they see the empty queue.
  FCommandTaken.notify_all();
  if (count > 0) log::Info(FLogId, "TVQ_SerialThread.DeleteCommands Count=" + std::to_string(count));
}

int TVQ_SerialThread::CommandCount() const {
  std::lock_guard<std::mutex> lock(FCommandLock);
  return static_cast<int>(FCommands.size());
}

bool TVQ_SerialThread::WaitQueueEmpty(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FCommandLock);
  return FCommandTaken.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return FCommands.empty() || FTerminated; });
}

void TVQ_SerialThread::Terminate(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(FCommandLock);
    // Only the first Terminate logs and notifies; later calls return at once.
    if (FTerminated) return;
    FTerminated = true;
  }
  FCommandTaken.notify_all();
  log::Info(FLogId, "TVQ_SerialThread.Terminate: " + reason);
}

bool TVQ_SerialThread::Join() {
  if (!FThread.joinable()) return true;
  // The wait is bounded by kReaderThreadEndWaitMs through FFinished, which Execute sets on its way
  // out.
  const bool ended = platform::EndStoppedThread(FThread, FFinished, platform::kReaderThreadEndWaitMs);
  if (!ended) log::Error(FLogId, "TVQ_SerialThread did not end in time");
  return ended;
}

void TVQ_SerialThread::Execute() {
  try {
    while (!FTerminated) {
      SendNextCommand();
      // Checked again so a Terminate during the send skips the read step.
      if (FTerminated) break;
      FSteps.ReadStep();
    }
  } catch (const std::exception& e) {
    log::Error(FLogId, std::string("TVQ_SerialThread.Execute failed -> terminate: ") + e.what());
    Terminate("exception");
  }
  // Wakes any WaitQueueEmpty caller after the loop ends. FFinished is what Join waits for.
  FCommandTaken.notify_all();
  FFinished.Set();
}

void TVQ_SerialThread::SendNextCommand() {
  bool resumption = false;
  {
    std::lock_guard<std::mutex> lock(FCommandLock);
    if (FCommands.empty()) return;
    const auto entry = wire_bytes::AsBytes(FCommands.front());
    // The first character of an entry is its length, so parsing starts at index 1. A one-character
    // entry is never a resumption.
    resumption = entry.size() > 1 && ParseResumptionRequest(entry.subspan(1)).has_value();
  }
  // CommandMayGo is asked without the lock held, so the queue is checked for emptiness again
  // before taking.
  if (!FSteps.CommandMayGo(resumption)) return;
  std::string entry;
  {
    std::lock_guard<std::mutex> lock(FCommandLock);
    if (FCommands.empty()) return;
    entry = std::move(FCommands.front());
    FCommands.pop_front();
  }
  if (entry.empty())
    log::Info(FLogId, "TVQ_SerialThread.SendNextCommand: cmd is empty");
  else
    FSteps.WriteCommand(entry);
  FCommandTaken.notify_all();
}

}  // namespace vq

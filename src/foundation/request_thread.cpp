/*
 * TVQ_RequestCancel keeps, under its own mutex, the connection a request waits on and a cancelled
 * flag, so a Cancel from another thread shuts that connection down and every later Attach refuses
 * until Reset. TVQ_RequestThread runs one request at a time on its LibraryThread, and
 * CancelAndJoin cancels before it joins.
 */
#include "foundation/request_thread.hpp"

#include "platform/socket.hpp"

namespace vq {

bool TVQ_RequestCancel::Attach(platform::TcpConnection* connection) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCancelled) return false;
  FConnection = connection;
  return true;
}

void TVQ_RequestCancel::Detach() {
  std::lock_guard<std::mutex> lock(FLock);
  FConnection = nullptr;
}

void TVQ_RequestCancel::Cancel() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = true;
  if (FConnection != nullptr) FConnection->Shutdown();
}

void TVQ_RequestCancel::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = false;
  FConnection = nullptr;
}

bool TVQ_RequestThread::Start(std::function<void(TVQ_RequestCancel&)> request) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FRunning) return false;
  FThread.End();
  // Reset before the new thread starts, so a cancel left over from the last request does not make
  // the new request's Attach fail.
  FCancel.Reset();
  FRunning = true;
  FThread.Start([this, request = std::move(request)] {
    request(FCancel);
    FRunning = false;
  });
  return true;
}

void TVQ_RequestThread::Join() {
  std::lock_guard<std::mutex> lock(FLock);
  FThread.End(kEndWaitMs);
}

void TVQ_RequestThread::CancelAndJoin() {
  FCancel.Cancel();
  Join();
}

}  // namespace vq

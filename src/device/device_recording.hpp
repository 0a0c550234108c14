// The recording of a device's received bytes to a file. The caller's thread starts and
// stops it while the transport's reader thread appends what it receives.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file.hpp"

namespace vq {

class TDeviceRecording {
 public:
  explicit TDeviceRecording(int logId) : FLogId(logId) {}
  ~TDeviceRecording() { Stop(); }
  TDeviceRecording(const TDeviceRecording&) = delete;
  TDeviceRecording& operator=(const TDeviceRecording&) = delete;

  // Ends a recording under way, then starts one into `filename`, emptied first. raw:
  // complete raw blocks instead of report data. False (logged) where the file cannot be
  // made: reading goes on unrecorded.
  bool Start(const std::string& filename, bool raw);
  // False when nothing was recorded.
  bool Stop();
  void Save(const void* buffer, std::size_t count);
  bool Raw() const { return FRaw; }

 private:
  const int FLogId;
  // Guards FFile: the reader thread appends while the caller starts and stops.
  mutable std::mutex FLock;
  std::unique_ptr<platform::File> FFile;  // guarded by FLock
  std::atomic<bool> FRaw{false};          // set with FFile, read without the lock
};

}  // namespace vq

// The data server's archive: created when the server starts, given up when it stops, used by
// the request threads to answer ARCHIVE and GETDATA. The server runs on without it when it
// cannot be made (another program holds its folder, say), and tries again when asked to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/datetime.hpp"
#include "protocol/tcp_server_request.hpp"

namespace vq {

class TStoreDataClass;
class TTcpServerError;

class TTcpArchiveHost {
 public:
  // active, port: the server's, read when the archive is made or asked about.
  TTcpArchiveHost(int logId, const std::atomic<bool>& active, const std::atomic<std::uint16_t>& port,
                  TTcpServerError& error);

  // Makes the archive in the folder of the server's port; a failure is logged, set as the
  // server's error and kept for Failure().
  void Open();
  // The archive gives its folder up; a transfer still running keeps it until it ends.
  void Close();
  std::shared_ptr<TStoreDataClass> Store() const;

  void ArchiveData(const std::string& entry);
  void ArchivePayload(std::string_view payload);
  void SetStorageEnabled(bool enabled);
  std::string SetStorageRoot(const std::string& root);
  std::string Failure() const;
  std::string StoragePath() const;
  // The caller's thread only, taken by the next Open.
  void SetClock(std::function<TDateTime()> clock) { FClock = std::move(clock); }

  // Empty when the archive can answer for the request's start time.
  std::string CheckRequest(const TTcpRequest& r, std::shared_ptr<TStoreDataClass>& store, TDateTime& start) const;

 private:
  bool Missing() const;

  const int FLogId;
  const std::atomic<bool>& FActive;
  const std::atomic<std::uint16_t>& FPort;
  TTcpServerError& FError;

  mutable std::mutex FLock;
  std::shared_ptr<TStoreDataClass> FStore;  // guarded by FLock
  bool FStorageEnabled = false;             // guarded by FLock
  std::string FStorageRoot;                 // guarded by FLock
  std::string FStoragePath;                 // guarded by FLock
  std::string FFailure;                     // guarded by FLock: why the last creation failed
  std::function<TDateTime()> FClock;        // caller's thread only
};

}  // namespace vq

/*
 * Keeps the server's archive store behind one lock and hands request threads shared references to
 * it, so Close only drops the host's own reference. Open derives the folder from the storage root
 * and the server's port, makes the store outside the lock, and on failure records the text both in
 * FFailure and in the server's error. A later SetStorageEnabled(true) or SetStorageRoot while the
 * server is active and still has no store calls Open again. CheckRequest is the gate each ARCHIVE
 * or GETDATA request passes before reading.
 */
#include "transport/server/tcp_archive_host.hpp"

#include "foundation/logger.hpp"
#include "platform/platform.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/archive_store.hpp"
#include "transport/server/tcp_server_error.hpp"

namespace vq {

// Only references are kept to the server's active flag, port and error, so all three must outlive
// this host.
TTcpArchiveHost::TTcpArchiveHost(int logId, const std::atomic<bool>& active, const std::atomic<std::uint16_t>& port,
                                 TTcpServerError& error)
    : FLogId(logId), FActive(active), FPort(port), FError(error) {}

std::shared_ptr<TStoreDataClass> TTcpArchiveHost::Store() const {
  std::lock_guard<std::mutex> lock(FLock);
  // The caller gets its own shared reference, so the store stays alive for that caller even if
  // Close runs meanwhile.
  return FStore;
}

void TTcpArchiveHost::Open() {
  std::string root;
  bool enabled = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A default root is filled in only once; a root set earlier by SetStorageRoot is kept.
    if (FStorageRoot.empty()) FStorageRoot = platform::DataRootFolder() + platform::PathDelimiter() + "V+Q";
    root = FStorageRoot;
    if (root.back() != '/' && root.back() != '\\') root += platform::PathDelimiter();
    // For example, root "/data/V+Q" with a '/' delimiter and port 5000 gives the path
    // "/data/V+Q/5000/".
    FStoragePath = root + std::to_string(FPort) + platform::PathDelimiter();
    enabled = FStorageEnabled;
  }
  std::string error;
  // The store is made without the lock held, so Store, Failure and the other getters are not
  // blocked while the folder is opened.
  std::unique_ptr<TStoreDataClass> store = FClock ? TStoreDataClass::Create(StoragePath(), FLogId, error, FClock)
                                                  : TStoreDataClass::Create(StoragePath(), FLogId, error);
  if (!store) {
    // The server runs on without an archive; the text is kept for the caller, who is told.
    const std::string failure = "TCP-Server-Archiv failed on path " + StoragePath() + ": " + error;
    log::Error(FLogId, failure);
    FError.Set(VQ_Err_CreateServerFailed, failure);
    std::lock_guard<std::mutex> lock(FLock);
    FFailure = failure;
    return;
  }
  // The flag read under the lock is applied before the store is published, so no request sees the
  // store with a stale setting.
  store->SetStorageEnabled(enabled);
  std::string failedBefore;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStore = std::move(store);
    // The earlier failure text is moved out in the same step that publishes the store, so Failure
    // becomes empty at the same time as Missing becomes false.
    failedBefore.swap(FFailure);
  }
  // The refusal told before is over.
  FError.ClearIf(failedBefore);
}

void TTcpArchiveHost::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  // Only the host's reference goes; a request thread still holding one from Store keeps the store
  // until it drops it.
  FStore.reset();
}

std::string TTcpArchiveHost::Failure() const {
  std::lock_guard<std::mutex> lock(FLock);
  // A failure counts only while the server is active and has no store; after Close on a stopped
  // server this is empty.
  return FActive && !FStore ? FFailure : std::string();
}

bool TTcpArchiveHost::Missing() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FActive && !FStore;
}

void TTcpArchiveHost::ArchiveData(const std::string& entry) {
  if (const std::shared_ptr<TStoreDataClass> store = Store()) store->ArchiveData(entry);
}

void TTcpArchiveHost::ArchivePayload(std::string_view payload) {
  if (const std::shared_ptr<TStoreDataClass> store = Store()) store->ArchivePayload(payload);
}

// The log line and the store's own setting change only when the flag really changes; the retry of
// Open below happens on every call that asks for enabled storage.
void TTcpArchiveHost::SetStorageEnabled(bool enabled) {
  std::shared_ptr<TStoreDataClass> store;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    changed = enabled != FStorageEnabled;
    FStorageEnabled = enabled;
    store = FStore;
  }
  if (changed) {
    log::Info(FLogId, std::string("TVQ_TcpServer.SetStorageEnabled ") + (enabled ? "True" : "False"));
    // The flag is passed to the store outside the lock, using the reference taken under it.
    if (store) store->SetStorageEnabled(enabled);
  }
  // Refused at the start (another program held the root): asked for again, it may be free now.
  if (enabled && !store && Missing()) Open();
}

std::string TTcpArchiveHost::SetStorageRoot(const std::string& root) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // An unchanged root is no error, even while the store is open.
    if (root == FStorageRoot) return {};
    if (FStore) {
      const std::string refusal = "Can't change archiv path. Archiv path in use: " + FStorageRoot;
      log::Error(FLogId, refusal);
      return refusal;
    }
    FStorageRoot = root;
    // A stopped server only records the root; the next Open uses it.
    if (!FActive) return {};
  }
  // A server running without the archive it was refused takes the new root at once.
  Open();
  // Empty when the new root gave a store, otherwise the text of why it could not be made.
  return Failure();
}

std::string TTcpArchiveHost::StoragePath() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FStoragePath;
}

std::string TTcpArchiveHost::CheckRequest(const TTcpRequest& r, std::shared_ptr<TStoreDataClass>& store,
                                          TDateTime& start) const {
  // `store` is set even when the check fails below, and `start` is written only once the time has
  // parsed.
  store = Store();
  if (!store) return "ERR no archive";
  const auto parsed = ParseArchiveStartTime(r.Data);
  if (!parsed) return "ERR bad format (StartTime): " + r.Data;
  start = *parsed;
  // A range starts wherever its first hour file is: the client's walk passes over the hours
  // before it, one GETDATA each.
  const bool offered =
      r.Kind == TTcpRequestKind::Archive ? store->HasArchiveDataFrom(start) : store->IsArchiveData(start);
  if (!offered) return "ERR no archive data";
  return {};
}

}  // namespace vq

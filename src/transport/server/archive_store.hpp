// The data server's archive on disk: report entries collected per minute, one record per
// minute file, the minute files of each hour joined into the hour file that clients ask
// for, an index file that lets a restart continue the same minute and hour, and a lock
// file that keeps every other store off the root.
//
// Folders below the root: MeasuringData_Current (minute files and "StoreData.ini") and
// MeasuringData_Archive (hour files); the lock file sits in the root. Paths are built with
// this platform's delimiter; a root given with a trailing '/' or '\' is taken as a folder.
//
// Time comes from an injectable clock that returns UTC; milliseconds are dropped and all
// minute and hour arithmetic runs on whole seconds.
//
// How the minute and hour change is driven:
//   - ArchiveData closes the current minute when an entry arrives after the minute's end;
//     that entry is the closed minute's last one. Opening a minute of another hour joins
//     the minute files of the previous hour into its hour file first, also after a pause
//     across one or more hours, so every minute lands in the hour file its time names.
//   - Tick(now) closes a minute whose end has passed and builds the hour file of an hour
//     that is over, without waiting for the next entry. The owner calls it now and then
//     (about once a second is plenty); without it everything still reaches the disk with
//     the next entry or at destruction, only later.
// The index file is saved after every minute file and hour file, and at destruction, so a
// crash loses no more than the entries of the minute in memory.
//
// Threads: ArchiveData, Tick and SetStorageEnabled may run in any threads; mutex_ orders
// them. IsArchiveData, GetArchiveFilename and the loader touch only the fixed paths and the
// files, so request threads call them without waiting for a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/datetime.hpp"
#include "platform/file_lock.hpp"
#include "protocol/archive_record.hpp"

namespace vq {

// Returns the current UTC time.
using TUtcClock = std::function<TDateTime()>;
TDateTime SystemUtcNow();

// Receives an error text instead of the log.
using TStoreErrorHandler = std::function<void(const std::string&)>;

inline constexpr std::string_view kStoreCurrentFolder = "MeasuringData_Current";
inline constexpr std::string_view kStoreArchiveFolder = "MeasuringData_Archive";
inline constexpr std::string_view kStoreIndexFile = "StoreData.ini";
inline constexpr std::string_view kStoreLockFile = "Measuring Data Write Access is exclusive";

// Reads archive files; a failure is reported as "Error on reading file: " + path, CR LF and
// the reason, and the caller treats the file as empty.
class TStoreDataLoader {
 public:
  explicit TStoreDataLoader(std::function<void(const std::string&)> report) : report_(std::move(report)) {}

  bool LoadRecordCountFromFile(const std::string& path, std::size_t& count) const;
  // The records from the start up to index highestIndex.
  bool LoadFromFile(const std::string& path, std::vector<TArchiveRecord>& records, std::size_t highestIndex) const;
  bool LoadFromFile(const std::string& path, std::vector<TArchiveRecord>& records) const;
  bool LoadFromFile(const std::string& path, std::string& bytes) const;

 private:
  std::function<void(const std::string&)> report_;
};

class TStoreDataClass {
 public:
  // nullptr with a message when the root cannot be created or another store holds it
  // ("Storage Root Directory " + root + " is already used by " + holder).
  static std::unique_ptr<TStoreDataClass> Create(const std::string& root, int logId, std::string& error,
                                                 TUtcClock clock = SystemUtcNow);
  // Writes what is held and the index, then gives the root up.
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  // Only a change has an effect; switching on creates the folders.
  void SetStorageEnabled(bool enabled);
  bool StorageEnabled() const;
  // One entry (length byte + payload, one char per byte); ignored while archiving is off.
  void ArchiveData(const std::string& entry);
  void Tick();
  void Tick(TDateTime nowUtc);

  // The hour file that holds startUtc, and whether it exists yet.
  std::string GetArchiveFilename(TDateTime startUtc) const;
  bool IsArchiveData(TDateTime startUtc) const;

  void SetOnError(TStoreErrorHandler handler);
  const TStoreDataLoader& Loader() const { return loader_; }
  const std::string& RootPath() const { return rootPath_; }
  const std::string& CurrentPath() const { return currentPath_; }
  const std::string& ArchivePath() const { return archivePath_; }
  // Entries of the open minute still in memory.
  std::size_t HeldEntryCount() const;

 private:
  TStoreDataClass(std::string root, int logId, TUtcClock clock);

  std::int64_t NowSeconds() const;
  void Report(const std::string& message) const;
  void EnsureFolders();
  void Restore(std::int64_t now);
  void RestoreHour(std::int64_t now);
  void OpenMinute(std::int64_t now);
  // Builds the previous hour's file when the open minute lies in another hour, then names
  // the hour file of the open minute.
  void FollowMinuteHour();
  void NameHour(std::int64_t minuteStart);
  bool WriteMinuteFile(std::int64_t now);
  bool BuildHourFile(bool deleteMinuteFiles);
  void ForceSaveData();
  void SaveIndex(std::size_t entriesInLastFile);
  // folder + the name of a listed file when that name is an archive file's; empty otherwise.
  std::string ListedFile(const std::string& listed, const std::string& folder) const;

  const int logId_;
  const TUtcClock clock_;
  // Fixed at creation; read without the lock.
  const std::string rootPath_, currentPath_, archivePath_;
  const TStoreDataLoader loader_;

  mutable std::mutex handlerMutex_;  // guards onError_
  TStoreErrorHandler onError_;

  mutable std::mutex mutex_;  // guards every field below
  platform::ExclusiveFileLock lock_;
  bool enabled_ = false;
  std::vector<std::string> dataList_;  // entries of the open minute
  bool minuteOpen_ = false;
  std::string currentFilename_;
  std::int64_t currentStart_ = 0;       // start of the open minute
  std::int64_t startCurrent_ = 0;       // arrival of its first entry: the record's start
  std::vector<std::string> archiveList_;  // minute files written for the named hour
  std::string archiveFilename_;
  std::int64_t archiveHour_ = 0;        // start of the hour archiveFilename_ names
};

}  // namespace vq

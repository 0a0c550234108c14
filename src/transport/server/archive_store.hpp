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
// minute and hour arithmetic runs on whole seconds. An entry is stamped when it is handed
// over, so a slow disk never moves an entry into a later minute.
//
// Threads: one writer thread, owned by the store, does every write in the order the work
// was handed over. ArchiveData only queues (any thread, never waits for the disk); the
// writer closes a minute when an entry arrives after its end, and about once a second on
// its own it closes a minute whose end has passed and builds the file of an hour that is
// over. Tick(now) and Flush() let a test drive and await it. IsArchiveData waits briefly
// for what was queued before it, so a client sees every entry handed over before its
// request. The destructor lets the writer finish the queue, writes what is held and the
// index, and gives the root up.
//
// How the minute and hour change is driven:
//   - an entry after the open minute's end closes it; that entry is the closed minute's
//     last one. Opening a minute of another hour joins the minute files of the previous
//     hour into its hour file first, also after a pause across one or more hours, so every
//     minute lands in the hour file its time names.
//   - a clock stepping back into a minute or an hour already written appends to its file,
//     never replaces it.
//   - a failed write keeps the entries in memory (the oldest are dropped beyond a bound)
//     and is tried again at most once a minute.
// The index file is saved after every minute file and hour file, and at destruction, so a
// crash loses no more than the entries of the minute in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/datetime.hpp"
#include "platform/file_lock.hpp"
#include "platform/thread_join.hpp"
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

struct TStoreOptions {
  TUtcClock Clock = SystemUtcNow;
  // How often the writer closes, on its own, a minute or an hour that is over; zero leaves
  // that to the entries and to Tick(now), for tests that drive time themselves.
  std::chrono::milliseconds TickInterval{1000};
  // Entries handed over and not yet taken by the writer; beyond, new ones are dropped,
  // counted and logged once a minute.
  std::size_t MaxQueuedBytes = 4u << 20;
  // Entries held for a minute file that cannot be written; beyond, the oldest are dropped
  // with a log line. Below what a record may hold, so every written record reads back.
  std::size_t MaxHeldBytes = 32u << 20;
};

class TStoreDataClass {
 public:
  // nullptr with a message when the root cannot be created or another store holds it
  // ("Storage Root Directory " + root + " is already used by " + holder).
  static std::unique_ptr<TStoreDataClass> Create(const std::string& root, int logId, std::string& error,
                                                 TUtcClock clock = SystemUtcNow);
  static std::unique_ptr<TStoreDataClass> Create(const std::string& root, int logId, std::string& error,
                                                 TStoreOptions options);
  // Lets the writer finish what was queued, writes what is held and the index, then gives
  // the root up.
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  // Only a change has an effect; switching on creates the folders.
  void SetStorageEnabled(bool enabled);
  bool StorageEnabled() const;
  // Queues one entry (length byte + payload, one char per byte) stamped with the clock's
  // time now, and returns at once. Ignored while archiving is off; an entry whose length
  // byte does not match it is skipped with a log line.
  void ArchiveData(const std::string& entry);
  // The entry of a report payload (ArchiveEntryFor), queued as ArchiveData does; a payload
  // too long for the length byte is skipped with a log line.
  void ArchivePayload(std::string_view payload);
  // Closes what is over at nowUtc, in order behind the work queued before, and returns
  // once that is done.
  void Tick(TDateTime nowUtc);
  // Returns once the writer has done all that was queued before the call.
  void Flush();
  // Entries dropped because the queue was full, since creation.
  std::uint64_t DroppedEntryCount() const;

  // The hour file that holds startUtc, and whether it exists yet (after the writer did what
  // was queued before the call, or a short wait).
  std::string GetArchiveFilename(TDateTime startUtc) const;
  bool IsArchiveData(TDateTime startUtc) const;
  // Whether an hour file exists for the hour of startUtc or any later one (waiting as above):
  // a range whose first hours have none still has data to walk to.
  bool HasArchiveDataFrom(TDateTime startUtc) const;

  void SetOnError(TStoreErrorHandler handler);
  const TStoreDataLoader& Loader() const { return loader_; }
  const std::string& RootPath() const { return rootPath_; }
  const std::string& CurrentPath() const { return currentPath_; }
  const std::string& ArchivePath() const { return archivePath_; }
  // Entries of the open minute still in memory, once the queue is done.
  std::size_t HeldEntryCount() const;

 private:
  struct TWork {
    std::string Entry;  // empty: a tick
    std::int64_t At = 0;
  };

  TStoreDataClass(std::string root, int logId, TStoreOptions options);

  std::int64_t NowSeconds() const;
  void Report(const std::string& message) const;
  // Creates what is missing. False when a folder is a link (nothing is written through it,
  // nor read or deleted there) or cannot be created: reported, or told in why.
  bool EnsureFolders();
  bool EnsureFolder(const std::string& path, std::string_view label, std::string& why);
  // Queues work and wakes the writer; false when the queue is full.
  bool Enqueue(TWork work);
  void WriterLoop();
  // Waits until the writer did what was queued so far; false when the limit passed first.
  bool WaitForWriter(std::chrono::milliseconds limit) const;
  // Skipped entries are logged once a minute per kind, with their count.
  enum class TSkip : std::uint8_t { TooLong, Malformed, QueueFull, HeldBound };
  static constexpr std::size_t kSkipKinds = 4;
  struct TSkipLog {
    std::uint64_t SinceLine = 0;
    std::chrono::steady_clock::time_point NextLine{};
  };
  void LogSkipped(TSkip kind, std::size_t bytes);

  // Writer side, under stateMutex_.
  void TakeEntry(const std::string& entry, std::int64_t now);
  void TickAt(std::int64_t now);
  void Restore(std::int64_t now);
  // listedAny: the index listed minute files, from which an hour file built at the last
  // shutdown can be rebuilt.
  void RestoreHour(std::int64_t now, bool listedAny);
  void OpenMinute(std::int64_t now);
  void ListMinuteFile();
  // Builds the previous hour's file when the open minute lies in another hour, then names
  // the hour file of the open minute.
  void FollowMinuteHour(std::int64_t now);
  void NameHour(std::int64_t minuteStart);
  // Gated: a failed write is tried again once a minute after it failed (force: always).
  bool WriteMinuteFile(std::int64_t now, bool force);
  bool BuildHourFile(bool deleteMinuteFiles, std::int64_t now, bool force);
  void HoldEntry(const std::string& entry);
  void ForceSaveData();
  void SaveIndex(std::size_t entriesInLastFile);
  // folder + the name of a listed file when that name is an archive file's; empty otherwise.
  std::string ListedFile(const std::string& listed, const std::string& folder) const;

  const int logId_;
  const TStoreOptions options_;
  // Fixed at creation; read without a lock.
  const std::string rootPath_, currentPath_, archivePath_;
  const TStoreDataLoader loader_;

  mutable std::mutex handlerMutex_;  // guards onError_
  TStoreErrorHandler onError_;

  mutable std::mutex skipMutex_;  // guards skipLogs_
  TSkipLog skipLogs_[kSkipKinds];

  mutable std::mutex queueMutex_;  // guards the fields up to the writer thread
  mutable std::condition_variable workReady_;  // the writer waits for work or the stop
  mutable std::condition_variable workDone_;   // Flush waits for appliedCount_
  bool enabled_ = false;
  bool stopping_ = false;
  std::deque<TWork> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t queuedCount_ = 0;   // work items queued since creation
  std::uint64_t appliedCount_ = 0;  // of those, done by the writer
  std::uint64_t droppedCount_ = 0;
  platform::LibraryThread writer_;  // started by Create, ended by the destructor
  std::atomic<std::thread::id> writerId_{};  // set by the writer thread itself

  mutable std::mutex stateMutex_;  // guards every field below; the writer holds it while it works
  platform::ExclusiveFileLock lock_;
  std::deque<std::string> dataList_;  // entries of the open minute
  std::size_t heldBytes_ = 0;         // their bytes
  bool minuteOpen_ = false;
  // The open minute's file holds exactly the entries held (restored at creation), so its
  // next write replaces it; otherwise a file of the same minute is appended to.
  bool replaceMinuteFile_ = false;
  std::string currentFilename_;
  std::int64_t currentStart_ = 0;       // start of the open minute
  std::int64_t startCurrent_ = 0;       // arrival of its first entry: the record's start
  std::vector<std::string> archiveList_;  // minute files written for the named hour
  std::string archiveFilename_;
  std::int64_t archiveHour_ = 0;        // start of the hour archiveFilename_ names
  std::int64_t minuteFailedAt_ = -1;    // archive time of the last failed minute write, -1: none
  std::int64_t hourFailedAt_ = -1;      // the same for the hour file
};

}  // namespace vq

#include "transport/server/archive_store.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/app_settings.hpp"
#include "foundation/datetime_picture.hpp"
#include "foundation/logger.hpp"
#include "foundation/utf8_path.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace vq {

namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
// An hour holds 60 minute files; an index listing more than a day's worth is damaged.
constexpr std::int32_t kMaxListedFiles = 1440;

std::int64_t MinuteOf(std::int64_t s) { return s - ((s % kMinute) + kMinute) % kMinute; }
std::int64_t HourOf(std::int64_t s) { return s - ((s % kHour) + kHour) % kHour; }

std::string NormalisedRoot(std::string root) {
  const char delimiter = platform::PathDelimiter();
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += delimiter;
  return root;
}

std::string Folder(const std::string& root, std::string_view name) {
  return root + std::string(name) + platform::PathDelimiter();
}

// The folder's own name, without the delimiter that ends it: with it, a link there would be
// looked through.
std::string Unslashed(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// Every file of the archive lies in one of its two folders; a folder that is a link leads
// nowhere: nothing is opened, found or deleted through it.
constexpr auto kInFolder = platform::FileLinks::RefuseInFolder;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The copy beside a target is made anew, never opened through a name that is there already:
// a link planted under it would have us empty and fill the file it leads to. What is there
// (a copy left by a crash, or such a link) is removed by its name, which touches no target.
bool CreateOwnFile(platform::File& file, const std::string& path, std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (file.Open(path, platform::FileAccess::Write, platform::FileCreation::CreateNew, platform::FileShare::DenyWrite,
                  kInFolder))
      return true;
    if (file.LastError() != platform::syserr::kFileExists || !platform::DeleteFileAt(path, kInFolder)) break;
  }
  error = path + ": " + platform::SystemErrorText(file.LastError());
  return false;
}

// Writes beside the target and moves the copy over it: a reader never sees half a file,
// and a failed write leaves the previous file as it was. The move replaces whatever the
// target's name was (a link included) and writes into no other file.
bool ReplaceFile(const std::string& path, const std::function<bool(platform::File&, std::string&)>& fill,
                 std::string& error, const char* suffix = ".tmp") {
  const std::string temp = path + suffix;
  {
    platform::File file;
    if (!CreateOwnFile(file, temp, error)) return false;
    if (!fill(file, error)) {
      file.Close();
      platform::DeleteFileAt(temp, kInFolder);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(temp), PathFromUtf8(path), ec);
  if (ec) {
    error = ec.message();
    platform::DeleteFileAt(temp, kInFolder);
    return false;
  }
  return true;
}

bool WriteAll(platform::File& file, std::string_view bytes, std::string& error) {
  if (file.Write(bytes.data(), bytes.size())) return true;
  error = platform::SystemErrorText(file.LastError());
  return false;
}

enum class TCopy : std::uint8_t { Done, SourceFailed, TargetFailed };

// Copies a file's bytes in pieces, so joining an hour never holds it in memory.
TCopy CopyInto(platform::File& target, const std::string& source, std::string& error) {
  platform::File in;
  // A link under a minute file's name would put another file's bytes into what clients read.
  if (!in.Open(source, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               platform::FileShare::DenyWrite, kInFolder)) {
    error = platform::SystemErrorText(in.LastError());
    return TCopy::SourceFailed;
  }
  std::string piece(64 * 1024, '\0');
  for (;;) {
    const std::int64_t n = in.Read(piece.data(), piece.size());
    if (n < 0) {
      error = platform::SystemErrorText(in.LastError());
      return TCopy::SourceFailed;
    }
    if (n == 0) return TCopy::Done;
    if (!WriteAll(target, std::string_view(piece.data(), static_cast<std::size_t>(n)), error))
      return TCopy::TargetFailed;
  }
}

// A settings file is a handful of lines; anything larger is no index of ours.
constexpr std::int64_t kMaxIndexSize = 1 << 20;

bool ReadIndexBytes(const std::string& path, std::string& bytes, std::string& error) {
  platform::File file;
  if (!file.Open(path, platform::FileAccess::Read, platform::FileCreation::OpenExisting, platform::FileShare::DenyNone,
                 kInFolder)) {
    error = "Cannot open file \"" + path + "\". " + platform::SystemErrorText(file.LastError());
    return false;
  }
  const std::int64_t size = file.Size();
  if (size < 0) {
    error = "Error on reading file \"" + path + "\"";
    return false;
  }
  if (size > kMaxIndexSize) {
    error = "File \"" + path + "\" is too large for a settings file";
    return false;
  }
  bytes.assign(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t n = file.Read(bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      error = "Error on reading file \"" + path + "\"";
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return true;
}

std::int32_t ReadCount(TAppSettings& ini, std::string_view key) {
  return std::max(ini.GetValue(key, std::int32_t{0}), std::int32_t{0});
}

// A write that failed is tried again once a minute after the failure; a clock that stepped
// back before the failure does not hold the next try off.
bool MayTry(std::int64_t failedAt, std::int64_t now) {
  return failedAt < 0 || now < failedAt || now >= failedAt + kMinute;
}

constexpr auto kSkipLogInterval = std::chrono::minutes(1);
// How long a request waits for the writer before it looks at the files as they are.
constexpr auto kRequestWait = std::chrono::seconds(2);

}  // namespace

TDateTime SystemUtcNow() { return UtcNow(); }

// --- loader ---------------------------------------------------------------------------

bool TStoreDataLoader::LoadFromFile(const std::string& path, std::string& bytes) const {
  std::string error;
  if (ReadArchiveFileBytes(path, bytes, error)) return true;
  bytes.clear();
  report_("Error on reading file: " + path + "\r\n" + error);
  return false;
}

bool TStoreDataLoader::LoadFromFile(const std::string& path, std::vector<TArchiveRecord>& records) const {
  std::string bytes;
  if (!LoadFromFile(path, bytes)) return false;
  std::string error;
  if (DecodeArchiveRecords(bytes, records, error)) return true;
  report_("Error on reading file: " + path + "\r\n" + error);
  return false;
}

bool TStoreDataLoader::LoadFromFile(const std::string& path, std::vector<TArchiveRecord>& records,
                                    std::size_t highestIndex) const {
  std::vector<TArchiveRecord> all;
  const bool ok = LoadFromFile(path, all);
  if (all.size() > highestIndex + 1) all.resize(highestIndex + 1);
  // Records before a damaged one are still good when only the first few are asked for.
  if (!ok && all.size() <= highestIndex) return false;
  records = std::move(all);
  return true;
}

bool TStoreDataLoader::LoadRecordCountFromFile(const std::string& path, std::size_t& count) const {
  std::vector<TArchiveRecord> records;
  count = 0;
  if (!LoadFromFile(path, records)) return false;
  count = records.size();
  return true;
}

// --- store ----------------------------------------------------------------------------

TStoreDataClass::TStoreDataClass(std::string root, int logId, TStoreOptions options)
    : logId_(logId),
      options_(std::move(options)),
      rootPath_(std::move(root)),
      currentPath_(Folder(rootPath_, kStoreCurrentFolder)),
      archivePath_(Folder(rootPath_, kStoreArchiveFolder)),
      loader_([this](const std::string& message) { Report(message); }) {}

std::unique_ptr<TStoreDataClass> TStoreDataClass::Create(const std::string& root, int logId, std::string& error,
                                                         TUtcClock clock) {
  TStoreOptions options;
  options.Clock = std::move(clock);
  return Create(root, logId, error, std::move(options));
}

std::unique_ptr<TStoreDataClass> TStoreDataClass::Create(const std::string& root, int logId, std::string& error,
                                                         TStoreOptions options) {
  if (!options.Clock) options.Clock = SystemUtcNow;
  std::unique_ptr<TStoreDataClass> store(new TStoreDataClass(NormalisedRoot(root), logId, std::move(options)));
  const std::string& rootPath = store->rootPath_;
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(rootPath), ec);
  if (ec) {
    error = "Can't create storage root directory " + rootPath + ": " + ec.message();
    return nullptr;
  }
  const std::string lockPath = rootPath + std::string(kStoreLockFile);
  const std::string program = platform::HostProgramPath();
  std::string holder;
  int systemError = 0;
  {
    std::lock_guard<std::mutex> guard(store->stateMutex_);
    switch (store->lock_.Acquire(lockPath, holder, systemError)) {
      case platform::TLockResult::HeldByOther:
        error = "Storage Root Directory " + rootPath + " is already used by " + Trimmed(holder);
        return nullptr;
      case platform::TLockResult::Failed:
        error = "Can't create " + lockPath + ": " + platform::SystemErrorText(systemError);
        return nullptr;
      case platform::TLockResult::Acquired: break;
    }
    holder = Trimmed(holder);
    if (!holder.empty() && holder != program) {
      // Left by another program that may not take the system's lock: it keeps the root.
      store->lock_.Release(false);
      error = "Storage Root Directory " + rootPath + " is already used by " + holder;
      return nullptr;
    }
    if (!holder.empty()) log::Info(logId, ".CheckExclusive: Delete own old exclusive file " + holder);
    if (!store->lock_.Write(program)) log::Warn(logId, "### Store: Can't write " + lockPath);
    store->Restore(store->NowSeconds());
  }
  store->writer_.Start([s = store.get()] { s->WriterLoop(); });
  return store;
}

TStoreDataClass::~TStoreDataClass() {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  writer_.End();
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (!lock_.Held()) return;
  ForceSaveData();
  lock_.Release(true);
}

std::int64_t TStoreDataClass::NowSeconds() const { return ArchiveSeconds(options_.Clock()); }

void TStoreDataClass::SetOnError(TStoreErrorHandler handler) {
  std::lock_guard<std::mutex> guard(handlerMutex_);
  onError_ = std::move(handler);
}

void TStoreDataClass::Report(const std::string& message) const {
  TStoreErrorHandler handler;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    handler = onError_;
  }
  if (handler) handler(message);
  else log::Error(logId_, "### Store" + message);
}

bool TStoreDataClass::EnsureFolders() {
  bool usable = true;
  for (const auto& [path, label] : {std::pair{archivePath_, "Archivepath"}, std::pair{currentPath_, "Currentpath"}}) {
    std::string why;
    if (EnsureFolder(path, label, why)) continue;
    Report(why);
    usable = false;
  }
  return usable;
}

bool TStoreDataClass::EnsureFolder(const std::string& path, std::string_view label, std::string& why) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(PathFromUtf8(Unslashed(path)), ec))) {
    why = "." + std::string(label) + ": " + path + " is a link; the archive writes nothing through it";
    return false;
  }
  if (std::filesystem::create_directories(PathFromUtf8(path), ec)) {
    log::Info(logId_, "### Store." + std::string(label) + " created: " + path);
  } else if (ec) {
    why = "." + std::string(label) + ": Can't create " + path + "\r\n" + ec.message();
    return false;
  }
  return true;
}

void TStoreDataClass::SetStorageEnabled(bool enabled) {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
  }
  if (enabled) EnsureFolders();
}

bool TStoreDataClass::StorageEnabled() const {
  std::lock_guard<std::mutex> guard(queueMutex_);
  return enabled_;
}

std::size_t TStoreDataClass::HeldEntryCount() const {
  WaitForWriter(std::chrono::milliseconds::max());
  std::lock_guard<std::mutex> guard(stateMutex_);
  return dataList_.size();
}

std::uint64_t TStoreDataClass::DroppedEntryCount() const {
  std::lock_guard<std::mutex> guard(queueMutex_);
  return droppedCount_;
}

std::string TStoreDataClass::GetArchiveFilename(TDateTime startUtc) const {
  return archivePath_ + ArchiveFileNameFor(ArchiveDateTime(HourOf(ArchiveSeconds(startUtc))));
}

bool TStoreDataClass::IsArchiveData(TDateTime startUtc) const {
  WaitForWriter(kRequestWait);
  return platform::PlainFileExists(GetArchiveFilename(startUtc), kInFolder);
}

bool TStoreDataClass::HasArchiveDataFrom(TDateTime startUtc) const {
  WaitForWriter(kRequestWait);
  const std::int64_t hour = HourOf(ArchiveSeconds(startUtc));
  if (!platform::PlainFolderExists(Unslashed(archivePath_))) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathFromUtf8(archivePath_), ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    if (name.size() != 15 + kArchiveFileExtension.size()) continue;
    const std::string text(name.begin(), name.end());
    const auto start = ParseArchiveStartTime(std::string_view(text).substr(0, 15));
    if (!text.ends_with(kArchiveFileExtension) || !start || ArchiveSeconds(*start) < hour) continue;
    if (platform::PlainFileExists(archivePath_ + text, kInFolder)) return true;
  }
  return false;
}

// --- queue and writer thread -------------------------------------------------------------

void TStoreDataClass::LogSkipped(TSkip kind, std::size_t bytes) {
  static constexpr std::string_view kWhy[kSkipKinds] = {
      "a report over 255 bytes does not fit the length byte",
      "its length byte does not match it",
      "the archive writer is behind and its queue is full",
      "the minute file cannot be written and the entries held for it reached their bound (the oldest goes)",
  };
  const auto k = static_cast<std::size_t>(kind);
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> guard(skipMutex_);
    TSkipLog& log = skipLogs_[k];
    ++log.SinceLine;
    const auto now = std::chrono::steady_clock::now();
    if (now < log.NextLine) return;
    log.NextLine = now + kSkipLogInterval;
    count = log.SinceLine;
    log.SinceLine = 0;
  }
  Report(".ArchiveData: entry of " + std::to_string(bytes) + " bytes skipped: " + std::string(kWhy[k]) + " (" +
         std::to_string(count) + " skipped since the last line)");
}

bool TStoreDataClass::Enqueue(TWork work) {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (!work.Entry.empty()) {
      if (!enabled_) return true;
      if (queuedBytes_ + work.Entry.size() > options_.MaxQueuedBytes) {
        ++droppedCount_;
        return false;
      }
      // Stamped under the lock, so the stamps follow the order of the queue.
      work.At = NowSeconds();
    }
    queuedBytes_ += work.Entry.size();
    queue_.push_back(std::move(work));
    ++queuedCount_;
  }
  workReady_.notify_one();
  return true;
}

void TStoreDataClass::ArchiveData(const std::string& entry) {
  if (entry.empty()) return;
  if (!IsWellFormedArchiveEntry(entry)) return LogSkipped(TSkip::Malformed, entry.size());
  const std::size_t size = entry.size();
  if (!Enqueue(TWork{entry, 0})) LogSkipped(TSkip::QueueFull, size);
}

void TStoreDataClass::ArchivePayload(std::string_view payload) {
  std::string entry;
  switch (MakeArchiveEntry(payload, entry)) {
    case TArchiveEntryVerdict::Archived: return ArchiveData(entry);
    case TArchiveEntryVerdict::TooLong:
      return LogSkipped(TSkip::TooLong, payload.size() + 1);
    case TArchiveEntryVerdict::NotArchived: return;
  }
}

void TStoreDataClass::Tick(TDateTime nowUtc) {
  Enqueue(TWork{std::string(), ArchiveSeconds(nowUtc)});
  Flush();
}

void TStoreDataClass::Flush() { WaitForWriter(std::chrono::milliseconds::max()); }

bool TStoreDataClass::WaitForWriter(std::chrono::milliseconds limit) const {
  // An error handler that asks the store from the writer thread must not wait for itself.
  if (std::this_thread::get_id() == writerId_.load()) return false;
  std::unique_lock<std::mutex> lock(queueMutex_);
  const std::uint64_t target = queuedCount_;
  auto done = [&] { return appliedCount_ >= target || stopping_; };
  if (limit == std::chrono::milliseconds::max()) {
    workDone_.wait(lock, done);
    return true;
  }
  return workDone_.wait_for(lock, limit, done);
}

void TStoreDataClass::WriterLoop() {
  writerId_ = std::this_thread::get_id();
  const auto interval = options_.TickInterval;
  auto nextTick = std::chrono::steady_clock::now() + interval;
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    auto ready = [this] { return !queue_.empty() || stopping_; };
    if (interval.count() > 0) workReady_.wait_until(lock, nextTick, ready);
    else workReady_.wait(lock, ready);
    std::deque<TWork> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    const bool stop = stopping_;
    lock.unlock();
    {
      std::lock_guard<std::mutex> guard(stateMutex_);
      for (const TWork& work : batch) {
        if (work.Entry.empty()) TickAt(work.At);
        else TakeEntry(work.Entry, work.At);
      }
      if (interval.count() > 0 && std::chrono::steady_clock::now() >= nextTick) {
        TickAt(NowSeconds());
        nextTick = std::chrono::steady_clock::now() + interval;
      }
    }
    lock.lock();
    appliedCount_ += batch.size();
    workDone_.notify_all();
    if (stop && queue_.empty()) return;
  }
}

// --- minutes and hours (writer thread) -----------------------------------------------------

void TStoreDataClass::OpenMinute(std::int64_t now) {
  currentStart_ = MinuteOf(now);
  currentFilename_ = currentPath_ + ArchiveFileNameFor(ArchiveDateTime(currentStart_));
  startCurrent_ = now;
  minuteOpen_ = true;
  replaceMinuteFile_ = false;
}

void TStoreDataClass::ListMinuteFile() {
  // A minute written twice (the clock stepped back into it) is one file listed once.
  if (std::find(archiveList_.begin(), archiveList_.end(), currentFilename_) == archiveList_.end())
    archiveList_.push_back(currentFilename_);
}

void TStoreDataClass::NameHour(std::int64_t minuteStart) {
  archiveHour_ = HourOf(minuteStart);
  archiveFilename_ = GetArchiveFilename(ArchiveDateTime(archiveHour_));
}

void TStoreDataClass::FollowMinuteHour(std::int64_t now) {
  if (!archiveFilename_.empty() && HourOf(currentStart_) != archiveHour_) {
    if (!archiveList_.empty() && !BuildHourFile(true, now, false)) return;  // tried again with a later minute
    archiveList_.clear();
    archiveFilename_.clear();
  }
  if (archiveFilename_.empty()) NameHour(currentStart_);
}

void TStoreDataClass::HoldEntry(const std::string& entry) {
  dataList_.push_back(entry);
  heldBytes_ += entry.size();
  std::size_t dropped = 0;
  while (heldBytes_ > options_.MaxHeldBytes && dataList_.size() > 1) {
    heldBytes_ -= dataList_.front().size();
    dataList_.pop_front();
    ++dropped;
  }
  if (dropped > 0)
    LogSkipped(TSkip::HeldBound, entry.size());
}

void TStoreDataClass::TakeEntry(const std::string& entry, std::int64_t now) {
  if (!minuteOpen_) OpenMinute(now);
  FollowMinuteHour(now);
  HoldEntry(entry);
  if (now < currentStart_ + kMinute || !WriteMinuteFile(now, false)) return;
  dataList_.clear();
  heldBytes_ = 0;
  ListMinuteFile();
  OpenMinute(now);
  FollowMinuteHour(now);
  SaveIndex(0);
}

void TStoreDataClass::TickAt(std::int64_t now) {
  bool changed = false;
  if (minuteOpen_ && now >= currentStart_ + kMinute) {
    if (dataList_.empty() || WriteMinuteFile(now, false)) {
      if (!dataList_.empty()) ListMinuteFile();
      dataList_.clear();
      heldBytes_ = 0;
      currentFilename_.clear();
      minuteOpen_ = false;
      changed = true;
    }
  }
  const bool hourStillOpen = minuteOpen_ && HourOf(currentStart_) == archiveHour_;
  if (!archiveFilename_.empty() && now >= archiveHour_ + kHour && !hourStillOpen) {
    if (archiveList_.empty() || BuildHourFile(true, now, false)) {
      archiveList_.clear();
      archiveFilename_.clear();
      changed = true;
    }
  }
  if (changed) SaveIndex(0);
}

bool TStoreDataClass::WriteMinuteFile(std::int64_t now, bool force) {
  if (!force && !MayTry(minuteFailedAt_, now)) return false;
  // Only the folder of the minute files counts here: a linked archive folder costs no minute,
  // they wait where they are until it is mended.
  std::string why;
  if (!EnsureFolder(currentPath_, "Currentpath", why)) {
    minuteFailedAt_ = now;
    Report(" Error on saving current file: " + currentFilename_ + "\r\n" + why);
    return false;
  }
  EnsureFolder(archivePath_, "Archivepath", why);
  TArchiveRecord record;
  record.Start = ArchiveDateTime(startCurrent_);
  record.End = ArchiveDateTime(now);
  for (const auto& entry : dataList_) record.Data += entry;
  const std::string bytes = EncodeArchiveRecord(record);
  // A file of this minute that holds other entries (the clock stepped back into a minute
  // already written) keeps them: the new record goes behind.
  const bool append = !replaceMinuteFile_ && platform::PlainFileExists(currentFilename_, kInFolder);
  std::string error;
  const bool ok = ReplaceFile(
      currentFilename_,
      [&](platform::File& f, std::string& e) {
        if (append && CopyInto(f, currentFilename_, e) != TCopy::Done) return false;
        return WriteAll(f, bytes, e);
      },
      error);
  if (!ok) {
    minuteFailedAt_ = now;
    Report(" Error on saving current file: " + currentFilename_ + "\r\n" + error);
    return false;
  }
  minuteFailedAt_ = -1;
  replaceMinuteFile_ = false;
  return true;
}

bool TStoreDataClass::BuildHourFile(bool deleteMinuteFiles, std::int64_t now, bool force) {
  // Listed files that are all gone leave nothing to build: no empty hour file that would
  // answer that the hour has data.
  if (std::none_of(archiveList_.begin(), archiveList_.end(),
                   [](const std::string& f) { return platform::PlainFileExists(f, kInFolder); }))
    return true;
  if (!force && !MayTry(hourFailedAt_, now)) return false;
  std::string why;
  if (!EnsureFolder(currentPath_, "Currentpath", why) || !EnsureFolder(archivePath_, "Archivepath", why)) {
    hourFailedAt_ = now;
    Report(" Error on saving archive file: " + archiveFilename_ + "\r\n" + why);
    return false;
  }
  // An hour file that exists already holds minutes written before the clock stepped back
  // into its hour: they stay, the listed minutes go behind them.
  const bool append = platform::PlainFileExists(archiveFilename_, kInFolder);
  std::vector<const std::string*> copied;
  std::string error;
  const bool ok = ReplaceFile(
      archiveFilename_,
      [&](platform::File& file, std::string& e) {
        if (append && CopyInto(file, archiveFilename_, e) != TCopy::Done) return false;
        for (const auto& minuteFile : archiveList_) {
          std::string readError;
          switch (CopyInto(file, minuteFile, readError)) {
            case TCopy::Done: copied.push_back(&minuteFile); break;
            case TCopy::SourceFailed:
              // Nothing of it was written when it did not open; a read that broke off
              // halfway leaves a cut record, so the whole build is tried again.
              if (!platform::PlainFileExists(minuteFile, kInFolder)) {
                Report(".SaveArchive: Can't read file: " + minuteFile);
                break;
              }
              e = "Can't read file: " + minuteFile + ": " + readError;
              return false;
            case TCopy::TargetFailed: e = readError; return false;
          }
        }
        return true;
      },
      error);
  if (!ok) {
    hourFailedAt_ = now;
    Report(" Error on saving archive file: " + archiveFilename_ + "\r\n" + error);
    return false;
  }
  hourFailedAt_ = -1;
  // Only files whose bytes are in the hour file go; an unreadable one stays for a later look.
  if (deleteMinuteFiles)
    for (const auto* minuteFile : copied) platform::DeleteFileAt(*minuteFile, kInFolder);
  return true;
}

void TStoreDataClass::SaveIndex(std::size_t entriesInLastFile) {
  TAppSettings ini;
  ini.SetLogger([this](const std::string& line) { Report(".SaveIndex: " + line); });
  if (minuteOpen_) ini.SetValue("CurrentStartTime", FormatArchiveStartTime(ArchiveDateTime(currentStart_)));
  ini.SetValue("DataListCount", static_cast<std::int32_t>(entriesInLastFile));
  ini.SetValue("ArchivFileName", archiveFilename_);
  ini.SetValue("ArchivListCount", static_cast<std::int32_t>(archiveList_.size()));
  for (std::size_t i = 0; i < archiveList_.size(); ++i)
    ini.SetValue("CurrentFile" + std::to_string(i + 1), archiveList_[i]);
  // A folder that is a link was reported when the minute was refused.
  if (!platform::PlainFolderExists(Unslashed(currentPath_))) return;
  // Only the version key is added: the settings have no file name, so nothing is written
  // through them. The index goes through our own copy beside it, as every archive file does.
  ini.SaveSettings();
  const std::string bytes = EncodeSettingsText(ini.Lines(), ini.Encoding());
  std::string error;
  if (!ReplaceFile(currentPath_ + std::string(kStoreIndexFile),
                   [&](platform::File& f, std::string& e) { return WriteAll(f, bytes, e); }, error, ".new"))
    Report(".SaveIndex: Settings: can't save " + currentPath_ + std::string(kStoreIndexFile) + ": " + error);
}

void TStoreDataClass::ForceSaveData() {
  const std::int64_t now = NowSeconds();
  // The count tells a restart that the last listed file is the open minute's; entries
  // that did not reach the disk are not counted, so no earlier minute is taken for it.
  std::size_t written = 0;
  if (minuteOpen_ && !dataList_.empty() && WriteMinuteFile(now, true)) {
    written = dataList_.size();
    dataList_.clear();
    heldBytes_ = 0;
    ListMinuteFile();
  }
  // The hour file is built as far as it goes, so clients can read the hour until the
  // restart; the minute files stay listed and build it in full later. An hour file that
  // exists already holds minutes a restart could not rebuild, so the listed ones are
  // joined to it for good.
  if (!archiveFilename_.empty() && !archiveList_.empty()) {
    const bool joinForGood = platform::PlainFileExists(archiveFilename_, kInFolder);
    if (BuildHourFile(joinForGood, now, true) && joinForGood) {
      archiveList_.clear();
      written = 0;
    }
  }
  SaveIndex(written);
}

std::string TStoreDataClass::ListedFile(const std::string& listed, const std::string& folder) const {
  // Only the name counts: the index may come from a root that moved, and a path that
  // leads elsewhere must never get a file there deleted.
  const auto cut = listed.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? listed : listed.substr(cut + 1);
  if (name.size() != 15 + kArchiveFileExtension.size() || !name.ends_with(kArchiveFileExtension) ||
      !ParseArchiveStartTime(std::string_view(name).substr(0, 15))) {
    if (!listed.empty()) log::Warn(logId_, "### Store.Restore: ignored listed file " + listed);
    return {};
  }
  return folder + name;
}

void TStoreDataClass::Restore(std::int64_t now) {
  for (const std::string* folder : {&currentPath_, &archivePath_}) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(PathFromUtf8(Unslashed(*folder)), ec))) {
      Report(".Restore: " + *folder + " is a link; not followed, nothing restored");
      return;
    }
  }
  if (!platform::PlainFolderExists(Unslashed(currentPath_))) return;
  TAppSettings ini;
  // Read without following a link: a dangling one would otherwise be created as an empty
  // index wherever it leads. No index is no state to restore.
  const std::string indexPath = currentPath_ + std::string(kStoreIndexFile);
  if (!platform::PlainFileExists(indexPath, kInFolder)) {
    if (std::filesystem::is_symlink(PathFromUtf8(indexPath)))
      Report(".Restore: " + indexPath + " is a link; not followed, nothing restored");
    return;
  }
  std::string bytes, error;
  if (!ReadIndexBytes(indexPath, bytes, error)) {
    Report(".Restore: " + error);
    return;
  }
  ini.LoadFromBytes(bytes);
  if (!ini.ValuesLoaded()) return;
  const auto iniStartTime = ParseArchiveStartTime(ini.GetValue("CurrentStartTime", ""));
  const std::int64_t iniStart = iniStartTime ? ArchiveSeconds(*iniStartTime) : 0;
  const std::int32_t heldCount = ReadCount(ini, "DataListCount");
  archiveFilename_ = ListedFile(ini.GetValue("ArchivFileName", ""), archivePath_);
  const std::int32_t listed = std::min(ReadCount(ini, "ArchivListCount"), kMaxListedFiles);
  bool lastListedValid = false;
  for (std::int32_t i = 1; i <= listed; ++i) {
    const std::string file = ListedFile(ini.GetValue("CurrentFile" + std::to_string(i), ""), currentPath_);
    lastListedValid = !file.empty();
    if (lastListedValid) archiveList_.push_back(file);
  }

  const bool listedAny = !archiveList_.empty();
  // A restart within the minute the index was saved in continues that minute.
  if (iniStart > 0 && heldCount > 0 && iniStart > MinuteOf(now) - kMinute && lastListedValid) {
    const std::string file = archiveList_.back();
    archiveList_.pop_back();
    startCurrent_ = iniStart;
    // Every record of the file is taken back: a minute the clock stepped back into holds more
    // than one, and the file is replaced by one record of them all. Read a record at a time:
    // the file's size is no measure of what we hold (HoldEntry keeps to its bound).
    TArchiveFileReader reader;
    TArchiveRecord record;
    error.clear();
    bool first = true;
    if (reader.Open(file, error)) {
      while (reader.Next(record, error)) {
        if (first) startCurrent_ = ArchiveSeconds(record.Start);
        first = false;
        for (auto& entry : SplitArchiveEntries(record.Data)) HoldEntry(entry);
      }
    }
    if (!error.empty()) Report("Error on reading file: " + file + "\r\n" + error);
    // Its file stays until the minute is written again under the same name; a minute
    // saved off the full minute is continued under its own start.
    currentStart_ = iniStart;
    currentFilename_ = iniStart % kMinute != 0 ? currentPath_ + ArchiveFileNameFor(ArchiveDateTime(iniStart)) : file;
    // The file holds what is held now (a damaged rest of it could not be read by anyone),
    // so its next write replaces it.
    replaceMinuteFile_ = true;
    if (currentFilename_ != file) platform::DeleteFileAt(file, kInFolder);
    minuteOpen_ = true;
  }
  RestoreHour(now, listedAny);
}

void TStoreDataClass::RestoreHour(std::int64_t now, bool listedAny) {
  if (archiveFilename_.empty() && !archiveList_.empty()) {
    const auto cut = archiveList_.front().find_last_of("/\\");
    const auto first = ParseArchiveStartTime(std::string_view(archiveList_.front()).substr(cut + 1, 15));
    if (first) NameHour(ArchiveSeconds(*first));
  }
  if (archiveFilename_.empty()) return;
  const auto cut = archiveFilename_.find_last_of("/\\");
  const auto hour = ParseArchiveStartTime(std::string_view(archiveFilename_).substr(cut + 1, 15));
  archiveHour_ = hour ? HourOf(ArchiveSeconds(*hour)) : HourOf(now);
  if (archiveHour_ == HourOf(now)) {
    // Built at shutdown from the minute files still listed; built again from them later.
    // Without listed files it holds minutes nothing could rebuild, and stays.
    if (listedAny) platform::DeleteFileAt(archiveFilename_, kInFolder);
    return;
  }
  if (platform::PlainFileExists(archiveFilename_, kInFolder)) {
    for (const auto& file : archiveList_) platform::DeleteFileAt(file, kInFolder);
  } else if (!archiveList_.empty() && !BuildHourFile(true, now, true)) {
    return;  // kept listed, built when the next minute opens
  }
  archiveList_.clear();
  archiveFilename_.clear();
}

}  // namespace vq

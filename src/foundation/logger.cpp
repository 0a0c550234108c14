/*
 * Keeps one logger per integer id in a global registry. Each call finds its logger under a shared
 * lock, and that logger's recursive mutex then serialises the work. With a file open, each line
 * gets a time-and-thread prefix and may start a size or half-hour check that rotates, overwrites
 * or reopens the file. With no file but saving on, lines go into a ring of kSavedLineLimit slots,
 * which an exception report dumps into its own file. Switching a file off may delete it when it
 * held nothing past its header or, for error-only logs, no error.
 */
#include "foundation/logger.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "foundation/datetime.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace vq {

// Values outside the enum come back as their decimal number, so an odd setting still shows in the
// config line.
std::string LogLimitTypeName(int type) {
  switch (type) {
    case logUnlimited: return "logUnlimited";
    case logOverwrite: return "logOverwrite";
    case logCreateNew: return "logCreateNew";
    default: return std::to_string(type);
  }
}

namespace {

// One forty-eighth of a TDateTime day: how long an error-only log runs before CheckLimits starts
// the next period.
constexpr TDateTime kHalfAnHour = 1.0 / 48.0;
// Row of 57 asterisks that frames the close notice of an overwriting log.
const std::string kStars(57, '*');

// The time and thread of the line before, whose columns a line leaves blank when it repeats them.
struct TStampColumns {
  // Time text of the line before; a line with the same time text leaves columns 0..11 blank.
  std::string lastTime;
  std::uint32_t lastThread = 0;
  // False until the first line, so the first line shows its thread even when the id is 0 and
  // matches the default lastThread.
  bool haveThread = false;
};

// Raw parts of a ring line; DumpSavedLines formats them through FormatStamped.
struct TSavedLine {
  platform::LocalTime time;
  std::uint32_t thread = 0;
  std::string text;
};

// Builds a 22-column prefix. The time text goes into columns 0..11 and the thread id, as eight hex
// digits, into 13..20, each only when it differs from the value stored in stamp, which is then
// updated. Columns 12 and 21 stay spaces, and withEnd adds CRLF.
std::string FormatStamped(TStampColumns& stamp, const platform::LocalTime& now, std::uint32_t thread,
                          std::string_view text, bool withEnd) {
  std::string line(22, ' ');
  const std::string timeText = FormatTimeOfDay(now);
  if (timeText != stamp.lastTime) {
    line.replace(0, 12, timeText);
    stamp.lastTime = timeText;
  }
  if (!stamp.haveThread || thread != stamp.lastThread) {
    line.replace(13, 8, IntToHex(thread, 8));
    stamp.lastThread = thread;
    stamp.haveThread = true;
  }
  line.append(text);
  if (withEnd) line.append("\r\n");
  return line;
}

// Puts insert before the last dot of the file part: "logs/run.txt" with "_x" gives
// "logs/run_x.txt". A dot that sits only in a directory, as in "a.d/run", or no dot at all makes
// it append at the end.
std::string InsertBeforeExtension(const std::string& name, const std::string& insert) {
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + insert;
  return name.substr(0, dot) + insert + name.substr(dot);
}

class TLogger {
 public:
  explicit TLogger(int id) : Fid(id) {}
  // Closing through SetLogFileNameLocked("") applies the same delete-on-close rules as switching
  // the file off.
  ~TLogger() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    LogItLocked("TLogger.Destroy(" + std::to_string(Fid) + ")");
    SetLogFileNameLocked("");
  }

  void LogIt(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    LogItLocked(text);
  }

  void LogError(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    std::string line = "ERROR: ";
    line.append(text);
    // An error marks the file only while one is open; FErrorOccurred later decides whether an
    // error-only log is kept.
    if (FLogFile.IsOpen()) FErrorOccurred = true;
    LogItLocked(line);
  }

  void LogException(std::string_view text, const std::exception& e) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    std::string line = "ERROR: ";
    line.append(text);
    if (FLogFile.IsOpen()) FErrorOccurred = true;
    LogItLocked(line);
    LogItLocked("EXCEP: " + ExceptionClassName(e) + " " + e.what());
    // No portable stack trace is available; the line keeps its place for tools that parse it.
    LogItLocked("STACK: ");
    // The dump runs after the three lines above went into the ring, so it ends with this
    // exception.
    if (!FLogFile.IsOpen() && FSaveEnabled) DumpSavedLines();
  }

  void LogAppend(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // Appends reach only an open file. Unlike LogIt, they are never kept in the ring and never set
    // FCheckSize, so an append alone never starts a limit check.
    if (!FLogFile.IsOpen()) return;
    // At a line start the text gets the stamp prefix without CRLF; otherwise it continues the open
    // line until LogNewLine or the next LogIt ends it.
    if (FNewLined) {
      WriteText(FormatLine(text, false));
    } else {
      WriteText(std::string(text));
    }
    FNewLined = false;
  }

  void LogNewLine() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    if (FLogFile.IsOpen() && !FNewLined) {
      WriteText("\r\n");
      FNewLined = true;
    }
  }

  bool Enabled() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FLogFile.IsOpen();
  }

  std::string FileName() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FInternLogFileName;
  }

  std::string ErrorMessage() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FErrorMsg;
  }

  void SetFileName(const std::string& name, bool errorOnly) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // errorOnly is taken only together with a name; switching off with an empty name keeps the
    // mode, so the close can still apply the error-only delete rule.
    if (!name.empty()) FErrorLog = errorOnly;
    SetLogFileNameLocked(name);
  }

  std::vector<std::string> HeaderLines() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FHeaderLines;
  }

  void SetHeaderLines(std::vector<std::string> lines) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    FHeaderLines = std::move(lines);
  }

  void EditHeaderLines(const std::function<void(std::vector<std::string>&)>& edit) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    edit(FHeaderLines);
  }

  void SetLimit(TLogLimitType type, std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // Unlimited always stores size 0. A zero size for the other types becomes
    // kDefaultLogSizeLimit, so SetLimit(logOverwrite, 0) means 20 MiB.
    if (type == logUnlimited) size = 0;
    else if (size == 0) size = kDefaultLogSizeLimit;
    // A change makes the next SetFileName reopen even with the same name, since
    // SetLogFileNameLocked otherwise returns early.
    if (type != FLogLimitType || size != FLogSizeLimit) FLogLimitsChanged = true;
    FLogLimitType = type;
    FLogSizeLimit = size;
  }

  void LimitOf(TLogLimitType& type, std::uint32_t& size) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    type = FLogLimitType;
    size = FLogSizeLimit;
  }

  void SetSaveEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    FSaveEnabled = enabled;
  }

  void SetSavePath(const std::string& path) {
    // Trailing slashes and backslashes are stripped before one platform delimiter is added, so
    // "logs/" and "logs" give the same path; an empty path leaves just the delimiter.
    std::string p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    std::error_code ec;
    // Creation errors land in ec and are ignored; a missing folder shows later as a dump that
    // cannot be opened. The folders are made before the lock is taken.
    if (!p.empty()) std::filesystem::create_directories(p, ec);
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    FSavePath = p + platform::PathDelimiter();
  }

  std::string SavePath() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FSavePath;
  }

  std::string LastDumpFile() {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    return FLastDump;
  }

 private:
  // Builds one line in the fixed column layout; the time and thread columns stay
  // blank when they repeat the previous line's, which keeps busy logs readable.
  std::string FormatLine(std::string_view text, bool withEnd) {
    return FormatStamped(FStamp, platform::LocalTimeNow(), platform::CurrentThreadId(), text, withEnd);
  }

  void ForgetLastStamp() { FStamp = TStampColumns(); }

  // A line left open by LogAppend is ended first. FCheckSize is set before the write so that
  // WriteText runs CheckLimits once the line is in the file.
  void LogItLocked(std::string_view text) {
    if (FLogFile.IsOpen()) {
      if (!FNewLined) WriteText("\r\n");
      FCheckSize = true;
      WriteText(FormatLine(text, true));
      FNewLined = true;
    } else if (FSaveEnabled) {
      TSavedLine& saved = FSavedArray[static_cast<std::size_t>(FSaveIndex)];
      saved.time = platform::LocalTimeNow();
      saved.thread = platform::CurrentThreadId();
      saved.text.assign(text);
      if (++FSaveIndex >= FSavedLimit) {
        FSaveIndex = 0;
        FSaveFull = true;
      }
    }
  }

  void WriteText(const std::string& text) {
    // Once a write fails the file is closed, and every later write returns here; LogItLocked then
    // falls back to the ring if saving is on.
    if (!FLogFile.IsOpen()) return;
    if (!FLogFile.Write(text.data(), text.size())) {
      // A full disk or a vanished share must not take the caller down with it.
      FLogFile.Close();
      return;
    }
    // Any successful write, header lines included, clears FisEmpty; OpenFile sets it back after
    // its own lines.
    FisEmpty = false;
    if (FCheckSize) {
      FCheckSize = false;
      CheckLimits();
    }
  }

  void WriteLine(const std::string& text) { WriteText(FormatLine(text, true)); FNewLined = true; }

  // Only logCreateNew varies the name. It inserts "_" plus the file stamp before the extension,
  // then tries "_2", "_3" and so on while FUsedNames already holds the candidate. Other types keep
  // the requested name.
  std::string NameInUse(const std::string& requested) const {
    if (FLogLimitType != logCreateNew) return requested;
    const std::string stamp = "_" + FormatFileStamp(platform::LocalTimeNow());
    std::string name = InsertBeforeExtension(requested, stamp);
    // Two files begun in the same second would otherwise overwrite each other.
    for (int n = 2; FUsedNames.count(name) != 0; ++n)
      name = InsertBeforeExtension(requested, stamp + "_" + std::to_string(n));
    return name;
  }

  void OpenFile() {
    FErrorMsg.clear();
    if (FLogFileName.empty()) return;
    // A name announced by CheckLimits is used as it stands, so the file opened matches the
    // "Continue in next Log file" line.
    const std::string name = FNextName.empty() ? NameInUse(FLogFileName) : FNextName;
    FNextName.clear();
    auto fail = [&] {
      FErrorMsg = "Logfile not created: " + name;
      FLogFileName.clear();
      FInternLogFileName.clear();
    };
    // A file that does not exist yet is created with open sharing and deleted again, to learn
    // whether the path is writable before the real open.
    if (!platform::FileExists(name)) {
      platform::File probe;
      if (!probe.Open(name, platform::FileAccess::Write, platform::FileCreation::OpenOrCreate,
                      platform::FileShare::DenyNone)) {
        fail();
        return;
      }
      probe.Close();
      if (!platform::DeleteFileAt(name)) {
        fail();
        return;
      }
    }
    if (!FLogFile.Open(name, platform::FileAccess::Write, platform::FileCreation::OpenOrCreate,
                       platform::FileShare::DenyWrite)) {
      fail();
      return;
    }
    FInternLogFileName = name;
    FUsedNames.insert(name);
    FOpenTime = Now();
    // The file is truncated, so reopening an existing name discards its old contents.
    FLogFile.Seek(0);
    FLogFile.Truncate();
    FErrorOccurred = false;
    FNewLined = true;
    ForgetLastStamp();
    WriteLine(FormatDateTime(FOpenTime) + " Log file opened: " + name);
    WriteLine("ID=" + std::to_string(Fid) + ", SizeLimit=" + std::to_string(FLogSizeLimit) +
              ", Type=" + LogLimitTypeName(FLogLimitType) + ", errorLog=" + BoolText(FErrorLog));
    for (const auto& h : FHeaderLines) WriteLine(h);
    // Set after the header so that a file holding only the opened, config and header lines still
    // counts as empty at close.
    FisEmpty = true;
  }

  void CloseFile() {
    if (!FLogFile.IsOpen()) return;
    // Blocks CheckLimits during the closing lines, so they cannot start another rotation in the
    // middle of a close.
    FDontCheckSize = true;
    const std::string closed = "Log file closed, " + FormatDateTime(Now());
    if (FLogLimitType == logOverwrite) {
      WriteText("\r\n" + kStars + "\r\n" + kStars + "\r\n");
      WriteText(closed + "\r\n" + kStars + "\r\n" + kStars + "\r\n");
    } else {
      WriteLine(closed);
    }
    FDontCheckSize = false;
    FLogFile.Close();
    ForgetLastStamp();
  }

  void SetLogFileNameLocked(const std::string& name) {
    // Same name and unchanged limits: nothing to do, and the open file stays as it is.
    if (name == FLogFileName && !FLogLimitsChanged) return;
    // FisEmpty and the old name are captured before CloseFile writes its closing line.
    const bool wasEmpty = FisEmpty;
    const std::string oldFile = FInternLogFileName;
    const bool hadFile = FLogFile.IsOpen();
    CloseFile();
    FLogFileName = name;
    FInternLogFileName.clear();
    OpenFile();
    // Limit changes count as applied only once a file is open, so after a failed open the next
    // call retries even with the same name.
    if (FLogFile.IsOpen()) FLogLimitsChanged = false;
    // Only switching off an open file deletes anything. For an error-only log, the previous
    // period's file goes if it had no error. The closed file goes when it is an error-only log
    // without an error, or when it held nothing after its header.
    if (name.empty() && hadFile) {
      if (FErrorLog && !FPreviousFilename.empty() && !FPreviousErrorOccurred) {
        platform::DeleteFileAt(FPreviousFilename);
        FPreviousFilename.clear();
      }
      if ((FErrorLog && !FErrorOccurred) || wasEmpty) platform::DeleteFileAt(oldFile);
    }
  }

  void CheckLimits() {
    // FDontCheckSize also guards against re-entry: the WriteLine calls and the close and reopen
    // below all pass through WriteText.
    if (FDontCheckSize || !FLogFile.IsOpen()) return;
    FDontCheckSize = true;
    const TDateTime now = Now();
    // The half-hour period applies only to error-only logs that do not overwrite. The size limit
    // applies to every type but logUnlimited and is measured at the write position.
    const bool timeLimit = FErrorLog && now - FOpenTime > kHalfAnHour && FLogLimitType != logOverwrite;
    const bool sizeLimit = FLogLimitType != logUnlimited && FLogFile.Position() >= static_cast<std::int64_t>(FLogSizeLimit);
    // When both limits are hit, the size message is written and the rotation is handled as a size
    // rotation.
    if (sizeLimit) {
      WriteLine("LogSizeLimit (" + std::to_string(FLogSizeLimit) + ") reached " + FormatDateTime(now));
    } else if (timeLimit) {
      WriteLine("LogTimeLimit (half an hour) reached " + FormatDateTime(now));
    } else {
      FDontCheckSize = false;
      return;
    }
    // Overwrite mode keeps the same file and restarts it at offset 0 with a note instead of
    // opening another.
    if (FLogLimitType == logOverwrite) {
      FLogFile.Truncate();
      FLogFile.Seek(0);
      ForgetLastStamp();
      WriteLine("Log file overwritten: " + FInternLogFileName + ", " + FormatDateTime(now));
      FDontCheckSize = false;
      return;
    }
    // For logCreateNew this is a fresh stamped name; for the other types NameInUse returns the
    // same name, which OpenFile truncates.
    const std::string next = NameInUse(FLogFileName);
    WriteLine("Continue in next Log file: " + next);
    // On a time rotation, the previous period's file is deleted unless it or the ending period saw
    // an error. The ending file then becomes the previous one, so an error-free log keeps the last
    // finished period beside the current one.
    if (timeLimit && !sizeLimit) {
      if (!FPreviousFilename.empty() && platform::FileExists(FPreviousFilename)) {
        if (FPreviousErrorOccurred || FErrorOccurred) {
          WriteLine("keep Previous logfile: " + FPreviousFilename + " ErrorOccurred: actual=" +
                    BoolText(FErrorOccurred) + " Previous=" + BoolText(FPreviousErrorOccurred));
        } else if (platform::DeleteFileAt(FPreviousFilename)) {
          WriteLine("Previous logfile deleted: " + FPreviousFilename);
        } else {
          WriteLine("Previous logfile delete failed: " + FPreviousFilename);
        }
      }
      FPreviousFilename = FInternLogFileName;
      FPreviousErrorOccurred = FErrorOccurred;
    }
    // FLogFileName is empty after the close below, so the requested name is kept first.
    const std::string requested = FLogFileName;
    // Keep the finished period's file: the rotation must not count as "switched off".
    const bool errorLog = FErrorLog;
    if (timeLimit && !sizeLimit) FErrorLog = false;
    SetLogFileNameLocked("");
    // Restored before reopening so the new period is again error-only. On a size rotation
    // FErrorLog stays set throughout, so an error-free full file is deleted by the close.
    FErrorLog = errorLog;
    ForgetLastStamp();
    // Set after the close so the reopen uses exactly the announced name.
    FNextName = next;
    SetLogFileNameLocked(requested);
    FDontCheckSize = false;
  }

  // Writes the ring oldest first into ExceptionLog_<id>_<stamp>.txt under FSavePath. A fresh
  // TStampColumns makes the first dumped line show its time and thread. When full with FSaveIndex
  // 3, slots 3..999 are written, then 0..2. If the file cannot be created, FLastDump keeps its old
  // name.
  void DumpSavedLines() {
    const std::string name = FSavePath + "ExceptionLog_" + std::to_string(Fid) + "_" +
                             FormatFileStamp(platform::LocalTimeNow(), true) + ".txt";
    platform::File dump;
    if (!dump.Open(name, platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                   platform::FileShare::DenyWrite))
      return;
    TStampColumns stamp;
    auto put = [&](int i) {
      const TSavedLine& saved = FSavedArray[static_cast<std::size_t>(i)];
      const std::string l = FormatStamped(stamp, saved.time, saved.thread, saved.text, true);
      dump.Write(l.data(), l.size());
    };
    if (FSaveFull)
      for (int i = FSaveIndex; i < FSavedLimit; ++i) put(i);
    for (int i = 0; i < FSaveIndex; ++i) put(i);
    FLastDump = name;
  }

  const int Fid;
  std::recursive_mutex FLockObj;  // guards every field below
  // Set only by LogItLocked, so only logged lines, not appends or the logger's own lines, trigger
  // CheckLimits.
  bool FCheckSize = false;
  bool FDontCheckSize = false;
  platform::File FLogFile;
  // Name as the caller asked for it; FInternLogFileName is the name actually opened, which differs
  // under logCreateNew.
  std::string FLogFileName;
  std::string FInternLogFileName;
  bool FisEmpty = true;
  TStampColumns FStamp;
  // False while an appended line is still open and needs CRLF before the next line.
  bool FNewLined = true;
  TDateTime FOpenTime = 0;
  bool FErrorLog = false;
  std::string FErrorMsg;
  bool FErrorOccurred = false;
  // File of the period before the current one, kept across time rotations of an error-only log.
  std::string FPreviousFilename;
  bool FPreviousErrorOccurred = false;
  std::vector<std::string> FHeaderLines;
  std::uint32_t FLogSizeLimit = 0;
  TLogLimitType FLogLimitType = logUnlimited;
  bool FLogLimitsChanged = false;
  // Kept while no file is open, for an exception dump, and formatted only then: most
  // are never read, and formatting was most of the cost of a log call.
  std::array<TSavedLine, kSavedLineLimit> FSavedArray;
  int FSaveIndex = 0;
  bool FSaveFull = false;
  const int FSavedLimit = kSavedLineLimit;
  bool FSaveEnabled = false;
  std::string FSavePath;
  std::string FLastDump;
  std::set<std::string> FUsedNames;  // file names this logger opened, to keep rotations apart
  std::string FNextName;      // name announced by "Continue in next Log file"
};

// Loggers are only added while the export lock is held, but any thread may look
// one up meanwhile, so lookups take the shared side of this lock.
std::shared_mutex gRegistryLock;                    // guards gLoggers
// Heap-allocated so DestroyRegistry can detach it. Ids are indices into it, and loggers are only
// ever removed all at once.
std::vector<std::unique_ptr<TLogger>>* gLoggers = nullptr;

// The pointer outlives the shared lock; it stays valid only until DestroyRegistry deletes the
// list.
TLogger* Find(int id) {
  std::shared_lock<std::shared_mutex> lock(gRegistryLock);
  if (gLoggers == nullptr || id < 0 || static_cast<std::size_t>(id) >= gLoggers->size()) return nullptr;
  return (*gLoggers)[static_cast<std::size_t>(id)].get();
}

}  // namespace

namespace log {

void CreateRegistry() {
  std::unique_lock<std::shared_mutex> lock(gRegistryLock);
  // Create also builds the list on demand, so calling this first is optional.
  if (gLoggers == nullptr) gLoggers = new std::vector<std::unique_ptr<TLogger>>();
}

void DestroyRegistry() {
  // Logged while logger 0 still exists. The list is detached under the lock and deleted outside
  // it, so logger destructors, which close and may delete files, run without the registry lock,
  // and later lookups find no list.
  Info(0, "LogUnit.finalization");
  std::vector<std::unique_ptr<TLogger>>* list = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(gRegistryLock);
    list = gLoggers;
    gLoggers = nullptr;
  }
  delete list;
}

int Create() {
  std::unique_lock<std::shared_mutex> lock(gRegistryLock);
  if (gLoggers == nullptr) gLoggers = new std::vector<std::unique_ptr<TLogger>>();
  // Ids are handed out in order from 0 and never reused.
  const int id = static_cast<int>(gLoggers->size());
  gLoggers->push_back(std::make_unique<TLogger>(id));
  return id;
}

int Count() {
  std::shared_lock<std::shared_mutex> lock(gRegistryLock);
  return gLoggers != nullptr ? static_cast<int>(gLoggers->size()) : 0;
}

void Info(int id, std::string_view text) {
  if (auto* l = Find(id)) l->LogIt(text);
}
void Warn(int id, std::string_view text) {
  // "WARN:  " has two spaces so it is seven characters like "ERROR: ", "EXCEP: " and "STACK: ",
  // keeping texts aligned.
  if (auto* l = Find(id)) l->LogIt("WARN:  " + std::string(text));
}
void Error(int id, std::string_view text) {
  if (auto* l = Find(id)) l->LogError(text);
}
void Exception(int id, std::string_view text, const std::exception& e) {
  if (auto* l = Find(id)) l->LogException(text, e);
}
void Append(int id, std::string_view text) {
  if (auto* l = Find(id)) l->LogAppend(text);
}
void NewLine(int id) {
  if (auto* l = Find(id)) l->LogNewLine();
}
bool Enabled(int id) {
  auto* l = Find(id);
  return l != nullptr && l->Enabled();
}
std::string FileName(int id) {
  auto* l = Find(id);
  return l != nullptr ? l->FileName() : std::string();
}
void SetFileName(int id, const std::string& name, bool errorOnly) {
  if (auto* l = Find(id)) l->SetFileName(name, errorOnly);
}
std::string ErrorMessage(int id) {
  auto* l = Find(id);
  return l != nullptr ? l->ErrorMessage() : std::string();
}
std::vector<std::string> HeaderLines(int id) {
  auto* l = Find(id);
  return l != nullptr ? l->HeaderLines() : std::vector<std::string>();
}
void SetHeaderLines(int id, std::vector<std::string> lines) {
  if (auto* l = Find(id)) l->SetHeaderLines(std::move(lines));
}
void EditHeaderLines(int id, const std::function<void(std::vector<std::string>&)>& edit) {
  if (auto* l = Find(id)) l->EditHeaderLines(edit);
}
void SetLimit(int id, TLogLimitType type, std::uint32_t size) {
  if (auto* l = Find(id)) l->SetLimit(type, size);
}
void LimitOf(int id, TLogLimitType& type, std::uint32_t& size) {
  // Unknown ids report unlimited with size 0 rather than leaving the outputs untouched.
  type = logUnlimited;
  size = 0;
  if (auto* l = Find(id)) l->LimitOf(type, size);
}
void SetSaveEnabled(int id, bool enabled) {
  if (auto* l = Find(id)) l->SetSaveEnabled(enabled);
}
void SetSavePath(int id, const std::string& path) {
  if (auto* l = Find(id)) l->SetSavePath(path);
}
std::string SavePath(int id) {
  auto* l = Find(id);
  return l != nullptr ? l->SavePath() : std::string();
}
std::string LastDumpFile(int id) {
  auto* l = Find(id);
  return l != nullptr ? l->LastDumpFile() : std::string();
}

}  // namespace log
}  // namespace vq

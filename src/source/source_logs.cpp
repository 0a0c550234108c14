/*
 * Keeps the three log channels of one source (the main log, the stream log and its debug
 * companion) and the folder their files go to. The constructor creates all three ids, gives the
 * main and stream logs a version header and points the main log's save path at the host program's
 * folder. SetOutputPath moves that folder only after a write probe there succeeds. SetDebugLog and
 * SetDebugLogStream build file names from the current output path at the moment they are switched
 * on, so the path has to be set first. UpdateMainHeader and NoteDeviceVersion edit the header
 * lines in place.
 */
#include "source/source_logs.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/version.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace vq {

namespace {

// The header shows both switches as they are when it is built, so it is rebuilt after either
// changes; UpdateMainHeader finds it by its prefix.
std::string VersionHeader(bool reportLog, bool lowLevelLog) {
  return std::string("VQ-DLL Version: ") + kLibraryVersionText + ", ReportLog=" + BoolText(reportLog) +
         ", LowLevelLog=" + BoolText(lowLevelLog);
}

// Adds the platform delimiter unless the path already ends in '/' or '\\'. An empty path becomes
// the delimiter alone, and "logs" becomes "logs/" where the delimiter is '/'.
std::string WithDelimiter(std::string path) {
  const char d = platform::PathDelimiter();
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += d;
  return path;
}

// Stream logs get limit type logCreateNew with size 0 before any file is named.
int CreateStreamLog() {
  const int id = log::Create();
  log::SetLimit(id, logCreateNew, 0);
  return id;
}

// Makes and deletes a file of its own: a name nobody uses, created only if it does not exist,
// so that a file of the caller's (or another instance's probe) is never opened, cut or deleted.
bool CanWriteIn(const std::string& folder) {
  // The shared counter and the per-thread random number keep probe names apart across threads and
  // calls; eight attempts allow for names that happen to exist already.
  static std::atomic<std::uint32_t> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string probe = folder + "VQ_WriteTest_" + std::to_string(random()) + "_" +
                              std::to_string(counter.fetch_add(1)) + ".tmp";
    bool created = false;
    {
      platform::File f;
      created = f.Open(probe, platform::FileAccess::Write, platform::FileCreation::CreateNew,
                       platform::FileShare::DenyNone);
    }
    // The result is that of the delete, so a folder that allows creating but not deleting counts
    // as not writable.
    if (created) return platform::DeleteFileAt(probe);
    // Creation failed and no file of that name exists, so the folder refuses writes and there is
    // no retry.
    if (!platform::FileExists(probe)) return false;
  }
  return false;
}

}  // namespace

// Gives the stream log's third header line; the constructor passes ptUnknown, which yields an
// empty line until a family is set.
std::string StreamLogColumns(TVQ_PeerType peer) {
  switch (peer) {
    case ptColdfire: return "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
    case ptESP: return "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
    default: return {};
  }
}

TSourceLogs::TSourceLogs(std::uint32_t sourceId)
    : FLogId(log::Create()),
      FLogIdStream(CreateStreamLog()),
      FLogIdStreamDbg(CreateStreamLog()),
      FDbgTag("TSourceItem[" + std::to_string(sourceId) + "]") {
  // FReportLog and FLowLevelLog are still false here, so the first header shows both as false.
  const std::string header = VersionHeader(FReportLog, FLowLevelLog);
  log::SetHeaderLines(FLogId, {header, ""});
  // The stream header starts with three lines so that SetStreamColumns can replace index 2.
  log::SetHeaderLines(FLogIdStream, {header, "", StreamLogColumns(ptUnknown)});
  // Only the main log gets a save path; the stream files are placed through FOutputPath when
  // SetDebugLogStream names them.
  FOutputPath = WithDelimiter(platform::HostProgramFolder());
  log::SetSaveEnabled(FLogId, true);
  log::SetSavePath(FLogId, FOutputPath);
}

bool TSourceLogs::Enabled() const { return log::Enabled(FLogId); }
void TSourceLogs::Info(const std::string& text) const { log::Info(FLogId, FDbgTag + text); }
void TSourceLogs::Error(const std::string& text) const { log::Error(FLogId, FDbgTag + text); }
void TSourceLogs::Untagged(const std::string& text) const { log::Info(FLogId, text); }
void TSourceLogs::Exception(const std::string& text, const std::exception& e) const {
  log::Exception(FLogId, FDbgTag + text, e);
}

std::string TSourceLogs::SetOutputPath(const std::string& path) {
  const std::string folder = WithDelimiter(path);
  try {
    // create_directories throws on failure, and the catch turns that into the returned text; an
    // existing folder is not an error.
    std::filesystem::create_directories(std::filesystem::path(folder));
    if (!CanWriteIn(folder)) {
      Error(".SetOutputPath no write permission: " + folder);
      return "Invalid path(" + folder + "): no write permission";
    }
    // FOutputPath changes only after the probe, so a rejected path leaves the old folder in use.
    FOutputPath = folder;
    log::SetSavePath(FLogId, FOutputPath);
    return {};
  } catch (const std::exception& e) {
    Exception(".SetOutputPath(" + folder + ") failed", e);
    return "Invalid path(" + folder + "): " + e.what();
  }
}

std::string TSourceLogs::SetDebugLog(bool on, const std::string& tag, bool errorOnly) {
  if (on) {
    FErrorLog = errorOnly;
    // FErrorLog remembers the switch so that switching off and CloseFiles pass the same errorOnly
    // value. For example, tag "A" gives VQ_DLL_LOG_A.txt in the output folder.
    log::SetFileName(FLogId, FOutputPath + "VQ_DLL_LOG_" + tag + ".txt", errorOnly);
  } else {
    log::SetFileName(FLogId, "", FErrorLog);
  }
  return log::ErrorMessage(FLogId);
}

std::string TSourceLogs::SetDebugLogStream(bool on, const std::string& tag, bool errorOnly,
                                           const std::string& columns) {
  if (on) {
    FErrorLogStream = errorOnly;
    // Both stream files share one tag and one errorOnly switch; only the stream log's error text
    // is returned.
    log::SetFileName(FLogIdStream, FOutputPath + "VQ_Stream_LOG_" + tag + ".txt", errorOnly);
    SetStreamColumns(columns);
    log::SetFileName(FLogIdStreamDbg, FOutputPath + "VQ_StreamDbg_LOG_" + tag + ".txt", errorOnly);
  } else {
    log::SetFileName(FLogIdStream, "", FErrorLogStream);
    log::SetFileName(FLogIdStreamDbg, "", FErrorLogStream);
  }
  return log::ErrorMessage(FLogIdStream);
}

std::string TSourceLogs::DebugFilename() const { return log::FileName(FLogId); }

void TSourceLogs::SetDebugLimit(int type, std::uint32_t size) {
  // A type outside logUnlimited..logCreateNew is logged and ignored, and the limit stays as it
  // was.
  if (type < logUnlimited || type > logCreateNew) {
    Error(".SetDebugLimit invalid type " + std::to_string(type));
    return;
  }
  log::SetLimit(FLogId, static_cast<TLogLimitType>(type), size);
}

void TSourceLogs::SetStreamColumns(const std::string& columns) {
  // Pads the header to three lines first, so a shorter header still gets the column line at index
  // 2.
  log::EditHeaderLines(FLogIdStream, [&](std::vector<std::string>& lines) {
    while (lines.size() < 3) lines.emplace_back();
    lines[2] = columns;
  });
}

bool TSourceLogs::SetReportLog(bool on) {
  // Returns false on no change, so the caller neither passes the switch on nor rebuilds the
  // header.
  if (on == FReportLog) return false;
  FReportLog = on;
  Info(std::string(".SetReportLog=") + BoolText(on));
  return true;
}

bool TSourceLogs::SetLowLevelLog(bool on) {
  if (on == FLowLevelLog) return false;
  FLowLevelLog = on;
  Info(std::string(".SetLowLevelLog=") + BoolText(on));
  return true;
}

void TSourceLogs::UpdateMainHeader() {
  const std::string header = VersionHeader(FReportLog, FLowLevelLog);
  auto replace = [&](std::vector<std::string>& lines) {
    // Matches by prefix, so the version line is replaced wherever it sits, including after
    // NoteDeviceVersion has pushed it down.
    for (auto& l : lines)
      if (l.rfind("VQ-DLL Version: ", 0) == 0) l = header;
  };
  log::EditHeaderLines(FLogId, replace);
  log::EditHeaderLines(FLogIdStream, replace);
}

void TSourceLogs::NoteDeviceVersion(const std::string& line) {
  // A repeat of the same version line leaves both headers untouched.
  if (line == FDeviceVersion) return;
  FDeviceVersion = line;
  auto insert = [&](std::vector<std::string>& lines) {
    // A first line starting with "7001" is taken as the earlier version line and overwritten;
    // otherwise the new line goes in front.
    if (!lines.empty() && lines.front().rfind("7001", 0) == 0) lines.front() = line;
    else lines.insert(lines.begin(), line);
  };
  log::EditHeaderLines(FLogId, insert);
  log::EditHeaderLines(FLogIdStream, insert);
}

void TSourceLogs::CloseFiles() {
  // Each file is cleared with the errorOnly value it was opened with.
  log::SetFileName(FLogId, "", FErrorLog);
  log::SetFileName(FLogIdStream, "", FErrorLogStream);
  log::SetFileName(FLogIdStreamDbg, "", FErrorLogStream);
}

}  // namespace vq

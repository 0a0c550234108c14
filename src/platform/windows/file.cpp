/*
 * Opens, reads and writes files through Win32 handles, with an optional guard against links. For
 * RefuseInFolder, a TNameInFolder first holds the containing folder open and checks that it is a
 * real directory. For every mode but Follow, the file itself is opened as a reparse point and
 * refused unless it is a plain disk file, and CreateAlways truncation waits until that check
 * passes. Failures leave either the Win32 code or syserr::kNotPlainFile in lastError_.
 */
#include "platform/file.hpp"

#include <algorithm>

#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {
using win::AsHandle;

// An out-of-range value falls back to read-only access.
DWORD DesiredAccess(FileAccess access) {
  switch (access) {
    case FileAccess::Read: return GENERIC_READ;
    case FileAccess::Write: return GENERIC_WRITE;
    case FileAccess::ReadWrite: return GENERIC_READ | GENERIC_WRITE;
  }
  return GENERIC_READ;
}

// An out-of-range value falls back to OPEN_EXISTING, which never creates or empties a file.
DWORD Disposition(FileCreation creation) {
  switch (creation) {
    case FileCreation::OpenExisting: return OPEN_EXISTING;
    case FileCreation::OpenOrCreate: return OPEN_ALWAYS;
    case FileCreation::CreateAlways: return CREATE_ALWAYS;
    case FileCreation::CreateNew: return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

// DenyWrite lets others read while this handle is open and refuses every other
// writer, so two library instances never write into one log.
DWORD ShareMode(FileShare share) {
  return share == FileShare::DenyWrite ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
}

// The folder a name lies in, held open while the name is used: opened as the folder itself
// (a link there is seen, not followed) and without sharing its deletion, so no one can
// rename it away and put a link in its place until the handle is closed.
class TNameInFolder {
 public:
  // For any other links value FFolder stays nullptr, which Usable counts as usable, so the name is
  // used unguarded.
  TNameInFolder(const std::string& name, FileLinks links) {
    if (links != FileLinks::RefuseInFolder) return;
    const auto cut = name.find_last_of("/\\");
    // A name without a delimiter lies in ".". For "C:\log.txt" the folder becomes "C:" and then
    // "C:\", the root, because a bare "C:" names that drive's current folder. For "\log.txt" the
    // empty folder becomes "\".
    std::string folder = cut == std::string::npos ? std::string(".") : name.substr(0, cut);
    if (folder.empty() || folder.back() == ':') folder += '\\';
    // FILE_FLAG_BACKUP_SEMANTICS is required for CreateFileW to open a directory handle at all.
    FFolder = CreateFileW(win::Widen(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (FFolder == INVALID_HANDLE_VALUE) {
      FError = LastSystemError();
      return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A folder that is itself a link, or a parent that is not a directory, is reported as
    // kNotPlainFile rather than as a Win32 code.
    if (!GetFileInformationByHandle(FFolder, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(FFolder);
      FFolder = INVALID_HANDLE_VALUE;
      FError = syserr::kNotPlainFile;
    }
  }
  ~TNameInFolder() {
    if (FFolder != INVALID_HANDLE_VALUE && FFolder != nullptr) CloseHandle(FFolder);
  }
  TNameInFolder(const TNameInFolder&) = delete;
  TNameInFolder& operator=(const TNameInFolder&) = delete;

  bool Usable() const { return FFolder != INVALID_HANDLE_VALUE; }
  // The mapped error when not usable.
  int Error() const { return FError; }

 private:
  HANDLE FFolder = nullptr;  // nullptr: the name is used as it is
  int FError = 0;
};
}  // namespace

File::File() = default;
File::~File() { Close(); }

// The moved-from object keeps its lastError_ but no handle, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_), lastError_(other.lastError_) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    lastError_ = other.lastError_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool File::Open(const std::string& name, FileAccess access, FileCreation creation, FileShare share,
                FileLinks links) {
  Close();
  // Every mode but Follow refuses a link at the name itself; only RefuseInFolder also pins the
  // folder.
  const bool refuse = links != FileLinks::Follow;
  // Lives for the whole call, so the folder stays held until the file handle has been opened and
  // checked.
  const TNameInFolder folder(name, links);
  if (!folder.Usable()) {
    lastError_ = folder.Error();
    return false;
  }
  // A refused link must not be emptied first: the file is opened, looked at, and only
  // then cut.
  const bool truncate = refuse && creation == FileCreation::CreateAlways;
  // OPEN_ALWAYS neither fails on nor empties an existing file, and a fresh handle's pointer is at
  // offset 0. So the SetEndOfFile below cuts the file to zero length, as CREATE_ALWAYS would have.
  const DWORD disposition = truncate ? OPEN_ALWAYS : Disposition(creation);
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(win::Widen(name).c_str(), DesiredAccess(access), ShareMode(share), nullptr, disposition,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = LastSystemError();
    return false;
  }
  if (refuse) {
    BY_HANDLE_FILE_INFORMATION info{};
    // GetFileType refuses pipes, consoles and character devices, and the attribute test refuses
    // links and folders. The conditions are evaluated in order, so a refused file is never
    // truncated.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        (truncate && !SetEndOfFile(h))) {
      CloseHandle(h);
      lastError_ = syserr::kNotPlainFile;
      return false;
    }
  }
  handle_ = h;
  lastError_ = 0;
  return true;
}

void File::Close() {
  if (handle_ != nullptr) {
    CloseHandle(AsHandle(handle_));
    handle_ = nullptr;
  }
}

bool File::IsOpen() const { return handle_ != nullptr; }

// A size of 0 returns true without calling WriteFile.
bool File::Write(const void* data, std::size_t size) {
  if (handle_ == nullptr) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile counts in DWORD; larger blocks go in slices.
    const DWORD slice = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000u));
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), p, slice, &written, nullptr)) {
      lastError_ = LastSystemError();
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

std::int64_t File::Read(void* data, std::size_t size) {
  if (handle_ == nullptr) return -1;
  // Asks for at most 1 GiB and returns what one ReadFile delivered, which may be fewer bytes. 0
  // means end of file, and -1 means an error or no handle.
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000u));
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), data, wanted, &got, nullptr)) {
    lastError_ = LastSystemError();
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

bool File::Seek(std::int64_t position) {
  // Positions are absolute from the start; a negative one is refused before any call.
  if (handle_ == nullptr || position < 0) return false;
  LARGE_INTEGER to{};
  to.QuadPart = position;
  return SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t File::Position() const {
  if (handle_ == nullptr) return -1;
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  // Moving by zero from FILE_CURRENT leaves the pointer where it is and reports its offset.
  if (!SetFilePointerEx(AsHandle(handle_), zero, &at, FILE_CURRENT)) return -1;
  return static_cast<std::int64_t>(at.QuadPart);
}

std::int64_t File::Size() const {
  LARGE_INTEGER size{};
  if (handle_ == nullptr || !GetFileSizeEx(AsHandle(handle_), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

// Cuts the file at the current position, so Seek first to choose the new length.
bool File::Truncate() { return handle_ != nullptr && SetEndOfFile(AsHandle(handle_)) != 0; }

bool File::Flush() { return handle_ != nullptr && FlushFileBuffers(AsHandle(handle_)) != 0; }

namespace {
// COM3, LPT1, NUL ... name devices in every folder; they are never files.
bool IsReservedDeviceName(const std::string& path) {
  // Example: "C:\logs\com1.txt" yields base "com1", which is upper-cased to "COM1" and matches.
  // Everything from the first dot on is ignored, and ':' also counts as a delimiter, so "C:NUL" is
  // caught too.
  const auto slash = path.find_last_of("/\\:");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  for (auto& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  // Exactly one digit must follow COM or LPT, so "COM10" has length 5 and does not match.
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
         base[3] <= '9';
}
}  // namespace

bool FileExists(const std::string& name) {
  if (IsReservedDeviceName(name)) return false;
  const DWORD attributes = GetFileAttributesW(win::Widen(name).c_str());
  // Any non-folder counts, including a link to a file, unlike in PlainFileExists.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PlainFileExists(const std::string& name, FileLinks links) {
  if (IsReservedDeviceName(name)) return false;
  // The folder is held only during the attribute query; with links other than RefuseInFolder,
  // nothing is opened.
  const TNameInFolder folder(name, links);
  if (!folder.Usable()) return false;
  const DWORD attributes = GetFileAttributesW(win::Widen(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool PlainFolderExists(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(win::Widen(name).c_str());
  // A folder reached through a link or junction reports false.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool DeleteFileAt(const std::string& name, FileLinks links) {
  const TNameInFolder folder(name, links);
  // When the folder guard fails, nothing is deleted. The folder handle stays open across
  // DeleteFileW, so the name cannot be redirected during the delete.
  return folder.Usable() && DeleteFileW(win::Widen(name).c_str()) != 0;
}

}  // namespace vq::platform

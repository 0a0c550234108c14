#include "platform/file_lock.hpp"

#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

namespace {
constexpr DWORD kMaxText = 4096;

using win::AsHandle;

std::string ReadText(HANDLE h) {
  std::string text(kMaxText, '\0');
  DWORD done = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return {};
  while (done < kMaxText) {
    DWORD n = 0;
    if (!ReadFile(h, text.data() + done, kMaxText - done, &n, nullptr) || n == 0) break;
    done += n;
  }
  text.resize(done);
  return text;
}

std::string ReadTextAt(const std::string& path) {
  // The holder lets others read, so whoever is refused can tell whom the file belongs to.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string text = ReadText(h);
  CloseHandle(h);
  return text;
}
}  // namespace

ExclusiveFileLock::~ExclusiveFileLock() { Release(false); }

TLockResult ExclusiveFileLock::Acquire(const std::string& path, std::string& text, int& error) {
  Release(false);
  text.clear();
  error = 0;
  // Every holder asks for write access and shares only reading, so no second holder
  // (of this or another process) can open the file while one holds it.
  // The reparse point itself is opened, never what it leads to: a link planted under the
  // lock's name would otherwise have us truncate and write another file.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastSystemError();
    if (error != syserr::kSharingViolation) return TLockResult::Failed;
    text = ReadTextAt(path);
    return TLockResult::HeldByOther;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    error = syserr::kAccessDenied;
    return TLockResult::Failed;
  }
  text = ReadText(h);
  handle_ = h;
  path_ = path;
  return TLockResult::Acquired;
}

bool ExclusiveFileLock::Write(const std::string& text) {
  if (handle_ == nullptr) return false;
  HANDLE h = AsHandle(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
  DWORD done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size()) - done, &n, nullptr) || n == 0)
      return false;
    done += n;
  }
  return true;
}

void ExclusiveFileLock::Release(bool removeFile) {
  if (handle_ == nullptr) return;
  CloseHandle(AsHandle(handle_));
  handle_ = nullptr;
  // After the close: a file open elsewhere cannot be deleted, and a new holder that
  // opened it in between keeps it.
  if (removeFile) DeleteFileW(win::Widen(path_).c_str());
  path_.clear();
}

bool ExclusiveFileLock::Held() const { return handle_ != nullptr; }

}  // namespace vq::platform

#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.hpp"

namespace vq::platform {

namespace {
constexpr std::size_t kMaxText = 4096;

std::string ReadText(int fd) {
  std::string text(kMaxText, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::string ReadTextAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text = ReadText(fd);
  ::close(fd);
  return text;
}

// The path still names the file we hold: a holder that released removed the name,
// and a hold on the removed file would exclude nobody.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}
}  // namespace

ExclusiveFileLock::~ExclusiveFileLock() { Release(false); }

TLockResult ExclusiveFileLock::Acquire(const std::string& path, std::string& text, int& error) {
  Release(false);
  text.clear();
  error = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Never through a link: a link planted under the lock's name would have us truncate
    // and write whatever file it leads to. O_NONBLOCK keeps a planted FIFO from stalling us.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      error = MapNativeError(errno);
      return TLockResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = MapNativeError(EINVAL);
      return TLockResult::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int native = errno;
      ::close(fd);
      if (native != EWOULDBLOCK) {
        error = MapNativeError(native);
        return TLockResult::Failed;
      }
      text = ReadTextAt(path);
      error = syserr::kSharingViolation;
      return TLockResult::HeldByOther;
    }
    if (!StillNamed(fd, path)) {
      ::close(fd);
      continue;
    }
    text = ReadText(fd);
    fd_ = fd;
    path_ = path;
    return TLockResult::Acquired;
  }
  error = syserr::kSharingViolation;
  return TLockResult::HeldByOther;
}

bool ExclusiveFileLock::Write(const std::string& text) {
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ExclusiveFileLock::Release(bool removeFile) {
  if (fd_ < 0) return;
  if (removeFile) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool ExclusiveFileLock::Held() const { return fd_ >= 0; }

}  // namespace vq::platform

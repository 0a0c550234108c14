#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.hpp"

namespace vq::platform {

namespace {

// The folder a name lies in, opened without following a link, and the name's last part;
// AT_FDCWD for a name opened as it is, -1 when the folder cannot be had.
class TNameInFolder {
 public:
  TNameInFolder(const std::string& name, FileLinks links) : FLeaf(name) {
    if (links != FileLinks::RefuseInFolder) return;
    const auto cut = name.find_last_of('/');
    // Without the delimiters that end it: "folder/" would look through a link there.
    const auto end = cut == std::string::npos ? 0 : name.find_last_not_of('/', cut);
    const std::string folder = cut == std::string::npos ? std::string(".")
                               : end == std::string::npos ? std::string("/")
                                                          : std::string(name, 0, end + 1);
    if (cut != std::string::npos) FLeaf.erase(0, cut + 1);
    FFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link there fails with ELOOP (or ENOTDIR where the system checks the kind first).
    if (FFolder < 0) FError = errno == ELOOP || errno == ENOTDIR ? syserr::kNotPlainFile : MapNativeError(errno);
  }
  ~TNameInFolder() {
    if (FFolder >= 0) ::close(FFolder);
  }
  TNameInFolder(const TNameInFolder&) = delete;
  TNameInFolder& operator=(const TNameInFolder&) = delete;

  bool Usable() const { return FFolder != -1; }
  // The mapped error when not usable.
  int Error() const { return FError; }
  int Folder() const { return FFolder; }
  const char* Leaf() const { return FLeaf.c_str(); }

 private:
  std::string FLeaf;
  int FFolder = AT_FDCWD;
  int FError = 0;
};

}  // namespace

File::File() = default;
File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), lastError_(other.lastError_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    lastError_ = other.lastError_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::Open(const std::string& name, FileAccess access, FileCreation creation, FileShare share,
                FileLinks links) {
  Close();
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Write: flags |= O_WRONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
  }
  if (creation == FileCreation::OpenOrCreate) flags |= O_CREAT;
  // CreateAlways empties the file only once the share check passed, so a refused
  // writer cannot wipe the file of the one that holds it.
  if (creation == FileCreation::CreateAlways) flags |= O_CREAT;
  if (creation == FileCreation::CreateNew) flags |= O_CREAT | O_EXCL;
  const bool refuse = links != FileLinks::Follow;
  // O_NONBLOCK: a FIFO planted under the name must not stall the open; it is refused below.
  if (refuse) flags |= O_NOFOLLOW | O_NONBLOCK;
  const TNameInFolder at(name, links);
  if (!at.Usable()) {
    lastError_ = at.Error();
    return false;
  }
  const int fd = ::openat(at.Folder(), at.Leaf(), flags, 0666);
  if (fd < 0) {
    // ELOOP: the name is a link; ENXIO: a FIFO no one reads, opened for writing.
    const bool special = refuse && (errno == ELOOP || errno == ENXIO);
    lastError_ = special ? syserr::kNotPlainFile : MapNativeError(errno);
    return false;
  }
  if (refuse) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      lastError_ = syserr::kNotPlainFile;
      ::close(fd);
      return false;
    }
  }
  // Advisory locks of the writers stand in for share modes: a DenyWrite writer holds
  // the file exclusively, other writers share it, so each refuses the other as a
  // share mode without FILE_SHARE_WRITE would.
  if (access != FileAccess::Read) {
    const int lockMode = share == FileShare::DenyWrite ? LOCK_EX : LOCK_SH;
    if (::flock(fd, lockMode | LOCK_NB) != 0) {
      lastError_ = syserr::kSharingViolation;
      ::close(fd);
      return false;
    }
  }
  if (creation == FileCreation::CreateAlways && ::ftruncate(fd, 0) != 0) {
    lastError_ = MapNativeError(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  lastError_ = 0;
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool File::IsOpen() const { return fd_ >= 0; }

bool File::Write(const void* data, std::size_t size) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError_ = MapNativeError(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t File::Read(void* data, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) lastError_ = MapNativeError(errno);
    return n;
  }
}

bool File::Seek(std::int64_t position) {
  return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

std::int64_t File::Position() const {
  return fd_ >= 0 ? static_cast<std::int64_t>(::lseek(fd_, 0, SEEK_CUR)) : -1;
}

std::int64_t File::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool File::Truncate() {
  const std::int64_t pos = Position();
  return pos >= 0 && ::ftruncate(fd_, static_cast<off_t>(pos)) == 0;
}

bool File::Flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool FileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PlainFileExists(const std::string& name, FileLinks links) {
  const TNameInFolder at(name, links);
  struct stat st {};
  return at.Usable() && ::fstatat(at.Folder(), at.Leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool PlainFolderExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFileAt(const std::string& name, FileLinks links) {
  const TNameInFolder at(name, links);
  return at.Usable() && ::unlinkat(at.Folder(), at.Leaf(), 0) == 0;
}

}  // namespace vq::platform

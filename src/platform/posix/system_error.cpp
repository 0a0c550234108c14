#include "platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace vq::platform {

namespace {
struct ErrnoMapping {
  int native;
  int mapped;
};

// The one place where posix error numbers become the numbers callers compare.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, syserr::kSuccess},
    {ENOENT, syserr::kFileNotFound},
    {ENOTDIR, syserr::kPathNotFound},
    {EMFILE, syserr::kTooManyOpenFiles},
    {ENFILE, syserr::kTooManyOpenFiles},
    {EACCES, syserr::kAccessDenied},
    {EPERM, syserr::kAccessDenied},
    {EROFS, syserr::kAccessDenied},
    {EBADF, syserr::kInvalidHandle},
    {ENOMEM, syserr::kNotEnoughMemory},
    {EIO, syserr::kGenFailure},
    {EBUSY, syserr::kSharingViolation},
    {EWOULDBLOCK, syserr::kSharingViolation},
    {EEXIST, syserr::kFileExists},
    {EINVAL, syserr::kInvalidParameter},
    {EPIPE, syserr::kBrokenPipe},
    {ETIMEDOUT, syserr::kSemTimeout},
    {ENODEV, syserr::kDeviceNotConnected},
    {ENXIO, syserr::kDeviceNotConnected},
    {EINTR, syserr::kOperationAborted},
    {ECANCELED, syserr::kOperationAborted},
    {EINPROGRESS, syserr::kIoPending},
    {ENOTTY, syserr::kBadCommand},
};
}  // namespace

int MapNativeError(int native) {
  for (const auto& m : kErrnoTable)
    if (m.native == native) return m.mapped;
  return native;
}

int LastSystemError() { return MapNativeError(errno); }

std::string SystemErrorText(int code) {
  for (const auto& m : kErrnoTable)
    if (m.mapped == code && m.native != 0) return std::strerror(m.native);
  if (code == 0) return "Success";
  return std::strerror(code);
}

}  // namespace vq::platform

/*
 * Turns posix errno values into the mapped numbers callers compare, and turns those numbers back
 * into text. MapNativeError looks a value up in the general table. MapSocketError tries the socket
 * table before the general one. A value that neither table lists comes back unchanged.
 * SystemErrorText works the other way: it finds an errno that maps to the code, asks strerror for
 * its words, and uses fixed texts for numbers no errno stands for. Every lookup scans a table in
 * order and takes the first match.
 */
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

// Socket calls report the Winsock numbers; errnos that a file call shares with them (EPIPE,
// ETIMEDOUT, EINTR ...) mean the socket failure here.
constexpr ErrnoMapping kSocketErrnoTable[] = {
    {EINTR, syserr::kSocketInterrupted},
    {EACCES, syserr::kSocketAccessDenied},
    {EPERM, syserr::kSocketAccessDenied},
    {EINVAL, syserr::kSocketInvalidArgument},
    {EMFILE, syserr::kSocketTooManyOpen},
    {ENFILE, syserr::kSocketTooManyOpen},
    {EWOULDBLOCK, syserr::kWouldBlock},
    {EINPROGRESS, syserr::kInProgress},
    {EBADF, syserr::kNotSocket},
    {ENOTSOCK, syserr::kNotSocket},
    {EMSGSIZE, syserr::kMessageTooLong},
    {EAFNOSUPPORT, syserr::kAddressFamilyNotSupported},
    {EADDRINUSE, syserr::kAddressInUse},
    {EADDRNOTAVAIL, syserr::kAddressNotAvailable},
    {ENETDOWN, syserr::kNetworkDown},
    {ENETUNREACH, syserr::kNetworkUnreachable},
    {ECONNABORTED, syserr::kConnectionAborted},
    {ECONNRESET, syserr::kConnectionReset},
    // A send to a peer that has gone: Winsock reports the reset.
    {EPIPE, syserr::kConnectionReset},
    {ENOBUFS, syserr::kNoBufferSpace},
    {ENOTCONN, syserr::kNotConnected},
    {ESHUTDOWN, syserr::kSocketShutdown},
    {ETIMEDOUT, syserr::kSocketTimedOut},
    {ECONNREFUSED, syserr::kConnectionRefused},
    {EHOSTDOWN, syserr::kHostDown},
    {EHOSTUNREACH, syserr::kHostUnreachable},
};

struct NumberText {
  int code;
  const char* text;
};
// Numbers that no errno stands for.
constexpr NumberText kSocketTexts[] = {
    {syserr::kConnectionClosed, "Connection closed by peer"},
    {syserr::kHostNotFound, "No such host is known"},
    {syserr::kNotPlainFile, "Not a plain file (a link, a folder or a device); refused"},
};
}  // namespace

// The first matching row wins. An errno not in the table passes through unchanged, so ENOENT gives
// kFileNotFound while an unlisted errno reaches the caller as itself.
int MapNativeError(int native) {
  for (const auto& m : kErrnoTable)
    if (m.native == native) return m.mapped;
  return native;
}

// The socket table is checked first, so EPIPE gives kConnectionReset here rather than kBrokenPipe.
// An errno the socket table lacks, such as ENOENT, falls through to the general mapping.
int MapSocketError(int native) {
  for (const auto& m : kSocketErrnoTable)
    if (m.native == native) return m.mapped;
  return MapNativeError(native);
}

// Reads errno at the moment of the call, so it has to follow the failing call before anything else
// can overwrite errno.
int LastSystemError() { return MapNativeError(errno); }

std::string SystemErrorText(int code) {
  // The row for 0 is skipped, so success gets the fixed text below. Where several errnos map to
  // one code, the first row decides the words: kAccessDenied is described by EACCES, not EPERM.
  for (const auto& m : kErrnoTable)
    if (m.mapped == code && m.native != 0) return std::strerror(m.native);
  for (const auto& m : kSocketErrnoTable)
    if (m.mapped == code) return std::strerror(m.native);
  for (const auto& t : kSocketTexts)
    if (t.code == code) return t.text;
  if (code == 0) return "Success";
  // What is left is taken to be an errno that MapNativeError passed through unchanged, so strerror
  // can describe it.
  return std::strerror(code);
}

}  // namespace vq::platform

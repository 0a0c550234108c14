// System error numbers in the form the library compares and reports them.
// Callers test for the Windows numbers (2, 5, 31, 433, 995, 1167 ...); on other
// platforms the native error is mapped onto them through one table.
#pragma once

#include <cstdint>
#include <string>

namespace vq::platform {

namespace syserr {
inline constexpr int kSuccess = 0;
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kBadCommand = 22;
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kGenFailure = 31;
inline constexpr int kSharingViolation = 32;
inline constexpr int kFileExists = 80;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kBrokenPipe = 109;
inline constexpr int kSemTimeout = 121;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kNoData = 232;
inline constexpr int kDeviceNotConnected = 1167;
inline constexpr int kNoSuchDevice = 433;
inline constexpr int kOperationAborted = 995;
inline constexpr int kIoIncomplete = 996;
inline constexpr int kIoPending = 997;
inline constexpr int kTimeout = 1460;
}  // namespace syserr

// The last system error of the calling thread, mapped to the numbers above.
int LastSystemError();
// Maps a native error number (errno on posix) onto the numbers above; unknown ones pass through.
int MapNativeError(int native);
// Human-readable text of a mapped error number.
std::string SystemErrorText(int code);

}  // namespace vq::platform

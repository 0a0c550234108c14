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
// A name that had to be a plain file is a link, a folder or a device (ERROR_CANT_ACCESS_FILE).
inline constexpr int kNotPlainFile = 1920;
inline constexpr int kNoSuchDevice = 433;
inline constexpr int kOperationAborted = 995;
inline constexpr int kIoIncomplete = 996;
inline constexpr int kIoPending = 997;
inline constexpr int kTimeout = 1460;
// Sockets report the Winsock numbers on every platform.
inline constexpr int kSocketInterrupted = 10004;
inline constexpr int kSocketAccessDenied = 10013;
inline constexpr int kSocketInvalidArgument = 10022;
inline constexpr int kSocketTooManyOpen = 10024;
inline constexpr int kWouldBlock = 10035;
inline constexpr int kInProgress = 10036;
inline constexpr int kNotSocket = 10038;
inline constexpr int kMessageTooLong = 10040;
inline constexpr int kAddressFamilyNotSupported = 10047;
inline constexpr int kAddressInUse = 10048;
inline constexpr int kAddressNotAvailable = 10049;
inline constexpr int kNetworkDown = 10050;
inline constexpr int kNetworkUnreachable = 10051;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNoBufferSpace = 10055;
inline constexpr int kNotConnected = 10057;
inline constexpr int kSocketShutdown = 10058;
inline constexpr int kSocketTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
inline constexpr int kHostDown = 10064;
inline constexpr int kHostUnreachable = 10065;
// The peer closed its end in order (WSAEDISCON).
inline constexpr int kConnectionClosed = 10101;
inline constexpr int kHostNotFound = 11001;
// A text line longer than its cap: the message-too-long number.
inline constexpr int kLineTooLong = kMessageTooLong;
}  // namespace syserr

// The last system error of the calling thread, mapped to the numbers above.
int LastSystemError();
// Maps a native error number (errno on posix) onto the numbers above; unknown ones pass through.
int MapNativeError(int native);
// Maps a native error number of a socket call (errno on posix) onto the socket numbers above,
// which differ from the file numbers for the same errno (ETIMEDOUT is 10060, not 121).
int MapSocketError(int native);
// Human-readable text of a mapped error number.
std::string SystemErrorText(int code);

}  // namespace vq::platform

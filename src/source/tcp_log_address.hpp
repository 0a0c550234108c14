// Checks of the "<IP>:<Port>" text and the time formats a TCP log is opened with.
#pragma once

#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

// VQ_No_Err, or VQ_Err_BadFormat with the documented message (the message text
// precedes the given address or format).
TVQ_Result CheckTcpLogAddress(const std::string& address, const std::string& timeFormat,
                              const std::string& cardTimeFormat, std::string& message);
bool IsDottedIPv4(const std::string& text);
// A time format is usable when it contains at least one known date-time token.
bool IsUsableTimeFormat(const std::string& format);

}  // namespace vq

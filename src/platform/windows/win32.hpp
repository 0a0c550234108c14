// The one way the Windows platform files include the system headers: Winsock 2 must
// come before windows.h (which would otherwise pull in the old winsock.h), and the
// lean/NOMINMAX switches keep min/max and rarely used APIs out of the library.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: GetAddrInfoW, SetThreadErrorMode, CancelIoEx
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// Types and constants of the device set-up, configuration-manager and HID services. Their
// functions are never linked: the files that use them load the DLLs at run time, so the
// library starts on systems (and under Wine) where a service is missing.
#include <setupapi.h>
#include <cfgmgr32.h>
#include <hidsdi.h>
// Types of the ICMP echo service, loaded at run time like the services above.
#include <ipexport.h>

namespace vq::platform::win {

// The platform classes hold their handles as void* so that their headers need no windows.h.
inline HANDLE AsHandle(void* handle) { return static_cast<HANDLE>(handle); }
// The calling thread's last system error; the library's error numbers are Windows' own.
inline int LastError() { return static_cast<int>(GetLastError()); }

}  // namespace vq::platform::win

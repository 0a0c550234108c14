// Family B: open, close and the device-management requests.
#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

// buf carries the connection text in and, on failure, the error message out. A failure is logged
// to the source's log and answers 0 rather than an ExportCode value.
VQ_API int32_t Multi_OpenConnectionEx(int32_t index, char* buf, uint8_t blocking, uint8_t tool) {
  return WithSource("Multi_OpenConnectionEx", index, int32_t{15}, BadIndexMessage(index, buf),
                    [&](LibraryState& lib, TSourceItem& source) -> int32_t {
                      std::string message;
                      const TVQ_Result r = source.OpenConnectionEx(FromCallerBuffer(buf), blocking != 0, tool != 0, message);
                      if (r != VQ_No_Err) {
                        log::Error(source.LogId(), "Multi_OpenConnectionEx(" + std::to_string(index) + "): " + message);
                        CopyToCaller(buf, message);
                        return 0;
                      }
                      // The record starts with an unknown serial and type. It joins the library's
                      // device list only if GetDeviceInfo fills it; otherwise the unique_ptr frees
                      // it when the lambda ends.
                      auto info = std::make_unique<TVQ_DeviceInfo>(TVQ_DeviceInfo::kUnknownSerial, ptUnknown, 0);
                      if (source.GetDeviceInfo(*info)) lib.deviceInfoList.AddInfo(std::move(info));
                      return 1;
                    });
}

// Opens without the tool flag; Multi_OpenConnectionTool differs only in passing 1.
VQ_API int32_t Multi_OpenConnection(int32_t index, char* buf, uint8_t blocking) {
  return Multi_OpenConnectionEx(index, buf, blocking, 0);
}

VQ_API int32_t Multi_OpenConnectionTool(int32_t index, char* buf, uint8_t blocking) {
  return Multi_OpenConnectionEx(index, buf, blocking, 1);
}

// The lambda's 0 only satisfies the int-returning frame; nothing reaches the caller.
VQ_API void Multi_CloseConnection(int32_t index) {
  WithSource("Multi_CloseConnection", index, 0, BadIndexValue(0), [](LibraryState&, TSourceItem& source) {
    source.CloseConnection();
    return 0;
  });
}

// The message goes into buf only when the code is not 1, so after a successful login buf still
// holds the caller's text.
VQ_API int32_t Multi_RemoteLogin(int32_t index, int32_t password, char* buf) {
  return WithSource("Multi_RemoteLogin", index, int32_t{15}, BadIndexMessage(index, buf),
                    [&](LibraryState&, TSourceItem& source) {
                      std::string message;
                      const int32_t code = ExportCode(source.RemoteLogin(password, message));
                      if (code != 1) CopyToCaller(buf, message);
                      return code;
                    });
}

namespace {
// The device-management requests answer "no device" with 10 and "not supported" with 12.
int32_t ManagementCode(TVQ_Result r) {
  // Only these two results are remapped; every other result, success included, takes the ordinary
  // ExportCode mapping.
  if (r == VQ_DeviceNotFound) return 10;
  if (r == VQ_DLL_internalError) return 12;
  return ExportCode(r);
}
}  // namespace

// A bad index answers BadIndexCode; otherwise the source's result goes through ManagementCode, the
// same as in Multi_ResetDevice.
VQ_API int32_t Multi_RequestConnectedUser(int32_t index) {
  return WithSource("Multi_RequestConnectedUser", index, int32_t{15}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& source) { return ManagementCode(source.RequestConnectedUser()); });
}

VQ_API int32_t Multi_ResetDevice(int32_t index) {
  return WithSource("Multi_ResetDevice", index, int32_t{15}, BadIndexCode(),
                    [](LibraryState&, TSourceItem& source) { return ManagementCode(source.ResetDevice()); });
}

}  // extern "C"

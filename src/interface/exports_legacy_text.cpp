// Family K, the exports that take a pointer to the caller's text variable and may
// point it at one of the family's own buffers (or set it to NULL). A NULL variable
// is an ordinary input here: after an empty report line the caller's variable is
// NULL and comes straight back in the next call.
#include <algorithm>
#include <cstdio>
#include <string>

#include "VQ_Library_64.h"
#include "device/base_device.hpp"
#include "interface/export_frame.hpp"
#include "interface/legacy_state.hpp"
#include "platform/platform.hpp"
#include "protocol/legacy_command.hpp"

using namespace vq;
using namespace vq::iface;

namespace {
// A card that keeps sending without ever completing a message must not hold the
// source for ever; the next call goes on where this one stopped.
constexpr int kTrhBytesPerCall = 4096;
constexpr const char* kTrhReadError = "ProcessTRH: Error in ReadChar";

int32_t OpenByPointer(char** connection, uint8_t blocking) {
  WorkBuffer work(LegacyArgument(connection));
  const int32_t code = Multi_OpenConnection(LegacySource(), work.get(), blocking);
  if (code != 1) HandBack(connection, &LegacyState::text, work, false);
  return code;
}

int32_t ReadReport(char** line, int32_t wqdMode) {
  const int32_t L = LegacySource();
  if (const char separator = LegacyFirstChar(line); separator != '\0') Multi_SetDecimalSeparator(L, separator);
  Multi_SetWQD(L, wqdMode);
  WorkBuffer work;
  const int32_t code = Multi_GetReport(L, work.get());
  HandBack(line, &LegacyState::report, work, true);
  return code;
}

// One TR_GetTRH call on the legacy source, its gate held: reads until a message is
// complete, nothing is there, or the read fails.
int32_t ReadTrh(TSourceItem& source, char** text) {
  TVQ_BaseDevice* device = source.Device();
  if (device == nullptr || !device->PortIsOpened()) {
    if (text != nullptr) *text = nullptr;
    return 1;
  }
  if (const char separator = LegacyFirstChar(text); separator != '\0') source.SetDecimalSeparator(separator);
  for (int i = 0; i < kTrhBytesPerCall; ++i) {
    const std::string one = device->DeviceRead(1);
    if (one.empty()) {
      if (device->ErrorCode() != VQ_No_Err) {
        source.LogError(kTrhReadError);
        HandBackText(text, &LegacyState::report, kTrhReadError);
        return 0;
      }
      break;
    }
    std::string message;
    {
      LegacyState& legacy = Legacy();
      std::lock_guard<std::mutex> lock(legacy.lock);
      if (!legacy.trh.Feed(static_cast<std::uint8_t>(one[0]))) continue;
      message = FormatTrhMessage(legacy.trh.Message(), legacy.trh.Marker());
    }
    HandBackText(text, &LegacyState::report, message);
    return 1;
  }
  if (text != nullptr) *text = nullptr;
  return 1;
}
}  // namespace

extern "C" {

VQ_API int32_t TR_OpenPort(char** connection) { return OpenByPointer(connection, 0); }
VQ_API int32_t TR_OpenPortBlockingIO(char** connection) { return OpenByPointer(connection, 1); }

VQ_API int32_t TR_GetReport(char** line) { return ReadReport(line, 1); }
VQ_API int32_t LE_ReadMonPha(char** line) { return ReadReport(line, 2); }

VQ_API int32_t TR_SendCommand(char** command) {
  const int32_t L = LegacySource();
  const std::string bytes = DecodeLegacyCommandText(LegacyArgument(command), Multi_IsSerialDevice(L) == 1);
  // Doubled framing bytes may outgrow the buffer; the length check refuses such a
  // command anyway, so the cut never reaches a card.
  WorkBuffer work(bytes);
  const auto len = static_cast<int32_t>(std::min(bytes.size(), kCallerBufferSize));
  const int32_t code = Multi_SendCommand(L, work.get(), len);
  if (code != 1) HandBack(command, &LegacyState::text, work, false);
  return code;
}

VQ_API int32_t VQ_EnumerateDevices(char** list, int32_t flags) {
  WorkBuffer work;
  const int32_t failed = Multi_EnumerateDevices(work.get(), flags);
  HandBack(list, &LegacyState::text, work, true);
  return failed;
}

VQ_API int32_t VQ_OpenTcpLog(char** address, const char* logName) {
  WorkBuffer work(LegacyArgument(address));
  const int32_t code = Multi_OpenTcpLog(LegacySource(), work.get(), logName);
  if (code != 1) HandBack(address, &LegacyState::text, work, false);
  return code;
}

VQ_API int32_t VQ_GetTcpLog(char** line) {
  WorkBuffer work;
  const int32_t code = Multi_GetTcpLog(LegacySource(), work.get());
  HandBack(line, &LegacyState::report, work, true);
  return code;
}

VQ_API void TR_Log(int32_t number) {
  const LibraryState* lib = Library();
  if (lib == nullptr) return;
  if (number == -1) {
    log::SetFileName(lib->defaultLogId, "", false);
    return;
  }
  std::string folder;
  {
    LegacyState& legacy = Legacy();
    std::lock_guard<std::mutex> lock(legacy.lock);
    folder = legacy.outputPath;
  }
  if (folder.empty()) folder = platform::HostProgramFolder();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(number));
  log::SetFileName(lib->defaultLogId, folder + "TR_DLL_LOG_" + digits[0] + ".txt", false);
}

VQ_API int32_t TR_GetTRH(char** text) {
  return WithSource("TR_GetTRH", LegacySource(), int32_t{0}, BadIndexValue(int32_t{0}),
                    [text](LibraryState&, TSourceItem& source) { return ReadTrh(source, text); });
}

}  // extern "C"

/*
 * Start opens and empties the file outside the lock, then swaps it in together with the raw flag.
 * Stop swaps the file out under the lock and closes it outside, so a Save on the reader thread
 * never writes to a file that is being closed.
 */
#include "device/device_recording.hpp"

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/system_error.hpp"

namespace vq {

bool TDeviceRecording::Start(const std::string& filename, bool raw) {
  Stop();
  auto file = std::make_unique<platform::File>();
  if (!file->Open(filename, platform::FileAccess::Write, platform::FileCreation::OpenOrCreate,
                  platform::FileShare::DenyWrite) ||
      !file->Seek(0) || !file->Truncate()) {
    const int code = file->LastError();
    log::Error(FLogId, "TVQ_BaseDevice.SaveBinaryData " + filename + ": (" + std::to_string(code) +
                           ")=" + platform::SystemErrorText(code));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FFile = std::move(file);
    FRaw = raw;
  }
  log::Info(FLogId, "TVQ_BaseDevice.SaveBinaryData to " + filename + ", SaveRawData=" + BoolText(raw));
  return true;
}

bool TDeviceRecording::Stop() {
  std::unique_ptr<platform::File> file;
  {
    std::lock_guard<std::mutex> lock(FLock);
    file = std::move(FFile);
    FRaw = false;
  }
  // No file held, as also after a failed Start, so nothing to close.
  if (!file) return false;
  file->Close();
  return true;
}

void TDeviceRecording::Save(const void* buffer, std::size_t count) {
  std::lock_guard<std::mutex> lock(FLock);
  // A call with no recording running, or with zero bytes, writes nothing.
  if (FFile && count > 0) FFile->Write(buffer, count);
}

}  // namespace vq

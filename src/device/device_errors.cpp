/*
 * Holds the last failure's code, message and system number behind one mutex. Each getter copies
 * one field under the lock, so two separate getter calls may see fields from different failures if
 * a setter runs between them.
 */
#include "device/device_errors.hpp"

namespace vq {

TVQ_Result TDeviceErrors::Code() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FError.Code;
}

std::string TDeviceErrors::Message() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FError.Message;
}

int TDeviceErrors::SystemLastError() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FError.SystemLastError;
}

// The system error number stays: it belongs to the last system error.
void TDeviceErrors::Set(TVQ_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FError.Code = code;
  FError.Message = message;
}

void TDeviceErrors::SetSystem(int lastError, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FError = {VQ_System_Err, message, lastError};
}

void TDeviceErrors::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  // Back to the TError defaults: VQ_No_Err, an empty message and system number 0.
  FError = {};
}

}  // namespace vq

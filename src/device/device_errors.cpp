#include "device/device_errors.hpp"

namespace vq {

TVQ_Result TDeviceErrors::Code() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCode;
}

std::string TDeviceErrors::Message() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMessage;
}

int TDeviceErrors::SystemLastError() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSystemLastError;
}

void TDeviceErrors::Set(TVQ_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FCode = code;
  FMessage = message;
}

void TDeviceErrors::SetSystem(int lastError, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FCode = VQ_System_Err;
  FSystemLastError = lastError;
  FMessage = message;
}

void TDeviceErrors::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FCode = VQ_No_Err;
  FSystemLastError = 0;
  FMessage.clear();
}

}  // namespace vq

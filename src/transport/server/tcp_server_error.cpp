/*
 * Keeps the data server's last error code and message under one lock, so any thread may set, clear
 * or read them.
 */
#include "transport/server/tcp_server_error.hpp"

namespace vq {

void TTcpServerError::Set(TVQ_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FCode = code;
  FMessage = message;
}

void TTcpServerError::ClearIf(const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  // An empty message clears nothing, even when the stored message is empty too.
  if (!message.empty() && FMessage == message) {
    FCode = VQ_No_Err;
    FMessage.clear();
  }
}

std::string TTcpServerError::Message() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMessage;
}

TVQ_Result TTcpServerError::Code() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCode;
}

}  // namespace vq

// The data server's last error, kept for the caller; set by any of the server's parts.
#pragma once

#include <mutex>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

class TTcpServerError {
 public:
  void Set(TVQ_Result code, const std::string& message);
  // A refusal that is over: cleared only while it is still the last error told.
  void ClearIf(const std::string& message);
  std::string Message() const;
  TVQ_Result Code() const;

 private:
  mutable std::mutex FLock;
  std::string FMessage;          // guarded by FLock
  TVQ_Result FCode = VQ_No_Err;  // guarded by FLock
};

}  // namespace vq

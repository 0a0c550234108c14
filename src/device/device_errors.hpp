// The error state of a device: the result code, message and system error number of the
// last failure. A transport's reader thread sets it where its port fails; the caller's
// thread reads it after every call and clears it.
#pragma once

#include <mutex>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

class TDeviceErrors {
 public:
  TVQ_Result Code() const;
  std::string Message() const;
  int SystemLastError() const;
  void Set(TVQ_Result code, const std::string& message);
  // VQ_System_Err with the system's error number.
  void SetSystem(int lastError, const std::string& message);
  void Clear();

 private:
  struct TError {
    TVQ_Result Code = VQ_No_Err;
    std::string Message;
    int SystemLastError = 0;
  };
  // Guards FError: code, message and number change together.
  mutable std::mutex FLock;
  TError FError;  // guarded by FLock
};

}  // namespace vq

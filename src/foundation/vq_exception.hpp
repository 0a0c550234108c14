// The library's own exception class and the text of any caught exception.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vq {

class EVQ_Exception : public std::runtime_error {
 public:
  explicit EVQ_Exception(const std::string& message) : std::runtime_error(message) {}
};

// Class name of a caught exception as logs show it ("EVQ_Exception", "std::bad_alloc" ...).
std::string ExceptionClassName(const std::exception& e);

}  // namespace vq

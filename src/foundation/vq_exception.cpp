#include "foundation/vq_exception.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vq {

std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Library classes are shown without their namespace, as users know them.
  if (name.rfind("vq::", 0) == 0) name = name.substr(4);
  return name;
}

}  // namespace vq

/*
 * POSIX versions of the test environment helpers.
 */
#include <cstdlib>

#include "emulators/test_environment.hpp"

namespace vq::test {

void SetTestEnvironment(const char* name, const std::string& value) {
  // An empty value unsets the name; otherwise setenv overwrites any existing value.
  if (value.empty())
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
}

bool UsbCardsComeFromTheSystemTree() { return true; }

}  // namespace vq::test

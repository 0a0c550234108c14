/*
 * Windows versions of the test environment helpers.
 */
#include <cstdlib>

#include "emulators/test_environment.hpp"

namespace vq::test {

// _putenv_s removes the variable when given an empty value.
void SetTestEnvironment(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

bool UsbCardsComeFromTheSystemTree() { return false; }

}  // namespace vq::test

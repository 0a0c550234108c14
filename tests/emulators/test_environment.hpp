// Environment variables for the tests that point the library at fake system trees.
#pragma once

#include <string>

namespace vq::test {

// Sets the variable for this process; an empty value removes it.
void SetTestEnvironment(const char* name, const std::string& value);

}  // namespace vq::test

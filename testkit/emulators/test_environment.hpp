// Environment variables for the tests that point the library at fake system trees.
#pragma once

#include <string>

namespace vq::test {

// Sets the variable for this process; an empty value removes it.
void SetTestEnvironment(const char* name, const std::string& value);

// Whether the library finds USB cards in a fake system tree (VQ_SYSTEM_ROOT). Windows lists
// them through its own device manager, which no emulated line reaches: there the tests of
// USB cards skip, with this reason.
bool UsbCardsComeFromTheSystemTree();
inline constexpr const char* kUsbCardsFromTheSystem =
    "this system lists USB cards through its own device manager, which no emulated card reaches";

}  // namespace vq::test

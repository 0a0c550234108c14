// The shared object's constructor and destructor play the role of the DLL entry
// point: the library is usable as soon as dlopen returns, and dlclose (or the
// process exit) tears it down in the documented order.
#include "platform/library_entry.hpp"

namespace {
__attribute__((constructor)) void VqLibraryConstructor() { vq::platform::OnLibraryLoad(); }
__attribute__((destructor)) void VqLibraryDestructor() { vq::platform::OnLibraryUnload(); }
}  // namespace

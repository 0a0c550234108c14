// The platform's load and unload notifications call these two, in the library
// only (never in the unit-test programs that link the same core).
#pragma once

namespace vq::platform {
void OnLibraryLoad();
void OnLibraryUnload();
}  // namespace vq::platform

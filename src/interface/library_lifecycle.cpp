#include "platform/library_entry.hpp"
namespace vq::platform { void OnLibraryLoad() {} void OnLibraryUnload() {} }

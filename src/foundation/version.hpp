#pragma once

namespace vq {
// Version, blank, build date (yy-mm-dd); applications parse the first word.
inline constexpr const char* kLibraryVersionText = "21.1.0 25-06-03";
}  // namespace vq

#include "platform/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace vq::platform {

std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  if (limit.rlim_cur < wanted) {
    // Up to the hard limit only: beyond it the system wants privileges a library must not need.
    const rlim_t target = limit.rlim_max == RLIM_INFINITY
                              ? static_cast<rlim_t>(wanted)
                              : std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (target > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t OpenFileCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  // The listing's own descriptor is none of the caller's.
  return n > 0 ? n - 1 : 0;
}

}  // namespace vq::platform

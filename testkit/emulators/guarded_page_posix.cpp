/*
 * Uses mmap and mprotect to lay the buffer out so that its last byte ends right where a no-access
 * page begins.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulators/guarded_page.hpp"

namespace vq::test {

TGuardedBuffer::TGuardedBuffer(std::size_t size) : size_(size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The size is rounded up to whole pages; with 4096-byte pages, 10 bytes give usable 4096 and
  // mapped 8192, and Data() is then 10 bytes before the guard.
  const std::size_t usable = (size + page - 1) / page * page;
  mapped_ = usable + page;
  void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    error_ = std::string("mmap: ") + std::strerror(errno);
    return;
  }
  // base_ is set before mprotect, so that the mapping is unmapped even when protecting fails and
  // data_ stays null.
  base_ = base;
  char* guard = static_cast<char*>(base_) + usable;
  if (::mprotect(guard, page, PROT_NONE) != 0) {
    error_ = std::string("mprotect: ") + std::strerror(errno);
    return;
  }
  data_ = guard - size;
}

TGuardedBuffer::~TGuardedBuffer() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

}  // namespace vq::test
